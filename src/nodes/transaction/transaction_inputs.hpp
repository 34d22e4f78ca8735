#pragma once
// The typed inputs of the transaction and SQL node types: each execution
// turns its input map into one of these records before its body runs.
//
// Reading is lenient and never fails: a key that is absent, or holds another
// kind of value than its field takes, leaves the field at its default (for
// most fields: absent). No number is read from text and no text from a
// number; a Float is no Integer. Keys that no field names are dropped. The
// body reports a missing field that its operation needs.
//
// A "JSON value" field holds the value after a round trip through its JSON
// form (Bytes become their base64 text, a non-finite Float becomes Null); a
// "JSON list" holds each element after such a round trip, in order.
#include <cstdint>
#include <optional>
#include <string>

#include "core/value.hpp"

namespace vantiro::nodes::transaction {

struct TwoPhaseCommitCoordinatorInput {
    std::optional<std::string> operation;
    std::optional<std::string> transaction_id;
    std::optional<std::string> participant_id;
    std::optional<std::string> vote;
    std::optional<core::ValueArray> participants;  // JSON list
    std::optional<std::int64_t> timeout_seconds;

    static TwoPhaseCommitCoordinatorInput read(const core::ValueMap& inputs);
};

struct TransactionContextInput {
    std::optional<std::string> operation;
    std::optional<std::string> transaction_id;
    std::optional<core::Value> metadata;  // JSON value
    std::optional<std::int64_t> timeout_seconds;
    std::optional<std::string> participant;
    std::optional<std::string> end_status;

    static TransactionContextInput read(const core::ValueMap& inputs);
};

struct DistributedTransactionManagerInput {
    std::optional<std::string> operation;
    std::optional<std::string> transaction_type;
    std::optional<std::string> transaction_id;
    std::optional<core::Value> resource;  // JSON value
    std::optional<std::int64_t> timeout_seconds;

    static DistributedTransactionManagerInput read(const core::ValueMap& inputs);
};

struct SagaStepInput {
    std::optional<std::string> step_id;
    std::optional<std::string> saga_id;
    std::optional<core::Value> action;       // JSON value
    core::Value compensate_action;           // JSON value; an empty Object when absent
    std::string operation = "execute";
    std::int64_t timeout_seconds = 30;       // the node's step time-out when absent

    static SagaStepInput read(const core::ValueMap& inputs, std::int64_t default_timeout_seconds);
};

struct SagaCoordinatorInput {
    std::optional<std::string> operation;
    std::optional<std::string> saga_id;
    std::optional<core::ValueArray> steps;  // JSON list
    std::optional<std::string> step_id;

    static SagaCoordinatorInput read(const core::ValueMap& inputs);
};

struct DatabaseConnectionInput {
    std::optional<std::string> action;

    static DatabaseConnectionInput read(const core::ValueMap& inputs);
};

struct SQLTransactionInput {
    std::optional<std::string> pool;
    std::optional<std::string> action;
    std::optional<std::string> transaction_id;
    core::ValueArray queries;  // the elements as given; empty when absent
    std::optional<std::string> savepoint_name;

    static SQLTransactionInput read(const core::ValueMap& inputs);
};

// The value after a round trip through its JSON form.
core::Value json_round_trip(const core::Value& value);

}  // namespace vantiro::nodes::transaction
