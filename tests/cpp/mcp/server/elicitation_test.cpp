// The elicitation system: requests answered, cancelled, rebound, timed out,
// refused by their schema; and its replies through the server core.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/spawn.hpp"
#include "test_server.hpp"

namespace vantiro::mcp {
namespace {

using testing::json;
namespace asio = boost::asio;

// Runs `on_send` with each request it is handed, after an optional delay.
class ScriptedTransport : public ElicitationTransport {
public:
    // Its result becomes the result of the send, so a test can make a send fail. An empty function
    // means the send succeeds and nobody answers.
    std::function<McpResult<base::Unit>(const JsonRpcRequest&)> on_send;
    // Spent before the request is recorded and before on_send runs, so it counts as time inside
    // the send.
    std::chrono::milliseconds delay{0};
    // Guards `sent`, which a runtime thread may append to while the test thread polls it.
    std::mutex mutex;
    // Requests as written to the wire, in send order, so tests can compare exact text.
    std::vector<std::string> sent;

    // The request is taken by value so that it lives in the coroutine frame and is still valid
    // after the timer suspends.
    asio::awaitable<McpResult<base::Unit>> send(JsonRpcRequest request) override {
        if (delay.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, delay);
            co_await t.async_wait(asio::use_awaitable);
        }
        {
            // The inner scope releases the lock before on_send runs, so the callback can re-enter
            // the system without holding it.
            std::lock_guard lock(mutex);
            sent.push_back(write_request(request));
        }
        co_return on_send ? on_send(request) : McpResult<base::Unit>(base::Unit{});
    }
};

// Needs a request whose params hold a string requestId, since neither lookup is checked before it
// is used.
std::string request_id(const JsonRpcRequest& r) { return r.params->find("requestId")->as_string(); }

// The answer is given while send is still running, before the caller has begun to wait. That works
// only if the entry is registered ahead of the send and keeps an early answer until the wait looks
// for it.
TEST(ElicitationSystem, AnsweredFromTheSendCallback) {
    auto transport = std::make_shared<ScriptedTransport>();
    auto system = ElicitationSystem::create(transport);
    transport->on_send = [&](const JsonRpcRequest& r) {
        EXPECT_EQ(system->pending_count(), 1u);
        EXPECT_TRUE(system->provide_input(request_id(r), json(R"({"name":"x"})")));
        return McpResult<base::Unit>(base::Unit{});
    };
    auto answer = testing::run(system->request_input("What's your name?", std::nullopt, std::chrono::seconds(5)));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(json_text(*answer), R"({"name":"x"})");
    EXPECT_EQ(system->pending_count(), 0u);
    const std::string& wire = transport->sent.at(0);
    auto sent = json(wire);
    const std::string id = sent.find("id")->as_string();
    EXPECT_EQ(id.size(), 36u);
    // One id serves both as the JSON-RPC id and as params.requestId, which is the key that
    // provide_input takes.
    EXPECT_EQ(wire, R"({"jsonrpc":"2.0","method":"elicitation/create","params":{"prompt":"What's your name?","requestId":")" + id +
                        R"("},"id":")" + id + "\"}");
    EXPECT_FALSE(system->provide_input(id, JsonValue::null()));  // already answered

