#pragma once
// A tiny HTTP/1.1 server on a thread for client tests: answers each request
// from a routing function, one connection at a time, and records the local
// address each connection arrived on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantiro::testing {

class TinyHttpServer {
public:
    // (path) -> raw response text after the status line's "HTTP/1.1 ".
    using Route = std::function<std::string(const std::string& path)>;

    // Listens on `address` (IPv4 text), port chosen by the system.
    explicit TinyHttpServer(Route route, const char* address = "127.0.0.1") : route_(std::move(route)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyHttpServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> local_addresses() {
        std::lock_guard g(mutex_);
        return locals_;
    }

private:
    void serve() {
        while (!stop_) {
            sockaddr_in local{};
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            socklen_t len = sizeof local;
            ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
            {
                std::lock_guard g(mutex_);
                locals_.push_back(ip);
            }
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            // Drain a body announced by Content-Length, so that closing the
            // connection never resets it before the client read the answer.
            const auto head_end = req.find("\r\n\r\n");
            if (const auto cl = req.find("Content-Length: "); head_end != std::string::npos && cl < head_end) {
                const std::size_t want = head_end + 4 + std::stoul(req.substr(cl + 16));
                while (req.size() < want) {
                    const ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    req.append(buf, static_cast<std::size_t>(n));
                }
            }
            const auto sp = req.find(' ');
            const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
            const std::string resp = "HTTP/1.1 " + route_(path);
            ::write(c, resp.data(), resp.size());
            ::close(c);
        }
    }

    Route route_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> locals_;
};

// "200 OK" with a body, closing the connection.
inline std::string ok_response(const std::string& body) {
    return "200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
inline std::string redirect_response(const std::string& location) {
    return "302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace vantiro::testing
