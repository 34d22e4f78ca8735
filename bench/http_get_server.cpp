// A keep-alive loopback HTTP/1.1 server for the HTTP GET benchmarks
// (bench/http_nodes_get.py, bench_http_nodes): one thread, one epoll set,
// the same small JSON answer with the same headers as bench/http_get_server.mjs
// for every request, so that a client's own time per request is what the
// benchmark compares, not the server's. Prints its port on the first line of
// its output and serves until it is killed.
//
// Requests are read up to their blank line; a Content-Length body is skipped.
// A request with "Connection: close" gets its answer and then the
// connection is closed, as the Node server does. Requests that arrive
// pipelined are answered in order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr std::string_view kBody = R"({"ok":true,"items":[1,2,3]})";

struct Connection {
    std::string in;
    std::string out;
    std::size_t skip = 0;  // body bytes of the current request still to come
    bool closing = false;  // close once `out` has gone
};

// The answer, with the date rebuilt at most once a second.
class Answer {
public:
    const std::string& text() {
        const std::time_t now = std::time(nullptr);
        if (now != at_) {
            at_ = now;
            std::tm tm{};
            ::gmtime_r(&now, &tm);
            char date[64];
            std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
            text_ = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                    std::to_string(kBody.size()) + "\r\nDate: " + date +
                    "\r\nConnection: keep-alive\r\nKeep-Alive: timeout=60\r\n\r\n" + std::string(kBody);
        }
        return text_;
    }

private:
    std::time_t at_ = 0;
    std::string text_;
};

// The value of header `name` in `head` (the request line and headers), empty
// when absent.
std::string_view header(std::string_view head, std::string_view name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            return value;
        }
        pos = end;
    }
    return {};
}

// Answers every whole request in `c.in`.
void serve(Connection& c, Answer& answer) {
    std::size_t used = 0;
    for (;;) {
        if (c.skip > 0) {
            const std::size_t n = std::min(c.skip, c.in.size() - used);
            c.skip -= n;
            used += n;
            if (c.skip > 0) break;
        }
        const std::size_t end = c.in.find("\r\n\r\n", used);
        if (end == std::string::npos) break;
        const std::string_view head(c.in.data() + used, end - used);
        c.skip = std::strtoull(std::string(header(head, "content-length")).c_str(), nullptr, 10);
        const std::string_view connection = header(head, "connection");
        c.out += answer.text();
        used = end + 4;
        if (connection.size() == 5 && ::strncasecmp(connection.data(), "close", 5) == 0) {
            c.closing = true;
            break;
        }
    }
    c.in.erase(0, used);
}

// Writes what `c.out` holds; false when the connection is to be closed.
bool flush(int fd, Connection& c) {
    while (!c.out.empty()) {
        const ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    return !c.closing;
}

// The next events: the server watches for them without sleeping for a
// while after the last ones (a client in a request loop sends its next one
// within microseconds, and the wake-up of a sleeping server would take
// longer than answering), then sleeps until one comes.
int wait_for_events(int ep, epoll_event* events, int max) {
    constexpr auto kWatch = std::chrono::microseconds(200);
    const auto until = std::chrono::steady_clock::now() + kWatch;
    do {
        const int n = ::epoll_wait(ep, events, max, 0);
        if (n != 0) return n;
    } while (std::chrono::steady_clock::now() < until);
    return ::epoll_wait(ep, events, max, -1);
}

}  // namespace

int main() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("http_get_server");
        return 1;
    }
    std::printf("%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::unordered_map<int, Connection> connections;
    Answer answer;
    const auto drop = [&](int fd) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        connections.erase(fd);
    };
    epoll_event events[256];
    char buffer[16384];
    for (;;) {
        const int n = wait_for_events(ep, events, 256);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) break;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{};
                    cev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                    cev.data.fd = client;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, client, &cev);
                    connections[client];
                }
                continue;
            }
            auto it = connections.find(fd);
            if (it == connections.end()) continue;
            Connection& c = it->second;
            bool open = true;
            if (events[i].events & EPOLLIN) {
                for (;;) {
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got > 0) {
                        c.in.append(buffer, static_cast<std::size_t>(got));
                        continue;
                    }
                    if (got == 0 || (errno != EAGAIN && errno != EINTR)) open = false;
                    if (got < 0 && errno == EINTR) continue;
                    break;
                }
                if (!c.closing) serve(c, answer);
            }
            // Answers go out even to a peer that has already shut its side.
            if (!flush(fd, c) || (!open && c.out.empty()) || (events[i].events & (EPOLLERR | EPOLLHUP))) drop(fd);
        }
    }
}
