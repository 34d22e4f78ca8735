// The two-phase commit coordinator: decisions from every mix of votes and
// refusals that leave the transaction as it was.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "nodes/transaction/transaction_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::transaction {
namespace {

using vantiro::testing::inputs_of;
using vantiro::testing::outcome_json;

// Drives one coordinator node through prepare, votes and decide; the id from prepare() links the
// later calls.
class TwoPhase {
public:
    core::NodeResult run(std::string_view json) { return vantiro::testing::run_node(*node_, inputs_of(json)); }
    // `participants` is JSON array text and goes in unquoted, for example [{"id":"a"},{"id":"b"}].
    std::string prepare(std::string_view participants) {
        auto r = run(fmt::format(R"({{"operation":"prepare","participants":{}}})", participants));
        EXPECT_TRUE(r) << outcome_json(r);
        return r ? std::string(r->find("transaction_id")->as_string()) : std::string();
    }
    core::NodeResult vote(const std::string& id, std::string_view who, std::string_view vote) {
        return run(fmt::format(R"({{"operation":"vote","transaction_id":"{}","participant_id":"{}","vote":"{}"}})", id,
                               who, vote));
    }
    // The operation comes first here, while vote() takes the id first. Both parameters accept
    // either kind of string, so swapped arguments would still compile.
    core::NodeResult op(std::string_view op, const std::string& id) {
        return run(fmt::format(R"({{"operation":"{}","transaction_id":"{}"}})", op, id));
    }

private:
    std::unique_ptr<core::NodeFactory> factory_ = make_two_phase_commit_factory();
    core::NodePtr node_ = vantiro::testing::make_node(*factory_);
};

// Joins status, votes and outcome into one line so that a single comparison covers the whole
// visible state. After only "a" has voted yes it reads `"preparing" {"a":"yes","b":null} null`:
// null marks a missing vote, and at the end an open decision.
std::string shown(const core::NodeResult& r) {
    if (!r) return r.error().to_string();
    std::string out;
    core::write_value_json(out, *r->find("status"));
    out += " ";
    core::write_value_json(out, *r->find("votes"));
    out += " ";
    core::write_value_json(out, *r->find("commit_outcome"));
    return out;
}

TEST(TwoPhaseCommit, DecisionFromEveryMixOfVotes) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> votes;
        std::string before_decide;
        std::string decided;
    };
    // "prepared" means that all votes are in, not that they agree: one "no" and one "yes" still
    // give it. Deciding commits only if both voted yes. A vote still missing at that point is
    // turned into "timeout" and leads to an abort, so a lone "yes" from "a" ends as
    // {"a":"yes","b":"timeout"} and "abort".
    const Case cases[] = {
        {{}, R"("preparing" {"a":null,"b":null} null)", R"("aborted" {"a":"timeout","b":"timeout"} "abort")"},
        {{{"a", "yes"}}, R"("preparing" {"a":"yes","b":null} null)", R"("aborted" {"a":"yes","b":"timeout"} "abort")"},
        {{{"a", "no"}}, R"("preparing" {"a":"no","b":null} null)", R"("aborted" {"a":"no","b":"timeout"} "abort")"},
        {{{"a", "yes"}, {"b", "yes"}}, R"("prepared" {"a":"yes","b":"yes"} null)",
         R"("committed" {"a":"yes","b":"yes"} "commit")"},
        {{{"a", "no"}, {"b", "yes"}}, R"("prepared" {"a":"no","b":"yes"} null)",
         R"("aborted" {"a":"no","b":"yes"} "abort")"},
        {{{"a", "no"}, {"b", "no"}}, R"("prepared" {"a":"no","b":"no"} null)",
         R"("aborted" {"a":"no","b":"no"} "abort")"},
        // A vote changed while the other is missing counts as its last value.
        {{{"a", "no"}, {"a", "yes"}, {"b", "yes"}}, R"("prepared" {"a":"yes","b":"yes"} null)",
         R"("committed" {"a":"yes","b":"yes"} "commit")"},
    };
    for (const Case& c : cases) {
        // A new node and a new transaction for each case keep the votes of one row out of the
        // next.
        TwoPhase tp;
        // "a" is listed twice on purpose: the expected votes hold it once, and two votes are
        // enough to reach "prepared".
        const std::string id = tp.prepare(R"([{"id":"a"},{"id":"b"},{"id":"a"}])");
        for (const auto& [who, v] : c.votes) ASSERT_TRUE(tp.vote(id, who, v));
        // Must be read before "decide", which fills in the missing votes and settles the outcome.
        EXPECT_EQ(shown(tp.op("get_status", id)), c.before_decide);
        EXPECT_EQ(shown(tp.op("decide", id)), c.decided);
        EXPECT_EQ(shown(tp.op("decide", id)), c.decided);  // a second decision changes nothing
    }
}

