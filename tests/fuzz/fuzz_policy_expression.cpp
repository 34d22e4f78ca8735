// Feeds arbitrary text to the policy expression language and the policy
// document reader. Validation and evaluation agree: a text that does not
// validate fails evaluation with the same message, and a text that does
// fails evaluation only with one of the evaluation errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "enterprise/policy/expression.hpp"
#include "enterprise/policy/policy.hpp"

using namespace vantiro::enterprise;
using vantiro::core::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const EvaluationContext ctx =
        EvaluationContext::make(PolicyUser::make("u1").with_role("admin").with_attribute("level", Value(3)).with_attribute(
                                    "dept", Value("eng")),
                                "docs", "read")
            .with_environment("hour", Value(10.5));
    auto valid = validate_expression(text);
    auto result = evaluate_expression(text, ctx);
    if (!valid) {
        if (result || result.error().to_string() != valid.error().to_string()) std::abort();
    } else if (!result) {
        const std::string m = result.error().detail();
        if (m != "AND requires boolean operands" && m != "OR requires boolean operands" &&
            m != "NOT requires a boolean operand" && !m.starts_with("expression must evaluate to a boolean, got ")) {
            std::abort();
        }
    }
    if (auto policy = read_policy_json(text)) (void)evaluate_policy(*policy, ctx);
    return 0;
}
