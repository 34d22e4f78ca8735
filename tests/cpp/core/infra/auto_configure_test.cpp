// Infrastructure configuration from the environment and the runtime each
// level wires: stores, log records and error texts (level 1 on the real
// PostgreSQL).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/diag/capture.hpp"
#include "base/sql/sql_test_support.hpp"
#include "core/infra/auto_configure.hpp"
#include "core/node_api/node_registry.hpp"
#include "core/stores/dlq/in_memory_dlq.hpp"
#include "core/stores/in_memory_checkpoint_store.hpp"
#include "core/stores/in_memory_execution_store.hpp"
#include "core/stores/in_memory_idempotency_store.hpp"
#include "core/stores/in_memory_saga_store.hpp"
#include "core/stores/sql/sql_checkpoint_store.hpp"
#include "core/stores/sql/sql_dead_letter_queue.hpp"
#include "core/stores/sql/sql_execution_store.hpp"
#include "core/stores/sql/sql_idempotency_store.hpp"
#include "core/stores/sql/sql_saga_store.hpp"
#include "core/stores/sql/sqlite_checkpoint_store.hpp"
#include "support/services.hpp"

namespace vantiro::core::infra {
namespace {

using sql::testing::run;

// Sets (or, with nullopt, unsets) environment variables for one scope.
class EnvGuard {
public:
    // Guards may be nested. Each saves what it finds, and since they are destroyed in reverse
    // order, the outermost puts the first value back.
    EnvGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            // The value is copied before the variable is changed, because setenv may invalidate
            // the pointer from getenv. emplace keeps the first entry, so a name listed twice still
            // gets its original value back.
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
            value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
        }
    }
    ~EnvGuard() {
        // A saved nullopt means the variable was not set, so it is removed again and not left as
        // an empty value.
        for (const auto& [name, value] : saved_) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Host name variables are not in this list. Tests that depend on them set them through EnvGuard.
const char* const kInfraVars[] = {"VANTIRO_DATABASE_URL", "VANTIRO_CHECKPOINT_POLICY", "VANTIRO_IDEMPOTENCY",
                                  "VANTIRO_WORKERS", "VANTIRO_WORKER_ID", "VANTIRO_DB_MAX_CONNECTIONS"};

// Starts each test without any of the listed variables, so settings of the machine that runs the
// tests cannot alter the expected defaults.
class InfraEnv : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kInfraVars) {
            if (const char* v = std::getenv(name)) saved_[name] = v;
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        // All are unset first, because a variable that a test added has no saved entry and would
        // otherwise stay.
        for (const char* name : kInfraVars) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Holds only the variables that were set before the test; one that is absent here stays unset
    // afterwards.
    std::map<std::string, std::string> saved_;
};

TEST_F(InfraEnv, Defaults) {
    EnvGuard env{{"HOSTNAME", "box"}};
    const InfraConfig c = read_env_config();
    EXPECT_EQ(c.database_url, std::nullopt);
    EXPECT_EQ(c.checkpoint_policy, "never");
    EXPECT_EQ(c.idempotency, "none");
    EXPECT_EQ(c.workers, 1u);
    // Without an explicit worker id, one is built from the host name and the process id: process
    // 42 on this host gives "box-42".
    EXPECT_EQ(c.worker_id, fmt::format("box-{}", ::getpid()));
    EnvGuard empty_host{{"HOSTNAME", ""}};
    EXPECT_EQ(read_env_config().worker_id, fmt::format("-{}", ::getpid()));
    // The "unknown" prefix is expected with both variables unset, so COMPUTERNAME has to be
    // cleared too, in case the machine has it.
    EnvGuard no_host{{"HOSTNAME", std::nullopt}, {"COMPUTERNAME", std::nullopt}};
    EXPECT_EQ(read_env_config().worker_id, fmt::format("unknown-{}", ::getpid()));
}

TEST_F(InfraEnv, TextsAndTheirInterpretation) {
    EnvGuard env{{"VANTIRO_CHECKPOINT_POLICY", "Per_Level"},
                 {"VANTIRO_IDEMPOTENCY", "EXECUTION_SCOPED"},
                 {"VANTIRO_DATABASE_URL", ""},
                 {"VANTIRO_WORKER_ID", ""}};
    const InfraConfig c = read_env_config();
    // Reading lower-cases the text but keeps it as text. Turning it into a policy or a strategy is
    // a separate step, checked on the next lines.
    EXPECT_EQ(c.checkpoint_policy, "per_level");
    EXPECT_EQ(checkpoint_policy_from_text(c.checkpoint_policy), CheckpointPolicy::PerLevel);
    EXPECT_EQ(parse_idempotency_strategy(c.idempotency).kind, IdempotencyKeyStrategy::Kind::ExecutionScoped);
    EXPECT_EQ(c.database_url, std::optional<std::string>(""));
    EXPECT_EQ(c.worker_id, "");
    // The match is exact, with an underscore. Other spellings fall back to Never and raise no
    // error.
    EXPECT_EQ(checkpoint_policy_from_text("per-level"), CheckpointPolicy::Never);
    EXPECT_EQ(checkpoint_policy_from_text("per_node"), CheckpointPolicy::PerNode);
    // An unknown strategy falls back in the same way, to None.
    EXPECT_EQ(parse_idempotency_strategy("input_scoped").kind, IdempotencyKeyStrategy::Kind::None);
    // A value that is not UTF-8 counts as unset.
    EnvGuard bad{{"VANTIRO_WORKER_ID", "\xff\xfe"}, {"VANTIRO_CHECKPOINT_POLICY", "PER_NODE\xc3"}};
    // The fallback holds the host name and process id, so the test only checks that the bad bytes
    // were not taken over.
    EXPECT_NE(read_env_config().worker_id, "\xff\xfe");
    // The valid start of the value does not count: one broken byte at the end discards all of it,
    // and the default applies.
    EXPECT_EQ(read_env_config().checkpoint_policy, "never");
}

TEST_F(InfraEnv, NumbersParseStrictly) {
    // One leading plus is accepted, while spaces, a minus sign or a fraction give the default of
    // 1. 18446744073709551616 is 2^64, one more than fits, so it gives 1 as well, while the number
    // below it is kept. Zero is a valid number and is not replaced by the default.
    const std::pair<const char*, std::uint64_t> workers[] = {
        {"4", 4}, {"+4", 4}, {" 4", 1}, {"4 ", 1}, {"-4", 1}, {"4.0", 1}, {"+", 1}, {"", 1},
        {"18446744073709551616", 1}, {"18446744073709551615", UINT64_MAX}, {"0", 0}};
    for (const auto& [text, expected] : workers) {
        EnvGuard env{{"VANTIRO_WORKERS", text}};
        EXPECT_EQ(read_env_config().workers, expected) << '"' << text << '"';
    }
    // The limit here is 32 bits: 4294967295 is the largest value kept, and 4294967296 falls back
    // to the default of 10.
    const std::pair<std::optional<std::string>, std::uint32_t> connections[] = {
        {std::nullopt, 10}, {"abc", 10}, {"", 10}, {"4294967296", 10}, {"4294967295", 4294967295u}, {"+20", 20}};
    for (const auto& [text, expected] : connections) {
        // A nullopt row makes the guard unset the variable, so the unset case runs through the
        // same loop.
        EnvGuard env{{"VANTIRO_DB_MAX_CONNECTIONS", text}};
        EXPECT_EQ(db_max_connections_from_env(), expected) << text.value_or("<unset>");
    }
}

TEST(InfraLevels, ChosenFromUrlAndWorkers) {
    struct Row {
        std::optional<std::string> url;
        std::uint64_t workers;
        InfraLevel level;
    };
    // The URL decides first. Without one the level is in-memory, and with a lower-case "sqlite:"
    // prefix it is local file, even with 8 workers. Any other URL means shared state, "SQLITE:"
    // and a bare "sqlite" included. Only there does the worker count matter: 0 and 1 stay at
    // shared state, and 2 gives multi-worker.
    const Row rows[] = {
        {std::nullopt, 8, InfraLevel::InMemory},           {"sqlite::memory:", 8, InfraLevel::LocalFile},
        {"sqlite:data.db", 1, InfraLevel::LocalFile},      {"SQLITE:data.db", 1, InfraLevel::SharedState},
        {"sqlite", 1, InfraLevel::SharedState},            {"", 1, InfraLevel::SharedState},
        {"postgres://h/db", 0, InfraLevel::SharedState},   {"postgres://h/db", 1, InfraLevel::SharedState},
        {"postgres://h/db", 2, InfraLevel::MultiWorker},
    };
    for (const Row& row : rows) {
        InfraConfig c;
        c.database_url = row.url;
        c.workers = row.workers;
        EXPECT_EQ(detect_infra_level(c), row.level) << row.url.value_or("<none>") << " x" << row.workers;
    }
    EXPECT_EQ(infra_level_text(InfraLevel::LocalFile), "Level 0.5 (local file)");
    EXPECT_EQ(infra_level_kind(InfraLevel::MultiWorker), "multi_worker");
    const std::pair<const char*, const char*> paths[] = {{"sqlite:///var/lib/wf/checkpoints.db", "/var/lib/wf/checkpoints.db"},
                                                         {"sqlite://checkpoints.db", "checkpoints.db"},
                                                         {"sqlite:checkpoints.db", "checkpoints.db"},
                                                         {"sqlite::memory:", ":memory:"},
                                                         {"sqlite:////data/wf.db", "data/wf.db"}};
    for (const auto& [url, path] : paths) EXPECT_EQ(sqlite_file_path_of_url(url), path);
}

// An empty registry is enough, because these tests inspect the configured stores and execute no
// workflow.
std::shared_ptr<const NodeRegistry> registry() { return std::make_shared<NodeRegistry>(); }

// Builds the configuration directly, so these tests do not read it from the environment. The
// policy and the strategy differ from the defaults, so a check on the runtime shows that they were
// passed on.
InfraConfig config_for(std::optional<std::string> url, std::uint64_t workers = 1) {
    InfraConfig c;
    c.database_url = std::move(url);
    c.workers = workers;
    c.worker_id = "w-1";
    c.checkpoint_policy = "per_level";
    c.idempotency = "execution_scoped";
    return c;
}

template <class T, class P>
bool is(const std::shared_ptr<P>& p) {
    // Tells which concrete store sits behind the interface. A null pointer gives false, so a store
    // that was not configured fails the check without a crash.
    return dynamic_cast<T*>(p.get()) != nullptr;
}

// Events of every thread (the configuration runs on runtime workers).
class GlobalCapture {
public:
    // Replaces the global consumer, so two of these must not overlap: the first to be destroyed
    // would remove the other's consumer as well.
    GlobalCapture() : consumer_(std::make_shared<diag::CapturingConsumer>()) { diag::set_global_consumer(consumer_); }
    // Takes the consumer out of global use before the member releases this object's reference to
    // it.
    ~GlobalCapture() { diag::set_global_consumer(nullptr); }
    std::vector<std::string> infra_messages() const {
        std::vector<std::string> out;
        for (const auto& e : consumer_->events()) {
            // Keeps only the messages of the configuration itself. Events of the stores and the
            // database layer would break the exact comparisons in the tests.
            if (e.target == "vantiro_core::infra_config") out.push_back(e.message);
        }
        return out;
    }
    diag::CapturingConsumer& consumer() { return *consumer_; }

private:
    std::shared_ptr<diag::CapturingConsumer> consumer_;
};

TEST(AutoConfigure, InMemoryLevel) {
    GlobalCapture capture;
    // Configuration is asynchronous; run drives it to the end and hands back its result.
    auto r = run(configure_full(config_for(std::nullopt), registry()));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->level, InfraLevel::InMemory);
    EXPECT_EQ(r->worker_id, "w-1");
    const Runtime& rt = *r->runtime;
    EXPECT_EQ(rt.config().checkpoint_policy, CheckpointPolicy::PerLevel);
    EXPECT_EQ(rt.config().idempotency_strategy.kind, IdempotencyKeyStrategy::Kind::ExecutionScoped);
    EXPECT_TRUE(is<stores::InMemoryCheckpointStore>(rt.checkpoint_store()));
    // This has to be a fatal assertion, because the next line casts without a check and would be
    // undefined on another store type.
    ASSERT_TRUE(is<stores::InMemoryExecutionStore>(rt.execution_store()));
    EXPECT_EQ(static_cast<stores::InMemoryExecutionStore&>(*rt.execution_store()).max_records(), 10000u);
    // The dead-letter queue holds 1,000 entries.
    ASSERT_TRUE(rt.dead_letter_queue());
    DeadLetterEntry entry;
    entry.run_id = "r";
    // The same entry is pushed again and again: the queue takes duplicates, and each one uses up a
    // place.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(run(rt.dead_letter_queue()->push(entry)));
    // Push number 1001 is refused and the error names the capacity, so the full queue does not
    // make room by dropping an old entry.
    auto full = run(rt.dead_letter_queue()->push(entry));
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().find("capacity: 1000"), std::string::npos) << full.error();
    EXPECT_TRUE(is<stores::InMemoryIdempotencyStore>(rt.idempotency_store()));
    EXPECT_TRUE(is<stores::InMemorySagaStore>(rt.saga_store()));
    // The order matters: the general message comes before the stores are wired, and the message
    // for the level comes once they are ready.
    EXPECT_EQ(capture.infra_messages(), (std::vector<std::string>{"vantiro infrastructure auto-configured",
                                                                  "Level 0 (in-memory): all stores configured"}));
    const auto first = capture.consumer().events_with_message("vantiro infrastructure auto-configured").at(0);
    // The names are compared as a list, so adding, renaming or reordering a log field fails here.
    EXPECT_EQ(first.field_names(),
              (std::vector<std::string>{"level", "checkpoint_policy", "idempotency", "workers", "worker_id"}));
    EXPECT_EQ(first.value("level"), "Level 0 (in-memory)");
    EXPECT_EQ(first.value("checkpoint_policy"), "per_level");
}

