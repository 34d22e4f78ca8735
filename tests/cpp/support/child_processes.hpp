#pragma once
// The children of this test process, running or not yet reaped, read from
// /proc: a test that starts programs checks with it that none outlived its
// work.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vantiro::testing {

inline int child_count() {
    int n = 0;
    DIR* d = opendir("/proc");
    if (d == nullptr) return 0;
    const std::string me = std::to_string(getpid());
    while (dirent* e = readdir(d)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string pid, comm, state, ppid;
        if (stat >> pid >> comm >> state >> ppid && ppid == me) ++n;
    }
    closedir(d);
    return n;
}

}  // namespace vantiro::testing
