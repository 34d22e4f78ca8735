// GETs to one loopback keep-alive server through the HTTP request node from
// C++, without the Python layer: a one-node workflow run by the engine, the
// node's execute alone and the HTTP client's send alone (set up as the node
// sets its client up), beside a plain libcurl easy handle reused in a
// loop on the same connection (the floor of any libcurl-based client). The
// server is bench/http_get_server.cpp (built beside this program), or with
// HTTP_GET_SERVER=node the Node.js one of bench/http_get_server.mjs, which
// answers the same bytes but whose own time per request outweighs a
// client's. `bench_http_nodes --gets N` changes the count.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/http/http_client.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/builtin_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "core/workflow/builder.hpp"

extern char** environ;

namespace {

using namespace vantiro;
using Clock = std::chrono::steady_clock;

struct Server {
    pid_t pid = -1;
    int port = 0;
};

// The server to run: the C++ one beside this program unless HTTP_GET_SERVER
// says node (or it is missing).
std::vector<std::string> server_command() {
    const char* choice = std::getenv("HTTP_GET_SERVER");
    std::error_code ec;
    const auto native = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "http_get_server";
    if (!ec && !(choice && std::string_view(choice) == "node") && std::filesystem::exists(native)) {
        return {native.string()};
    }
    return {"node", std::string(VANTIRO_SOURCE_DIR) + "/bench/http_get_server.mjs"};
}

Server start_server(const std::vector<std::string>& command) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Server s;
    if (posix_spawnp(&s.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "bench_http_nodes: %s cannot be started\n", argv[0]);
        std::exit(0);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    if (out == nullptr || std::fscanf(out, "%d", &s.port) != 1) std::exit(1);
    return s;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

double per_second(int count, Clock::time_point start) {
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double curl_easy_loop(const std::string& url, int gets) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    for (int i = 0; i < 50; ++i) curl_easy_perform(easy);
    const auto start = Clock::now();
    for (int i = 0; i < gets; ++i) {
        if (curl_easy_perform(easy) != CURLE_OK) std::exit(1);
    }
    const double rate = per_second(gets, start);
    curl_easy_cleanup(easy);
    return rate;
}

double workflow_loop(async::Runtime& rt, core::Runtime& engine, const std::shared_ptr<const core::Workflow>& wf,
                     const core::ValueMap& inputs, int gets) {
    for (int i = 0; i < 50; ++i) (void)async::block_on(rt, engine.execute(wf, inputs));
    const auto start = Clock::now();
    for (int i = 0; i < gets; ++i) {
        auto result = async::block_on(rt, engine.execute(wf, inputs));
        if (!result) {
            std::fprintf(stderr, "run failed: %s\n", result.error().to_string().c_str());
            std::exit(1);
        }
    }
    return per_second(gets, start);
}

// The node's own execute, awaited in a loop by one coroutine.
double node_loop(async::Runtime& rt, const core::Node& node, const core::ValueMap& inputs, int gets) {
    auto loop = [&](int n) -> boost::asio::awaitable<bool> {
        core::ExecutionContext ctx;
        for (int i = 0; i < n; ++i) {
            auto out = co_await node.execute(inputs, ctx);
            if (!out) co_return false;
        }
        co_return true;
    };
    (void)async::block_on(rt, loop(50));
    const auto start = Clock::now();
    if (!async::block_on(rt, loop(gets))) std::exit(1);
    return per_second(gets, start);
}

// The HTTP client's send, awaited in a loop by one coroutine: the client as
// the request node makes it (sending on its caller's context).
double client_loop(const std::shared_ptr<async::Runtime>& rt, const std::string& url, int gets) {
    base::http::HttpClientOptions options;
    options.policy.allow_loopback = true;
    options.on_caller_context = true;
    auto client = base::http::HttpClient::create(rt, options);
    if (!client) std::exit(1);
    auto loop = [&](int n) -> boost::asio::awaitable<bool> {
        for (int i = 0; i < n; ++i) {
            base::http::HttpRequest request;  // named: GCC 12 destroys temporaries inside co_await twice
            request.url = url;
            auto out = co_await (*client)->send(std::move(request));
            if (!out || out->status != 200) co_return false;
        }
        co_return true;
    };
    (void)async::block_on(*rt, loop(50));
    const auto start = Clock::now();
    if (!async::block_on(*rt, loop(gets))) std::exit(1);
    return per_second(gets, start);
}

}  // namespace

int main(int argc, char** argv) {
    int gets = 10'000;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--gets" && i + 1 < argc) gets = std::max(1, std::atoi(argv[++i]));
    }
    ::setenv("VANTIRO_OUTBOUND_ALLOW", "127.0.0.1", 1);
    const std::vector<std::string> command = server_command();
    const Server server = start_server(command);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/item";

    auto registry = std::make_shared<core::NodeRegistry>(core::make_builtin_registry());
    auto rt = async::Runtime::create();
    if (!rt) return 1;
    auto engine = core::Runtime::create(core::RuntimeConfig{}, registry);
    core::WorkflowBuilder b;
    b.add_node("HTTPRequestNode", "get", core::ValueMap{{"max_retries", std::int64_t{0}}});
    auto wf = std::move(b).build(*registry);
    if (!wf) return 1;
    core::ValueMap inputs{{"url", url}};

    const double engine_rate = workflow_loop(**rt, *engine, *wf, inputs, gets);
    const double node_rate = node_loop(**rt, *(*wf)->node(0).node, inputs, gets);
    const double client_rate = client_loop(*rt, url, gets);
    const double curl_rate = curl_easy_loop(url, gets);
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);

    std::printf("http GET x%d in sequence, C++ (peer: one libcurl easy handle reused), server %s\n", gets,
                command.back().c_str());
    std::printf("  engine run of HTTPRequestNode   %9.0f/s   libcurl easy %9.0f/s   ratio %.2fx\n", engine_rate,
                curl_rate, engine_rate / curl_rate);
    std::printf("  HTTPRequestNode execute alone   %9.0f/s   libcurl easy %9.0f/s   ratio %.2fx\n", node_rate,
                curl_rate, node_rate / curl_rate);
    std::printf("  HttpClient send alone           %9.0f/s   libcurl easy %9.0f/s   ratio %.2fx\n", client_rate,
                curl_rate, client_rate / curl_rate);
    (*rt)->shutdown();
    return 0;
}
