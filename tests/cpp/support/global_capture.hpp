#pragma once
// Captures the events of every thread while it lives: the runtime's workers
// emit most of what the engine tests assert, and a per-thread capture would
// miss them.
#include <memory>
#include <string_view>
#include <vector>

#include "base/diag/capture.hpp"
#include "base/diag/consumer.hpp"

namespace vantiro::testing {

class GlobalCapture {
public:
    GlobalCapture() : consumer_(std::make_shared<diag::CapturingConsumer>()) { diag::set_global_consumer(consumer_); }
    ~GlobalCapture() { diag::set_global_consumer(nullptr); }
    std::vector<diag::CapturedEvent> events_with_message(std::string_view m) const { return consumer_->events_with_message(m); }
    std::vector<diag::CapturedEvent> events() const { return consumer_->events(); }
    void clear() { consumer_->clear(); }

private:
    std::shared_ptr<diag::CapturingConsumer> consumer_;
};

}  // namespace vantiro::testing