TEST(AutoConfigure, LocalFileLevel) {
    sql::testing::TempDir dir;
    const std::string path = dir.file("cp.db");
    {
        GlobalCapture capture;
        // Eight workers do not lift a SQLite URL to a shared level.
        auto r = run(configure_full(config_for("sqlite://" + path, 8), registry()));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->level, InfraLevel::LocalFile);
        EXPECT_TRUE(is<stores::SqliteCheckpointStore>(r->runtime->checkpoint_store()));
        // Only the checkpoints go to the file at this level; the saga store, for one, stays in
        // memory.
        EXPECT_TRUE(is<stores::InMemorySagaStore>(r->runtime->saga_store()));
        // The file did not have to exist beforehand: opening the store creates it.
        EXPECT_TRUE(std::filesystem::exists(path));
        const auto opened = capture.consumer().events_with_message("SQLite checkpoint store opened");
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].value("path"), path);
        EXPECT_EQ(capture.infra_messages().back(), "Level 0.5 (local file): stores configured");
    }
    // The first capture ended with the block above. Had it lived on, its destructor would have
    // removed this one's consumer.
    GlobalCapture capture;
    // SQLite can create a missing file but not a missing directory, so opening the store fails.
    auto bad = run(configure_full(config_for("sqlite:/nonexistent-dir/x.db"), registry()));
    ASSERT_FALSE(bad);
    // The kind names the checkpoint store and not the database, although a database file is what
    // failed to open.
    EXPECT_EQ(bad.error().kind(), InfraError::Kind::Checkpoint);
    EXPECT_TRUE(bad.error().to_string().starts_with("checkpoint store error: ")) << bad.error().to_string();
    // The general message is logged before the store is opened, so it is there even on failure.
    // The closing message must be missing, as no stores were configured.
    EXPECT_EQ(capture.infra_messages(), std::vector<std::string>{"vantiro infrastructure auto-configured"});
}

