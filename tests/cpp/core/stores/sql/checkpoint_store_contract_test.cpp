// The CheckpointStore contract, run alike on every implementation: in memory,
// the SQLite file store, and the SQL store on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/time/time_text.hpp"
#include "core/stores/in_memory_checkpoint_store.hpp"
#include "core/stores/sql/sql_checkpoint_store.hpp"
#include "core/stores/sql/sqlite_checkpoint_store.hpp"
#include "store_backends.hpp"

namespace vantiro::core::stores {
namespace {

using testing::raw;
using testing::must;
using testing::run;
using testing::ScratchDatabase;

// Puts each backend in the suite's parameter list through the same saves, reads, removals and
// clean-up, and branches on kind_ where the stores differ. The fixture calls open_database before
// it builds store_, so the test bodies work through the store interface and use raw SQL just to
// plant or inspect rows. The sample checkpoints count as incomplete while they have pending nodes,
// which is what the listing tests turn on. A closing test without parameters covers how the SQLite
// file store opens and shares its file.
WorkflowCheckpoint checkpoint(std::string id, std::string run_id, std::uint64_t level, std::string created_at,
                              std::vector<std::string> pending = {}) {
    WorkflowCheckpoint c;
    c.checkpoint_id = std::move(id);
    c.run_id = std::move(run_id);
    c.workflow_hash = "wf-hash";
    c.current_level = level;
    c.created_at = std::move(created_at);
    c.pending_node_ids = std::move(pending);
    // The apostrophe would break SQL text put together by pasting, and the double quotes would
    // break JSON that is not escaped, so the value must survive both to compare equal after a
    // load.
    c.workflow_inputs.insert_or_assign("text", Value("it's \"quoted\""));
    ValueMap out;
    out.insert_or_assign("n", Value(std::int64_t{42}));
    c.completed_nodes.emplace("first", std::move(out));
    return c;
}

class CheckpointContract : public testing::BackendFixture {
protected:
    void SetUp() override {
        open_database();
        // A skip or fatal failure inside open_database returns from that function only, not from
        // SetUp. Without this check the code below would go on to build a store on a database that
        // may not be there.
        if (IsSkipped() || HasFatalFailure()) return;
        if (kind_ == "memory") {
            store_ = std::make_shared<InMemoryCheckpointStore>();
        } else if (kind_ == "sqlite_file") {
            store_ = must(SqliteCheckpointStore::open(db_->file("checkpoints.db")));
        } else {
            store_ = must(run(PostgresCheckpointStore::create(pool_)));
        }
    }

    // Levels rank first everywhere but in the SQLite file store, which orders
    // by creation time alone.
    bool latest_by_level() const { return kind_ != "sqlite_file"; }
    // Tells whether the created_at column keeps the value of the first save when the same id is
    // saved again. It holds for the two kinds that use the _vantiro_checkpoints table, so a test
    // that gets true may also query that table.
    bool keeps_first_created_at() const { return kind_ == "sql_sqlite" || kind_ == "sql_postgres"; }

    // Writes a row the store cannot read back; false where rows cannot be planted.
    bool plant_corrupt_row(const std::string& run_id) {
        if (kind_ == "memory") return false;
        if (kind_ == "sqlite_file") {
            auto pool = run(sql::Pool::connect("sqlite:" + db_->file("checkpoints.db")));
            if (!pool) return false;
            // The data is well-formed JSON but bound as text, and the file store already fails at
            // reading such a column, before any parsing. The row goes in through a separate pool
            // on the same file, past the store's own save.
            raw(*pool, sql::Query("INSERT INTO workflow_checkpoints (checkpoint_id, run_id, data, created_at) VALUES "
                                  "($1, $2, $3, $4)")
                           .bind("corrupt")
                           .bind(run_id)
                           .bind("{\"written\": \"as text\"}")
                           .bind("2099-01-01T00:00:00Z"));
            return true;
        }
        raw(pool_, sql::Query("INSERT INTO _vantiro_checkpoints (checkpoint_id, run_id, workflow_hash, data, "
                              "current_level, is_complete, created_at, updated_at) VALUES ($1, $2, 'h', $3, 9, 0, $4, $4)")
                       .bind("corrupt")
                       .bind(run_id)
                       .bind("{not json")
                       .bind("2099-01-01T00:00:00Z"));
        return true;
    }

