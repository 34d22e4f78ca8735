#pragma once
// Driving an in-memory Redis store from the tests: commands with arguments
// written as JSON arrays, replies and errors as text.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/value_json.hpp"
#include "nodes/redis/redis_backend.hpp"

namespace vantiro::nodes::redis::testing {

// The elements of a JSON array text.
inline core::ValueArray args_of(std::string_view json) {
    auto v = base::json::from_json<core::Value>(json);
    EXPECT_TRUE(v && v->is_array()) << json;
    return v && v->is_array() ? v->as_array() : core::ValueArray{};
}

// The reply's text form, or the error's display text.
inline std::string reply_text(const NodeOutcome<core::Value>& r) {
    return r ? r->to_text() : r.error().to_string();
}

// One command and the text it should give.
struct Step {
    const char* command;
    const char* args;
    std::string expected;
};

inline void run_steps(RedisBackend& backend, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        EXPECT_EQ(reply_text(backend.execute(s.command, args_of(s.args))), s.expected) << s.command << " " << s.args;
    }
}

// A clock that moves only when told.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} +
                                                               std::chrono::hours(1));
    void advance(std::chrono::milliseconds d) const { *now += d; }
    RedisOptions options(RedisLimits limits = {}) const {
        return RedisOptions{limits, [t = now] { return *t; }};
    }
};

}  // namespace vantiro::nodes::redis::testing
