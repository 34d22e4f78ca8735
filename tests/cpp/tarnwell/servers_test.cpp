// The engine against the TLS servers of scripts/services.sh: the servers
// themselves check the TLS policy (a PostgreSQL role allowed only by
// `hostssl`, a MariaDB user created REQUIRE SSL); replica routing, credential
// refresh, pool sizes, the PostgreSQL JSON fallback, lazy opening.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/metrics/registry.hpp"
#include "engine_support.hpp"
#include "tarnwell/metrics.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;
using namespace std::chrono_literals;

namespace {

#define URL_OR_SKIP(var, env, file) VANTIRO_SERVICE_URL_OR_SKIP(var, env, file)

std::string password_of(const std::string& url) {
    const auto scheme = url.find("://") + 3;
    const auto at = url.find('@', scheme);
    const auto colon = url.find(':', scheme);
    return url.substr(colon + 1, at - colon - 1);
}

// Joins with '?' when the URL has no query yet, otherwise with '&'. The pair is appended as it is,
// without encoding, so it may also hold several settings already joined by '&'.
std::string with_query(const std::string& url, const std::string& pair) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + pair;
}

// Output of a shell command (the servers' own client tools).
std::string shell(const std::string& command) {
    // Only standard output is collected, so a caller that wants error text too must add 2>&1. The
    // exit status is dropped: a failed command shows only through its output, and one that could
    // not be started gives an empty string.
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        // A line longer than 255 characters arrives in several reads, which the loop simply joins
        // up again.
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Polls on the calling thread, about every 20 ms, and returns as soon as the condition holds. The
// condition may run many times, so it must be cheap and free of side effects.
bool waits_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so that a change during the final sleep still counts.
    return condition();
}

TEST(TlsServers, PostgresRoleAllowedOnlyOverTls) {
    URL_OR_SKIP(tls_url, "VANTIRO_TEST_PG_TLS_URL", "postgres-tls.url");
    VANTIRO_POSTGRES_URL_OR_SKIP(admin_url);
    // Must exist before the engine opens, because the event checked below is logged while the
    // connection is set up.
    GlobalCapture capture;
    // The default (no sslmode: the driver prefers TLS) gets in.
    auto engine = open_or_fail(test_config(tls_url));
    ASSERT_TRUE(engine);
    EXPECT_EQ(capture.events_with_message("postgres.connection.sslmode.default").size(), 1u);
    // pg_backend_pid() narrows the view to the very session that runs this query, whichever pooled
    // connection that is.
    auto ssl = run(engine->execute_raw("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()", {}));
    ASSERT_TRUE(ssl) << ssl.error().to_string();
    EXPECT_TRUE((*ssl)[0].find("ssl")->as_bool());
    // psql sees the engine's session encrypted too.
    auto held = run(engine->acquire());
    // Holding a connection guarantees that at least one vantiro_tls session exists while psql
    // looks. Over no rows bool_and gives null, which psql prints as an empty string.
    ASSERT_TRUE(held);
    const std::string seen = shell("psql -At '" + admin_url +
                                   "' -c \"SELECT bool_and(s.ssl) FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                                   "WHERE a.usename = 'vantiro_tls'\" 2>&1");
    // With -At psql prints a bare "t" for true. A single unencrypted session of the role turns the
    // result into "f", and an error message fails the comparison as well.
    EXPECT_EQ(seen, "t");
    // Verifying the server against the test CA works as well.
    auto verified = open_or_fail(test_config(with_query(tls_url, "sslmode=verify-full&sslrootcert=" + vantiro::testing::db_test_ca())));
    EXPECT_TRUE(verified);
    // Without TLS the server refuses; the error shows no password.
    auto refused = run(TarnWell::open(test_config(with_query(tls_url, "sslmode=disable"))));
    ASSERT_FALSE(refused);
    const std::string text = refused.error().to_string();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("configuration error: failed to create primary connection pool: ", 0), 0u) << text;
    EXPECT_NE(text.find("no encryption"), std::string::npos) << text;
    EXPECT_EQ(text.find(password_of(tls_url)), std::string::npos) << text;
    // The earlier check on verified does not stop the test, so it may hold no engine here.
    if (verified) run(verified->close());
    run(engine->close());
}

