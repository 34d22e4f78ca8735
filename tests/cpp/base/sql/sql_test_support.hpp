#pragma once
// Shared helpers of the SQL pool tests: one runtime, synchronous wrappers.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/sql/pool.hpp"
#include "support/async_run.hpp"
#include "support/services.hpp"

namespace vantiro::sql::testing {

using vantiro::testing::run;
using vantiro::testing::test_runtime;

inline base::Result<std::shared_ptr<Pool>, SqlError> connect(std::string url, PoolOptions options = {}) {
    return run(Pool::connect(std::move(url), options));
}

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        auto base = std::filesystem::temp_directory_path() / "vantiro-sql-test-XXXXXX";
        std::string pattern = base.string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace vantiro::sql::testing