    // Schema checks: a failing answer is refused; time-out 0 still takes a
    // content that is already there.
    const auto schema = json(R"({"type":"object","required":["name"]})");
    // The answer "{}" lacks the required name. It is delivered inside the send, so it is already
    // there when the zero time-out is applied, and the caller gets the schema error instead of a
    // time-out.
    transport->on_send = [&](const JsonRpcRequest& r) {
        system->provide_input(request_id(r), json("{}"));
        return McpResult<base::Unit>(base::Unit{});
    };
    auto refused = testing::run(system->request_input("p", schema, std::chrono::seconds(0)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, McpError::Kind::SchemaValidation);
    EXPECT_EQ(refused.error().text, "missing required field 'name'");
    EXPECT_NE(transport->sent.back().find(R"("requestId":")"), std::string::npos);
    // The schema was given with "type" first and goes out with "required" first, so the keys of a
    // parsed object are written in sorted order.
    EXPECT_NE(transport->sent.back().find(R"(","schema":{"required":["name"],"type":"object"}})"), std::string::npos);
}

// Walks through a missing transport, a failing send and an unanswered request. A leftover entry
// after any of these would show up in pending_count.
TEST(ElicitationSystem, FailuresLeaveNoEntryBehind) {
    auto unbound = ElicitationSystem::create();
    auto none = testing::run(unbound->request_input("p", std::nullopt, std::chrono::seconds(1)));
    EXPECT_EQ(none.error().to_string(), "MCP transport error: no elicitation transport bound");
    EXPECT_EQ(unbound->pending_count(), 0u);

    auto transport = std::make_shared<ScriptedTransport>();
    auto system = ElicitationSystem::create(transport);
    transport->on_send = [](const JsonRpcRequest&) { return McpResult<base::Unit>(base::unexpected(McpError::transport("down"))); };
    // The transport's own error reaches the caller with its text unchanged.
    EXPECT_EQ(testing::run(system->request_input("p", std::nullopt, std::chrono::seconds(1))).error().text, "down");
    // With no callback the send succeeds but no answer comes, which leaves the time-out as the
    // only outcome.
    transport->on_send = nullptr;
    testing::GlobalCapture capture;
    auto timed_out = testing::run(system->request_input("p", std::nullopt, std::chrono::seconds(0)));
    EXPECT_EQ(timed_out.error().kind, McpError::Kind::ElicitationTimeout);
    auto events = capture.events_with_message("elicitation.request.timeout");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("timeout_ms"), "0");
    // This count covers both the failed send and the time-out above, as both went through this
    // system.
    EXPECT_EQ(system->pending_count(), 0u);

    // The clock starts after the send: a slow sender does not time out.
    transport->delay = std::chrono::milliseconds(150);
    transport->on_send = [&](const JsonRpcRequest& r) {
        system->provide_input(request_id(r), JsonValue::boolean(true));
        return McpResult<base::Unit>(base::Unit{});
    };
    // The send takes 150 ms and the time-out is 50 ms. A clock started at the call would have run
    // out about 100 ms before the answer arrived.
    EXPECT_TRUE(testing::run(system->request_input("p", std::nullopt, std::chrono::milliseconds(50))));
}

// The waiters run on a separate runtime because they must stay suspended while the test thread
// cancels and rebinds.
TEST(ElicitationSystem, CancelAndRebindSettleWaiters) {
    auto transport = std::make_shared<ScriptedTransport>();
    auto system = ElicitationSystem::create(transport);
    auto rt = testing::runtime();
    // Starts one request in the background and returns a future for its outcome. The 30 second
    // time-out is far longer than the test's polling, so a waiter that settles here was settled by
    // the cancel or the rebind.
    auto start = [&] {
        auto promise = std::make_shared<std::promise<McpResult<JsonValue>>>();
        // The system and promise are passed as parameters, not captured. Parameters are moved into
        // the coroutine frame, while captures would die with the temporary lambda at the end of
        // this statement, before the coroutine has finished.
        async::spawn(*rt, [](std::shared_ptr<ElicitationSystem> s, std::shared_ptr<std::promise<McpResult<JsonValue>>> p)
                              -> asio::awaitable<void> {
            p->set_value(co_await s->request_input("p", std::nullopt, std::chrono::seconds(30)));
        }(system, promise));
        return promise->get_future();
    };
    // Polls every 2 ms for up to 500 rounds, about a second, because requests register on another
    // thread.
    auto wait_pending = [&](std::size_t n) {
        for (int i = 0; i < 500 && system->pending_count() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(system->pending_count(), n);
    };
    auto first = start();
    std::string first_id;
    // Waits for the recorded text instead of pending_count, since the entry is counted before the
    // send has recorded anything.
    for (int i = 0; i < 500 && first_id.empty(); ++i) {
        {
            std::lock_guard lock(transport->mutex);
            if (!transport->sent.empty()) first_id = json(transport->sent.at(0)).find("id")->as_string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(first_id.empty());
    // Started only once first_id is known, so that sent.at(0) is sure to belong to the first
    // request.
    auto second = start();
    wait_pending(2);
    EXPECT_TRUE(system->cancel_request(first_id, "user said no"));
    // The first cancel removed the entry, so a repeat finds nothing and its reason "again" does
    // not replace the one already given.
    EXPECT_FALSE(system->cancel_request(first_id, "again"));
    auto cancelled = first.get();
    EXPECT_EQ(cancelled.error().to_string(), fmt::format("MCP elicitation cancelled (request_id={}): user said no", first_id));
    wait_pending(1);
    auto third = start();
    wait_pending(2);
    // Binding fails the waiters even though it is the same transport object. The cancelled request
    // is no longer counted, which leaves two.
    system->bind_transport(transport);
    EXPECT_EQ(second.get().error().to_string(),
              "MCP elicitation transport rebound; 2 pending request(s) failed \u2014 caller must re-issue");
    // Each waiter's error carries the total number failed by the rebind, not a count of one.
    EXPECT_EQ(third.get().error().count, 2u);
    EXPECT_EQ(system->pending_count(), 0u);
    system->unbind_transport();
    // A second unbind with nothing bound is allowed and changes nothing.
    system->unbind_transport();
    EXPECT_FALSE(system->is_transport_bound());
}

// The client's replies come in through the core while the system's send is still running. Both
// hold the same system object, so a message routed by the core settles the waiter directly.
TEST(ElicitationSystem, ServerCoreRoutesResultsAndCancels) {
    auto transport = std::make_shared<ScriptedTransport>();
    auto system = ElicitationSystem::create(transport);
    auto core = McpServerCore::create(std::make_shared<testing::TestHandler>(), {.elicitation = system});
    transport->on_send = [&](const JsonRpcRequest& r) {
        const std::string id = request_id(r);
        // The params carry no content, and the answer is then delivered as JSON null. The 9 is the
        // id of this reply call and is unrelated to requestId.
        EXPECT_EQ(testing::reply(*core, R"({"jsonrpc":"2.0","id":9,"method":"elicitation/result","params":{"requestId":")" + id + "\"}}"),
                  R"({"jsonrpc":"2.0","id":9,"result":{"delivered":true,"requestId":")" + id + "\"}}");
        // A repeated result is a normal reply with delivered false, not a JSON-RPC error.
        EXPECT_EQ(testing::reply(*core, R"({"jsonrpc":"2.0","id":9,"method":"elicitation/result","params":{"requestId":")" + id + "\"}}"),
                  R"({"jsonrpc":"2.0","id":9,"result":{"delivered":false,"requestId":")" + id + "\"}}");
        return McpResult<base::Unit>(base::Unit{});
    };
    auto answer = testing::run(system->request_input("p", std::nullopt, std::chrono::seconds(5)));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());

    transport->on_send = [&](const JsonRpcRequest& r) {
        // The reason is a number, not a string, so the default text "client cancelled" is used in
        // its place.
        testing::reply(*core, R"({"jsonrpc":"2.0","id":9,"method":"elicitation/cancel","params":{"requestId":")" + request_id(r) +
                                  R"(","reason":5}})");
        return McpResult<base::Unit>(base::Unit{});
    };
    auto cancelled = testing::run(system->request_input("p", std::nullopt, std::chrono::seconds(5)));
    EXPECT_EQ(cancelled.error().text, "client cancelled");
    // Cancelling an unknown id also gets a normal reply, with cancelled false.
    EXPECT_EQ(testing::reply(*core, R"({"jsonrpc":"2.0","id":9,"method":"elicitation/cancel","params":{"requestId":"gone"}})"),
              R"({"jsonrpc":"2.0","id":9,"result":{"cancelled":false,"requestId":"gone"}})");
    // A bound transport is announced.
    EXPECT_NE(testing::reply(*core, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})").find(R"("elicitation":{})"), std::string::npos);
}

