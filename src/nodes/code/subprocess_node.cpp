// SubprocessNode: one allowed external program, started directly (no shell),
// with bounded time, output and resources (see child_process.hpp).
#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/code/code_nodes.hpp"
#include "nodes/code/script_run.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "SubprocessNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"allowed_commands", "timeout_seconds", "capture_stderr"};

// The node's ports carry the defaults, 30 seconds and capture on; the factory's metadata leaves
// them out. The same values are repeated in the factory's create, so a change belongs in both
// places.
std::vector<core::ParamDef> inputs(bool with_defaults) {
    // Wraps a default only when one is wanted, otherwise yields nullopt. The reference capture is
    // fine because d is used only within this call.
    auto d = [&](Value v) { return with_defaults ? std::optional<Value>(std::move(v)) : std::nullopt; };
    return {port("command", ParamType::of(ParamKind::String), true, {}, "Command to execute"),
            port("args", ParamType::array_of(ParamKind::String), true, {}, "Arguments to pass to the command"),
            port("stdin_data", ParamType::of(ParamKind::String), false, {}, "Data to pipe to stdin"),
            port("env", ParamType::of(ParamKind::Object), false, {}, "Additional environment variables"),
            port("working_dir", ParamType::of(ParamKind::String), false, {}, "Working directory for the command"),
            port("timeout_seconds", ParamType::of(ParamKind::Integer), false, d(Value(std::int64_t{30})),
                 "Timeout in seconds"),
            port("allowed_commands", ParamType::array_of(ParamKind::String), true, {}, "Whitelist of allowed commands"),
            port("capture_stderr", ParamType::of(ParamKind::Bool), false, d(Value(true)), "Whether to capture stderr")};
}
std::vector<core::ParamDef> outputs() {
    return {port("stdout", ParamType::of(ParamKind::String), false, {}, "Standard output from the command"),
            port("stderr", ParamType::of(ParamKind::String), false, {}, "Standard error from the command"),
            port("exit_code", ParamType::of(ParamKind::Integer), false, {}, "Process exit code"),
            port("timed_out", ParamType::of(ParamKind::Bool), false, {}, "Whether the process was killed by timeout"),
            port("execution_time_ms", ParamType::of(ParamKind::Integer), false, {}, "Execution time in milliseconds")};
}

// The argument must be an array, which each caller checks first. Order and duplicates are kept,
// and other types are dropped rather than converted: ["-n", 5, "x"] becomes "-n", "x".
std::vector<std::string> string_elements(const Value& array) {
    std::vector<std::string> out;
    for (const Value& v : array.as_array()) {
        if (v.is_string()) out.emplace_back(v.as_string());
    }
    return out;
}

// Keeps the configured command list, limit and capture flag as the base for each run. execute
// reads them but does not change them, so an override from the inputs ends with the run.
class SubprocessNode final : public core::nodes::PortedNode {
public:
    SubprocessNode(std::vector<std::string> allowed, std::int64_t timeout_seconds, bool capture_stderr)
        : PortedNode(inputs(true), outputs(), kConfigurationKeys),
          allowed_(std::move(allowed)),
          timeout_seconds_(timeout_seconds),
          capture_stderr_(capture_stderr) {}
    std::string_view type_name() const override { return kTypeName; }

    // Checks the inputs, settles the allowed commands, fills a ChildSpec and awaits the child.
    // Every refusal comes before run_child, so a rejected input starts no process.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& ctx) const override {
        const auto start = std::chrono::steady_clock::now();
        auto command = get_required_string(in, "command");
        if (!command) co_return base::unexpected(std::move(command.error()));
        const Value* args = in.find("args");
        if (args == nullptr) co_return base::unexpected(NodeError::missing_input("args"));
        if (!args->is_array()) {
            co_return base::unexpected(NodeError::invalid_input("args", "array of strings", value_debug_text(*args)));
        }
        // The optional separates "no list given" from "an empty list given". Absent reaches
        // effective_allowed_commands as a null pointer, empty as a pointer to an empty vector.
        std::optional<std::vector<std::string>> runtime;
        if (const Value* given = in.find("allowed_commands")) {
            if (!given->is_array()) {
                co_return base::unexpected(
                    NodeError::invalid_input("allowed_commands", "array of strings", value_debug_text(*given)));
            }
            runtime = string_elements(*given);
        }
        // Combines the configured list with the run's own. An empty result is refused on its own,
        // so the message names allowed_commands rather than the command.
        const auto allowed = code::effective_allowed_commands(allowed_, runtime ? &*runtime : nullptr);
        if (allowed.empty()) {
            co_return base::unexpected(NodeError::invalid_input(
                "allowed_commands", "non-empty array of allowed command names", "empty list"));
        }
        if (auto ok = code::check_allowed_command(*command, allowed); !ok) {
            co_return base::unexpected(std::move(ok.error()));
        }
        code::ChildSpec spec;
        // Copied, not moved, because the failure messages after the run still need the command's
        // name.
        spec.program = *command;
        spec.args = string_elements(*args);
        spec.stdin_data = get_optional_string(in, "stdin_data");
        // When no entries come back, extra_env simply keeps its initial value.
        if (auto env = string_env_entries(in.find("env"))) spec.extra_env = std::move(*env);
        spec.working_dir = get_optional_string(in, "working_dir");
        // Configured seconds unless the run supplies its own: 30 configured and 5 given makes a
        // limit of 5000 ms. As this follows the command check, a call with both a forbidden
        // command and a bad limit reports the command.
        std::int64_t seconds = timeout_seconds_;
        if (auto t = get_optional_integer(in, "timeout_seconds")) seconds = *t;
        auto limit = code::positive_limit(seconds, 1000, "timeout_seconds");
        if (!limit) co_return base::unexpected(std::move(limit.error()));
        spec.time_limit = *limit;
        spec.capture_stderr = capture_stderr_;
        // Only a real Bool overrides the configured flag; the string "false" leaves it unchanged.
        if (const Value* c = in.find("capture_stderr"); c != nullptr && c->is_bool()) spec.capture_stderr = c->as_bool();