TEST(TwoPhaseCommit, RefusalsLeaveTheTransactionAsItWas) {
    TwoPhase tp;
    const std::string id = tp.prepare(R"([{"id":"a"},{"id":"b"}])");
    // One of two votes leaves the transaction in "preparing" with a stored "yes", so a refused
    // call that altered either would show in the comparison with `before`.
    ASSERT_TRUE(tp.vote(id, "a", "yes"));
    const std::string before = shown(tp.op("get_status", id));
    // Covers missing inputs, malformed values and unknown names. In the participants case the
    // index in 'participants[1].id' points at the second element, a plain string, which is
    // reported as lacking an id. The vote "Yes" is refused because case matters.
    const std::pair<std::string, std::string> cases[] = {
        {R"({})", "missing required input: operation"},
        {R"({"operation":"commit"})",
         "invalid input 'operation': expected one of: prepare, vote, decide, register_participant, get_status, got commit"},
        {R"({"operation":"prepare"})", "missing required input: participants"},
        {R"({"operation":"prepare","participants":[]})",
         "invalid input 'participants': expected non-empty array of participant configurations, got empty array"},
        {R"({"operation":"prepare","participants":[{"id":"a"},"b"]})",
         "invalid input 'participants[1].id': expected string, got missing or non-string"},
        {R"({"operation":"decide"})", "missing required input: transaction_id"},
        {fmt::format(R"({{"operation":"vote","transaction_id":"{}","participant_id":"a"}})", id),
         "missing required input: vote"},
        {fmt::format(R"({{"operation":"vote","transaction_id":"{}","participant_id":"b","vote":"Yes"}})", id),
         "invalid input 'vote': expected yes or no, got Yes"},
        {fmt::format(R"({{"operation":"vote","transaction_id":"{}","participant_id":"z","vote":"yes"}})", id),
         fmt::format("node execution failed: participant 'z' not registered for 2PC '{}'", id)},
        {R"({"operation":"get_status","transaction_id":"nope"})",
         "node execution failed: 2PC transaction 'nope' not found"},
    };
    for (const auto& [in, expected] : cases) {
        const auto r = tp.run(in);
        // Stops the test if a call unexpectedly succeeds, since error() is read next.
        ASSERT_FALSE(r) << in;
        EXPECT_EQ(r.error().to_string(), expected) << in;
    }
    EXPECT_EQ(shown(tp.op("get_status", id)), before);

    // Registering keeps an existing vote; once prepared, votes and
    // registrations are refused naming the status.
    ASSERT_TRUE(tp.run(fmt::format(R"({{"operation":"register_participant","transaction_id":"{}","participant_id":"a"}})", id)));
    // This is the last missing vote, so it moves the status to "prepared" and closes the
    // transaction to further votes and participants.
    ASSERT_TRUE(tp.vote(id, "b", "yes"));
    EXPECT_EQ(tp.vote(id, "b", "no").error().to_string(),
              fmt::format("node execution failed: cannot vote on 2PC '{}': status is 'prepared'", id));
    EXPECT_EQ(tp.run(fmt::format(R"({{"operation":"register_participant","transaction_id":"{}","participant_id":"c"}})", id))
                  .error()
                  .to_string(),
              fmt::format("node execution failed: cannot register participant for 2PC '{}': status is 'prepared'", id));
    // "a" still has its vote after being registered again, "b" was not changed to "no", and "c"
    // was not added.
    EXPECT_EQ(shown(tp.op("get_status", id)), R"("prepared" {"a":"yes","b":"yes"} null)");
}

}  // namespace
}  // namespace vantiro::nodes::transaction