TEST(ElicitationSchema, TopLevelTypeAndRequired) {
    struct Case {
        std::string schema;
        std::string value;
        // Empty when the value is accepted, otherwise the exact failure text.
        std::optional<std::string> failure;
    };
    // 3.0 is refused as an integer although it is whole, while 3 also passes as a number. The type
    // is checked before the required list: 5 against a string schema with required fields reports
    // the type. An unknown type name, or a schema that is not an object, accepts the value.
    const Case cases[] = {
        {R"({"type":"integer"})", "3.0", "type mismatch: schema requires 'integer', got 'number'"},
        {R"({"type":"integer"})", "3", std::nullopt},
        {R"({"type":"number"})", "3", std::nullopt},
        {R"({"type":"string","required":["a"]})", "5", "type mismatch: schema requires 'string', got 'integer'"},
        {R"({"required":["name"]})", "5", "required fields declared but value is not an object"},
        {R"({"required":["name",1]})", "{}", "missing required field 'name'"},
        {R"({"type":"whatever"})", "null", std::nullopt},
        {"[1]", "null", std::nullopt},
    };
    for (const auto& k : cases) EXPECT_EQ(check_against_schema(json(k.schema), json(k.value)), k.failure) << k.schema;
}

}  // namespace
}  // namespace vantiro::mcp
