#pragma once
// A loopback test server run as a child process (`program script [args]`,
// such as python3 with tests/support/http_test_server.py): started in the
// constructor, which waits for the first line it prints and takes the
// number that ends it as the port ("8080" or "listening 8080"); killed and
// reaped in the destructor.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace vantiro::testing {

class ChildServer {
public:
    ChildServer(const char* program, const std::string& script) : ChildServer(program, std::vector<std::string>{script}) {}
    ChildServer(const char* program, const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<const char*> argv{program};
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, program, &actions, nullptr, const_cast<char**>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << program;
            return;
        }
        FILE* out = ::fdopen(fds[0], "r");
        char line[256] = {};
        if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            const auto space = text.find_last_of(' ');
            port_ = std::atoi(text.c_str() + (space == std::string::npos ? 0 : space + 1));
        }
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
