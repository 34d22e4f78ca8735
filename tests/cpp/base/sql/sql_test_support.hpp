#pragma once
// Shared helpers of the SQL pool tests: one runtime, synchronous wrappers.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/sql/pool.hpp"
#include "support/async_run.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace vantiro::sql::testing {

using vantiro::testing::run;
using vantiro::testing::test_runtime;

inline base::Result<std::shared_ptr<Pool>, SqlError> connect(std::string url, PoolOptions options = {}) {
    return run(Pool::connect(std::move(url), options));
}

// A fresh directory of the test's own, removed at the end.
struct TempDir : vantiro::testing::TempDir {
    TempDir() : vantiro::testing::TempDir("vantiro-sql-test") {}
};

}  // namespace vantiro::sql::testing
