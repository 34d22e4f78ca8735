#pragma once
// A loopback test server run as a child process (`program script`, such as
// python3 with tests/support/http_test_server.py): started in the
// constructor, which waits for the port it prints first; killed and reaped
// in the destructor.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace vantiro::testing {

class ChildServer {
public:
    ChildServer(const char* program, const std::string& script) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const char* argv[] = {program, script.c_str(), nullptr};
        const int rc = ::posix_spawnp(&pid_, program, &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << script;
            return;
        }
        FILE* out = ::fdopen(fds[0], "r");
        if (out != nullptr && std::fscanf(out, "%d", &port_) != 1) port_ = 0;
        if (out != nullptr) std::fclose(out);
        if (port_ == 0) ADD_FAILURE() << "the test server printed no port";
    }
    ~ChildServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vantiro::testing