TEST(TlsServers, MySqlRequireSslUserUnderTheDefaultPolicy) {
    URL_OR_SKIP(url, "VANTIRO_TEST_MYSQL_URL", "mariadb.url");
    GlobalCapture capture;
    auto engine = open_or_fail(test_config(url));
    ASSERT_TRUE(engine);
    // The default policy writes its choice into the URL. The leading '?' in the expected ending
    // means that the service URL must come without a query of its own.
    EXPECT_TRUE(engine->config().database_url.ends_with("?ssl-mode=REQUIRED"));
    EXPECT_EQ(capture.events_with_message("mysql.connection.ssl_mode.policy_applied").size(), 1u);
    const auto negotiated = capture.events_with_message("mysql.connection.tls.negotiated");
    // Stops the test on a wrong count, since the following lines index the first event.
    ASSERT_EQ(negotiated.size(), 1u);
    // Compares the order of the fields as well as their names.
    EXPECT_EQ(negotiated[0].field_names(), (std::vector<std::string>{"tls", "role", "cipher"}));
    EXPECT_EQ(negotiated[0].value("role"), std::optional<std::string>("primary"));
    EXPECT_FALSE(negotiated[0].value("cipher")->empty());
    // The session set-up ran on the connection.
    auto cs = run(engine->execute_raw("SELECT @@character_set_client AS cs", {}));
    ASSERT_TRUE(cs);
    EXPECT_EQ((*cs)[0].find("cs")->as_string(), "utf8mb4");
    run(engine->close());

    // An ssl-mode given in the URL wins over the default policy: the attempt goes out in plain
    // text and it is the server that answers "Access denied".
    auto refused = run(TarnWell::open(test_config(with_query(url, "ssl-mode=DISABLED"))));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("Access denied"), std::string::npos) << refused.error().to_string();
    EXPECT_EQ(refused.error().to_string().find(password_of(url)), std::string::npos);
}

TEST(TlsServers, MySqlPlaintextSessionIsReported) {
    URL_OR_SKIP(plain_url, "VANTIRO_TEST_MYSQL_PLAIN_URL", "mariadb-plain.url");
    {
        // Each half has its own scope and capture, so the events of one engine cannot count for
        // the other.
        GlobalCapture capture;
        auto config = test_config(with_query(plain_url, "ssl-mode=DISABLED"));
        auto engine = open_or_fail(config);
        ASSERT_TRUE(engine);
        // The full wording is pinned here, so a change to the message has to be made in this test
        // too.
        const auto plain = capture.events_with_message(
            "mysql.connection.tls.plaintext: the MySQL session is NOT encrypted — credentials and query data cross the "
            "network in the clear. Set `ssl-mode=REQUIRED` (or stricter) in the connection URL, or "
            "TARNWELL_MYSQL_SSL_POLICY=require-tls, to refuse this connection instead.");
        ASSERT_EQ(plain.size(), 1u);
        EXPECT_EQ(plain[0].value("tls"), std::optional<std::string>("false"));
        run(engine->close());
    }
    {
        // A relaxed policy leaves the URL as it is and says so.
        GlobalCapture capture;
        auto config = test_config(plain_url);
        config.mysql_tls_policy = MySqlTlsPolicy::AllowPlaintext;
        auto engine = open_or_fail(config);
        ASSERT_TRUE(engine);
        // No ssl-mode was appended, unlike the REQUIRED ending that the default policy adds for
        // the MariaDB user above.
        EXPECT_EQ(engine->config().database_url, plain_url);
        bool warned = false;
        for (const auto& e : capture.events()) {
            // Only the start of this message is pinned; the text after the colon may change
            // freely.
            if (e.message.starts_with("mysql.connection.ssl_mode.unset:")) {
                warned = true;
                EXPECT_EQ(e.value("plaintext_fallback"), std::optional<std::string>("true"));
            }
        }
        EXPECT_TRUE(warned);
        run(engine->close());
    }
}