    std::shared_ptr<CheckpointStore> store_;
};

TEST_P(CheckpointContract, SaveLoadAndUnknownIds) {
    const auto cp = checkpoint("cp-1", "run-1", 1, "2026-01-01T00:00:00Z", {"b"});
    EXPECT_EQ(must(run(store_->save(cp))), "cp-1");
    EXPECT_EQ(must(run(store_->load("cp-1"))), cp);
    EXPECT_EQ(must(run(store_->load("unknown"))), std::nullopt);
    EXPECT_EQ(must(run(store_->load_latest("unknown"))), std::nullopt);
    // Removing an id or a run that was never saved is not an error: remove succeeds, and
    // delete_run reports 0 rows.
    must(run(store_->remove("unknown")));
    EXPECT_EQ(must(run(store_->delete_run("unknown"))), 0u);

    // A second save of the id replaces it.
    auto later = cp;
    later.completed_nodes.emplace("b", ValueMap{});
    // Emptying the pending list is what makes the checkpoint complete, so list_incomplete comes
    // back empty below and the is_complete column reads 1.
    later.pending_node_ids.clear();
    later.created_at = "2026-01-02T00:00:00Z";
    must(run(store_->save(later)));
    auto loaded = must(run(store_->load("cp-1")));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->completed_nodes, later.completed_nodes);
    EXPECT_TRUE(must(run(store_->list_incomplete())).empty());
    if (keeps_first_created_at()) {
        auto row = raw(pool_, sql::Query("SELECT created_at, is_complete FROM _vantiro_checkpoints WHERE checkpoint_id = $1")
                                  .bind("cp-1"));
        // The second save sent 2 January, yet the column still holds 1 January, while is_complete
        // did follow the new checkpoint. A repeated save thus updates the row but leaves its
        // creation time alone.
        EXPECT_EQ(*row.rows.at(0).get<std::string>("created_at"), "2026-01-01T00:00:00Z");
        EXPECT_EQ(*row.rows.at(0).get<std::int64_t>("is_complete"), 1);
    }
    must(run(store_->remove("cp-1")));
    EXPECT_EQ(must(run(store_->load("cp-1"))), std::nullopt);
}

TEST_P(CheckpointContract, LatestIncompleteAndRunDeletion) {
    // The dates run against the levels: d has the highest level of the run, 3, but the oldest
    // date, while c has the newest date at level 2. Ranking by level therefore gives d and ranking
    // by time gives c. Only c has no pending nodes, so it is the one left out of the incomplete
    // list.
    must(run(store_->save(checkpoint("a", "run", 1, "2026-01-01T00:00:01Z", {"x"}))));
    must(run(store_->save(checkpoint("b", "run", 2, "2026-01-01T00:00:00Z", {"y"}))));
    must(run(store_->save(checkpoint("c", "run", 2, "2026-01-01T00:00:02Z"))));
    must(run(store_->save(checkpoint("d", "run", 3, "2025-12-31T00:00:00Z", {"z"}))));
    must(run(store_->save(checkpoint("other", "other-run", 9, "2026-01-01T00:00:03Z", {"w"}))));

    auto latest = must(run(store_->load_latest("run")));
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->checkpoint_id, latest_by_level() ? "d" : "c");

    auto incomplete = must(run(store_->list_incomplete()));
    std::vector<std::string> ids;
    for (const auto& c : incomplete) ids.push_back(c.checkpoint_id);
    // The memory store is held to no order here, so its ids are sorted before the comparison. The
    // other stores must give other (second 3), a (second 1), b (second 0) and then d from the day
    // before.
    if (kind_ == "memory") std::sort(ids.begin(), ids.end());
    // Newest creation first where the store orders them.
    const std::vector<std::string> expected =
        kind_ == "memory" ? std::vector<std::string>{"a", "b", "d", "other"} : std::vector<std::string>{"other", "a", "b", "d"};
    EXPECT_EQ(ids, expected);

    // The complete checkpoint is deleted with its run too: a, b, c and d make 4, and the row of
    // the other run stays.
    EXPECT_EQ(must(run(store_->delete_run("run"))), 4u);
    EXPECT_EQ(must(run(store_->load_latest("run"))), std::nullopt);
    EXPECT_TRUE(must(run(store_->load("other"))));
}

