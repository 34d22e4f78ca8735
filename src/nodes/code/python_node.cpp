// EmbeddedPythonNode: Python source run by a child python3 behind an import
// restriction (see code_nodes.hpp: containment, not a sandbox).
#include <algorithm>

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

// Shared by type_name() and the factory's metadata, so the node and its registry entry report the
// same name.
constexpr std::string_view kTypeName = "EmbeddedPythonNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"allowed_imports", "timeout_seconds"};
// execute searches the child's stdout for these markers. They are local to this file and are not
// passed to build_python_wrapper, so changing one here also means checking the text the wrapper
// prints.
constexpr std::string_view kStart = "__VANTIRO_OUTPUT_START__";
constexpr std::string_view kEnd = "__VANTIRO_OUTPUT_END__";

// The node asks for the list with the timeout default of 30 filled in. The factory's metadata asks
// for it without, so there the port shows no default.
std::vector<core::ParamDef> inputs(bool with_defaults) {
    return {port("code", ParamType::of(ParamKind::String), true, {}, "Python code to execute"),
            port("inputs", ParamType::of(ParamKind::Object), false, {}, "Variables to inject into the Python namespace"),
            port("output_vars", ParamType::array_of(ParamKind::String), true, {},
                 "Variable names to extract after execution"),
            port("timeout_seconds", ParamType::of(ParamKind::Integer), false,
                 with_defaults ? std::optional<Value>(Value(std::int64_t{30})) : std::nullopt, "Timeout in seconds"),
            port("allowed_imports", ParamType::array_of(ParamKind::String), false, {},
                 "Additional allowed import module names")};
}
std::vector<core::ParamDef> outputs() {
    return {port("outputs", ParamType::of(ParamKind::Object), false, {}, "Extracted output variables"),
            port("stdout", ParamType::of(ParamKind::String), false, {}, "Captured standard output"),
            port("stderr", ParamType::of(ParamKind::String), false, {}, "Captured standard error"),
            port("execution_time_ms", ParamType::of(ParamKind::Integer), false, {}, "Execution time in milliseconds")};
}

// Judges a module by its top-level package: "a.b.c" is looked up as "a". Without a dot, find gives
// npos and substr keeps the whole name.
bool blocked(std::string_view name) {
    const std::string_view top = name.substr(0, name.find('.'));
    for (auto b : code::kBlockedPythonModules) {
        if (b == top) return true;
    }
    return false;
}

// Holds only settings fixed at construction. Whatever one run adds or overrides lives in locals of
// execute, so runs do not affect each other.
class PythonCodeNode final : public core::nodes::PortedNode {
public:
    PythonCodeNode(std::vector<std::string> allowed, std::int64_t timeout_seconds)
        : PortedNode(inputs(true), outputs(), kConfigurationKeys), allowed_(std::move(allowed)), timeout_seconds_(timeout_seconds) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& ctx) const override {
        // Taken before the inputs are read, so execution_time_ms covers validation and writing the
        // script as well as the child's run.
        const auto start = std::chrono::steady_clock::now();
        auto read = code::read_script_inputs(in);
        if (!read) co_return base::unexpected(std::move(read.error()));
        // The run's own input wins over the configured value: 30 configured and 45 given yields a
        // limit of 45000 ms. Zero or less is refused here, not in the factory.
        std::int64_t seconds = timeout_seconds_;
        if (auto t = get_optional_integer(in, "timeout_seconds")) seconds = *t;
        auto limit = code::positive_limit(seconds, 1000, "timeout_seconds");
        if (!limit) co_return base::unexpected(std::move(limit.error()));
        // A copy, because execute is const and the names added below apply to this run alone.
        std::vector<std::string> allowed = allowed_;
        if (const Value* extra = in.find("allowed_imports"); extra != nullptr && extra->is_array()) {
            for (const Value& v : extra->as_array()) {
                // Non-string entries and blocked modules are skipped without an error, so the run
                // goes on with the remaining names.
                if (!v.is_string() || blocked(v.as_string())) continue;
                if (std::find(allowed.begin(), allowed.end(), v.as_string()) == allowed.end()) {
                    allowed.emplace_back(v.as_string());
                }
            }
        }
        std::string script = code::build_python_wrapper(read->code, read->output_vars, allowed);
        // The time-out error is built up front because run_script receives only milliseconds and
        // could not name the limit in seconds.
        auto run = code::run_script({"python3", "vantiro_py_", ".py", "Python"}, std::move(script),
                                    std::move(read->inputs_json), *limit,
                                    NodeError::timeout(std::chrono::seconds(seconds)), ctx.cancellation);
        auto ran = co_await std::move(run);
        if (!ran) co_return base::unexpected(std::move(ran.error()));
        const std::string out = base::utf8_lossy(ran->out);
        const std::string err = base::utf8_lossy(ran->err);

        // Without a start marker the whole output counts as console text. With one, only what
        // precedes it does: "hi\n" followed by the framed marker gives "hi" after trimming.
        std::string console = out;
        const std::string framed = fmt::format("\n{}\n", kStart);
        if (auto p = out.find(framed); p != std::string::npos) {
            console = std::string(base::trim_white_space_end(std::string_view(out).substr(0, p)));
        }
        // The block is looked for before the exit code is considered. A readable block therefore
        // wins even after a nonzero exit; with no block, a nonzero exit is an error and a zero
        // exit leaves outputs an empty object.
        auto block = code::read_sentinel_block(out, kStart, kEnd, "Python");
        if (!block) co_return base::unexpected(std::move(block.error()));
        Value outputs{ValueMap{}};
        if (*block) {
            // The first dereference opens the outcome, the second the optional inside it.
            outputs = std::move(**block);
        } else if (ran->exit_code != 0) {
            co_return base::unexpected(NodeError::execution_failed(
                fmt::format("Python execution failed (exit code: {}): {}", ran->exit_code, err)));
        }
        ValueMap result;
        result.insert_or_assign(std::string_view("outputs"), std::move(outputs));
        result.insert_or_assign(std::string_view("stdout"), Value(std::move(console)));
        result.insert_or_assign(std::string_view("stderr"), Value(err));
        result.insert_or_assign(std::string_view("execution_time_ms"), Value(code::elapsed_ms(start)));
        co_return result;
    }

private:
    std::vector<std::string> allowed_;
    std::int64_t timeout_seconds_;
};

class PythonCodeFactory final : public core::nodes::MetadataFactory {
public:
    PythonCodeFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Executes Python code in a sandboxed subprocess with import restrictions", "code",
              inputs(false), outputs(), {"code", "python", "interpreter"})) {}
    // The default imports apply only when the key is absent or not an array. An empty array stays
    // empty, which leaves no configured imports.
    core::CreateResult create(ValueMap config) const override {
        std::vector<std::string> allowed;
        if (const Value* list = config.find("allowed_imports"); list != nullptr && list->is_array()) {
            for (const Value& v : list->as_array()) {
                if (v.is_string()) allowed.emplace_back(v.as_string());
            }
        } else {
            allowed.assign(code::kDefaultAllowedImports.begin(), code::kDefaultAllowedImports.end());
        }
        // The same 30 as the port default in inputs(true); the two have to change together.
        const std::int64_t timeout = get_optional_integer(config, "timeout_seconds").value_or(30);
        return core::NodePtr(std::make_unique<PythonCodeNode>(std::move(allowed), timeout));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_python_code_factory() { return std::make_unique<PythonCodeFactory>(); }
void register_python_code(core::NodeRegistry& registry) { (void)registry.register_factory(make_python_code_factory()); }

}  // namespace vantiro::nodes
