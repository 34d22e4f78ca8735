#pragma once
// PostgresDlq: the dead-letter queue in `_vantiro_dlq` of a PostgreSQL or
// SQLite database reached through a durability pool, oldest `created_at`
// first. The queue object keeps no state of its own, so any number of queue
// objects and processes over one database see one queue.
//
// Every entry is handed out once: `pop` and `remove` take a row out in one
// statement on PostgreSQL (skipping rows other transactions hold) and inside
// one write transaction on SQLite, so two consumers never receive the same
// entry. On SQLite a row that cannot be decoded stays in the table; on
// PostgreSQL it is gone with the statement that returned it.
//
// The capacity is a soft limit: `push` counts, then inserts, so pushes that
// overlap may together exceed it.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/stores/dlq/dead_letter_queue.hpp"
#include "core/stores/sql/infra_schema.hpp"

namespace vantiro::core::dlq {

class PostgresDlq final : public DeadLetterQueue {
public:
    static constexpr std::size_t kDefaultCapacity = 1000;

    // Ensures the infrastructure schema (Backend "schema error: {text}") and
    // detects the dialect (a failure to acquire for it leaves SQLite forms).
    static boost::asio::awaitable<base::Result<std::shared_ptr<PostgresDlq>, DlqError>> create(
        core::stores::DurabilityPool pool, std::size_t capacity = kDefaultCapacity);
    // Over a pool whose schema is in place and whose dialect is known.
    PostgresDlq(core::stores::DurabilityPool pool, std::size_t capacity, bool is_postgres)
        : pool_(std::move(pool)), capacity_(capacity), is_postgres_(is_postgres) {}

    DlqOp<base::Unit> push(DeadLetterEntry entry) override;
    DlqOp<std::optional<DeadLetterEntry>> pop() override;
    DlqOp<std::vector<DeadLetterEntry>> peek(std::size_t limit) override;
    DlqOp<std::size_t> len() override;
    DlqOp<std::vector<DeadLetterEntry>> list(std::size_t limit) override;
    DlqOp<std::optional<DeadLetterEntry>> remove(std::string id) override;

    std::size_t capacity() const noexcept { return capacity_; }
    bool is_postgres() const noexcept { return is_postgres_; }

private:
    // SQLite: select, decode and delete inside one write transaction.
    DlqOp<std::optional<DeadLetterEntry>> take_in_transaction(sql::Query select);

    core::stores::DurabilityPool pool_;
    std::size_t capacity_;
    bool is_postgres_;
};

}  // namespace vantiro::core::dlq