        auto run = code::run_child(std::move(spec), ctx.cancellation);
        code::ChildOutcome ran = co_await std::move(run);
        ValueMap result;
        // Unlike the script nodes, a time-out is an ordinary result here. Downstream nodes see
        // timed_out true, exit code -1 and empty output, and whatever the child printed before the
        // limit is not passed on.
        if (ran.kind == code::ChildOutcome::Kind::TimedOut) {
            result.insert_or_assign(std::string_view("stdout"), Value(std::string_view()));
            result.insert_or_assign(std::string_view("stderr"), Value(std::string_view()));
            result.insert_or_assign(std::string_view("exit_code"), Value(std::int64_t{-1}));
            result.insert_or_assign(std::string_view("timed_out"), Value(true));
        } else if (ran.kind == code::ChildOutcome::Kind::Exited) {
            // A nonzero exit is also a success of the node, with the code passed on as data. The
            // bytes are decoded lossily because a program may print text that is not valid UTF-8.
            result.insert_or_assign(std::string_view("stdout"), Value(base::utf8_lossy(ran.out)));
            result.insert_or_assign(std::string_view("stderr"), Value(base::utf8_lossy(ran.err)));
            result.insert_or_assign(std::string_view("exit_code"), Value(std::int64_t{ran.exit_code}));
            result.insert_or_assign(std::string_view("timed_out"), Value(false));
        } else {
            // Reached for a failed start, a cancellation, too much output and the remaining kinds.
            // The same phrase, such as "command 'ls'", serves both the start and the wait message.
            co_return base::unexpected(code::child_failure(ran, fmt::format("command '{}'", *command),
                                                           fmt::format("command '{}'", *command)));
        }
        // Set once for both branches that return a result, so a timed-out run reports its duration
        // as well.
        result.insert_or_assign(std::string_view("execution_time_ms"), Value(code::elapsed_ms(start)));
        co_return result;
    }

private:
    std::vector<std::string> allowed_;
    // Whole seconds as configured. Its sign is not checked until a run uses it.
    std::int64_t timeout_seconds_;
    bool capture_stderr_;
};

// Publishes the ports without defaults and builds nodes from configuration. Wrong types in the
// configuration do not fail the build; they fall back to the values in create.
class SubprocessFactory final : public core::nodes::MetadataFactory {
public:
    SubprocessFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Executes allowed external commands as subprocesses with timeout enforcement", "code",
              inputs(false), outputs(), {"code", "subprocess", "command"})) {}
    // A missing or non-array allowed_commands leaves the list empty. That is accepted here,
    // because execute judges the effective list once the run's own input is known.
    core::CreateResult create(ValueMap config) const override {
        std::vector<std::string> allowed;
        if (const Value* list = config.find("allowed_commands"); list != nullptr && list->is_array()) {
            allowed = string_elements(*list);
        }
        const std::int64_t timeout = get_optional_integer(config, "timeout_seconds").value_or(30);
        bool capture = true;
        if (const Value* c = config.find("capture_stderr"); c != nullptr && c->is_bool()) capture = c->as_bool();
        return core::NodePtr(std::make_unique<SubprocessNode>(std::move(allowed), timeout, capture));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_subprocess_factory() { return std::make_unique<SubprocessFactory>(); }
// The result of the registration is discarded, so a caller learns nothing about a refusal from
// this function.
void register_subprocess(core::NodeRegistry& registry) { (void)registry.register_factory(make_subprocess_factory()); }

}  // namespace vantiro::nodes
