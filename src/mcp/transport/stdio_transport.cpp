#include "mcp/transport/stdio_transport.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <algorithm>
#include <limits>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/channel.hpp"
#include "base/async/executor.hpp"
#include "base/async/semaphore.hpp"

extern char** environ;

namespace vantiro::mcp {

namespace asio = boost::asio;

namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Ends a child whose input was closed: 2 s to exit, SIGTERM, 2 s, SIGKILL;
// always reaped.
void end_child(pid_t pid) {
    auto wait_for = [pid](std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    if (wait_for(std::chrono::seconds(2))) return;
    ::kill(pid, SIGTERM);
    if (wait_for(std::chrono::seconds(2))) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

struct StdioClientTransport::State : std::enable_shared_from_this<State> {
    std::shared_ptr<async::Runtime> runtime;
    asio::strand<asio::io_context::executor_type> strand;
    // The child's standard input is one end of a socket pair, so a write to
    // a child that has gone fails with EPIPE instead of raising SIGPIPE.
    asio::local::stream_protocol::socket input;
    asio::posix::stream_descriptor output;
    async::Semaphore write_lock{1};
    std::shared_ptr<ReplyRouter> router;
    StdioFraming framing;
    pid_t pid = -1;
    // The reader's: whoever holds the reading turn uses them.
    FrameReader frames;
    std::vector<char> buffer = std::vector<char>(65'536);
    // Wakes the reader loop when a caller's reading turn ends.
    async::Channel<int> resume{1};

    State(std::shared_ptr<async::Runtime> rt, StdioFraming f)
        : runtime(std::move(rt)),
          strand(asio::make_strand(async::io_context(*runtime))),
          input(strand),
          output(strand),
          router(ReplyRouter::create(runtime)),
          framing(f),
          frames(f) {}

    // Reads what the server has written so far and routes it; false once
    // the stream has ended or failed (the router is closed then). Only the
    // holder of the reading turn calls it: the frames and the buffer are its.
    bool drain(bool from_runner, bool& framing_failed) {
        const int fd = output.native_handle();
        while (true) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                frames.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                while (true) {
                    auto m = frames.next();
                    if (!m) {
                        router->close(m.error());
                        framing_failed = true;
                        return false;
                    }
                    if (!*m) break;
                    router->route(std::move(**m), from_runner);
                }
                // A short read took all there was.
                if (static_cast<std::size_t>(n) < buffer.size()) return true;
                continue;
            }
            if (n == 0) {
                router->close(frames.end_of_stream());
                return false;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            const boost::system::error_code ec(errno, boost::system::system_category());
            router->close(McpError::connection(fmt::format("failed to read from the server: {}", ec.message())));
            return false;
        }
    }

    // The reader loop: waits until the server's output is readable and
    // reads it when its turn comes (a caller waiting on its own thread may
    // be reading meanwhile; the loop then waits for that turn to end).
    asio::awaitable<void> read_loop() {
        auto self = shared_from_this();
        while (true) {
            boost::system::error_code ec;
            co_await output.async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
                    // Closed by the transport's release, when no caller reads.
                    if (router->loop_takes_turn()) {
                        router->close(frames.end_of_stream());
                        router->loop_ends_turn();
                    } else {
                        router->close(McpError::connection("connection closed"));
                    }
                } else {
                    router->close(McpError::connection(fmt::format("failed to read from the server: {}", ec.message())));
                }
                co_return;
            }
            if (!router->loop_takes_turn()) {
                std::optional<int> resumed;
                try {
                    resumed = co_await resume.receive();
                } catch (const boost::system::system_error&) {
                }
                if (!resumed) co_return;  // the transport is going
                continue;
            }
            bool framing_failed = false;
            const bool more = drain(true, framing_failed);
            router->loop_ends_turn();
            if (!more) {
                if (framing_failed) {
                    boost::system::error_code ignored;
                    output.close(ignored);
                }
                co_return;
            }
        }
    }

    // The reading of a caller waiting on its own thread: waits at most until
    // `deadline` for the server's output, then reads what is there.
    void read_here(std::optional<std::chrono::steady_clock::time_point> deadline) {
        int wait_ms = -1;
        if (deadline) {
            const auto left = *deadline - std::chrono::steady_clock::now();
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            wait_ms = ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
        }
        pollfd ready{output.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, wait_ms) <= 0) return;  // the time-out, or a signal: the caller looks again
        bool framing_failed = false;
        (void)drain(false, framing_failed);
    }

    McpError write_failure(const boost::system::error_code& ec) const {
        if (framing == StdioFraming::ContentLength) {
            return McpError::connection(fmt::format("failed to write body: {}", ec.message()));
        }
        return McpError::transport(fmt::format("stdio write failed: {}", ec.message()));
    }

    // Writes the rest of a frame whole under the write permit; never
    // abandoned half-way.
    asio::awaitable<McpResult<base::Unit>> write_frame(std::string frame, std::size_t done,
                                                        std::optional<async::Semaphore::Permit> held) {
        auto self = shared_from_this();
        // Not a conditional expression: GCC 12 mishandles co_await inside one.
        async::Semaphore::Permit permit;
        if (held) {
            permit = std::move(*held);
        } else {
            permit = co_await write_lock.async_acquire(asio::use_awaitable);
        }
        boost::system::error_code ec;
        co_await asio::async_write(input, asio::buffer(frame.data() + done, frame.size() - done),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return base::unexpected(write_failure(ec));
        co_return base::Unit{};
    }

    // Sends what the socket's buffer takes of `frame` from `done` on, at
    // once; 0 when it is all sent, EAGAIN when the buffer is full, else the
    // failure's error number.
    int send_now(const std::string& frame, std::size_t& done) {
        const int fd = input.native_handle();
        while (done < frame.size()) {
            const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return EAGAIN;
            } else {
                return n < 0 ? errno : EPIPE;
            }
        }
        return 0;
    }

