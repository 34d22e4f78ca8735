#pragma once
// Test nodes, stores and drivers for the runtime tests.
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/race.hpp"
#include "base/async/sleep.hpp"
#include "base/async/spawn.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/runtime/runtime.hpp"
#include "core/workflow/builder.hpp"
#include "support/store_stubs.hpp"

namespace vantiro::testing {

namespace asio = boost::asio;
using core::RuntimeFailure;
using core::Value;
using core::ValueMap;
using namespace std::chrono_literals;
using async::sleep_for;

// Shared by every node of a test: what ran, and how many ran at once.
struct Probe {
    std::mutex mutex;
    std::vector<std::string> started;
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    core::Runtime* runtime = nullptr;  // for nodes that act on their run (not owned: no cycle)
    std::string run_id;                // of the last node that started
    std::promise<void> release_blocking;      // lets a blocking node return
    std::shared_future<void> blocking_released = release_blocking.get_future().share();
};

// Behaviour chosen by the "mode" input: "echo" (default) yields its inputs;
// "sleep" waits "ms" on a timer; "busy" blocks its thread for "ms" without
// yielding; "blocking" waits on another thread for the probe's release,
// ignoring cancellation (like an interpreter call); "fail" fails;
// "throw" throws; "wait_cancel" waits for its cancellation; "wait_soft" waits for the soft limit; "cancel_run" cancels its own run;
// with a soft limit the output tells whether it had fired. "Needs" declares a required
// input "x"; "Strict" declares an optional input "a".
class TestNode final : public core::Node {
public:
    TestNode(std::string type, std::shared_ptr<Probe> probe) : type_(std::move(type)), probe_(std::move(probe)) {
        if (type_ == "Needs") params_.push_back(core::ParamDef{core::SharedText("x"), {}, {}, {}, true});
        if (type_ == "Strict") params_.push_back(core::ParamDef{core::SharedText("a"), {}, {}, {}, false});
    }
    std::string_view type_name() const override { return type_; }
    const std::vector<core::ParamDef>& input_params() const override { return params_; }
    const std::vector<core::ParamDef>& output_params() const override { return none_; }
    // "Prompt" declares that it never waits (true of its "echo", "fail" and
    // "throw" modes), so that a level of one such node runs in place.
    bool may_wait() const noexcept override { return type_ != "Prompt"; }

