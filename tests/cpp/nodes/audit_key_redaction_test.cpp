// The audit logger's signing key is a secret: it must not surface in what a
// run records or shows (outputs, failure texts, diagnostic events), whether
// the run succeeds, fails on its inputs, or the node cannot be created.
#include <gtest/gtest.h>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/diag/capture.hpp"
#include "base/diag/consumer.hpp"
#include "base/json/codec.hpp"
#include "core/nodes/builtin_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "core/value_json.hpp"
#include "core/workflow/builder.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

// Distinctive enough that a hit in the searches below can only come from the key itself.
constexpr std::string_view kKey = "K3y-redaction-probe-9f2c";

TEST(AuditSigningKey, NeverInOutputsErrorsOrEvents) {
    auto events = std::make_shared<diag::CapturingConsumer>();
    // The consumer is process-wide, so it is installed before the engine exists and removed once
    // the last run has ended; otherwise later tests would report into it.
    diag::set_global_consumer(events);
    auto registry = std::make_shared<core::NodeRegistry>(core::make_builtin_registry());
    core::RuntimeConfig config;
    config.debug = true;
    auto engine = core::Runtime::create(config, registry);
    auto rt = *async::Runtime::create(async::RuntimeOptions{.worker_threads = 2});

    std::vector<std::string> shown;
    // Gathers whatever a run shows: the build error when no workflow comes out, the outputs of
    // each node on success, or the failure text. With a single node, each run adds one entry.
    auto run = [&](std::string_view configuration, std::string_view inputs) {
        core::WorkflowBuilder builder;
        builder.add_node("EnterpriseAuditLoggerNode", "audit", testing::inputs_of(configuration));
        auto wf = std::move(builder).build(*registry);
        if (!wf) {
            shown.push_back(wf.error().to_string());
            return;
        }
        auto result = async::block_on(*rt, engine->execute(*wf, testing::inputs_of(inputs)));
        if (result) {
            for (const auto& [node, outputs] : result->results) shown.push_back(base::json::to_json(outputs));
        } else {
            shown.push_back(result.error().to_string());
        }
    };
    // Doubled braces are literal braces in the format string. The key is padded with spaces, but
    // the search uses the bare text, so both a trimmed and an untrimmed copy would be found.
    const std::string keyed = fmt::format(R"({{"signing_key": "  {}  "}})", kKey);
    run(keyed, R"({"event_type": "login", "actor_id": "u1", "action": "read", "metadata": {"m": 1}})");
    run(keyed, R"({"event_type": "login", "action": "read"})");
    run(keyed, R"({"event_type": "login", "actor_id": "u1", "action": "read", "regulatory_scope": [" "]})");
    run(R"({"signing_key": "   "})", R"({"event_type": "login", "actor_id": "u1", "action": "read"})");
    diag::set_global_consumer(nullptr);

    // Entry 0 is the successful run, and its signature shows that the key was really used. Without
    // that check and the one for a non-empty event list, the searches could pass just because
    // nothing was recorded.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_NE(shown[0].find("signature"), std::string::npos) << shown[0];
    for (const auto& text : shown) EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    ASSERT_GT(events->size(), 0u);
    for (const auto& e : events->events()) EXPECT_EQ(e.plain_text.find(kKey), std::string::npos) << e.plain_text;
    rt->shutdown();
}

}  // namespace
}  // namespace vantiro::nodes
