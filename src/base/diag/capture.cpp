/*
 * Copies each delivered event into a self-contained record and answers lookups over the stored
 * records. on_event appends to one list in arrival order, and the readers hand back copies, so a
 * result does not change as more events come in. One mutex covers the list, because events may
 * arrive on several threads while a test reads it.
 */
#include "base/diag/capture.hpp"

namespace vantiro::diag {

// Searches in order, so the first of two fields with the same name wins. The pointer leads into
// this event's own vector and dies with it; value() copies the text instead.
const CapturedField* CapturedEvent::field(std::string_view name) const {
    for (const CapturedField& f : fields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

std::optional<std::string> CapturedEvent::value(std::string_view name) const {
    if (const CapturedField* f = field(name)) return f->text;
    return std::nullopt;
}

std::vector<std::string> CapturedEvent::field_names() const {
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const CapturedField& f : fields) names.push_back(f.name);
    return names;
}

bool CapturingConsumer::enabled(const Metadata& metadata) {
    return admits(max_level_, metadata.level);
}

void CapturingConsumer::on_event(const Event& event) {
    CapturedEvent captured{
        event.level(),     std::string(event.target()),       std::string(event.message()), {},
        plain_text(event), std::string(event.metadata().name)};
    captured.fields.reserve(event.field_count());
    for (const Field& f : event)
        captured.fields.push_back(CapturedField{std::string(f.name()), f.kind(), f.text()});
    // The record is built before locking, so emitting threads contend only for the append.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(captured));
}

std::vector<CapturedEvent> CapturingConsumer::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<CapturedEvent> CapturingConsumer::events_with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<CapturedEvent> out;
    for (const CapturedEvent& e : events_) {
        if (e.message == message) out.push_back(e);
    }
    return out;
}

std::size_t CapturingConsumer::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

void CapturingConsumer::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace vantiro::diag
