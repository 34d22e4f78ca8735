#pragma once
// A suite of node tests against one loopback server, tests/support/<script>
// run under python3 (`Suite::kServer` names the script), up for the whole
// suite; the nodes run on a two-worker runtime of the suite's own, so that a
// node's awaits may resume on another thread.
//
//   class HttpNodes : public testing::LoopbackNodeSuite<HttpNodes> {
//   public:
//       static constexpr const char* kServer = "http_test_server.py";
//   };
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/node_api/node.hpp"
#include "support/child_server.hpp"

namespace vantiro::testing {

template <class Suite>
class LoopbackNodeSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ChildServer("python3", std::string(VANTIRO_TEST_SUPPORT) + "/" + Suite::kServer);
        auto rt = async::Runtime::create(async::RuntimeOptions{.worker_threads = 2});
        runtime_ = new std::shared_ptr<async::Runtime>(std::move(*rt));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete runtime_;
    }

    static core::NodeResult run(const core::Node& n, core::ValueMap in) {
        static const core::ExecutionContext ctx;
        return async::block_on(**runtime_, n.execute(std::move(in), ctx));
    }

    static inline ChildServer* server_ = nullptr;
    static inline std::shared_ptr<async::Runtime>* runtime_ = nullptr;
};

}  // namespace vantiro::testing