TEST(SessionSetup, SqliteFileReadBackWithTheSqliteTool) {
    TempDir dir;
    const std::string file = dir.file("setup.db");
    auto engine = open_or_fail(test_config("sqlite:" + file + "?mode=rwc"));
    ASSERT_TRUE(engine);
    // foreign_keys and busy_timeout belong to a connection and are not stored in the file, so they
    // have to be asked through the engine itself.
    auto fk = run(engine->execute_raw("PRAGMA foreign_keys", {}));
    ASSERT_TRUE(fk);
    // Reads the single column by position, so the test does not depend on the name SQLite gives
    // it.
    EXPECT_EQ((*fk)[0].begin()->second.as_int(), 1);
    auto busy = run(engine->execute_raw("PRAGMA busy_timeout", {}));
    ASSERT_TRUE(busy);
    EXPECT_EQ((*busy)[0].begin()->second.as_int(), 5000);
    // WAL mode is recorded in the database file, which is why a separate process can confirm it.
    EXPECT_EQ(shell("sqlite3 '" + file + "' 'PRAGMA journal_mode'"), "wal");
    run(engine->close());
    // An in-memory database gets the set-up too and is never retired.
    const auto mem = primary_pool_options(test_config("sqlite::memory:"), Dialect::Sqlite, 5);
    // An in-memory SQLite database disappears with its connection, so closing an idle or old one
    // would lose the data. Zero stands for no limit in both settings.
    EXPECT_EQ(mem.idle_timeout.count(), 0);
    EXPECT_EQ(mem.max_lifetime.count(), 0);
    EXPECT_FALSE(mem.test_before_acquire);
    // The count of set-up statements is fixed here; adding or removing one for SQLite means
    // changing this number.
    EXPECT_EQ(mem.after_connect.size(), 4u);
    EXPECT_TRUE(session_setup_statements(Dialect::Postgres).empty());
}

TEST(PoolSizes, PerStrategyAndRole) {
    VANTIRO_POSTGRES_URL_OR_SKIP(url);
    auto config = test_config(url);
    config.enable_lightweight_pool = true;
    // The same server serves as its own replica, which is enough because only the pool options are
    // compared.
    config.replica_url = url;
    auto engine = open_or_fail(config);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->pool()->options().max_connections, 10u);
    ASSERT_TRUE(engine->lightweight_pool());
    EXPECT_EQ(engine->lightweight_pool()->options().max_connections, 2u);
    ASSERT_TRUE(engine->replica_pool());
    EXPECT_EQ(engine->replica_pool()->options().max_connections, 5u);
    auto recommended = run(engine->resolve_pool_size(PoolSize::automatic()));
    ASSERT_TRUE(recommended);
    // 140 is 70 per cent of 200, the same share as the 210 of 300 expected from MariaDB below.
    // Another max_connections on the test server changes the result.
    EXPECT_EQ(*recommended, 140u);  // the test server's max_connections is 200
    // Resolving hands a fixed size back unchanged, even zero. The refusal of zero happens when the
    // engine opens, as the next block shows.
    EXPECT_EQ(*run(engine->resolve_pool_size(PoolSize::fixed(0))), 0u);
    run(engine->close());

    auto zero = test_config(url);
    zero.pool_size = PoolSize::fixed(0);
    auto refused = run(TarnWell::open(zero));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TarnWellErrorKind::PoolConfigError);

    TempDir dir;
    auto sqlite = open_or_fail(test_config("sqlite:" + dir.file("s.db") + "?mode=rwc"));
    ASSERT_TRUE(sqlite);
    EXPECT_EQ(*run(sqlite->resolve_pool_size(PoolSize::automatic())), 3u);
    run(sqlite->close());
}

