/*
 * Runs one child program from fork to reaping and turns the way it ended into a ChildOutcome.
 * run_child makes an eventfd, gives it to a blocking job and awaits that job; cancelling or
 * destroying the coroutine writes to the eventfd. The job, run_blocking_child, prepares its
 * strings and pipes before the fork, learns over a close-on-exec pipe whether execve worked, then
 * polls the eventfd, the child's streams and a pidfd in one loop. The leader must stay unreaped
 * until kill_and_reap, which each return after a successful fork passes through once.
 */
#include "nodes/code/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/async/spawn.hpp"

namespace vantiro::nodes::code {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. Moving leaves -1 behind and reset stores it too, so a
// descriptor is closed once however often reset runs.
class Fd {
public:
    Fd() = default;
    explicit Fd(int f) : fd_(f) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string errno_text(int e) { return std::strerror(e); }

// The program's path: as given when it names a directory, else the first
// executable of that name on the engine's PATH.
std::optional<std::string> resolve_program(const std::string& program, const std::string& path_var) {
    if (program.find('/') != std::string::npos) return program;
    if (program.empty()) return std::nullopt;
    std::size_t start = 0;
    // An empty element stands for the current directory. The test is <= so that a trailing one
    // counts: for "/bin:" the second round starts at 5, which is the size, and looks in ".".
    while (start <= path_var.size()) {
        std::size_t end = path_var.find(':', start);
        if (end == std::string::npos) end = path_var.size();
        std::string dir = path_var.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> child_environment(const ChildSpec& spec, const std::string& path_var) {
    const std::string tmp = std::filesystem::temp_directory_path().string();
    std::vector<std::pair<std::string, std::string>> vars = {
        {"PATH", path_var}, {"HOME", tmp}, {"TMPDIR", tmp}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
    // An extra variable replaces the entry of the same name in place, so each name occurs once and
    // the last value wins: an extra HOME displaces the temporary directory.
    for (const auto& [k, v] : spec.extra_env) {
        bool replaced = false;
        for (auto& kv : vars) {
            if (kv.first == k) {
                kv.second = v;
                replaced = true;
            }
        }
        if (!replaced) vars.emplace_back(k, v);
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

void set_limit(int resource, rlim_t value) {
    struct rlimit rl {};
    rl.rlim_cur = value;
    rl.rlim_max = value;
    (void)::setrlimit(resource, &rl);
}

// Ends every process of the child's group and reaps the leader. The leader
// is still unreaped here (at worst a zombie), so its group id cannot have
// been reused.
int kill_and_reap(pid_t pid) {
    (void)::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// WNOWAIT leaves an exited leader as a zombie, which keeps its group id valid for the later kill.
// With WNOHANG the call also returns 0 while the child is running, so the zeroed si_pid tells the
// two apart.
bool leader_exited(pid_t pid) {
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

ChildOutcome run_blocking_child(const ChildSpec& spec, int drop_fd) {
    ChildOutcome outcome;
    const char* env_path = std::getenv("PATH");
    const std::string path_var = env_path != nullptr && *env_path != '\0' ? env_path : "/usr/local/bin:/usr/bin:/bin";
    auto program = resolve_program(spec.program, path_var);
    if (!program) {
        outcome.kind = ChildOutcome::Kind::SpawnFailed;
        outcome.error_text = errno_text(ENOENT);
        return outcome;
    }
    // The strings and pointer arrays are built before the fork because the child must not
    // allocate. envp and argv only borrow their text, so env and spec have to stay unchanged until
    // execve.
    const std::vector<std::string> env = child_environment(spec, path_var);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    auto fail_spawn = [&](int e) {
        outcome.kind = ChildOutcome::Kind::SpawnFailed;
        outcome.error_text = errno_text(e);
        return outcome;
    };
    // Standard input is a socket so that writing to a child that stopped
    // reading fails with EPIPE instead of raising SIGPIPE in the engine.
    Fd in_parent, in_child, out_parent, out_child, err_parent, err_child, null_fd, report_read, report_write;
    null_fd = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.open()) return fail_spawn(errno);
    if (spec.stdin_data) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail_spawn(errno);
        in_parent = Fd(sv[0]);
        in_child = Fd(sv[1]);
        (void)::shutdown(in_child.get(), SHUT_WR);
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail_spawn(errno);
    out_parent = Fd(p[0]);
    out_child = Fd(p[1]);
    if (spec.capture_stderr) {
        if (::pipe2(p, O_CLOEXEC) != 0) return fail_spawn(errno);
        err_parent = Fd(p[0]);
        err_child = Fd(p[1]);
    }
    // This pipe reports how the start went: a successful execve closes the child's end, so the
    // parent reads end of file, while a failure sends the errno.
    if (::pipe2(p, O_CLOEXEC) != 0) return fail_spawn(errno);
    report_read = Fd(p[0]);
    report_write = Fd(p[1]);
    const char* workdir = spec.working_dir ? spec.working_dir->c_str() : nullptr;
    // The wall-clock limit ends runaway loops first; the CPU cap (twice the
    // limit, room for a child's helper threads) bounds what a long limit lets
    // a busy child burn.
    const rlim_t cpu_seconds =
        static_cast<rlim_t>(std::min<std::int64_t>(spec.time_limit.count() / 1000 * 2 + 5, 1LL << 40));
    const int stdin_src = in_child.open() ? in_child.get() : null_fd.get();
    const int stderr_dst = err_child.open() ? err_child.get() : null_fd.get();

    // Parent and child both call setpgid, so the group exists before either goes on, whichever
    // side runs first.
    const pid_t pid = ::fork();
    if (pid < 0) return fail_spawn(errno);
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        (void)::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
        (void)::signal(SIGPIPE, SIG_DFL);
        // Set after the fork, so the limits bind the child and not the engine. For a time limit of
        // 30000 ms the CPU cap is 30 * 2 + 5 = 65 seconds.
        set_limit(RLIMIT_CPU, cpu_seconds);
        set_limit(RLIMIT_DATA, spec.limits.data_bytes);
        set_limit(RLIMIT_FSIZE, spec.limits.file_bytes);
        set_limit(RLIMIT_CORE, 0);
        int e = 0;
        if (workdir != nullptr && ::chdir(workdir) != 0) e = errno;
        if (e == 0 && (::dup2(stdin_src, 0) < 0 || ::dup2(out_child.get(), 1) < 0 || ::dup2(stderr_dst, 2) < 0)) {
            e = errno;
        }
        // Descriptors from 3 up are marked close-on-exec rather than closed, because the report
        // pipe must still work if execve fails.
        if (e == 0) {
            (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(program->c_str(), argv.data(), envp.data());
            e = errno;
        }
        ssize_t ignored = ::write(report_write.get(), &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    (void)::setpgid(pid, pid);
    // The parent has to drop its own write ends. Otherwise the read below would never see end of
    // file after a good start, and the output pipes would stay open after the child's death.
    report_write.reset();
    in_child.reset();
    out_child.reset();
    err_child.reset();
    int child_errno = 0;
    ssize_t got;
    while ((got = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        kill_and_reap(pid);
        return fail_spawn(child_errno);
    }

    // Becomes readable when the leader exits, so poll wakes at once. Where pidfd_open fails, the
    // loop waits at most 20 ms at a time and checks again.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto start = Clock::now();
    // Compared in milliseconds because the sum start + time_limit is computed in the clock's finer
    // unit and would overflow for a huge limit, such as the largest that saturated_limit returns.
    const auto deadline = spec.time_limit >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 Clock::time_point::max() - start)
                              ? Clock::time_point::max()
                              : start + spec.time_limit;
    std::size_t written = 0;
    const std::string_view input = spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view();
    if (in_parent.open()) (void)::fcntl(in_parent.get(), F_SETFL, O_NONBLOCK);
    if (in_parent.open() && input.empty()) in_parent.reset();
    bool exited = false;
    char buf[65536];
    for (;;) {
        if (!exited && leader_exited(pid)) {
            // Nothing the child started may outlive it; its group goes too,
            // which also ends the pipes' other writers.
            exited = true;
            (void)::kill(-pid, SIGKILL);
            in_parent.reset();
        }
        // The output pipes are read to end of file even after the exit, so text still buffered in
        // them is kept.
        if (exited && !out_parent.open() && !err_parent.open()) break;
        const auto now = Clock::now();
        if (now >= deadline) {
            kill_and_reap(pid);
            outcome.kind = ChildOutcome::Kind::TimedOut;
            return outcome;
        }
        pollfd fds[5];
        nfds_t n = 0;
        auto add = [&](int fd, short events) {
            fds[n].fd = fd;
            fds[n].events = events;
            fds[n].revents = 0;
            ++n;
        };
        add(drop_fd, POLLIN);
        if (in_parent.open()) add(in_parent.get(), POLLOUT);
        if (out_parent.open()) add(out_parent.get(), POLLIN);
        if (err_parent.open()) add(err_parent.get(), POLLIN);
        if (!exited && pidfd.open()) add(pidfd.get(), POLLIN);
        // The cast rounds down, so 0.4 ms left would give 0 and poll would spin. Adding 1 lets the
        // wait end just past the deadline.
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (!pidfd.open() && !exited) wait_ms = std::min<std::int64_t>(wait_ms, 20);
        wait_ms = std::min<std::int64_t>(wait_ms, INT_MAX);
        const int ready = ::poll(fds, n, static_cast<int>(wait_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            kill_and_reap(pid);
            outcome.kind = ChildOutcome::Kind::WaitFailed;
            outcome.error_text = errno_text(e);
            return outcome;
        }
        if (fds[0].revents != 0) {  // the execution was cancelled or dropped
            kill_and_reap(pid);
            outcome.kind = ChildOutcome::Kind::Cancelled;
            return outcome;
        }
        // The pidfd has no branch here: it only wakes poll, after which leader_exited runs at the
        // top of the loop.
        for (nfds_t i = 1; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            if (in_parent.open() && fd == in_parent.get()) {
                const ssize_t w = ::send(fd, input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A child that stopped reading is not a failure.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_parent.reset();
            } else if ((out_parent.open() && fd == out_parent.get()) || (err_parent.open() && fd == err_parent.get())) {
                const bool is_out = out_parent.open() && fd == out_parent.get();
                const ssize_t r = ::read(fd, buf, sizeof buf);
                if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (r <= 0) {
                    (is_out ? out_parent : err_parent).reset();
                    continue;
                }
                std::string& sink = is_out ? outcome.out : outcome.err;
                sink.append(buf, static_cast<std::size_t>(r));
                // Tested after the append, so the kept text can exceed the limit by up to one
                // 65536-byte buffer. Exactly output_bytes passes; one byte more ends the child.
                if (sink.size() > spec.limits.output_bytes) {
                    kill_and_reap(pid);
                    outcome.kind = ChildOutcome::Kind::OutputTooLarge;
                    outcome.error_text = is_out ? "stdout" : "stderr";
                    return outcome;
                }
            }
        }
    }
    const int status = kill_and_reap(pid);
    outcome.kind = ChildOutcome::Kind::Exited;
    // A child that exits with 3 gives 3; one ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return outcome;
}

// Tells the blocking job that its awaiting execution is gone.
struct DropSignal {
    std::shared_ptr<Fd> fd;
    ~DropSignal() {
        if (fd && fd->open()) {
            // Nothing reads the counter back, so the eventfd stays readable and a signal sent
            // before the job's first poll is still seen.
            const std::uint64_t one = 1;
            ssize_t ignored = ::write(fd->get(), &one, sizeof one);
            (void)ignored;
        }
    }
};

}  // namespace

// ms_per_unit must be positive. Dividing the bound instead of multiplying the count keeps the
// comparison itself from overflowing. 30 with 1000 gives 30000 ms; a count of zero or less gives
// 0.
std::chrono::milliseconds saturated_limit(std::int64_t count, std::int64_t ms_per_unit) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 4;
    if (count <= 0) return std::chrono::milliseconds(0);
    if (count > kMax / ms_per_unit) return std::chrono::milliseconds(kMax);
    return std::chrono::milliseconds(count * ms_per_unit);
}

boost::asio::awaitable<ChildOutcome> run_child(ChildSpec spec, async::CancellationToken cancel) {
    auto drop = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!drop->open()) {
        ChildOutcome failed;
        failed.kind = ChildOutcome::Kind::SpawnFailed;
        failed.error_text = errno_text(errno);
        co_return failed;
    }
    DropSignal on_drop{drop};
    // Firing builds a temporary DropSignal whose destructor writes to the eventfd at once; on_drop
    // does the same when the coroutine frame is destroyed.
    const auto on_cancel = cancel.on_cancel([drop] { DropSignal{drop}; });
    // The job owns the spec and a share of the eventfd because it can outlive this coroutine's
    // frame.
    auto job = [spec = std::move(spec), drop]() { return run_blocking_child(spec, drop->get()); };
    auto op = async::run_blocking(std::move(job));
    co_return co_await std::move(op);
}

}  // namespace vantiro::nodes::code
