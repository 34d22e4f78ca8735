#pragma once
// InMemoryDlq: a bounded dead-letter queue in memory, oldest entry first.
//
// A push on a queue that holds `capacity` entries fails with Full and drops
// the entry; nothing is ever evicted, expired or persisted. Every operation
// holds the queue's asynchronous lock for its whole length, so each is
// atomic with respect to the others (two concurrent pushes can never exceed
// the capacity). Waiting for the lock suspends the task, first come first
// served; the lock is never held across another wait.
//
// Shared through std::shared_ptr by its users (the Python wrapper, the
// runtime's sink). Destroy it before the execution contexts of coroutines
// that may still wait on it.
#include <cstddef>
#include <deque>

#include "base/async/semaphore.hpp"
#include "core/stores/dlq/dead_letter_queue.hpp"

namespace vantiro::core::dlq {

class InMemoryDlq final : public DeadLetterQueue {
public:
    // Any capacity is accepted; 0 refuses every push.
    explicit InMemoryDlq(std::size_t capacity);

    std::size_t capacity() const noexcept { return capacity_; }

    DlqOp<base::Unit> push(DeadLetterEntry entry) override;
    DlqOp<std::optional<DeadLetterEntry>> pop() override;
    DlqOp<std::vector<DeadLetterEntry>> peek(std::size_t limit) override;
    DlqOp<std::size_t> len() override;
    DlqOp<std::vector<DeadLetterEntry>> list(std::size_t limit) override;
    DlqOp<std::optional<DeadLetterEntry>> remove(std::string id) override;

private:
    std::vector<DeadLetterEntry> front_copies(std::size_t limit) const;

    async::Semaphore lock_{1};
    std::deque<DeadLetterEntry> entries_;
    const std::size_t capacity_;
};

}  // namespace vantiro::core::dlq