TEST(PoolSizes, MySqlServerLimit) {
    URL_OR_SKIP(url, "VANTIRO_TEST_MYSQL_URL", "mariadb.url");
    auto engine = open_or_fail(test_config(url));
    ASSERT_TRUE(engine);
    auto recommended = run(engine->resolve_pool_size(PoolSize::automatic()));
    ASSERT_TRUE(recommended) << recommended.error().to_string();
    // 70 per cent of 300, so the figure follows the limit set on the test server.
    EXPECT_EQ(*recommended, 210u);  // max_connections 300
    run(engine->close());
}

TEST(ReplicaRouting, FallsBackToThePrimaryAndReturns) {
    VANTIRO_POSTGRES_URL_OR_SKIP(admin_url);
    // A separate engine alters the role, so these statements do not pass through the pools under
    // test.
    auto admin = open_or_fail(test_config(admin_url));
    ASSERT_TRUE(admin);
    // PostgreSQL roles are shared by the whole server, not kept per database, so a fixed name
    // could collide with another run.
    const std::string role = unique_name("tw_replica");
    ASSERT_TRUE(run(admin->execute_statement("CREATE ROLE " + role + " LOGIN")));
    // The tail from '@' on keeps host, port and database, so only the user differs from the admin
    // URL. Primary and replica are then one server, told apart by current_user. The role has no
    // password, so the server must let it in without one.
    const auto at = admin_url.find('@');
    const std::string replica_url = "postgres://" + role + admin_url.substr(at);

    GlobalCapture capture;
    auto config = test_config(admin_url);
    config.replica_url = replica_url;
    // A check every 100 ms leaves room for dozens of them within the five seconds that waits_for
    // allows.
    config.replica_check_period = 100ms;
    config.connect_timeout_secs = 1;
    auto engine = open_or_fail(config);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->replica_healthy());
    EXPECT_EQ(engine->read_pool(), engine->replica_pool());
    EXPECT_EQ(capture.events_with_message("Read replica connected and healthy").size(), 1u);
    // Raw SQL never goes to the replica.
    auto who = run(engine->execute_raw("SELECT current_user AS u", {}));
    ASSERT_TRUE(who);
    EXPECT_EQ((*who)[0].find("u")->as_string(), "postgres");

    // The replica refuses logins and drops its sessions: reads move to the primary.
    ASSERT_TRUE(run(admin->execute_statement("ALTER ROLE " + role + " NOLOGIN")));
    // Both steps are needed, in this order. NOLOGIN stops only new logins and leaves open sessions
    // running, while ending the sessions first would let the pool log in again before the role is
    // blocked.
    ASSERT_TRUE(run(admin->execute_statement(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role + "'")));
    EXPECT_TRUE(waits_for([&] { return !engine->replica_healthy(); }));
    EXPECT_EQ(engine->read_pool(), engine->pool());
    // Covers about three check periods. The count staying at 1 shows that the event marks the
    // change of state and not each failed check.
    std::this_thread::sleep_for(300ms);  // further failing checks log nothing
    EXPECT_EQ(capture.events_with_message("Read replica became unhealthy — falling back to primary").size(), 1u);

    ASSERT_TRUE(run(admin->execute_statement("ALTER ROLE " + role + " LOGIN")));
    EXPECT_TRUE(waits_for([&] { return engine->replica_healthy(); }));
    // Routing goes back to the same replica pool without reopening the engine.
    EXPECT_EQ(engine->read_pool(), engine->replica_pool());
    EXPECT_EQ(capture.events_with_message("Read replica recovered — routing reads to replica").size(), 1u);
    run(engine->close());
    (void)run(admin->execute_statement("DROP ROLE " + role));
    run(admin->close());
}