    core::NodeTask execute(core::ValueMap inputs, const core::ExecutionContext& ctx) const override {
        std::shared_ptr<Probe> probe = probe_;
        {
            std::lock_guard lock(probe->mutex);
            probe->started.push_back(ctx.node_id);
            probe->run_id = ctx.run_id;
        }
        const int now = ++probe->running;
        for (int seen = probe->max_running.load(); now > seen && !probe->max_running.compare_exchange_weak(seen, now);) {
        }
        struct Leave {
            Probe* p;
            ~Leave() { --p->running; }
        } leave{probe.get()};
        const core::Value* mode_value = inputs.find("mode");
        const std::string mode = mode_value && mode_value->is_string() ? std::string(mode_value->as_string()) : "echo";
        const core::Value* ms_value = inputs.find("ms");
        const auto ms = std::chrono::milliseconds(ms_value && ms_value->is_int() ? ms_value->as_int() : 0);
        if (mode == "sleep") co_await sleep_for(ms);
        if (mode == "busy") std::this_thread::sleep_for(ms);
        if (mode == "blocking") {
            // Named, not a temporary of the co_await expression (GCC 12
            // destroys those twice).
            auto wait_for_release = [released = probe->blocking_released] { released.wait(); };
            co_await async::run_blocking(std::move(wait_for_release));
        }
        if (mode == "fail") co_return base::unexpected(core::NodeError::execution_failed("boom"));
        if (mode == "throw") throw std::runtime_error("thrown by the node");
        if (mode == "wait_cancel") co_await async::cancelled(ctx.cancellation);
        if (mode == "wait_soft" && ctx.soft_time_limit) co_await async::cancelled(*ctx.soft_time_limit);
        if (mode == "cancel_run") {
            probe->runtime->cancel(ctx.run_id);
            co_await async::cancelled(ctx.cancellation);
        }
        if (ctx.soft_time_limit) inputs.insert_or_assign("soft_fired", ctx.soft_time_limit->is_cancelled());
        co_return core::NodeResult(std::move(inputs));
    }

private:
    std::string type_;
    std::shared_ptr<Probe> probe_;
    std::vector<core::ParamDef> params_;
    std::vector<core::ParamDef> none_;
};

class TestFactory final : public core::NodeFactory {
public:
    TestFactory(std::string type, std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {
        metadata_.type_name = std::move(type);
    }
    core::CreateResult create(core::ValueMap) const override {
        return core::NodePtr(std::make_unique<TestNode>(metadata_.type_name, probe_));
    }
    const core::NodeMetadata& metadata() const override { return metadata_; }

private:
    core::NodeMetadata metadata_;
    std::shared_ptr<Probe> probe_;
};

inline std::shared_ptr<core::NodeRegistry> test_registry(const std::shared_ptr<Probe>& probe) {
    auto registry = std::make_shared<core::NodeRegistry>();
    for (const char* t : {"Echo", "Needs", "Strict", "Prompt"}) {
        (void)registry->register_factory(std::make_unique<TestFactory>(t, probe));
    }
    return registry;
}

inline std::shared_ptr<const core::Workflow> build(core::WorkflowBuilder builder, const core::NodeRegistry& registry) {
    auto wf = std::move(builder).build(registry);
    if (!wf) {
        ADD_FAILURE() << wf.error().to_string();
        std::abort();
    }
    return *wf;
}

// Runs `op` to completion on a private single-threaded io_context, including
// every task it leaves behind; a deadlock ends the test binary.
template <class T>
T run_io(asio::awaitable<T> op) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    io.run_for(std::chrono::seconds(60));
    if (!io.stopped()) {
        std::fprintf(stderr, "deadlock: the run or a task it left behind did not finish\n");
        std::abort();
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// A runtime over the test registry, and a way to run a workflow on it to its end.
struct Fixture {
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::shared_ptr<core::NodeRegistry> registry = test_registry(probe);
    std::shared_ptr<core::Runtime> runtime;

    explicit Fixture(core::RuntimeConfig config = {}) {
        runtime = core::Runtime::create(std::move(config), registry);
        probe->runtime = runtime.get();
    }
    core::ExecuteResult run(std::shared_ptr<const core::Workflow> wf, core::ValueMap inputs = {},
                            std::optional<core::ExecuteOpts> opts = std::nullopt) {
        if (opts) return run_io(runtime->execute_with_opts(std::move(wf), std::move(inputs), *opts));
        return run_io(runtime->execute(std::move(wf), std::move(inputs)));
    }
};

inline core::ValueMap mode(const char* m, std::int64_t ms = 0) { return core::ValueMap{{"mode", m}, {"ms", ms}}; }

// Independent nodes n0..n{count-1} of one type and configuration.
inline std::shared_ptr<const core::Workflow> single_level(const core::NodeRegistry& registry, int count,
                                                        core::ValueMap config) {
    core::WorkflowBuilder b;
    for (int i = 0; i < count; ++i) b.add_node("Echo", "n" + std::to_string(i), config);
    return build(std::move(b), registry);
}

// Stores that keep what the runs record.
struct RecordingExecutionStore : ExecutionStoreStub {
    std::vector<core::ExecutionRecord> records;
    core::StoreOp<std::optional<core::ExecutionRecord>, core::DurabilityError> get(std::string run_id) override {
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (it->run_id == run_id) co_return std::optional<core::ExecutionRecord>(*it);
        }
        co_return std::optional<core::ExecutionRecord>();
    }
    core::StoreOp<base::Unit, core::DurabilityError> record(core::ExecutionRecord r) override {
        records.push_back(std::move(r));
        co_return base::Unit{};
    }
};

struct CountingCheckpointStore : CheckpointStoreStub {
    std::vector<core::WorkflowCheckpoint> saved;
    std::vector<std::string> purged;
    core::StoreOp<std::string, core::DurabilityError> save(core::WorkflowCheckpoint c) override {
        std::string id = c.checkpoint_id;
        saved.push_back(std::move(c));
        co_return id;
    }
    core::StoreOp<std::uint64_t, core::DurabilityError> delete_run(std::string run_id) override {
        purged.push_back(run_id);
        co_return std::uint64_t{0};
    }
};

}  // namespace vantiro::testing
