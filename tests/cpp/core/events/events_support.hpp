#pragma once
// Shared pieces of the event-bus tests: a process-wide capture of diagnostic
// events (handlers run on runtime workers) and small waits.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/diag/capture.hpp"
#include "base/diag/consumer.hpp"

namespace vantiro::testing {

// Installs one capturing consumer for the whole process (worker threads
// included) and clears it for each test.
inline diag::CapturingConsumer& global_capture() {
    static std::shared_ptr<diag::CapturingConsumer> consumer = [] {
        auto c = std::make_shared<diag::CapturingConsumer>();
        diag::set_global_consumer(c);
        return c;
    }();
    return *consumer;
}

// Polls `done` until it holds or `limit` passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vantiro::testing