TEST(CredentialRefresh, RotatesWithoutDroppingWork) {
    VANTIRO_POSTGRES_URL_OR_SKIP(admin_url);
    auto admin = open_or_fail(test_config(admin_url));
    ASSERT_TRUE(admin);
    const std::string first = unique_name("tw_cred_a"), second = unique_name("tw_cred_b");
    for (const auto& r : {first, second}) ASSERT_TRUE(run(admin->execute_statement("CREATE ROLE " + r + " LOGIN")));
    const std::string host = admin_url.substr(admin_url.find('@'));
    // The provider captures shared pointers by value, so the state lives as long as any copy of
    // the function. The counter is atomic and the string has a mutex, because the refresh loop may
    // call the provider while the test thread changes them.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto current = std::make_shared<std::string>("postgres://" + first + ":token-one" + host);
    auto mutex = std::make_shared<std::mutex>();

    GlobalCapture capture;
    // Nothing can connect with this URL, so opening succeeds only if the provider's URL is used
    // from the start.
    auto config = test_config("postgres://placeholder@unused/none");
    // Two places are exactly enough: one connection stays held over the rotation while a second is
    // opened after it.
    config.pool_size = PoolSize::fixed(2);
    config.credential_refresh_interval_secs = 0.1;
    // The words "fail" and "throw" in the shared string select the two ways a provider can go
    // wrong. Both errors carry "token-xyz", so a message that leaks into the log is found by the
    // search for "token-" below.
    config.credential_provider = [calls, current, mutex]() -> base::Result<std::optional<SecretUrl>, TarnWellError> {
        ++*calls;
        std::lock_guard lock(*mutex);
        if (*current == "fail") return base::unexpected(TarnWellError::config("vault sealed: token-xyz"));
        if (*current == "throw") throw std::runtime_error("token-xyz");
        return std::optional<SecretUrl>(SecretUrl(*current));
    };
    auto engine = open_or_fail(config);
    ASSERT_TRUE(engine);
    // Asks on the given connection and not through the pool, so the answer names the role that
    // this one session logged in with.
    auto user = [&](sql::PooledConnection& c) {
        auto r = run(c.execute(sql::Query("SELECT current_user AS u")));
        return r ? *r->rows[0].get<std::string>("u") : std::string("<error>");
    };
    auto held = run(engine->acquire());
    ASSERT_TRUE(held);
    EXPECT_EQ(user(*held), first);
    {
        // The inner scope frees the mutex before the wait; the provider needs it too and would
        // otherwise block until the wait ran out.
        std::lock_guard lock(*mutex);
        *current = "postgres://" + second + ":token-two" + host;
    }
    const int seen = calls->load();
    // Waits for two more calls: with seen at 3 it ends at 5. The counter goes up at the start of a
    // call, so one further call would not yet show that its URL had been taken up.
    EXPECT_TRUE(waits_for([&] { return calls->load() > seen + 1; }));
    // The held connection keeps its session; a new one uses the new role.
    EXPECT_EQ(user(*held), first);
    auto fresh = run(engine->acquire());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(user(*fresh), second);
    EXPECT_FALSE(capture.events_with_message("tarnwell.credentials.refreshed: pool credentials rotated").empty());

    for (const char* failure : {"fail", "throw"}) {
        std::lock_guard lock(*mutex);
        *current = failure;
    }
    {
        std::lock_guard lock(*mutex);
        *current = "fail";
    }
    const int before = calls->load();
    // Again two calls, so that the first has had its error handled and logged before the string
    // changes to "throw".
    EXPECT_TRUE(waits_for([&] { return calls->load() > before + 1; }));
    {
        std::lock_guard lock(*mutex);
        *current = "throw";
    }
    const int before_throw = calls->load();
    EXPECT_TRUE(waits_for([&] { return calls->load() > before_throw + 1; }));
    bool returned = false, panicked = false;
    for (const auto& e : capture.events()) {
        // Searches the plain text of all captured events since before the engine opened, so it
        // covers token-one and token-two as well as the text of both errors.
        EXPECT_EQ(e.plain_text.find("token-"), std::string::npos) << e.plain_text;
        returned |= e.message.starts_with("tarnwell.credentials.refresh_failed: provider returned an error (redacted)");
        panicked |= e.message.starts_with("tarnwell.credentials.refresh_failed: provider panicked (redacted)");
    }
    EXPECT_TRUE(returned);
    EXPECT_TRUE(panicked);
    // Overwriting the results with an error destroys the connections they hold, which gives them
    // up before the engine closes.
    held = base::unexpected(sql::SqlError(sql::SqlErrorKind::PoolClosed, {}));
    fresh = base::unexpected(sql::SqlError(sql::SqlErrorKind::PoolClosed, {}));
    run(engine->close());
    // The loop ends with the pool: no more calls.
    const int after_close = calls->load();
    std::this_thread::sleep_for(300ms);
    // One extra call is allowed for a refresh already under way when the count was read. A loop
    // still running at 0.1 s would make about three in this time.
    EXPECT_LE(calls->load(), after_close + 1);
    for (const auto& r : {first, second}) {
        (void)run(admin->execute_statement("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + r + "'"));
        (void)run(admin->execute_statement("DROP ROLE " + r));
    }
    run(admin->close());
}

TEST(PostgresFallback, TypesTheDecoderDoesNotKnowComeThroughJson) {
    VANTIRO_POSTGRES_URL_OR_SKIP(url);
    auto engine = open_or_fail(test_config(url));
    ASSERT_TRUE(engine);
    GlobalCapture capture;
    // The bound value has to survive the retry, so the statement mixes a parameter with the types
    // that force the fallback. The money column is fetched but not compared; its text depends on
    // the server's lc_monetary setting.
    auto rows = run(engine->execute_raw(
        "SELECT interval '1 day' AS i, '12.50'::money AS m, int4range(1, 5) AS r, ARRAY[1,2] AS a, ?::int4 AS n", {core::Value(7)}));
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u);
    const auto& row = (*rows)[0];
    EXPECT_EQ(row.find("i")->as_string(), "1 day");
    EXPECT_EQ(row.find("r")->as_string(), "[1,5)");
    EXPECT_TRUE(row.find("a")->is_array());
    EXPECT_EQ(row.find("n")->as_int(), 7);
    // One retry serves the whole statement, not one for each unknown column.
    EXPECT_EQ(capture.events_with_message("issue #869: retrying with row_to_json wrapper").size(), 1u);
    // A plain syntax error is not retried.
    EXPECT_FALSE(run(engine->execute_raw("SELEC 1", {})));
    // The total is unchanged from the check above, so the failed statement added no retry.
    EXPECT_EQ(capture.events_with_message("issue #869: retrying with row_to_json wrapper").size(), 1u);

    // The placeholder limit comes first, also on a finished transaction.
    auto tx = run(engine->transaction());
    ASSERT_TRUE(tx);
    // Finishing the transaction first makes the order visible: if its state were checked before
    // the SQL, another error would come back.
    ASSERT_TRUE(run(tx->rollback()));
    std::string sql = "SELECT ?";
    // The text starts with one placeholder and the loop adds 65535, which makes 65536, just one
    // over the limit.
    for (int i = 1; i < 65536; ++i) sql += ",?";
    auto over = run(tx->execute_raw(sql, {}));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "query build error: SQL exceeds Postgres `?` placeholder limit (count=65536, max=65535)");
    // The blocking entry point applies the same limit and reports the same kind of error.
    auto blocking = engine->execute_raw_blocking(sql, {});
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error().kind(), TarnWellErrorKind::QueryBuild);
    run(engine->close());
}

