#include "base/http/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <mutex>
#include <optional>
#include <atomic>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "base/async/block_on.hpp"
#include "base/async/detail/blocking_pool.hpp"
#include "base/async/executor.hpp"
#include "base/async/spawn.hpp"
#include "base/crypto/secret.hpp"
#include "base/http/address_guard.hpp"
#include "base/http/url.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantiro::base::http {

namespace asio = boost::asio;

namespace {
// The IPv4 address an IPv4-mapped IPv6 address carries.
std::optional<IpAddress> mapped_v4(const IpAddress& ip) {
    if (!ip.v6) return ip;
    for (int i = 0; i < 10; ++i) {
        if (ip.bytes[i] != 0) return std::nullopt;
    }
    if (ip.bytes[10] != 0xff || ip.bytes[11] != 0xff) return std::nullopt;
    IpAddress v4;
    std::memcpy(v4.bytes.data(), ip.bytes.data() + 12, 4);
    return v4;
}
}  // namespace

bool IpRange::contains(const IpAddress& ip) const {
    IpAddress probe = ip;
    if (!base.v6) {
        auto v4 = mapped_v4(ip);
        if (!v4) return false;
        probe = *v4;
    } else if (!ip.v6) {
        return false;
    }
    unsigned bits = prefix;
    for (std::size_t i = 0; bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
        const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((probe.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
    }
    return true;
}

std::optional<IpRange> IpRange::parse(std::string_view text) {
    std::string_view addr = text;
    std::optional<unsigned> prefix;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        addr = text.substr(0, slash);
        const std::string_view digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        unsigned n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        prefix = n;
    }
    std::optional<IpAddress> ip = parse_ipv4_strict(addr);
    if (!ip) ip = parse_ipv6(addr);
    if (!ip) return std::nullopt;
    const unsigned width = ip->v6 ? 128 : 32;
    if (prefix.value_or(width) > width) return std::nullopt;
    return IpRange{*ip, prefix.value_or(width)};
}

bool AddressPolicy::permits(const IpAddress& ip) const {
    for (const auto& a : allowed) {
        if (a == ip) return true;
    }
    for (const auto& r : allowed_ranges) {
        if (r.contains(ip)) return true;
    }
    return allow_private || !is_private_or_reserved_ip(ip, allow_loopback);
}

bool AddressPolicy::lists_host(std::string_view host) const {
    if (allowed_hosts.empty()) return false;
    std::string name(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return std::find(allowed_hosts.begin(), allowed_hosts.end(), name) != allowed_hosts.end();
}

namespace {

// How long a runner of a multi-threaded runtime may block for an answer in
// place (see async::wait_in_place) before the reactor takes the request
// over: a server on the same host or network answers well within it.
constexpr std::chrono::microseconds kQuickAnswer{500};
// How long a requester that waits in place watches its sockets before it
// sleeps.
constexpr std::chrono::microseconds kSpinForAnswer{50};

HttpError make_error(HttpError::Kind k, std::string m) { return HttpError{k, std::move(m)}; }
Unexpected<HttpError> fail(HttpError::Kind k, std::string m) { return unexpected(make_error(k, std::move(m))); }

std::optional<IpAddress> ip_of(const sockaddr* sa) {
    IpAddress ip;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
        return ip;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

void global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

// Resolves `host` with the system resolver (blocking).
Result<std::vector<IpAddress>, std::string> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), "0", &hints, &res);
    if (rc != 0) return unexpected(fmt::format("failed to resolve '{}': {}", host, ::gai_strerror(rc)));
    std::vector<IpAddress> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (auto ip = ip_of(p->ai_addr); ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
    ::freeaddrinfo(res);
    return out;
}

}  // namespace

// Where the outcome of one request meets the coroutine that sent it,
// whichever of the two comes first: the outcome may be there before the
// requester waits (a transfer driven in place, a failure at its start) or
// come later, from any thread. A transfer that goes away unfinished (its
// engine torn down with its context) abandons it: a requester that waits is
// dropped with it, as a handler of a context that shuts down is; one that
// comes later finds a failure.
using Landing = async::detail::CompletionSlot<HttpOutcome>;

HttpOutcome client_gone() {
    return fail(HttpError::Kind::Transport, "the HTTP client's runtime has shut down");
}

// A URL as the client checked it, with libcurl's own parse of it: a
// transfer hands that parse to libcurl (CURLOPT_CURLU), which then takes the
// parts as they are instead of parsing the text and serialising it again for
// every transfer. The client keeps the targets it sent to last, so that a
// request to one of them parses nothing; libcurl only reads the handle, from
// any thread.
struct Target {
    std::string text;  // as the request named it
    Url url;
    CURLU* curl = nullptr;  // none when libcurl refused it: it then parses the text and says why
    // libcurl's own text of `curl`, made once. Handed over with the parse,
    // it spares libcurl the serialising of the whole URL that it does at
    // the start of each transfer when it has only the parse (its text is the
    // transfer's URL as CURLINFO_EFFECTIVE_URL reports it).
    char* curl_text = nullptr;

    ~Target() {
        curl_free(curl_text);
        curl_url_cleanup(curl);
    }
};

struct CurlEngine;

// One request in flight.
struct Transfer {
    CURL* easy = nullptr;
    CurlEngine* engine = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    HttpResponse response;
    std::size_t max_bytes = 0;
    bool too_large = false;
    std::string blocked;  // the refused address, when the guard refused a connection
    const AddressPolicy* policy = nullptr;
    std::vector<IpAddress> listed;  // addresses of an allow-listed host name
    char errbuf[CURL_ERROR_SIZE] = {};
    std::shared_ptr<Landing> landing;
    // Read by libcurl until the transfer ends; goes after `easy`.
    std::shared_ptr<const Target> target;
    // The request body, which libcurl reads in place; it may hold a secret
    // (a client secret, a code, a token), so it is wiped when the transfer ends.
    std::string body;

    ~Transfer() {
        // Dropped before it ran (a start handler of a context that shut down).
        if (landing) landing->abandon(client_gone());
        if (easy) curl_easy_cleanup(easy);
        crypto::wipe_string(body);
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
    }
};

// The libcurl multi handle of one client on one io_context, with its
// connection cache. Every use of the handle is under `mutex`, on whichever
// thread: a requester adds its transfer itself, and the handle is driven
// either by readiness waits and a timer on the context (their handlers run
// on a strand of it), or, while no other transfer is in flight, by a
// requester that may block for its answer (drive_here): it waits for the
// sockets itself and takes its outcome in place, crossing no thread.
// Outcomes are handed on only after the mutex is released. Its asio objects
// must go before the context does: the context's CurlEngines service
// detaches it when the context shuts down.
struct CurlEngine : std::enable_shared_from_this<CurlEngine> {
    using Clock = std::chrono::steady_clock;

    struct Socket {
        // Made when the reactor first watches the socket: a transfer driven
        // in place registers nothing with it.
        std::optional<asio::posix::stream_descriptor> descriptor;
        int what = 0;
        bool reading = false, writing = false, gone = false;
        // Opened by on_open_socket, so closed through on_close_socket.
        bool ours = false;
        // Its registration with the reactor includes write readiness, which
        // stays: kept while idle, it would wake the reactor for nothing
        // whenever the socket becomes writable again.
        bool watched_writes = false;

        // libcurl no longer watches the socket (a kept-alive connection
        // between transfers): the waits end, the registration stays.
        void idle() {
            what = 0;
            if (descriptor && (reading || writing)) descriptor->cancel();
        }

        void forget() {
            what = 0;
            gone = true;
            if (descriptor) {
                descriptor->cancel();
                descriptor->release();
            }
        }
    };
    // The outcome of a finished transfer, or none for one dropped unfinished.
    struct Delivery {
        std::shared_ptr<Landing> landing;
        std::optional<HttpOutcome> outcome;
    };
    // Finished transfers whose easy handle still holds their settings: its
    // reset and their clean-up (header lists, buffers) wait until their
    // requesters have been resumed. Owned alone, the handle is out of the
    // multi handle, so the clean-up needs no lock but the idle pool's.
    using Spent = boost::container::small_vector<std::unique_ptr<Transfer>, 2>;
    // Taken out from under the mutex, to be delivered after it (mostly one,
    // kept in place), then the spent transfers cleaned up.
    struct Deliveries {
        boost::container::small_vector<Delivery, 2> items;
        Spent spent;

        void push_back(Delivery d) { items.push_back(std::move(d)); }
    };
    // What drive_here did: declined (the transfer is still the caller's), saw
    // the transfer done, or left it to the reactor when the time ran out.
    enum class Here : std::uint8_t { Declined, Done, Left };

    HttpClientOptions options;
    // "User-Agent: ..." of the options' user agent; empty for none.
    const std::string agent_header;
    std::mutex mutex;  // guards everything below but `idle_handles` and `detached`
    std::optional<asio::strand<asio::io_context::executor_type>> strand;
    std::optional<asio::steady_timer> timer;
    // When the armed wait of `timer` fires; max when none is armed.
    Clock::time_point armed = Clock::time_point::max();
    // libcurl's next deadline; max when it has none.
    Clock::time_point deadline = Clock::time_point::max();
    // Due timeouts asked for inside a libcurl call, run right after it.
    bool due = false;
    // A requester drives the handle in place: nothing is handed to the
    // reactor meanwhile.
    bool driving = false;
    // Wakes the driving requester when another thread adds a transfer or
    // the engine is torn down.
    int wake_fd = -1;
    CURLM* multi = nullptr;
    std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    std::map<CURL*, std::unique_ptr<Transfer>> transfers;
    // Easy handles of finished transfers, reset, for the next ones: a fresh
    // handle costs several allocations and the set-up of its buffers. Under
    // `idle_mutex` (taken inside `mutex` or alone), so that a requester
    // preparing its transfer does not wait for the handle's driver.
    std::mutex idle_mutex;
    std::vector<CURL*> idle_handles;
    // The most transfers in flight at once so far (under `mutex`), and what
    // follows from it (under `idle_mutex`): how many idle handles are kept.
    // A handle comes back only after its requester has been resumed, and a
    // resumed requester mostly sends its next request at once, so with many
    // in flight the pool must hold more than them: a pool that is empty at
    // that moment makes a new handle, and one that is full when the
    // handles come back frees it again, both on every such request. An idle
    // handle holds a few kilobytes, hence the bound.
    std::size_t peak_in_flight = 0;
    std::size_t idle_limit = kIdleHandles;
    static constexpr std::size_t kIdleHandles = 16;
    static constexpr std::size_t kMostIdleHandles = 256;
    // Outcomes made under the mutex, delivered once it is released.
    std::vector<Delivery> finished;
    // Transfers finished under the mutex, cleaned up after the delivery of
    // their outcomes; those of a requester that drove in place, while it
    // waits for its next answer (see drive_here).
    Spent spent;
    // The sockets a requester driving in place waits for; only the driver
    // touches it.
    std::vector<pollfd> polls;
    std::atomic<bool> detached{false};

    CurlEngine(asio::io_context& context, HttpClientOptions o)
        : options(std::move(o)),
          agent_header(options.user_agent.empty() ? std::string() : "User-Agent: " + options.user_agent),
          strand(asio::make_strand(context)),
          timer(std::in_place, *strand) {
        wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        multi = curl_multi_init();
        if (!multi) return;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlEngine::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlEngine::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    // For the context's shutdown: no handler runs any more.
    void detach() {
        Deliveries out;
        {
            std::lock_guard lock(mutex);
            if (detached.exchange(true)) return;
            teardown(out);
        }
        deliver(out);
    }

    ~CurlEngine() {
        Deliveries out;
        {
            std::lock_guard lock(mutex);
            if (!detached) teardown(out);
        }
        deliver(out);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void teardown(Deliveries& out) {
        for (auto& [easy, t] : transfers) {
            curl_multi_remove_handle(multi, easy);
            out.push_back({std::move(t->landing), std::nullopt});
        }
        transfers.clear();
        {
            std::lock_guard idle(idle_mutex);
            for (CURL* easy : idle_handles) curl_easy_cleanup(easy);
            idle_handles.clear();
        }
        for (auto& [fd, s] : sockets) {
            s->gone = true;
            if (s->descriptor) s->descriptor->release();
        }
        sockets.clear();
        if (multi) curl_multi_cleanup(multi);
        multi = nullptr;
        take_finished(out);
        for (auto& t : out.spent) {
            curl_easy_cleanup(std::exchange(t->easy, nullptr));
        }
        timer.reset();
        strand.reset();
        wake();
    }

    // Runs `step` under the mutex unless the engine is detached, then
    // delivers the outcomes it made.
    template <class F>
    void locked(F&& step) {
        Deliveries out;
        {
            std::lock_guard lock(mutex);
            if (detached) return;
            step();
            take_finished(out);
        }
        deliver(out);
    }

    // Under the mutex: the outcomes made so far, for delivery after it, and
    // (unless a requester that drove in place keeps them for its next wait)
    // the transfers to clean up after that.
    void take_finished(Deliveries& out, bool with_spent = true) {
        for (auto& d : finished) out.push_back(std::move(d));
        finished.clear();
        if (!with_spent) return;
        for (auto& t : spent) out.spent.push_back(std::move(t));
        spent.clear();
    }

    // The requesters are resumed first; the clean-up follows.
    void deliver(Deliveries& out) {
        for (auto& d : out.items) {
            if (d.outcome) {
                d.landing->finish(std::move(*d.outcome));
            } else {
                d.landing->abandon(client_gone());
            }
        }
        clean_up(out.spent);
    }

    // Resets the easy handles of `done` for later transfers (without the
    // reset, libcurl would carry state such as its retry count for dead
    // connections into the next transfer) and frees the rest.
    void clean_up(Spent& done) {
        if (done.empty()) return;
        for (auto& t : done) {
            if (t->easy) curl_easy_reset(t->easy);
        }
        {
            std::lock_guard idle(idle_mutex);
            for (auto& t : done) {
                if (t->easy && idle_handles.size() < idle_limit && !detached) {
                    idle_handles.push_back(std::exchange(t->easy, nullptr));
                }
            }
        }
        done.clear();
    }

    void wake() {
        if (wake_fd < 0) return;
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }

    // --- libcurl callbacks (all run inside libcurl calls, under the mutex) --

    static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<CurlEngine*>(userp);
        if (what == CURL_POLL_REMOVE) {
            if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
                // A connection of ours stays registered with the reactor
                // until it is closed: between the transfers of a kept-alive
                // connection, libcurl stops watching it, and registering it
                // anew for the next one would cost the reactor's threads
                // two epoll_ctl calls per request on a shared epoll lock.
                // Not while a requester drives the handle in place: a
                // registration would then wake a reactor thread for nothing
                // at every answer. A socket libcurl closes itself (its
                // number may come back for another one) is forgotten here.
                Socket& s = *it->second;
                if (!s.ours) {
                    s.forget();
                    self->sockets.erase(it);
                } else if (!s.descriptor || (!s.watched_writes && !self->driving)) {
                    s.idle();
                } else {
                    // Registered afresh when the reactor watches it next.
                    s.forget();
                    it->second = std::make_shared<Socket>();
                    it->second->ours = true;
                }
            }
            return 0;
        }
        auto& s = self->sockets[fd];
        if (!s) s = std::make_shared<Socket>();
        s->what = what;
        if (!self->driving) self->arm(fd, s);
        return 0;
    }

    // libcurl asks for a new deadline whenever its next one moves, which it
    // does several times per request. Rearming the timer each time costs a
    // reactor update, so an armed wait that fires no later than the new
    // deadline is kept: a timeout action that comes early is harmless
    // (libcurl acts on what is due and asks again). A deadline that is due
    // now runs right after the libcurl call that asked for it (settle).
    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto* self = static_cast<CurlEngine*>(userp);
        if (timeout_ms < 0) {
            // Nothing is due any more: no wait is left behind, so a context
            // with nothing else to do can run dry.
            self->deadline = Clock::time_point::max();
            if (self->armed != Clock::time_point::max()) {
                self->armed = Clock::time_point::max();
                self->timer->cancel();
            }
            return 0;
        }
        if (timeout_ms == 0) {
            self->due = true;
            return 0;
        }
        self->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        if (!self->driving) self->arm_timer();
        return 0;
    }

    void arm_timer() {
        if (deadline >= armed) return;
        armed = deadline;
        timer->expires_at(deadline);  // ends the later wait, if any
        timer->async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted) return;
            if (auto self = w.lock()) {
                self->locked([&] {
                    self->armed = Clock::time_point::max();
                    self->timeout_action();
                });
            }
        });
    }

    void timeout_action() {
        int running = 0;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        settle();
    }

    // After a libcurl call: the timeouts it asked to run now, then the
    // transfers it finished. A few rounds run in place; a longer chain goes
    // on as the strand's next handler, so other work gets its turn (or, in
    // place, as the driver's next round).
    void settle() {
        for (int round = 0; due && round < 4; ++round) {
            due = false;
            int running = 0;
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        if (due && !driving) {
            due = false;
            asio::post(*strand, [w = weak_from_this()] {
                if (auto self = w.lock()) self->locked([&] { self->timeout_action(); });
            });
        }
        check_done();
    }

    static curl_socket_t on_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
        auto* t = static_cast<Transfer*>(clientp);
        auto ip = ip_of(&address->addr);
        const bool listed = ip && std::find(t->listed.begin(), t->listed.end(), *ip) != t->listed.end();
        if (!ip || (!listed && !t->policy->permits(*ip))) {
            t->blocked = ip ? ip->to_string() : std::string("an address of another family");
            return CURL_SOCKET_BAD;
        }
        const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd != CURL_SOCKET_BAD) {
            auto& s = t->engine->sockets[fd];
            // A number libcurl closed without our hook, now another socket's.
            if (s) s->forget();
            s = std::make_shared<Socket>();
            s->ours = true;
        }
        return fd;
    }

    static int on_close_socket(void* clientp, curl_socket_t fd) {
        auto* self = static_cast<CurlEngine*>(clientp);
        if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
            it->second->forget();
            self->sockets.erase(it);
        }
        return ::close(fd);
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        const std::size_t len = size * n;
        if (t->response.body.size() + len > t->max_bytes) {
            t->too_large = true;
            return 0;
        }
        t->response.body.append(data, len);
        return len;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            t->response.headers.clear();
            t->response.headers.reserve(8);
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
                value.remove_suffix(1);
            }
            t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        return size * n;
    }

    // --- readiness --------------------------------------------------------

    void arm(curl_socket_t fd, const std::shared_ptr<Socket>& s) {
        if (s->gone) return;
        if (!s->descriptor) {
            boost::system::error_code ec;
            s->descriptor.emplace(*strand);
            s->descriptor->assign(fd, ec);
            if (ec) {
                // Not a descriptor the reactor can watch: the transfer ends
                // with its time-out.
                s->descriptor.reset();
                return;
            }
        }
        auto w = weak_from_this();
        if ((s->what & CURL_POLL_IN) && !s->reading) {
            s->reading = true;
            s->descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                      [w, fd, s](const boost::system::error_code& ec) {
                                          if (auto self = w.lock()) self->ready(fd, s, ec, CURL_CSELECT_IN);
                                      });
        }
        if ((s->what & CURL_POLL_OUT) && !s->writing) {
            s->writing = true;
            s->watched_writes = true;
            s->descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                                      [w, fd, s](const boost::system::error_code& ec) {
                                          if (auto self = w.lock()) self->ready(fd, s, ec, CURL_CSELECT_OUT);
                                      });
        }
    }

    void ready(curl_socket_t fd, const std::shared_ptr<Socket>& s, const boost::system::error_code& ec, int mask) {
        locked([&] {
            (mask == CURL_CSELECT_IN ? s->reading : s->writing) = false;
            if (s->gone) return;
            if (ec != asio::error::operation_aborted) {
                int running = 0;
                curl_multi_socket_action(multi, fd, ec ? CURL_CSELECT_ERR : mask, &running);
                settle();
            }
            // Also after a wait ended while the socket was idle: libcurl may
            // have asked for it again meanwhile. A requester driving in
            // place watches the socket itself.
            if (!s->gone && !driving) arm(fd, s);
        });
    }

    // After a requester has driven in place: what is still in flight goes to
    // the reactor.
    void hand_to_reactor() {
        settle();
        for (auto& [fd, s] : sockets) arm(fd, s);
        if (!transfers.empty() && deadline != Clock::time_point::max()) arm_timer();
    }

    // For a thread that may block for its answer (async::wait_in_place):
    // when no other transfer is in flight, adds `t` and drives the handle on
    // this thread, waiting for its sockets and deadlines itself, until `t` is
    // done or `limit` has passed. Transfers that other threads add meanwhile
    // are driven along (they wake the driver). What is still in flight when
    // it returns goes to the reactor. Takes `t` unless it declines.
    Here drive_here(std::unique_ptr<Transfer>& t, std::chrono::nanoseconds limit) {
        const auto until = Clock::now() + std::min(limit, std::chrono::nanoseconds(std::chrono::hours(1)));
        CURL* const mine = t->easy;
        std::unique_lock lock(mutex);
        if (detached || driving || wake_fd < 0 || !transfers.empty()) return Here::Declined;
        driving = true;
        add(std::move(t));
        while (!detached && transfers.contains(mine)) {
            const auto now = Clock::now();
            if (now >= until) break;
            if (due || deadline <= now) {
                due = false;
                timeout_action();
                continue;
            }
            polls.clear();
            for (const auto& [fd, s] : sockets) {
                short events = 0;
                if (s->what & CURL_POLL_IN) events |= POLLIN;
                if (s->what & CURL_POLL_OUT) events |= POLLOUT;
                if (events != 0) polls.push_back(pollfd{fd, events, 0});
            }
            polls.push_back(pollfd{wake_fd, POLLIN, 0});
            // Read under the lock: a transfer that another thread adds
            // meanwhile moves libcurl's deadline (and wakes this wait).
            const auto wake_at = std::min(until, deadline);
            // The transfers finished before are cleaned up while the
            // request is on its way, in time the thread would spend waiting.
            Spent done;
            done.swap(spent);
            lock.unlock();
            clean_up(done);
            const int rc = wait_for(polls, wake_at);
            lock.lock();
            if (detached || rc <= 0) continue;  // a time ran out (the loop sees which) or a signal came
            for (const pollfd& p : polls) {
                if (p.revents == 0) continue;
                if (p.fd == wake_fd) {
                    std::uint64_t count = 0;
                    (void)!::read(wake_fd, &count, sizeof count);
                    continue;
                }
                // Gone meanwhile: libcurl closed it (the number may already
                // be another socket's, whose own wait then says so).
                if (!sockets.contains(p.fd)) continue;
                int mask = 0;
                if (p.revents & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
                if (p.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
                if (p.revents & (POLLERR | POLLNVAL)) mask |= CURL_CSELECT_ERR;
                int running = 0;
                curl_multi_socket_action(multi, p.fd, mask, &running);
            }
            settle();
        }
        driving = false;
        if (!detached && !transfers.empty()) hand_to_reactor();
        const bool done = !transfers.contains(mine);
        Deliveries out;
        // The requester's own transfer waits for its next wait here, or for
        // the reactor, to be cleaned up.
        take_finished(out, false);
        lock.unlock();
        deliver(out);
        return done ? Here::Done : Here::Left;
    }

    // Waits until one of `polls` is ready or `until`: a nearby server's
    // answer usually comes within microseconds, so the thread first watches
    // for it briefly (spinning only where the CPUs have room), sparing the
    // sleep and the wake-up; then it sleeps. The poll result.
    static int wait_for(std::vector<pollfd>& polls, Clock::time_point until) {
        int rc = 0;
        async::detail::spin_until(
            [&] {
                rc = ::poll(polls.data(), polls.size(), 0);
                return rc != 0;
            },
            std::min<Clock::duration>(kSpinForAnswer, until - Clock::now()));
        if (rc != 0) return rc;
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
        if (wait <= std::chrono::nanoseconds::zero()) return 0;
        const timespec limit{static_cast<time_t>(wait.count() / 1'000'000'000),
                             static_cast<long>(wait.count() % 1'000'000'000)};
        return ::ppoll(polls.data(), polls.size(), &limit, nullptr);
    }

    void check_done() {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            CURL* easy = m->easy_handle;
            const CURLcode rc = m->data.result;
            curl_multi_remove_handle(multi, easy);
            auto it = transfers.find(easy);
            if (it == transfers.end()) continue;
            std::unique_ptr<Transfer> t = std::move(it->second);
            transfers.erase(it);
            HttpOutcome outcome = outcome_of(*t, rc);
            finished.push_back({std::move(t->landing), std::move(outcome)});
            spent.push_back(std::move(t));
        }
    }

    CURL* easy_handle() {
        {
            std::lock_guard idle(idle_mutex);
            if (!idle_handles.empty()) {
                CURL* easy = idle_handles.back();
                idle_handles.pop_back();
                return easy;
            }
        }
        return curl_easy_init();
    }

    HttpOutcome outcome_of(Transfer& t, CURLcode rc) {
        if (rc == CURLE_OK) {
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
            char* url = nullptr;
            curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
            if (url) t.response.url = url;
            return std::move(t.response);
        }
        if (!t.blocked.empty()) {
            return fail(HttpError::Kind::Blocked,
                        fmt::format("connection to {} refused by the outbound address guard", t.blocked));
        }
        if (t.too_large) {
            return fail(HttpError::Kind::TooLarge,
                        fmt::format("response body exceeds {} bytes", options.max_response_bytes));
        }
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            return fail(HttpError::Kind::Timeout, fmt::format("request timed out after {} ms", options.timeout.count()));
        }
        return fail(HttpError::Kind::Transport, t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(rc));
    }

    // --- starting a request ----------------------------------------------

    std::optional<HttpError> prepare(Transfer& t, HttpRequest& req, std::shared_ptr<const Target> target,
                                     const std::vector<IpAddress>& addresses) {
        CURL* e = t.easy = easy_handle();
        if (!e) return make_error(HttpError::Kind::Transport, "failed to create a transfer");
        t.engine = this;
        t.target = std::move(target);
        const Url& url = t.target->url;
        t.policy = &options.policy;
        t.max_bytes = options.max_response_bytes;
        if (t.target->curl) {
            curl_easy_setopt(e, CURLOPT_CURLU, t.target->curl);
            curl_easy_setopt(e, CURLOPT_URL, t.target->curl_text);
        } else {
            curl_easy_setopt(e, CURLOPT_URL, url.href().c_str());
        }
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // The protocols as bit masks: their text forms say the same but are
        // parsed anew for every transfer, and curl_easy_reset forgets them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        // No host goes through a proxy, said here as well: unset, libcurl
        // reads no_proxy and NO_PROXY from the environment for every
        // connection it sets up, only to go without a proxy all the same.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        // Certificates matter only to a transfer that may reach TLS: an https
        // URL, or any URL once redirects are followed (no proxy is used).
        if (url.scheme == "https" || options.follow_redirects) {
            if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
            if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
        }
        if (req.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (req.method != "GET" || !req.body.empty()) {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
            t.body = std::move(req.body);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.c_str());
        }
        // An empty value is sent as an empty header ("Name;" in libcurl's
        // terms; "Name:" would remove the header instead).
        bool has_type = false;
        bool has_agent = false;
        for (const auto& [k, v] : req.headers) {
            has_type = has_type || (k.size() == 12 && strncasecmp(k.c_str(), "content-type", 12) == 0);
            has_agent = has_agent || (k.size() == 10 && strncasecmp(k.c_str(), "user-agent", 10) == 0);
            t.headers = curl_slist_append(t.headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
        }
        // The client's user agent goes out as one of the request's headers,
        // made once: as an option, libcurl would format it anew for every
        // request. A request's own User-Agent header wins.
        if (!has_agent && !agent_header.empty()) t.headers = curl_slist_append(t.headers, agent_header.c_str());
        if (!req.body.empty() || req.method != "GET") {
            // A body goes out as given: no form content type is made up for
            // it, and no 100-continue round trip delays it.
            if (!has_type) t.headers = curl_slist_append(t.headers, "Content-Type:");
            t.headers = curl_slist_append(t.headers, "Expect:");
        }
        if (t.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
        if (!addresses.empty()) {
            // Pin the name to the addresses the guard let through.
            std::string entry = fmt::format("{}:{}:", url.host, *url.port_or_default());
            for (std::size_t i = 0; i < addresses.size(); ++i) {
                if (i) entry += ',';
                entry += addresses[i].v6 ? "[" + addresses[i].to_string() + "]" : addresses[i].to_string();
            }
            t.resolve = curl_slist_append(nullptr, entry.c_str());
            curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve);
        }
        return std::nullopt;
    }

    // Under the mutex: hands `t` to libcurl, which starts it at once (on a
    // kept-alive connection, the request goes out before this returns).
    void add(std::unique_ptr<Transfer> t) {
        CURL* easy = t->easy;
        auto it = transfers.emplace(easy, std::move(t)).first;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            std::unique_ptr<Transfer> owned = std::move(it->second);
            transfers.erase(it);
            HttpOutcome outcome = outcome_of(*owned, CURLE_FAILED_INIT);
            finished.push_back({std::move(owned->landing), std::move(outcome)});
            return;
        }
        if (transfers.size() > peak_in_flight) new_peak(transfers.size());
        settle();
    }

    // Under the mutex: more transfers are in flight than ever before.
    // libcurl keeps by default four idle connections per transfer in flight
    // at the moment one ends, and closes the oldest beyond that: many
    // requesters that each send again right after their answer come back
    // to a handle with fewer transfers in it for a moment, whose cache then
    // closes connections that the next requests open anew. Kept by the
    // most in flight at once instead, the connections of a steady load stay.
    void new_peak(std::size_t in_flight) {
        peak_in_flight = in_flight;
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(4 * in_flight));
        std::lock_guard idle(idle_mutex);
        idle_limit = std::clamp(2 * in_flight, kIdleHandles, kMostIdleHandles);
    }

    // Starts `t` on the calling thread; the reactor (or the requester that
    // drives in place) carries it on.
    void start(std::unique_ptr<Transfer> t) {
        std::unique_lock lock(mutex);
        start_locked(std::move(t), lock);
    }

    // Starts `t` under `lock` (of the mutex), which it releases.
    void start_locked(std::unique_ptr<Transfer> t, std::unique_lock<std::mutex>& lock) {
        Deliveries out;
        if (detached) {
            out.push_back({std::move(t->landing), std::nullopt});  // the context is going away
        } else {
            add(std::move(t));
            if (driving) wake();
            take_finished(out);
        }
        lock.unlock();
        deliver(out);
    }
};

// Per io_context: the engines of the clients used from it, detached when the
// context shuts down (before its reactor and scheduler go).
class CurlEngines final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit CurlEngines(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(const std::shared_ptr<CurlEngine>& engine) {
        std::unique_lock lock(mutex_);
        if (shut_) {
            lock.unlock();
            engine->detach();
            return;
        }
        std::erase_if(engines_, [](const std::weak_ptr<CurlEngine>& w) { return w.expired(); });
        engines_.push_back(engine);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<CurlEngine>> engines;
        {
            std::lock_guard lock(mutex_);
            shut_ = true;
            engines.swap(engines_);
        }
        for (auto& w : engines) {
            if (auto engine = w.lock()) engine->detach();
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<CurlEngine>> engines_;
    bool shut_ = false;
};

struct HttpClient::Impl {
    std::shared_ptr<async::Runtime> runtime;
    HttpClientOptions options;
    std::mutex mutex;
    // One engine per io_context the client was used from.
    std::vector<std::pair<asio::io_context*, std::shared_ptr<CurlEngine>>> engines;

    // The targets sent to last, newest first (a node mostly sends to one or
    // a few URLs again and again). Under `targets_mutex`.
    std::mutex targets_mutex;
    std::array<std::shared_ptr<const Target>, 8> targets;

    Impl(std::shared_ptr<async::Runtime> rt, HttpClientOptions o) : runtime(std::move(rt)), options(std::move(o)) {}

    // The checked target of `text`: parsed by the URL rules and with an
    // http or https scheme, else the failure to report.
    Result<std::shared_ptr<const Target>, HttpError> target_of(const std::string& text) {
        {
            std::lock_guard lock(targets_mutex);
            for (std::size_t i = 0; i < targets.size() && targets[i]; ++i) {
                if (targets[i]->text != text) continue;
                std::rotate(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(i),
                            targets.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                return targets[0];
            }
        }
        auto parsed = parse_url(text);
        if (!parsed) return fail(HttpError::Kind::InvalidUrl, "invalid URL: " + parsed.error());
        if (parsed->scheme != "http" && parsed->scheme != "https") {
            return fail(HttpError::Kind::InvalidUrl, fmt::format("scheme '{}' is not allowed", parsed->scheme));
        }
        auto target = std::make_shared<Target>();
        target->url = std::move(*parsed);
        // The flags libcurl parses a CURLOPT_URL text with.
        target->curl = curl_url();
        if (target->curl && (curl_url_set(target->curl, CURLUPART_URL, target->url.href().c_str(),
                                          CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
                             curl_url_get(target->curl, CURLUPART_URL, &target->curl_text, 0) != CURLUE_OK)) {
            curl_url_cleanup(std::exchange(target->curl, nullptr));
        }
        // Credentials in a URL are not kept beyond its request.
        if (!target->url.username.empty() || !target->url.password.empty()) return target;
        target->text = text;
        std::lock_guard lock(targets_mutex);
        std::move_backward(targets.begin(), targets.end() - 1, targets.end());
        targets[0] = target;
        return target;
    }

    // With on_caller_context, a request runs on the io_context of its
    // caller, so that neither its start nor its completion crosses threads;
    // otherwise, or for a caller on another kind of executor, on the
    // client's runtime.
    std::shared_ptr<CurlEngine> engine_for(const asio::any_io_executor& ex) {
        asio::io_context* context = options.on_caller_context ? async::io_context_of(ex) : nullptr;
        if (context == nullptr) context = &async::io_context(*runtime);
        std::lock_guard lock(mutex);
        auto it = std::find_if(engines.begin(), engines.end(), [&](const auto& e) { return e.first == context; });
        if (it != engines.end() && !it->second->detached) return it->second;
        auto engine = std::make_shared<CurlEngine>(*context, options);
        if (engine->multi == nullptr) return nullptr;
        asio::use_service<CurlEngines>(*context).add(engine);
        if (it != engines.end()) {
            it->second = engine;
        } else {
            std::erase_if(engines, [](const auto& e) { return e.second->detached.load(); });
            engines.emplace_back(context, engine);
        }
        return engine;
    }
};

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(std::shared_ptr<async::Runtime> runtime,
                                                                    HttpClientOptions options) {
    global_init();
    auto impl = std::make_shared<Impl>(std::move(runtime), std::move(options));
    // The client's own runtime gets its engine at once, so that a client
    // that libcurl cannot serve fails here.
    if (!impl->engine_for(async::io_context(*impl->runtime).get_executor())) {
        return unexpected(std::string("failed to create the libcurl multi handle"));
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

// Pending readiness and timer handlers hold an engine weakly; a handler
// that is running holds it strongly, so the multi handle is cleaned up after
// it, on the strand.
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

namespace {

// The addresses of a named host that the policy lets through (all of them
// for an allow-listed name, then also `listed`), resolved off the runtime's
// threads; a failure when there are none.
asio::awaitable<Result<std::vector<IpAddress>, HttpError>> resolve_permitted(const AddressPolicy& policy,
                                                                            std::string host,
                                                                            std::vector<IpAddress>& listed) {
    // A named job: GCC 12 mishandles lambda temporaries inside co_await.
    std::function<Result<std::vector<IpAddress>, std::string>()> job = [host] { return system_resolve(host); };
    auto resolved = co_await async::run_blocking(std::move(job));
    if (!resolved) co_return fail(HttpError::Kind::Resolve, std::move(resolved.error()));
    const bool is_listed = policy.lists_host(host);
    std::vector<IpAddress> addresses;
    for (const auto& ip : *resolved) {
        if (is_listed || policy.permits(ip)) addresses.push_back(ip);
    }
    if (is_listed) listed = addresses;
    if (addresses.empty()) {
        co_return fail(HttpError::Kind::Blocked, fmt::format("DNS resolution for '{}' returned only private/blocked IP "
                                                             "addresses (SSRF blocked)",
                                                             host));
    }
    co_return addresses;
}

Unexpected<HttpError> blocked_literal(const IpAddress& ip) {
    return fail(HttpError::Kind::Blocked,
                fmt::format("address {} is private, loopback, link-local or reserved (SSRF blocked)", ip.to_string()));
}

}  // namespace

// The cold paths (resolution, failures) live in functions of their own, so
// that this frame stays small enough for the runtime to recycle it.
asio::awaitable<HttpOutcome> HttpClient::send(HttpRequest request) {
    // A body that never reaches a transfer is wiped here.
    struct BodyWipe {
        std::string& body;
        ~BodyWipe() { crypto::wipe_string(body); }
    } body_wipe{request.body};
    auto target = impl_->target_of(request.url);
    if (!target) co_return unexpected(std::move(target.error()));
    const AddressPolicy& policy = impl_->options.policy;
    std::vector<IpAddress> addresses;
    std::vector<IpAddress> listed_addresses;
    if (const auto& ip = (*target)->url.ip) {
        if (!policy.permits(*ip)) co_return blocked_literal(*ip);
    } else {
        auto permitted = co_await resolve_permitted(policy, (*target)->url.host, listed_addresses);
        if (!permitted) co_return unexpected(std::move(permitted.error()));
        addresses = std::move(*permitted);
    }
    std::shared_ptr<CurlEngine> engine = impl_->engine_for(co_await asio::this_coro::executor);
    if (!engine) co_return (fail(HttpError::Kind::Transport, "failed to create the libcurl multi handle"));
    auto t = std::make_unique<Transfer>();
    t->listed = std::move(listed_addresses);
    if (auto e = engine->prepare(*t, request, std::move(*target), addresses)) co_return unexpected(std::move(*e));
    auto landing = std::make_shared<Landing>();
    t->landing = landing;
    // A requester of one request at a time that may block briefly waits for
    // its answer in place: a nearby server's answer then costs no hand-off
    // to the reactor's thread and back.
    if (impl_->options.on_caller_context) {
        async::wait_in_place(kQuickAnswer, [&](std::chrono::nanoseconds limit) {
            return engine->drive_here(t, limit) == CurlEngine::Here::Done;
        });
    }
    // Started here, not handed to the reactor's thread: a hand-off would
    // wake that thread for it, and the handle's mutex is held only for the
    // length of one libcurl call.
    if (t) engine->start(std::move(t));
    if (landing->settled()) co_return std::move(std::get<0>(landing->outcome()));
    // Named, not a temporary inside co_await (GCC 12 destroys such lambda
    // temporaries wrongly).
    auto initiation = [&landing](auto handler) { landing->park(Landing::Handler(std::move(handler))); };
    HttpOutcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpOutcome)>(
        std::move(initiation), asio::use_awaitable);
    co_return outcome;
}

HttpOutcome HttpClient::send_blocking(HttpRequest request) {
    return async::block_on(*impl_->runtime, send(std::move(request)));
}

}  // namespace vantiro::base::http
