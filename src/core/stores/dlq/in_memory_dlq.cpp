/*
 * Keeps dead letters in a deque whose back receives pushes and whose front is the oldest entry.
 * Each operation first awaits the single lock permit and keeps it until its coroutine returns, so
 * the size test and the append in a push act as one step. Reads hand out copies, while pop and
 * remove move the entry out.
 */
#include "core/stores/dlq/in_memory_dlq.hpp"

#include <algorithm>

#include "base/hash/hash.hpp"

namespace vantiro::core::dlq {

InMemoryDlq::InMemoryDlq(std::size_t capacity) : capacity_(capacity) {}

// Takes no lock itself: the caller must already hold the permit, as peek and list do.
std::vector<DeadLetterEntry> InMemoryDlq::front_copies(std::size_t limit) const {
    // Keeps the end iterator inside the deque: limit 10 with 3 entries copies 3, and limit 0 gives
    // an empty list.
    const std::size_t n = std::min(limit, entries_.size());
    return {entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n)};
}

DlqOp<base::Unit> InMemoryDlq::push(DeadLetterEntry entry) {
    auto permit = co_await lock_.acquire();
    // The capacity test comes first, so a refused entry never gets an id.
    if (entries_.size() >= capacity_) co_return base::unexpected(DlqError::full(capacity_));
    if (entry.id.empty()) entry.id = base::Uuid::v4().to_string();
    entries_.push_back(std::move(entry));
    co_return base::Unit{};
}

DlqOp<std::optional<DeadLetterEntry>> InMemoryDlq::pop() {
    auto permit = co_await lock_.acquire();
    if (entries_.empty()) co_return std::optional<DeadLetterEntry>{};
    // The entry is moved out first, because pop_front destroys the element.
    std::optional<DeadLetterEntry> front(std::move(entries_.front()));
    entries_.pop_front();
    co_return front;
}

DlqOp<std::vector<DeadLetterEntry>> InMemoryDlq::peek(std::size_t limit) {
    auto permit = co_await lock_.acquire();
    co_return front_copies(limit);
}

DlqOp<std::vector<DeadLetterEntry>> InMemoryDlq::list(std::size_t limit) {
    auto permit = co_await lock_.acquire();
    co_return front_copies(limit);
}

DlqOp<std::size_t> InMemoryDlq::len() {
    auto permit = co_await lock_.acquire();
    co_return entries_.size();
}

DlqOp<std::optional<DeadLetterEntry>> InMemoryDlq::remove(std::string id) {
    auto permit = co_await lock_.acquire();
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const DeadLetterEntry& e) { return e.id == id; });
    if (it == entries_.end()) co_return std::optional<DeadLetterEntry>{};
    std::optional<DeadLetterEntry> removed(std::move(*it));
    entries_.erase(it);
    co_return removed;
}

}  // namespace vantiro::core::dlq