    // Writes one frame. When the permit is free the bytes go out at once from
    // the calling thread (a frame normally fits the socket's buffer); what
    // does not fit, or a frame that has to wait its turn, goes through the
    // strand. Shielded from the caller's cancellation either way.
    asio::awaitable<McpResult<base::Unit>> write(std::string text) {
        std::string frame = frame_message(text, framing);
        std::optional<async::Semaphore::Permit> permit = write_lock.try_acquire();
        std::size_t done = 0;
        if (permit) {
            const int err = send_now(frame, done);
            if (err == 0) co_return base::Unit{};
            if (err != EAGAIN) {
                co_return base::unexpected(write_failure(boost::system::error_code(err, boost::system::system_category())));
            }
        }
        co_return co_await asio::co_spawn(strand, write_frame(std::move(frame), done, std::move(permit)),
                                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    }

    // A request whose caller waits on its own thread: written from that
    // thread when no other write is under way (else nothing happens), the
    // reply waited for there.
    std::optional<McpResult<std::string>> request_here(const JsonRpcId& id, const std::string& text,
                                                       std::chrono::nanoseconds timeout) {
        std::optional<async::Semaphore::Permit> permit = write_lock.try_acquire();
        if (!permit) return std::nullopt;
        auto reply = router->expect_here(id, timeout);
        const std::string frame = frame_message(text, framing);
        std::size_t done = 0;
        while (true) {
            const int err = send_now(frame, done);
            if (err == 0) break;
            if (err == EAGAIN) {
                pollfd writable{input.native_handle(), POLLOUT, 0};
                (void)::poll(&writable, 1, -1);
                continue;
            }
            router->forget(id);
            return McpResult<std::string>(
                base::unexpected(write_failure(boost::system::error_code(err, boost::system::system_category()))));
        }
        permit.reset();
        return router->wait_here(
            id, *reply, [this](std::optional<std::chrono::steady_clock::time_point> d) { read_here(d); },
            [this] { (void)resume.try_send(0); });
    }

    void close_pipes() {
        boost::system::error_code ignored;
        // The input is shut down, not closed: a writer may be sending on its
        // descriptor; it closes when the state goes.
        input.shutdown(asio::socket_base::shutdown_send, ignored);
        output.cancel(ignored);
        output.close(ignored);
        resume.close();
    }
};

McpResult<std::shared_ptr<StdioClientTransport>> StdioClientTransport::spawn(std::shared_ptr<async::Runtime> runtime,
                                                                             const std::string& command,
                                                                             const std::vector<std::string>& args,
                                                                             StdioOptions options) {
    if (auto ok = options.validator.validate(command); !ok) return base::unexpected(std::move(ok.error()));
    int in_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
        return base::unexpected(McpError::connection("child process stdin not available"));
    }
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pair[0]);
        ::close(in_pair[1]);
        return base::unexpected(McpError::connection("child process stdout not available"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, command.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pair[1]);
    ::close(out_pipe[1]);
    // Readers of the output read what is there and never block: the reader
    // loop waits for readiness, a caller reading for itself polls.
    if (rc == 0) (void)::fcntl(out_pipe[0], F_SETFL, ::fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK);
    if (rc != 0) {
        ::close(in_pair[0]);
        ::close(out_pipe[0]);
        return base::unexpected(
            McpError::connection(fmt::format("failed to spawn '{}': {}", command, os_error_text(rc))));
    }
    auto state = std::make_shared<State>(std::move(runtime), options.framing);
    state->pid = pid;
    boost::system::error_code ec;
    state->input.assign(asio::local::stream_protocol(), in_pair[0], ec);
    if (!ec) state->output.assign(out_pipe[0], ec);
    if (ec) {
        ::close(in_pair[0]);
        ::close(out_pipe[0]);
        std::thread(end_child, pid).detach();
        return base::unexpected(McpError::connection(fmt::format("failed to spawn '{}': {}", command, ec.message())));
    }
    asio::co_spawn(state->strand, state->read_loop(), asio::detached);
    return std::shared_ptr<StdioClientTransport>(new StdioClientTransport(std::move(state)));
}

StdioClientTransport::~StdioClientTransport() {
    // Close the pipes on the strand (the reader runs there); the reaper thread
    // ends the child even when the runtime has already stopped.
    asio::post(state_->strand, [state = state_] { state->close_pipes(); });
    try {
        std::thread(end_child, state_->pid).detach();
    } catch (const std::system_error&) {
        end_child(state_->pid);
    }
}

pid_t StdioClientTransport::pid() const { return state_->pid; }

asio::awaitable<McpResult<std::string>> StdioClientTransport::request(JsonRpcId id, std::string message,
                                                                    std::chrono::nanoseconds timeout) {
    auto state = state_;
    auto slot = state->router->expect(id, timeout);
    auto written = co_await state->write(std::move(message));
    if (!written) {
        state->router->forget(id);
        co_return base::unexpected(std::move(written.error()));
    }
    co_return co_await ReplyRouter::wait(state->router, std::move(id), std::move(slot));
}

std::optional<McpResult<std::string>> StdioClientTransport::request_here(const JsonRpcId& id,
                                                                        const std::string& message,
                                                                        std::chrono::nanoseconds timeout) {
    return state_->request_here(id, message, timeout);
}

asio::awaitable<McpResult<base::Unit>> StdioClientTransport::notify(std::string message) {
    auto state = state_;
    co_return co_await state->write(std::move(message));
}

std::vector<std::string> StdioClientTransport::take_server_messages() { return state_->router->take_server_messages(); }

}  // namespace vantiro::mcp
