/*
 * Gives the server-side tests a handler with fixed answers and helpers that turn coroutines into
 * plain blocking calls. A test hands a TestHandler to an McpServerCore and passes message text to
 * reply(), which waits for the core through run() and returns the answer's text. These calls share
 * one runtime. The handler's public fields let a test set what it reports beforehand and count
 * tool calls afterwards.
 */
#pragma once
// A fixed handler and a runtime for the server-side tests.
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "mcp/json_form.hpp"
#include "mcp/server/server_core.hpp"
#include "support/global_capture.hpp"

namespace vantiro::mcp::testing {

// Built on first use and then shared: a static local of an inline function is one object across
// the whole program.
inline std::shared_ptr<async::Runtime> runtime() {
    static auto rt = *async::Runtime::create(async::RuntimeOptions{.worker_threads = 2});
    return rt;
}

// Blocks the calling thread until op finishes, so call it from the test's thread and not from
// inside a coroutine on this runtime.
template <class T>
T run(boost::asio::awaitable<T> op) {
    return async::block_on(*runtime(), std::move(op));
}

using ::vantiro::testing::GlobalCapture;

// Dereferenced unchecked, so the text must be valid JSON.
inline JsonValue json(std::string_view text) { return *parse_json(text); }

// Answers a tools/call with the JSON value given as argument "answer" (or
// the text "ok"); counts the calls that reach it.
class TestHandler : public McpHandler {
public:
    // Atomic because the handler can run on a worker thread while the test reads the count.
    std::atomic<int> calls{0};
    McpRegistryCounts counts{2, 0, 0};
    McpCompletion completion;
    bool completes = false;

    boost::asio::awaitable<McpServerIdentity> server_info() override { co_return McpServerIdentity{"test", "1.0"}; }
    McpRegistryCounts registry_counts() override { return counts; }
    boost::asio::awaitable<McpResult<std::vector<McpToolInfo>>> list_tools() override {
        co_return std::vector<McpToolInfo>{{"search", "", json(R"({"type":"object"})")}, {"t", "a tool", JsonValue::null()}};
    }
    boost::asio::awaitable<McpResult<JsonValue>> call_tool(std::string name, JsonValue arguments) override {
        // Counted before the name is looked at, so the failing "broken" tool counts as well.
        ++calls;
        if (name == "broken") co_return base::unexpected(McpError::tool_execution("broken"));
        if (arguments.kind() == JsonValue::Kind::Object) {
            if (const JsonValue* a = arguments.find("answer")) co_return *a;
        }
        co_return json_string("ok");
    }
    boost::asio::awaitable<McpResult<std::vector<McpResourceInfo>>> list_resources() override {
        co_return std::vector<McpResourceInfo>{{"mem://a", "a", std::nullopt, "text/plain"}};
    }
    boost::asio::awaitable<McpResult<JsonValue>> read_resource(std::string) override {
        co_return json(R"({"k":1})");
    }
    boost::asio::awaitable<McpResult<std::vector<McpPromptInfo>>> list_prompts() override {
        co_return std::vector<McpPromptInfo>{{"p", std::nullopt, {{"x", "the x", true}, {"y", std::nullopt, false}}},
                                             {"q", "no args", {}}};
    }
    boost::asio::awaitable<McpResult<JsonValue>> get_prompt(std::string, JsonValue) override { co_return json_string("hi"); }
    boost::asio::awaitable<McpResult<McpCompletion>> complete(JsonValue ref, JsonValue argument) override {
        // Unless a test sets completes, the base class's own answer is used.
        if (!completes) co_return co_await McpHandler::complete(std::move(ref), std::move(argument));
        co_return completion;
    }
};

// The reply text of one message (empty when there is none).
inline std::string reply(McpServerCore& core, std::string_view text, std::optional<CallerIdentity> caller = std::nullopt) {
    auto r = run(core.handle_message(text, RequestContext{std::move(caller), nullptr}));
    return r.value_or("");
}

}  // namespace vantiro::mcp::testing