TEST_P(CheckpointContract, GcRemovesOnlyWhatIsOlderThanTheCutoff) {
    must(run(store_->save(checkpoint("old", "r", 0, "2000-01-01T00:00:00Z"))));
    must(run(store_->save(checkpoint("new", "r", 0, base::utc_now_iso8601()))));
    // An age beyond the clock cuts off at the epoch: nothing goes.
    EXPECT_EQ(must(run(store_->gc(UINT64_MAX))), 0u);
    // The cutoff is now one hour back, so the row from 2000 goes and the one stamped a moment ago
    // stays. The newer row takes its time from the clock because a fixed date would sooner or
    // later fall behind the cutoff.
    EXPECT_EQ(must(run(store_->gc(3600))), 1u);
    EXPECT_EQ(must(run(store_->load("old"))), std::nullopt);
    EXPECT_TRUE(must(run(store_->load("new"))));
}

TEST_P(CheckpointContract, CorruptRowsFailTheReadsThatMeetThem) {
    if (!plant_corrupt_row("bad-run")) GTEST_SKIP() << "rows cannot be planted in memory";
    auto one = run(store_->load("corrupt"));
    ASSERT_FALSE(one);
    // One unreadable row fails the whole listing; it is not skipped, so the caller learns that the
    // list would be incomplete.
    auto all = run(store_->list_incomplete());
    ASSERT_FALSE(all);
    // The stores fail at different stages. The file store cannot read the column at all, which is
    // a storage error; the SQL store gets the text and fails in the JSON parser, whose message
    // gives the line and column.
    if (kind_ == "sqlite_file") {
        EXPECT_EQ(one.error().kind(), DurabilityError::Kind::Storage);
        EXPECT_TRUE(one.error().to_string().starts_with("storage error: column read failed: ")) << one.error().to_string();
    } else {
        EXPECT_EQ(one.error().kind(), DurabilityError::Kind::Serialization);
        EXPECT_NE(one.error().to_string().find(" at line 1 column "), std::string::npos) << one.error().to_string();
    }
    EXPECT_FALSE(run(store_->load_latest("bad-run")));
}

INSTANTIATE_TEST_SUITE_P(Stores, CheckpointContract,
                         ::testing::Values("memory", "sqlite_file", "sql_sqlite", "sql_postgres"),
                         [](const auto& info) { return std::string(info.param); });

TEST(SqliteCheckpointStore, OpeningAndSharing) {
    ScratchDatabase db("sqlite");
    // The parent directories do not exist and opening does not create them. The failure comes back
    // as an error value with the usual storage prefix.
    auto missing_dir = SqliteCheckpointStore::open(db.file("no/such/dir/cp.db"));
    ASSERT_FALSE(missing_dir);
    EXPECT_TRUE(missing_dir.error().to_string().starts_with("storage error: failed to open SQLite database: "));

    // A ":memory:" database belongs to the connection that opened it, so the load finds the row
    // only if it runs on the same connection as the save.
    auto memory = must(SqliteCheckpointStore::open(":memory:"));
    must(run(memory->save(checkpoint("m", "r", 0, "2026-01-01T00:00:00Z"))));
    EXPECT_TRUE(must(run(memory->load("m"))));

    // Two stores on one file see each other's rows; the file is in WAL mode.
    auto a = must(SqliteCheckpointStore::open(db.file("shared.db")));
    auto b = must(SqliteCheckpointStore::open(db.file("shared.db")));
    must(run(a->save(checkpoint("s", "r", 0, "2026-01-01T00:00:00Z"))));
    EXPECT_TRUE(must(run(b->load("s"))));
    // WAL mode is recorded in the database file itself, so a separate connection can see it as
    // well.
    auto pool = run(sql::Pool::connect("sqlite:" + db.file("shared.db")));
    ASSERT_TRUE(pool);
    EXPECT_EQ(*raw(*pool, sql::Query("PRAGMA journal_mode")).rows.at(0).get<std::string>("journal_mode"), "wal");
}

}  // namespace
}  // namespace vantiro::core::stores
