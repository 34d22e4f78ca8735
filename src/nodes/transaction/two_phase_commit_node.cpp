// TwoPhaseCommitCoordinatorNode: the bookkeeping of two-phase commits.
// Participants are contacted by the workflow, not by this node: votes arrive
// as executions. Transactions live in one bounded process-wide table, so a
// transaction prepared in one run can be voted on and decided in others.
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/hash/hash.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/bounded_table.hpp"
#include "nodes/transaction/transaction_inputs.hpp"
#include "nodes/transaction/transaction_nodes.hpp"

namespace vantiro::nodes::transaction {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// A transaction starts at Preparing, reaches Prepared with its last outstanding vote, and ends at
// Committed or Aborted through decide(). Nothing leads back: votes and registrations are accepted
// only in Preparing, and a decision is made only from Preparing or Prepared.
enum class TwoPhaseStatus : std::uint8_t { Preparing, Prepared, Committing, Committed, Aborting, Aborted };
// Timeout cannot be cast through vote(), which takes only "yes" and "no"; decide() writes it for
// participants that have not answered when it aborts.
enum class ParticipantVote : std::uint8_t { Yes, No, Timeout };

std::string_view status_text(TwoPhaseStatus s) {
    switch (s) {
        case TwoPhaseStatus::Preparing: return "preparing";
        case TwoPhaseStatus::Prepared: return "prepared";
        case TwoPhaseStatus::Committing: return "committing";
        case TwoPhaseStatus::Committed: return "committed";
        case TwoPhaseStatus::Aborting: return "aborting";
        case TwoPhaseStatus::Aborted: break;
    }
    return "aborted";
}

std::string_view vote_text(ParticipantVote v) {
    return v == ParticipantVote::Yes ? "yes" : v == ParticipantVote::No ? "no" : "timeout";
}

// One record of the table. votes has one entry per distinct participant id, where an empty
// optional means no vote yet. While a stored record is Preparing, at least one entry is empty,
// because vote() moves it to Prepared when the last one is filled. commit_outcome stays empty
// until decide() sets it.
struct TwoPhaseTransaction {
    std::string transaction_id;
    std::optional<std::string> commit_outcome;
    std::map<std::string, std::optional<ParticipantVote>, std::less<>> votes;
    std::int64_t timeout_seconds = 30;
    TwoPhaseStatus status = TwoPhaseStatus::Preparing;
};

using TwoPhaseTable = BoundedTable<std::string, TwoPhaseTransaction>;

// The static is built once, on the first call, even when several threads arrive together. The
// predicate names Committed and Aborted as the finished statuses, so a new final status has to be
// added there too.
TwoPhaseTable& two_phase_table() {
    static TwoPhaseTable table("two-phase commit table", TableLimits{}, [](const TwoPhaseTransaction& t) {
        return t.status == TwoPhaseStatus::Committed || t.status == TwoPhaseStatus::Aborted;
    });
    return table;
}

constexpr std::string_view kOperations = "one of: prepare, vote, decide, register_participant, get_status";

// Only operation is declared as required, since the need for the others depends on it; run()
// reports those that are missing. prepare, for example, needs participants but no transaction_id,
// while decide needs only the transaction_id.
std::vector<core::ParamDef> inputs() {
    return {
        port("operation", ParamType::of(ParamKind::String), true, {},
             "Operation: prepare, vote, decide, register_participant, get_status"),
        port("transaction_id", ParamType::of(ParamKind::String), false, {},
             "Transaction ID (auto-generated on prepare)"),
        port("participant_id", ParamType::of(ParamKind::String), false, {}, "Participant identifier"),
        port("vote", ParamType::of(ParamKind::String), false, {}, "Vote: yes or no"),
        port("participants", ParamType::array_of(ParamKind::Object), false, {}, "List of participant configurations"),
        port("timeout_seconds", ParamType::of(ParamKind::Integer), false, {}, "Prepare timeout (default 30)"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("transaction_id", ParamType::of(ParamKind::String), false, {}, "Transaction identifier"),
        port("status", ParamType::of(ParamKind::String), false, {}, "Current 2PC status"),
        port("votes", ParamType::of(ParamKind::Object), false, {}, "Map of participant_id -> vote"),
        port("commit_outcome", ParamType::of(ParamKind::String), false, {}, "Final decision: commit or abort"),
    };
}

// Builds the result that all operations share. The four keys are present at each stage, with null
// for what is not known yet: if a voted yes and b has not answered, votes is {a: "yes", b: null}
// and commit_outcome is null.
ValueMap two_phase_output(const TwoPhaseTransaction& t) {
    ValueMap out;
    out.insert_or_assign("transaction_id", Value(t.transaction_id));
    out.insert_or_assign("status", Value(status_text(t.status)));
    ValueMap votes;
    for (const auto& [id, vote] : t.votes) votes.insert_or_assign(id, vote ? Value(vote_text(*vote)) : Value());
    out.insert_or_assign("votes", Value(std::move(votes)));
    out.insert_or_assign("commit_outcome", t.commit_outcome ? Value(*t.commit_outcome) : Value());
    return out;
}

NodeError not_found(const std::string& id) {
    return NodeError::execution_failed(fmt::format("2PC transaction '{}' not found", id));
}

// Two results are nested here: the outer one tells whether the id was found, the inner one is what
// fn returned. Each fn passed in does its checks before its first write, so a refused change
// leaves the record as it was.
template <class F>
NodeOutcome<ValueMap> change(const std::string& id, F&& fn) {
    auto done = two_phase_table().update(id, std::forward<F>(fn));
    if (!done) return base::unexpected(not_found(id));
    return std::move(*done);
}

NodeOutcome<ValueMap> prepare(const ValueArray& participants, std::int64_t timeout_seconds) {
    if (participants.empty()) {
        return base::unexpected(
            NodeError::invalid_input("participants", "non-empty array of participant configurations", "empty array"));
    }
    TwoPhaseTransaction t;
    t.timeout_seconds = timeout_seconds;
    for (std::size_t i = 0; i < participants.size(); ++i) {
        const Value& p = participants[i];
        const Value* id = p.is_object() ? p.as_object().find("id") : nullptr;
        if (id == nullptr || !id->is_string()) {
            return base::unexpected(
                NodeError::invalid_input(fmt::format("participants[{}].id", i), "string", "missing or non-string"));
        }
        // Only the id is kept from a participant object. try_emplace adds it without a vote and
        // ignores a repeat, so the ids a, b, a give two entries and need two votes.
        t.votes.try_emplace(std::string(id->as_string()));
    }
    t.transaction_id = base::Uuid::v4().to_string();
    // The id is copied because put() takes t by move, and the read below still needs the key.
    const std::string key = t.transaction_id;
    auto put = two_phase_table().put(key, std::move(t));
    if (!put) return base::unexpected(std::move(put.error()));
    auto out = two_phase_table().read(key, [](const TwoPhaseTransaction& r) { return two_phase_output(r); });
    if (!out) return base::unexpected(NodeError::execution_failed("internal error: registry entry missing after insert"));
    return std::move(*out);
}

// Checks the status, then the participant, then the vote text, so a late vote is reported as late
// even if its text is wrong too. While other votes are outstanding a participant may vote again,
// and the newer vote replaces the older.
NodeOutcome<ValueMap> vote(const std::string& id, const std::string& participant, const std::string& vote_given) {
    return change(id, [&](TwoPhaseTransaction& t) -> NodeOutcome<ValueMap> {
        if (t.status != TwoPhaseStatus::Preparing) {
            return base::unexpected(NodeError::execution_failed(
                fmt::format("cannot vote on 2PC '{}': status is '{}'", id, status_text(t.status))));
        }
        auto it = t.votes.find(participant);
        if (it == t.votes.end()) {
            return base::unexpected(NodeError::execution_failed(
                fmt::format("participant '{}' not registered for 2PC '{}'", participant, id)));
        }
        if (vote_given != "yes" && vote_given != "no") {
            return base::unexpected(NodeError::invalid_input("vote", "yes or no", vote_given));
        }
        it->second = vote_given == "yes" ? ParticipantVote::Yes : ParticipantVote::No;
        // With a at yes and b empty, all ends up false and the status stays Preparing. Once b
        // answers, even with no, it becomes Prepared, which means that everyone has answered, not
        // that everyone agreed.
        bool all = true;
        for (const auto& [_, v] : t.votes) all = all && v.has_value();
        if (all) t.status = TwoPhaseStatus::Prepared;
        return two_phase_output(t);
    });
}

NodeOutcome<ValueMap> register_participant(const std::string& id, const std::string& participant) {
    return change(id, [&](TwoPhaseTransaction& t) -> NodeOutcome<ValueMap> {
        if (t.status != TwoPhaseStatus::Preparing) {
            return base::unexpected(NodeError::execution_failed(fmt::format(
                "cannot register participant for 2PC '{}': status is '{}'", id, status_text(t.status))));
        }
        // An id already present keeps its vote, and the call still succeeds. A new id starts
        // without a vote, so one more answer is needed before Prepared.
        t.votes.try_emplace(participant);
        return two_phase_output(t);
    });
}

// Settles the outcome from the votes held now and does not wait for missing ones. Deciding again
// changes nothing: a finished transaction skips the block and returns its stored outcome.
NodeOutcome<ValueMap> decide(const std::string& id) {
    return change(id, [&](TwoPhaseTransaction& t) -> NodeOutcome<ValueMap> {
        if (t.status == TwoPhaseStatus::Preparing || t.status == TwoPhaseStatus::Prepared) {
            bool all_yes = true;
            // An empty optional never equals Yes, so a missing vote prevents the commit just as a
            // no does. An empty map would commit, but prepare() refuses an empty participant list.
            for (const auto& [_, v] : t.votes) all_yes = all_yes && v == ParticipantVote::Yes;
            if (all_yes) {
                t.status = TwoPhaseStatus::Committing;
                t.commit_outcome = "commit";
                t.status = TwoPhaseStatus::Committed;
            } else {
                t.status = TwoPhaseStatus::Aborting;
                t.commit_outcome = "abort";
                // Only empty entries are filled in, so real votes stay visible. With a at yes, b
                // at no and c unanswered, the result shows yes, no and timeout.
                for (auto& [_, v] : t.votes) {
                    if (!v) v = ParticipantVote::Timeout;
                }
                t.status = TwoPhaseStatus::Aborted;
            }
        }
        return two_phase_output(t);
    });
}

NodeOutcome<ValueMap> run(const TwoPhaseCommitCoordinatorInput& in, std::int64_t default_timeout) {
    if (!in.operation) return base::unexpected(NodeError::missing_input("operation"));
    const std::string& op = *in.operation;
    if (op == "prepare") {
        if (!in.participants) return base::unexpected(NodeError::missing_input("participants"));
        return prepare(*in.participants, in.timeout_seconds.value_or(default_timeout));
    }
    // Tested before transaction_id, so a misspelt operation is reported as such. It also guards
    // the end of the function, where whatever is left is treated as a vote: a new operation needs
    // a name here, one in kOperations and a branch of its own.
    if (op != "vote" && op != "decide" && op != "register_participant" && op != "get_status") {
        return base::unexpected(NodeError::invalid_input("operation", std::string(kOperations), op));
    }
    if (!in.transaction_id) return base::unexpected(NodeError::missing_input("transaction_id"));
    const std::string& id = *in.transaction_id;
    if (op == "decide") return decide(id);
    if (op == "get_status") {
        auto out = two_phase_table().read(id, [](const TwoPhaseTransaction& t) { return two_phase_output(t); });
        if (!out) return base::unexpected(not_found(id));
        return std::move(*out);
    }
    if (!in.participant_id) return base::unexpected(NodeError::missing_input("participant_id"));
    if (op == "register_participant") return register_participant(id, *in.participant_id);
    if (!in.vote) return base::unexpected(NodeError::missing_input("vote"));
    return vote(id, *in.participant_id, *in.vote);
}

class TwoPhaseCommitNode final : public core::nodes::PortedNode {
public:
    explicit TwoPhaseCommitNode(std::int64_t timeout) : PortedNode(inputs(), outputs()), timeout_(timeout) {}
    std::string_view type_name() const override { return "TwoPhaseCommitCoordinatorNode"; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        // input must not refer into in, because the map is emptied before run() uses input.
        const auto input = TwoPhaseCommitCoordinatorInput::read(in);
        in = ValueMap{};
        co_return run(input, timeout_);
    }

private:
    std::int64_t timeout_;
};

class TwoPhaseCommitFactory final : public core::nodes::MetadataFactory {
public:
    TwoPhaseCommitFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "TwoPhaseCommitCoordinatorNode", "Two-phase commit protocol coordinator with prepare/commit/abort phases",
              "transaction", core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"transaction", "2pc", "two-phase-commit", "distributed"})) {}
    core::CreateResult create(ValueMap config) const override {
        return core::NodePtr(std::make_unique<TwoPhaseCommitNode>(configured_timeout(config, 30)));
    }
};

}  // namespace

// Only an integer member is used; a missing one or one of another type gives the fallback without
// an error. With fallback 30, the Integer 45 returns 45 and the String "45" returns 30.
std::int64_t configured_timeout(const ValueMap& config, std::int64_t fallback) {
    const Value* v = config.find("timeout_seconds");
    return v != nullptr && v->is_int() ? v->as_int() : fallback;
}

// Whole seconds since the system clock's epoch. A clock set before the epoch gives a negative
// count, which is returned as 0.
std::int64_t unix_now_secs_signed() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::unique_ptr<core::NodeFactory> make_two_phase_commit_factory() {
    return std::make_unique<TwoPhaseCommitFactory>();
}

}  // namespace vantiro::nodes::transaction