TEST(LazyEngine, OpensOnceAndRetriesAfterAFailure) {
    TempDir dir;
    LazyTarnWell lazy(test_config("sqlite:" + dir.file("lazy.db") + "?mode=rwc"));
    std::shared_ptr<TarnWell> a, b;
    // Two threads race for the first get. Each writes its own pointer, and both are joined before
    // the pointers are read, so no lock is needed.
    std::thread t1([&] { a = *run(lazy.get()); });
    std::thread t2([&] { b = *run(lazy.get()); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a);
    // Compares the pointers, so both callers must share one engine and not merely have equal ones.
    EXPECT_EQ(a, b);
    run(a->close());

    // The directory does not exist, so the database cannot be opened, and both calls report the
    // failure to their caller.
    LazyTarnWell failing(test_config(dir.file("missing/dir/x.db")));
    EXPECT_FALSE(run(failing.get()));
    EXPECT_FALSE(run(failing.get()));
}

TEST(Monitor, SnapshotFollowsThePoolAndStopsWithClose) {
    TempDir dir;
    auto config = test_config("sqlite:" + dir.file("m.db") + "?mode=rwc");
    config.pool_size = PoolSize::fixed(4);
    config.pool_monitor_period = 30ms;
    // This also bounds how long an acquire waits on a full pool, so the refused one below takes
    // about a second.
    config.connect_timeout_secs = 1;
    GlobalCapture capture;
    auto engine = open_or_fail(config);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->pool_metrics());
    EXPECT_EQ(engine->pool_metrics()->max_connections, 4u);
    // The registry belongs to the whole process and may already hold values from other tests. The
    // counts are therefore read beforehand and compared as differences.
    metrics::observability_init_global();
    auto registry = metrics::global_registry();
    const auto waits_before = registry->histogram_count("vantiro_pool_acquire_wait_seconds", {});
    const auto timeouts_before = registry->counter_value("vantiro_pool_acquire_timeouts_total", {});
    std::vector<sql::PooledConnection> held;
    // Takes all four places. The result is dereferenced without a check, so the pool size and this
    // loop must agree.
    for (int i = 0; i < 4; ++i) held.push_back(std::move(*run(engine->acquire())));
    // The metrics are samples taken every 30 ms, not live values, so the full pool shows up only
    // after a short wait.
    EXPECT_TRUE(waits_for([&] { return engine->pool_metrics()->active == 4u; }));
    EXPECT_DOUBLE_EQ(engine->pool_metrics()->utilization_pct, 100.0);
    EXPECT_FALSE(capture.events_with_message("Pool utilization CRITICAL (>= 95%): near exhaustion").empty());
    // The gauges follow the samples; every timed acquire is recorded, a
    // failed one as a time-out too.
    EXPECT_TRUE(waits_for([&] { return registry->gauge_value("vantiro_pool_connections", {{"state", "active"}}) == 4.0; }));
    EXPECT_EQ(registry->gauge_value("vantiro_pool_connections", {{"state", "idle"}}), 0.0);
    // The gauge is a ratio from 0 to 1, while utilization_pct above runs to 100 for the same
    // state.
    EXPECT_EQ(registry->gauge_value("vantiro_pool_utilization_ratio", {}), 1.0);
    auto refused = run(engine->acquire());
    EXPECT_FALSE(refused);
    // Four successful acquires and the refused one make five; only the refused one adds to the
    // time-out counter.
    EXPECT_EQ(registry->histogram_count("vantiro_pool_acquire_wait_seconds", {}), waits_before + 5);
    EXPECT_EQ(registry->counter_value("vantiro_pool_acquire_timeouts_total", {}), timeouts_before + 1);
    // The refused acquire alone waited about a second. The sum covers the whole process, so only a
    // lower bound can be checked.
    EXPECT_GE(registry->histogram_sum("vantiro_pool_acquire_wait_seconds", {}), 1.0);
    const std::string text = registry->render_prometheus();
    EXPECT_NE(text.find("# TYPE vantiro_pool_connections gauge\n"), std::string::npos);
    EXPECT_NE(text.find("vantiro_pool_connections{state=\"active\"} 4\n"), std::string::npos);
    EXPECT_NE(text.find("# HELP vantiro_pool_acquire_timeouts_total TarnWell connection-pool acquire failures/timeouts.\n"),
              std::string::npos);
    // Gives the four connections back before the engine closes.
    held.clear();
    run(engine->close());
    // Read straight after close without polling, so the monitor must have logged its end by the
    // time close returns.
    EXPECT_EQ(capture.events_with_message("PoolMonitor received shutdown signal").size(), 1u);
}

}  // namespace
