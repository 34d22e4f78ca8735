/*
 * Turns loosely typed input maps into the records that the node bodies work on. The helpers look
 * up one key each and give nullopt when it is absent or of the wrong kind, and the read functions
 * combine them into a record. Free-form values also pass through JSON text and back, so the bodies
 * see only what JSON can carry.
 */
#include "nodes/transaction/transaction_inputs.hpp"

#include <string_view>

#include "base/json/codec.hpp"
#include "core/value_json.hpp"

namespace vantiro::nodes::transaction {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;

std::optional<std::string> text(const ValueMap& m, std::string_view key) {
    const Value* v = m.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
}

std::optional<std::int64_t> integer(const ValueMap& m, std::string_view key) {
    const Value* v = m.find(key);
    if (v == nullptr || !v->is_int()) return std::nullopt;
    return v->as_int();
}

// Any kind is accepted, so a key that holds Null gives a present Null, not an absent field.
std::optional<Value> json_value(const ValueMap& m, std::string_view key) {
    const Value* v = m.find(key);
    if (v == nullptr) return std::nullopt;
    return json_round_trip(*v);
}

// An empty array gives a present, empty list, which a body can tell from an absent one.
std::optional<ValueArray> json_list(const ValueMap& m, std::string_view key) {
    const Value* v = m.find(key);
    if (v == nullptr || !v->is_array()) return std::nullopt;
    ValueArray out;
    out.reserve(v->as_array().size());
    for (const Value& element : v->as_array()) out.push_back(json_round_trip(element));
    return out;
}

}  // namespace

// Text that can't be parsed back gives Null, so the caller gets a value in every case.
Value json_round_trip(const Value& value) {
    std::string text;
    core::write_value_json(text, value);
    auto back = base::json::from_json<Value>(text);
    return back ? std::move(*back) : Value();
}

// The braces fill the fields in the order the struct declares them. Several neighbours share a
// type, so a swap here or in the struct would still compile and mix up the inputs.
TwoPhaseCommitCoordinatorInput TwoPhaseCommitCoordinatorInput::read(const ValueMap& in) {
    return {text(in, "operation"), text(in, "transaction_id"), text(in, "participant_id"),
            text(in, "vote"),      json_list(in, "participants"), integer(in, "timeout_seconds")};
}

TransactionContextInput TransactionContextInput::read(const ValueMap& in) {
    return {text(in, "operation"),       text(in, "transaction_id"), json_value(in, "metadata"),
            integer(in, "timeout_seconds"), text(in, "participant"), text(in, "end_status")};
}

DistributedTransactionManagerInput DistributedTransactionManagerInput::read(const ValueMap& in) {
    return {text(in, "operation"), text(in, "transaction_type"), text(in, "transaction_id"),
            json_value(in, "resource"), integer(in, "timeout_seconds")};
}

SagaStepInput SagaStepInput::read(const ValueMap& in, std::int64_t default_timeout_seconds) {
    SagaStepInput out;
    out.step_id = text(in, "step_id");
    out.saga_id = text(in, "saga_id");
    out.action = json_value(in, "action");
    auto compensate = json_value(in, "compensate_action");
    out.compensate_action = compensate ? std::move(*compensate) : Value(ValueMap{});
    // The field keeps "execute" unless a String is given; an unknown text is stored as it is and
    // rejected later by run_saga_step.
    if (auto op = text(in, "operation")) out.operation = std::move(*op);
    out.timeout_seconds = integer(in, "timeout_seconds").value_or(default_timeout_seconds);
    return out;
}

SagaCoordinatorInput SagaCoordinatorInput::read(const ValueMap& in) {
    return {text(in, "operation"), text(in, "saga_id"), json_list(in, "steps"), text(in, "step_id")};
}

DatabaseConnectionInput DatabaseConnectionInput::read(const ValueMap& in) { return {text(in, "action")}; }

SQLTransactionInput SQLTransactionInput::read(const ValueMap& in) {
    SQLTransactionInput out;
    out.pool = text(in, "pool");
    out.action = text(in, "action");
    out.transaction_id = text(in, "transaction_id");
    // Anything but an array leaves the list empty, so absent and empty queries look the same to
    // the body.
    if (const Value* q = in.find("queries"); q != nullptr && q->is_array()) out.queries = q->as_array();
    out.savepoint_name = text(in, "savepoint_name");
    return out;
}

}  // namespace vantiro::nodes::transaction
