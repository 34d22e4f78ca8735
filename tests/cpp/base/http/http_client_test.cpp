#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/http/http_client.hpp"
#include "support/tiny_http_server.hpp"

namespace vantiro::base::http {
namespace {

using vantiro::testing::ok_response;
using vantiro::testing::redirect_response;
using vantiro::testing::TinyHttpServer;

std::shared_ptr<async::Runtime> runtime() {
    async::RuntimeOptions o;
    o.worker_threads = 2;
    return *async::Runtime::create(o);
}

std::shared_ptr<HttpClient> client(std::shared_ptr<async::Runtime> rt, AddressPolicy policy, bool follow = false) {
    HttpClientOptions o;
    o.policy = std::move(policy);
    o.follow_redirects = follow;
    o.timeout = std::chrono::seconds(10);
    return *HttpClient::create(std::move(rt), o);
}

// A keep-alive HTTP/1.1 server on a thread: answers "at <path>" to every
// request on every connection, and closes each connection without a word
// after `answers_per_connection` answers, as servers that drop idle or
// reused connections do. Counts the connections it accepted. With
// gather(n), answers are held until n requests wait for one, so that n
// requests are surely in flight at once.
class KeepAliveServer {
public:
    explicit KeepAliveServer(int answers_per_connection) : per_connection_(answers_per_connection) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 64);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~KeepAliveServer() {
        stop_ = true;
        thread_.join();
        for (auto& c : connections_) ::close(c.fd);
        ::close(listener_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    void gather(int requests) { gather_ = requests; }
    // The request lines received so far ("GET /path HTTP/1.1").
    std::vector<std::string> request_lines() {
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }

private:
    struct Connection {
        int fd;
        std::string in;
        int answered = 0;
        std::vector<std::string> held{};  // answers not yet written (see gather)
    };

    void serve() {
        while (!stop_) {
            std::vector<pollfd> polls{{listener_, POLLIN, 0}};
            for (const auto& c : connections_) polls.push_back({c.fd, POLLIN, 0});
            if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
            if (polls[0].revents) {
                for (int c; (c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                    connections_.push_back({c, {}});
                    ++accepted_;
                }
            }
            for (std::size_t i = 1; i < polls.size(); ++i) {
                if (polls[i].revents == 0) continue;
                Connection& c = connections_[i - 1];
                char buf[4096];
                const ssize_t n = ::read(c.fd, buf, sizeof buf);
                if (n <= 0) {
                    c.answered = per_connection_;  // gone: dropped below
                    continue;
                }
                c.in.append(buf, static_cast<std::size_t>(n));
                for (std::size_t end; c.answered < per_connection_ && (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
                    // A request body follows its blank line.
                    std::size_t body_size = 0;
                    if (const auto at = c.in.find("\r\nContent-Length: "); at != std::string::npos && at < end) {
                        body_size = std::stoul(c.in.substr(at + 18));
                    }
                    if (c.in.size() < end + 4 + body_size) break;
                    const auto sp = c.in.find(' ');
                    {
                        std::lock_guard lock(lines_mutex_);
                        lines_.push_back(c.in.substr(0, c.in.find("\r\n")));
                    }
                    const std::string body = "at " + c.in.substr(sp + 1, c.in.find(' ', sp + 1) - sp - 1);
                    c.held.push_back("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body);
                    c.in.erase(0, end + 4 + body_size);
                    ++c.answered;
                }
            }
            std::size_t waiting = 0;
            for (const auto& c : connections_) waiting += c.held.size();
            if (waiting >= static_cast<std::size_t>(gather_.load())) {
                for (auto& c : connections_) {
                    for (const auto& resp : c.held) (void)!::write(c.fd, resp.data(), resp.size());
                    c.held.clear();
                }
            }
            std::erase_if(connections_, [&](const Connection& c) {
                if (c.answered < per_connection_) return false;
                ::close(c.fd);
                return true;
            });
        }
    }

    const int per_connection_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> gather_{1};
    std::vector<Connection> connections_;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// Many requests at once, in rounds, over kept-alive connections that the
// server drops without a word after a few answers: connections stay with
// the client between requests, dropped ones are replaced (their socket
// numbers come back for new ones), and every request gets its own answer,
// whether the client runs its requests on its own runtime or on its
// callers' contexts (driving them in place when alone).
TEST(HttpClient, ManyRequestsOverKeptAliveConnectionsThatTheServerDrops) {
    KeepAliveServer server(3);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto rt = runtime();
    for (const bool on_caller : {false, true}) {
        HttpClientOptions o;
        o.policy.allow_loopback = true;
        o.on_caller_context = on_caller;
        o.timeout = std::chrono::seconds(10);
        auto c = *HttpClient::create(rt, o);
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int i = 0; i < 12; ++i) {
            threads.emplace_back([&, i] {
                for (int k = 0; k < 10; ++k) {
                    const std::string path = "/t" + std::to_string(i) + "/" + std::to_string(k);
                    auto r = c->send_blocking({.url = base + path});
                    if (r && r->status == 200 && r->body == "at " + path) {
                        ++ok;
                    } else {
                        ADD_FAILURE() << path << ": " << (r ? r->body : r.error().message);
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), 120) << (on_caller ? "on the callers' contexts" : "on the client's runtime");
    }
    // Kept alive: far fewer connections than requests, though more than a
    // third of them were dropped under the client.
    EXPECT_LT(server.accepted(), 240);
    EXPECT_GE(server.accepted(), 80);
}

// Many requests at once, then some alone, then as many at once again: the
// connections of the first ones stay open for the last ones, although fewer
// transfers were in flight meanwhile (by libcurl's default, each one that
// ends alone would close an idle connection beyond four).
TEST(HttpClient, ConnectionsOfManyRequestsAtOnceOutlastRequestsAlone) {
    constexpr int kAtOnce = 12;
    for (const bool on_caller : {false, true}) {
        KeepAliveServer server(1000);
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        auto rt = runtime();
        HttpClientOptions o;
        o.policy.allow_loopback = true;
        o.on_caller_context = on_caller;
        o.timeout = std::chrono::seconds(10);
        auto c = *HttpClient::create(rt, o);
        const auto get = [&](const std::string& path) {
            auto r = c->send_blocking({.url = base + path});
            EXPECT_TRUE(r && r->body == "at " + path) << path << ": " << (r ? r->body : r.error().message);
        };
        const auto at_once = [&](const std::string& round) {
            server.gather(kAtOnce);
            std::vector<std::thread> threads;
            for (int i = 0; i < kAtOnce; ++i) threads.emplace_back([&, i] { get(round + std::to_string(i)); });
            for (auto& t : threads) t.join();
            server.gather(1);
        };
        at_once("/first/");
        EXPECT_EQ(server.accepted(), kAtOnce);
        for (int i = 0; i < kAtOnce; ++i) get("/alone/" + std::to_string(i));
        at_once("/again/");
        EXPECT_EQ(server.accepted(), kAtOnce) << (on_caller ? "on the callers' contexts" : "on the client's runtime");
    }
}

// One requester in sequence, driving in place or through the client's
// runtime, against servers that drop every connection after one or two
// answers: easy handles and connections are reused from request to
// request, and none carries anything of the one before (a method, a body,
// libcurl's count of retries on dead connections) into the next.
TEST(HttpClient, RequestsInSequenceOverDroppedConnectionsKeepNothingOfTheOneBefore) {
    struct Case {
        int answers_per_connection;
        bool on_caller;
    };
    for (const Case& k : {Case{1, true}, Case{1, false}, Case{2, true}, Case{2, false}}) {
        const std::string label = std::to_string(k.answers_per_connection) + (k.on_caller ? " in place" : " on the runtime");
        KeepAliveServer server(k.answers_per_connection);
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        auto rt = runtime();
        HttpClientOptions o;
        o.policy.allow_loopback = true;
        o.on_caller_context = k.on_caller;
        o.timeout = std::chrono::seconds(10);
        auto c = *HttpClient::create(rt, o);
        const auto sequence = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> sent;
            for (int i = 0; i < 20; ++i) {
                HttpRequest request;  // named: GCC 12 destroys temporaries inside co_await twice
                request.method = i % 3 == 1 ? "POST" : "GET";
                if (request.method == "POST") request.body = "b" + std::to_string(i);
                const std::string path = "/s/" + std::to_string(i);
                request.url = base + path;
                sent.push_back(request.method + " " + path + " HTTP/1.1");
                auto r = co_await c->send(std::move(request));
                if (!r || r->status != 200 || r->body != "at " + path) {
                    ADD_FAILURE() << label << " " << path << ": " << (r ? r->body : r.error().message);
                }
            }
            co_return sent;
        };
        const auto sent = async::block_on(*rt, sequence());
        EXPECT_EQ(server.request_lines(), sent) << label;
    }
}

TEST(HttpClient, LoopbackOnlyWhenAllowed) {
    TinyHttpServer server([&](const std::string& path) {
        if (path == "/hop") return redirect_response("/final");
        return ok_response("at " + path);
    });
    auto rt = runtime();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    auto allowed = client(rt, AddressPolicy{.allow_loopback = true}, true);
    auto r = allowed->send_blocking({.url = base + "/hop"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "at /final");
    EXPECT_EQ(r->url, base + "/final");

    auto listed = client(rt, AddressPolicy{.allowed = {*parse_ipv4_strict("127.0.0.1")}});
    auto hop = listed->send_blocking({.url = base + "/hop"});
    ASSERT_TRUE(hop);
    EXPECT_EQ(hop->status, 302);  // not followed

    auto guarded = client(rt, AddressPolicy{});
    for (std::string host : {"127.0.0.1", "2130706433", "0x7f.1", "127.1", "[::ffff:127.0.0.1]"}) {
        auto refused = guarded->send_blocking({.url = "http://" + host + ":" + std::to_string(server.port()) + "/"});
        ASSERT_FALSE(refused) << host;
        EXPECT_EQ(refused.error().kind, HttpError::Kind::Blocked) << host;
    }
    auto local = guarded->send_blocking({.url = "http://localhost:" + std::to_string(server.port()) + "/"});
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message,
              "DNS resolution for 'localhost' returned only private/blocked IP addresses (SSRF blocked)");
    auto ftp = guarded->send_blocking({.url = "ftp://example.com/"});
    EXPECT_EQ(ftp.error().message, "scheme 'ftp' is not allowed");
    EXPECT_EQ(guarded->send_blocking({.url = "http://[::1"}).error().message, "invalid URL: invalid IPv6 address");
}

TEST(HttpClient, RedirectIntoLoopbackIsRefusedAtConnect) {
    // The first hop is allow-listed by address; the redirect names loopback
    // through another address, which the socket-open hook refuses.
    TinyHttpServer target([](const std::string&) { return ok_response("secret"); });
    TinyHttpServer hop([&](const std::string&) {
        return redirect_response("http://127.0.0.2:" + std::to_string(target.port()) + "/");
    });
    auto rt = runtime();
    auto c = client(rt, AddressPolicy{.allowed = {*parse_ipv4_strict("127.0.0.1")}}, true);
    auto r = c->send_blocking({.url = "http://127.0.0.1:" + std::to_string(hop.port()) + "/"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Kind::Blocked);
    EXPECT_EQ(r.error().message, "connection to 127.0.0.2 refused by the outbound address guard");
}

TEST(HttpClient, LimitsAndConcurrentRequests) {
    TinyHttpServer server([](const std::string& path) { return ok_response(std::string(path == "/big" ? 5000 : 10, 'x')); });
    auto rt = runtime();
    HttpClientOptions o;
    o.policy.allow_loopback = true;
    o.max_response_bytes = 1000;
    auto c = *HttpClient::create(rt, o);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(c->send_blocking({.url = base + "/big"}).error().kind, HttpError::Kind::TooLarge);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) ok += c->send_blocking({.url = base + "/small"}) ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 40);
}

// A client keeps what it parsed of the URLs it sent to last: requests to
// more URLs than it keeps, in turn and again, to the same URL with and
// without credentials, each reach the path and query they name and report
// their own URL, whichever way the client runs them.
TEST(HttpClient, EachRequestReachesTheUrlItNames) {
    TinyHttpServer server([](const std::string& path) { return ok_response("at " + path); });
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    std::vector<std::pair<std::string, std::string>> cases;  // (url, path the server sees)
    for (int i = 0; i < 12; ++i) cases.emplace_back("http://" + host + "/p" + std::to_string(i), "/p" + std::to_string(i));
    cases.emplace_back("http://" + host + "/p1?q=1", "/p1?q=1");
    cases.emplace_back("http://user:secret@" + host + "/p1", "/p1");
    cases.emplace_back("http://" + host + "/a/../p2", "/p2");
    auto rt = runtime();
    for (const bool on_caller : {false, true}) {
        HttpClientOptions o;
        o.policy.allow_loopback = true;
        o.on_caller_context = on_caller;
        auto c = *HttpClient::create(rt, o);
        for (int round = 0; round < 3; ++round) {
            for (std::size_t i = 0; i < cases.size(); ++i) {
                // Every other round backwards, so that old and new entries alternate.
                const auto& [url, path] = cases[round % 2 == 0 ? i : cases.size() - 1 - i];
                auto r = c->send_blocking({.url = url});
                ASSERT_TRUE(r) << url << ": " << r.error().message;
                EXPECT_EQ(r->body, "at " + path) << url;
                EXPECT_EQ(r->url, url.find("/a/..") == std::string::npos ? url : "http://" + host + path) << url;
            }
        }
    }
}

// Requests of a client that sends on its caller's context, from several
// threads at once: each caller first drives its transfer in place (or joins
// the one driving), slow answers outlast that and are carried on by the
// reactor, and the callers' next requests go out from the runtime's
// runners. Every answer reaches the request it belongs to.
TEST(HttpClient, CallersDrivingInPlaceAndTogetherGetTheirOwnAnswers) {
    TinyHttpServer server([](const std::string& path) {
        if (path.starts_with("/slow")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ok_response("at " + path);
    });
    auto rt = runtime();
    HttpClientOptions o;
    o.policy.allow_loopback = true;
    o.on_caller_context = true;
    auto c = *HttpClient::create(rt, o);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const auto sequence = [&](int caller) -> boost::asio::awaitable<int> {
        int right = 0;
        for (int k = 0; k < 6; ++k) {
            const std::string path = (k % 3 == 1 ? "/slow/" : "/fast/") + std::to_string(caller) + "/" + std::to_string(k);
            HttpRequest request;  // named: GCC 12 destroys temporaries inside co_await twice
            request.url = base + path;
            auto r = co_await c->send(std::move(request));
            right += r && r->status == 200 && r->body == "at " + path ? 1 : 0;
        }
        co_return right;
    };
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] { right += async::block_on(*rt, sequence(i)); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 36);
}

// A loopback server that holds its answer to /hold until released, and a
// request to it sent from `requesters` that waits for it, parked.
struct HeldAnswer {
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    TinyHttpServer server{[this](const std::string& path) {
        if (path == "/hold") {
            arrived.set_value();
            released.wait();
        }
        return ok_response("at " + path);
    }};
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    std::future<HttpOutcome> send_held(async::Runtime& requesters, HttpClient& c) {
        auto waiting = std::async(std::launch::async, [&] {
            return async::block_on(requesters, c.send({.url = base + "/hold"}));
        });
        arrived.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // from the transfer's start to the requester parked
        return waiting;
    }
};

// The client's runtime shuts down while a requester on another runtime
// waits for its answer, and another requester comes after: neither hangs.
// The waiting one is dropped with the transfer (block_on says its operation
// ended with the runtime), the later one gets a failure, and the
// requesters' own runtime carries on.
TEST(HttpClient, ClientRuntimeShutdownReachesWaitingAndLaterRequesters) {
    HeldAnswer held;
    auto requesters = runtime();
    auto own = runtime();
    auto c = client(own, AddressPolicy{.allow_loopback = true});
    auto waiting = held.send_held(*requesters, *c);
    own->shutdown();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_THROW(waiting.get(), async::RuntimeStopped);
    held.release.set_value();

    auto later = async::block_on(*requesters, c->send({.url = held.base + "/after"}));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, HttpError::Kind::Transport);
    EXPECT_EQ(later.error().message, "the HTTP client's runtime has shut down");
    auto other = client(requesters, AddressPolicy{.allow_loopback = true});
    auto fresh = other->send_blocking({.url = held.base + "/after"});
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->body, "at /after");
}

// The other way round: the requesters' runtime is shut down and destroyed
// while its request is in flight on the client's runtime. The answer that
// comes afterwards finds no runtime to resume the requester on and leaves it
// be (its executor is gone); the client goes on serving other requesters.
TEST(HttpClient, AnswerAfterTheRequestersRuntimeIsGoneLeavesItBe) {
    HeldAnswer held;
    auto own = runtime();
    auto c = client(own, AddressPolicy{.allow_loopback = true});
    auto requesters = runtime();
    auto waiting = held.send_held(*requesters, *c);
    requesters->shutdown();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_THROW(waiting.get(), async::RuntimeStopped);
    requesters.reset();
    held.release.set_value();

    auto next = runtime();
    auto fresh = async::block_on(*next, c->send({.url = held.base + "/after"}));
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->body, "at /after");
}

}  // namespace
}  // namespace vantiro::base::http
