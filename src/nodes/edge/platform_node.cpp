// PlatformNode: facts of the platform the engine was built for, the
// processors available to the process, and environment variables that the
// node's configuration allow-lists (none by default, so secrets in the
// environment stay unseen).
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text/utf8.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "nodes/edge/edge_support.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "PlatformNode";

#if defined(_WIN32)
constexpr std::string_view kOs = "windows", kFamily = "windows", kExeSuffix = ".exe", kDllSuffix = ".dll";
#elif defined(__APPLE__)
constexpr std::string_view kOs = "macos", kFamily = "unix", kExeSuffix = "", kDllSuffix = ".dylib";
#elif defined(__FreeBSD__)
constexpr std::string_view kOs = "freebsd", kFamily = "unix", kExeSuffix = "", kDllSuffix = ".so";
#else
// The names are fixed at compile time and describe the build target, not the host found at run
// time. A target that matches none of the tests above also ends here and reports "linux".
constexpr std::string_view kOs = "linux", kFamily = "unix", kExeSuffix = "", kDllSuffix = ".so";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
// The width test keeps 32-bit RISC-V out of this branch; it falls through to "unknown".
constexpr std::string_view kArch = "riscv64";
#elif defined(__powerpc64__)
constexpr std::string_view kArch = "powerpc64";
#elif defined(__s390x__)
constexpr std::string_view kArch = "s390x";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Prefers the processors this process may run on to those of the machine: pinned to 2 of 8 cores,
// it gives 2 on Linux. Elsewhere, or when that query fails, it gives the processors online. The
// result is at least 1, so a caller can divide by it.
std::int64_t available_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // 0 stands for the calling thread. The call fails when the kernel's mask is larger than
    // cpu_set_t, as on very large machines, and the count then comes from sysconf.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure, which becomes 1.
    return n > 0 ? n : 1;
}

// `env_var` is optional as a port because one operation alone needs it; run reports it as missing
// there.
std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {}, "Operation: info, os, arch, cpus, env"),
            port("env_var", ParamType::of(ParamKind::String), false, {}, "Environment variable name for env operation")};
}
// An operation sets just the ports it concerns: `os` leaves the other six unset, and `info` sets
// all but `value`.
std::vector<core::ParamDef> outputs() {
    return {port("os", ParamType::of(ParamKind::String), false, {}, "Operating system name"),
            port("arch", ParamType::of(ParamKind::String), false, {}, "CPU architecture"),
            port("family", ParamType::of(ParamKind::String), false, {}, "OS family (unix, windows)"),
            port("cpus", ParamType::of(ParamKind::Integer), false, {}, "Number of available CPUs"),
            port("exe_suffix", ParamType::of(ParamKind::String), false, {}, "Executable file suffix"),
            port("dll_suffix", ParamType::of(ParamKind::String), false, {}, "Dynamic library suffix"),
            port("value", ParamType::of(ParamKind::String), false, {}, "Environment variable value")};
}
core::NodeMetadata type_metadata() {
    const auto text = ParamType::of(ParamKind::String);
    return core::nodes::make_metadata(kTypeName, "Platform and system information detection", "edge",
                                      {port("operation", text, true), port("env_var", text)},
                                      {port("os", text), port("arch", text), port("cpus", ParamType::of(ParamKind::Integer))},
                                      {"platform", "system", "edge"});
}

using edge::put;

// The constants and the processor count answer most operations; `env` alone depends on the
// configuration, through allowed_.
class PlatformNode final : public core::nodes::PortedNode {
public:
    explicit PlatformNode(std::vector<std::string> allowed) : PortedNode(inputs(), outputs()), allowed_(std::move(allowed)) {}
    std::string_view type_name() const override { return kTypeName; }
    // Nothing here waits, so the work is in a plain function whose value or error is passed on by
    // co_return.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }

private:
    // Builds the outputs for one operation. An unknown one is refused in the last branch, so a new
    // operation needs a branch here and its name in that error text.
    NodeOutcome<ValueMap> run(const ValueMap& in) const {
        auto op = get_required_string(in, "operation");
        if (!op) return base::unexpected(std::move(op.error()));
        ValueMap out;
        if (*op == "info") {
            put(out, "os", Value(kOs));
            put(out, "arch", Value(kArch));
            put(out, "family", Value(kFamily));
            put(out, "cpus", Value(available_cpus()));
            put(out, "exe_suffix", Value(kExeSuffix));
            put(out, "dll_suffix", Value(kDllSuffix));
        } else if (*op == "os") {
            put(out, "os", Value(kOs));
        } else if (*op == "arch") {
            put(out, "arch", Value(kArch));
        } else if (*op == "cpus") {
            put(out, "cpus", Value(available_cpus()));
        } else if (*op == "env") {
            // An absent name is a missing input, while a name that is not listed is an invalid
            // one; callers can tell the two apart.
            auto name = get_optional_string(in, "env_var");
            if (!name) return base::unexpected(NodeError::missing_input("env_var"));
            // The list is consulted before the environment, and the refusal reads the same whether
            // or not the variable exists. Names must match exactly, including case, and with an
            // empty list each name is refused.
            if (std::find(allowed_.begin(), allowed_.end(), *name) == allowed_.end()) {
                return base::unexpected(NodeError::invalid_input(
                    "env_var", "a variable named in the node's allowed_env_vars setting", *name));
            }
            // getenv stops at the first NUL, so a listed name "A\0B" would look up "A", which may
            // not be listed. Such a name counts as unset instead.
            const char* value = name->find('\0') == std::string::npos ? std::getenv(name->c_str()) : nullptr;
            // Copied at once because a later change to the environment may invalidate getenv's
            // pointer. An unset variable gives an empty string, just like one that is set but
            // empty.
            std::string text = value != nullptr ? std::string(value) : std::string();
            // A value that is not valid UTF-8 is replaced as a whole by an empty string, so no
            // broken text gets into the outputs.
            if (!base::is_valid_utf8(text)) text.clear();
            put(out, "value", Value(std::move(text)));
        } else {
            return base::unexpected(edge::unknown_operation("info, os, arch, cpus, env", *op));
        }
        return out;
    }

    // Names that `env` may read, fixed at creation. Order and duplicates do not matter to the
    // linear search.
    std::vector<std::string> allowed_;
};

class PlatformFactory final : public core::nodes::MetadataFactory {
public:
    PlatformFactory() : MetadataFactory(type_metadata()) {}
    // Without `allowed_env_vars` the list stays empty and `env` refuses all names. A list with a
    // single non-string element fails the creation instead of being used in part, so a mistake in
    // the setting is seen early.
    core::CreateResult create(ValueMap config) const override {
        std::vector<std::string> allowed;
        if (const Value* list = config.find("allowed_env_vars")) {
            if (!list->is_array()) {
                return base::unexpected(NodeError::invalid_input("allowed_env_vars", "array of variable names",
                                                                 value_debug_text(*list)));
            }
            for (const Value& e : list->as_array()) {
                if (!e.is_string()) {
                    return base::unexpected(
                        NodeError::invalid_input("allowed_env_vars", "array of variable names", value_debug_text(e)));
                }
                // Copied into an own string, so the node does not depend on the configuration map
                // afterwards.
                allowed.emplace_back(e.as_string());
            }
        }
        return core::NodePtr(std::make_unique<PlatformNode>(std::move(allowed)));
    }
};

}  // namespace

// Gives callers the factory through its base class; PlatformFactory itself is local to this unit.
std::unique_ptr<core::NodeFactory> make_platform_factory() { return std::make_unique<PlatformFactory>(); }

}  // namespace vantiro::nodes
