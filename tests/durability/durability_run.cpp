// A durable workflow run as a user of the engine writes one, for the crash
// tests (tests/python/infra/test_crash_recovery.py).
//
//   durability_run DATABASE_URL SIDE_EFFECT_FILE [HANG_LEVEL READY_FILE]
//
// Checkpoints, execution records and cached node results go to the SQL
// stores of DATABASE_URL (a "sqlite:" pool URL or PostgreSQL); the runtime
// declares a tenant, keys node results by their inputs and checkpoints after
// every level. The workflow has six levels; every node appends its id to
// SIDE_EFFECT_FILE (one line, synced) before it returns. With HANG_LEVEL, the
// nodes of that level (counted from 1) instead write the run id to
// READY_FILE and wait forever, for the test to kill the process.
//
// On success the run's node outputs are printed as one JSON object and the
// exit status is 0; any failure is printed to stderr with status 1.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/async/sleep.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/node_api/node_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "core/stores/sql/infra_schema.hpp"
#include "core/stores/sql/sql_checkpoint_store.hpp"
#include "core/stores/sql/sql_execution_store.hpp"
#include "core/stores/sql/sql_idempotency_store.hpp"
#include "core/value_json.hpp"
#include "core/workflow/builder.hpp"

namespace {

using namespace vantiro;
using core::Value;
using core::ValueMap;

constexpr int kLevels = 6;

// Appends one line to `path` and syncs it: the line survives a kill that
// follows the call.
bool append_line(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string text = line + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// {"x": x}; built outside the coroutines (GCC 12 miscompiles braced
// initializers of string literals inside them).
ValueMap x_map(std::int64_t x) {
    ValueMap m;
    m.insert_or_assign("x", Value(x));
    return m;
}

struct Settings {
    std::string side_effects;
    int hang_level = 0;  // 0: none
    std::string ready_file;
};

// Sums its integer inputs into "x", after recording that it ran.
class AppendNode final : public core::Node {
public:
    explicit AppendNode(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}
    std::string_view type_name() const override { return "AppendNode"; }
    const std::vector<core::ParamDef>& input_params() const override { return none_; }
    const std::vector<core::ParamDef>& output_params() const override { return none_; }

    core::NodeTask execute(ValueMap inputs, const core::ExecutionContext& ctx) const override {
        std::shared_ptr<const Settings> settings = settings_;
        std::int64_t total = 0;
        std::int64_t level = 0;
        for (const auto& [key, value] : inputs) {
            if (!value.is_int()) continue;
            if (key.view() == "level") level = value.as_int();
            total += value.as_int();
        }
        if (level == settings->hang_level) {
            if (!append_line(settings->ready_file, ctx.run_id)) {
                co_return base::unexpected(core::NodeError::execution_failed("cannot write the ready file"));
            }
            for (;;) co_await async::sleep_for(std::chrono::hours(1));
        }
        if (!append_line(settings->side_effects, ctx.node_id)) {
            co_return base::unexpected(core::NodeError::execution_failed("cannot write the side-effect file"));
        }
        co_return core::NodeResult(x_map(total));
    }

private:
    std::shared_ptr<const Settings> settings_;
    std::vector<core::ParamDef> none_;
};

class AppendFactory final : public core::NodeFactory {
public:
    explicit AppendFactory(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {
        metadata_.type_name = "AppendNode";
    }
    core::CreateResult create(ValueMap) const override { return core::NodePtr(std::make_unique<AppendNode>(settings_)); }
    const core::NodeMetadata& metadata() const override { return metadata_; }

private:
    core::NodeMetadata metadata_;
    std::shared_ptr<const Settings> settings_;
};

// Two chains "a1".."a5" and "b1".."b5", joined by "total" on level six.
base::Result<std::shared_ptr<const core::Workflow>, std::string> six_levels(const core::NodeRegistry& registry) {
    core::WorkflowBuilder b;
    for (int level = 1; level < kLevels; ++level) {
        for (const char* chain : {"a", "b"}) {
            const std::string id = fmt::format("{}{}", chain, level);
            b.add_node("AppendNode", id, ValueMap{{"level", level}});
            if (level > 1) b.connect(fmt::format("{}{}", chain, level - 1), "x", id, "x");
        }
    }
    b.add_node("AppendNode", "total", ValueMap{{"level", kLevels}});
    b.connect(fmt::format("a{}", kLevels - 1), "x", "total", "x").connect(fmt::format("b{}", kLevels - 1), "x", "total", "y");
    auto wf = std::move(b).build(registry);
    if (!wf) return base::unexpected(wf.error().to_string());
    return std::shared_ptr<const core::Workflow>(std::move(*wf));
}

boost::asio::awaitable<base::Result<std::string, std::string>> run_once(std::string url,
                                                                       std::shared_ptr<const Settings> settings) {
    auto pool = co_await core::stores::connect_durability_pool(url);
    if (!pool) co_return base::unexpected(std::move(pool).error());
    auto checkpoints = co_await core::stores::PostgresCheckpointStore::create(*pool);
    if (!checkpoints) co_return base::unexpected(checkpoints.error().to_string());
    auto executions = co_await core::stores::PostgresExecutionStore::create(*pool);
    if (!executions) co_return base::unexpected(executions.error().to_string());
    auto cache = co_await core::stores::PostgresIdempotencyStore::create(*pool);
    if (!cache) co_return base::unexpected(cache.error().to_string());

    auto registry = std::make_shared<core::NodeRegistry>();
    if (auto registered = registry->register_factory(std::make_unique<AppendFactory>(settings)); !registered) {
        co_return base::unexpected(std::string("cannot register the node type"));
    }
    auto workflow = six_levels(*registry);
    if (!workflow) co_return base::unexpected(std::move(workflow).error());

    core::RuntimeConfig config;
    config.checkpoint_policy = core::CheckpointPolicy::PerLevel;
    config.idempotency_strategy.kind = core::IdempotencyKeyStrategy::Kind::InputScoped;
    auto runtime = core::Runtime::create(std::move(config), registry);
    runtime->set_checkpoint_store(std::move(*checkpoints));
    runtime->set_execution_store(std::move(*executions));
    runtime->set_idempotency_store(std::move(*cache));
    runtime->set_extension(core::TenantId{"durability"});

    auto result = co_await runtime->execute(std::move(*workflow), x_map(1));
    if (!result) co_return base::unexpected(result.error().to_string());
    ValueMap outputs;
    for (auto& [node_id, map] : result->results) outputs.insert_or_assign(node_id, Value(std::move(map)));
    std::string out;
    core::write_value_map_json(out, outputs);
    co_return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s DATABASE_URL SIDE_EFFECT_FILE [HANG_LEVEL READY_FILE]\n", argv[0]);
        return 2;
    }
    auto settings = std::make_shared<Settings>();
    settings->side_effects = argv[2];
    if (argc == 5) {
        settings->hang_level = std::atoi(argv[3]);
        settings->ready_file = argv[4];
    }
    async::RuntimeOptions options;
    options.worker_threads = 2;
    auto rt = async::Runtime::create(options);
    if (!rt) {
        std::fprintf(stderr, "cannot start the async runtime\n");
        return 1;
    }
    auto outcome = async::block_on(**rt, run_once(argv[1], std::move(settings)));
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().c_str());
        return 1;
    }
    std::printf("%s\n", outcome->c_str());
    return 0;
}