TEST(AutoConfigure, SharedDatabaseLevels) {
    // Declares url, or skips the test where no PostgreSQL server is available.
    VANTIRO_POSTGRES_URL_OR_SKIP(url);
    // Zero and one worker must give the same level, and two is the first count that gives
    // multi-worker.
    for (std::uint64_t workers : {0u, 1u, 2u}) {
        GlobalCapture capture;
        auto r = run(configure_full(config_for(url, workers), registry()));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->level, workers >= 2 ? InfraLevel::MultiWorker : InfraLevel::SharedState);
        const Runtime& rt = *r->runtime;
        EXPECT_TRUE(is<stores::PostgresCheckpointStore>(rt.checkpoint_store()));
        EXPECT_TRUE(is<stores::PostgresExecutionStore>(rt.execution_store()));
        EXPECT_TRUE(rt.dead_letter_queue());
        // A fatal assertion again, since the cast on the next line depends on the type.
        ASSERT_TRUE(is<stores::PostgresSagaStore>(rt.saga_store()));
        EXPECT_TRUE(static_cast<stores::PostgresSagaStore&>(*rt.saga_store()).is_postgres());
        EXPECT_TRUE(is<stores::PostgresIdempotencyStore>(rt.idempotency_store()));
        const auto messages = capture.infra_messages();
        // Other messages may be logged too, so only the number of closing messages is checked:
        // exactly one for each configuration.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "database-backed stores configured"), 1);
        const auto done = capture.consumer().events_with_message("database-backed stores configured").at(0);
        EXPECT_EQ(done.value("level"), workers >= 2 ? "Level 2 (multi-worker)" : "Level 1 (shared state)");
        const auto detected = capture.consumer().events_with_message("idempotency store backend detected");
        // The backend is detected once while configuring. A second event would mean that the
        // idempotency store was set up twice.
        ASSERT_EQ(detected.size(), 1u);
        EXPECT_EQ(detected[0].value("is_postgres"), "true");
    }
}

