// EmbeddedJSNode: JavaScript source run by a child Node.js with `require` and
// the dangerous `process` methods removed (see code_nodes.hpp: containment,
// not a sandbox).
#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/text/utf8.hpp"
#include "core/error_source.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/value_json.hpp"
#include "nodes/code/code_nodes.hpp"
#include "nodes/code/script_run.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "EmbeddedJSNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"timeout_ms", "console_capture"};
// read_sentinel_block gets this pair to find the result within standard output, so the two texts
// have to match what the wrapper script prints around it.
constexpr std::string_view kStart = "__VANTIRO_JS_OUTPUT_START__";
constexpr std::string_view kEnd = "__VANTIRO_JS_OUTPUT_END__";

// The node asks for the ports with defaults, the factory's metadata for the same ports without
// them. The defaults 5000 and true are repeated in JsCodeFactory::create, so a change to one place
// has to be made in the other.
std::vector<core::ParamDef> inputs(bool with_defaults) {
    auto d = [&](Value v) { return with_defaults ? std::optional<Value>(std::move(v)) : std::nullopt; };
    return {port("code", ParamType::of(ParamKind::String), true, {}, "JavaScript code to execute"),
            port("inputs", ParamType::of(ParamKind::Object), false, {}, "Variables to inject into the global scope"),
            port("output_vars", ParamType::array_of(ParamKind::String), true, {},
                 "Variable names to extract after execution"),
            port("timeout_ms", ParamType::of(ParamKind::Integer), false, d(Value(std::int64_t{5000})),
                 "Timeout in milliseconds"),
            port("console_capture", ParamType::of(ParamKind::Bool), false, d(Value(true)),
                 "Whether to capture console output")};
}
std::vector<core::ParamDef> outputs() {
    return {port("outputs", ParamType::of(ParamKind::Object), false, {}, "Extracted output variables"),
            port("console_output", ParamType::of(ParamKind::String), false, {}, "Captured console output"),
            port("execution_time_ms", ParamType::of(ParamKind::Integer), false, {}, "Execution time in milliseconds")};
}

// Holds the configured timeout and capture flag as fallbacks for a run whose inputs name neither.
// execute is const and keeps the state of a run in its own locals.
class JsCodeNode final : public core::nodes::PortedNode {
public:
    JsCodeNode(std::int64_t timeout_ms, bool console_capture)
        : PortedNode(inputs(true), outputs(), kConfigurationKeys), timeout_ms_(timeout_ms), console_capture_(console_capture) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& ctx) const override {
        // Taken before the inputs are read, so execution_time_ms covers their checking and the
        // building of the script as well as the child's run.
        const auto start = std::chrono::steady_clock::now();
        auto read = code::read_script_inputs(in);
        if (!read) co_return base::unexpected(std::move(read.error()));
        // A timeout among the inputs wins over the configured one: 5000 configured and 200 passed
        // in gives 200. Either way the value goes through positive_limit before a child is
        // started.
        std::int64_t ms = timeout_ms_;
        if (auto t = get_optional_integer(in, "timeout_ms")) ms = *t;
        auto limit = code::positive_limit(ms, 1, "timeout_ms");
        if (!limit) co_return base::unexpected(std::move(limit.error()));
        bool capture = console_capture_;
        // A value that is not a boolean is passed over and the configured flag stays.
        if (const Value* c = in.find("console_capture"); c != nullptr && c->is_bool()) capture = c->as_bool();

        std::string script = code::build_js_wrapper(read->code, read->output_vars, capture);
        // The timeout error is made here from the same ms as the limit, so run_script gets it
        // ready and the error names the time that applied to this run.
        auto run = code::run_script({"node", "vantiro_js_", ".js", "JavaScript"}, std::move(script),
                                    std::move(read->inputs_json), *limit,
                                    NodeError::timeout(std::chrono::milliseconds(ms)), ctx.cancellation);
        auto ran = co_await std::move(run);
        if (!ran) co_return base::unexpected(std::move(ran.error()));
        // The child can print arbitrary bytes, so they are made valid UTF-8 before the markers are
        // looked for.
        const std::string out = base::utf8_lossy(ran->out);

        auto block = code::read_sentinel_block(out, kStart, kEnd, "JavaScript");
        if (!block) co_return base::unexpected(std::move(block.error()));
        // Empty defaults, so the result below has its three keys even when the block is absent or
        // lacks a field.
        Value outputs{ValueMap{}};
        std::string console;
        // A block that was found decides the outcome, and the exit code is looked at only without
        // one. A script that prints its block and then exits with 1 still yields its outputs; no
        // block with exit code 0 yields empty ones.
        if (*block) {
            if (const Value& parsed = **block; parsed.is_object()) {
                if (const Value* o = parsed.as_object().find("outputs")) outputs = o->clone();
                if (const Value* c = parsed.as_object().find("console_output"); c != nullptr && c->is_string()) {
                    console = std::string(c->as_string());
                }
            }
        } else if (ran->exit_code != 0) {
            co_return base::unexpected(NodeError::execution_failed(fmt::format(
                "JavaScript execution failed (exit code: {}): {}", ran->exit_code, base::utf8_lossy(ran->err))));
        }
        ValueMap result;
        result.insert_or_assign(std::string_view("outputs"), std::move(outputs));
        result.insert_or_assign(std::string_view("console_output"), Value(std::move(console)));
        result.insert_or_assign(std::string_view("execution_time_ms"), Value(code::elapsed_ms(start)));
        co_return result;
    }

private:
    std::int64_t timeout_ms_;
    bool console_capture_;
};

class JsCodeFactory final : public core::nodes::MetadataFactory {
public:
    JsCodeFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Executes JavaScript code in a sandboxed Node.js subprocess with console capture", "code",
              inputs(false), outputs(), {"code", "javascript", "interpreter"})) {}
    // The timeout is stored as given, without a range check; a value that positive_limit refuses
    // shows up as an error of execute and not of create. A capture setting that is not a boolean
    // leaves capture on.
    core::CreateResult create(ValueMap config) const override {
        const std::int64_t timeout = get_optional_integer(config, "timeout_ms").value_or(5000);
        bool capture = true;
        if (const Value* c = config.find("console_capture"); c != nullptr && c->is_bool()) capture = c->as_bool();
        return core::NodePtr(std::make_unique<JsCodeNode>(timeout, capture));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_js_code_factory() { return std::make_unique<JsCodeFactory>(); }
void register_js_code(core::NodeRegistry& registry) { (void)registry.register_factory(make_js_code_factory()); }

}  // namespace vantiro::nodes