TEST(AutoConfigure, DatabaseErrorsCarryNoCredentials) {
    // This part needs no server, so it stands before the skip and runs on each machine.
    auto empty = run(configure_full(config_for(""), registry()));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), InfraError::Kind::Database);
    EXPECT_TRUE(empty.error().to_string().starts_with("database error: ")) << empty.error().to_string();

    VANTIRO_POSTGRES_URL_OR_SKIP(url);
    // The real server with a user and password it refuses.
    const auto at = url.find("://");
    const auto host = url.substr(url.find('@') == std::string::npos ? at + 3 : url.find('@') + 1);
    // Real host, made-up user and password: the server itself must refuse the login, so the error
    // text comes from a real driver failure.
    const std::string wrong = "postgresql://intruder:hunter2-secret@" + host;
    auto refused = run(configure_full(config_for(wrong), registry()));
    ASSERT_FALSE(refused);
    const std::string text = refused.error().to_string();
    EXPECT_TRUE(text.starts_with("database error: ")) << text;
    // The password was part of the configured URL, so this fails if the URL is ever copied into
    // the error text.
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;

    // The driver text holds both a file path and a URL with a password. Neither may show up in the
    // converted error.
    const sql::SqlError io(sql::SqlErrorKind::Io, "could not open /home/a/b.sock for postgres://u:pw@h/db");
    const std::string io_text = driver_error_to_infra_error(io).to_string();
    // Two prefixes are expected: the outer one for the kind of infrastructure error and the inner
    // one for the kind of SQL error.
    EXPECT_TRUE(io_text.starts_with("database error: database I/O error: ")) << io_text;
    EXPECT_EQ(io_text.find("pw@"), std::string::npos) << io_text;
    EXPECT_EQ(io_text.find("/home/a"), std::string::npos) << io_text;
    // Schema errors are reported under the database prefix too, and their own text is kept as it
    // is.
    EXPECT_EQ(infra_schema_error("boom").to_string(), "database error: schema error: boom");
}

}  // namespace
}  // namespace vantiro::core::infra
