// Dropping the last reference to an engine: its background tasks stop and its
// pools close, wherever the drop happens (a runtime's worker, a thread that
// drives a single-threaded runtime, a plain thread), without waiting for a
// connection a caller still holds; a copy keeps the shared pools open until it
// goes too. The servers' own session tables show which connections are left.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "engine_support.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;

class TeardownTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        VANTIRO_BACKEND_URL_OR_SKIP(url, GetParam(), dir_);
        url_ = url;
    }
    std::string backend() const { return GetParam(); }
    bool server() const { return backend() != "sqlite"; }

    // Every background task running, every secondary pool the backend has.
    std::shared_ptr<TarnWell> open_busy_engine() {
        TarnWellConfig config = test_config(url_);
        config.pool_size = PoolSize::fixed(2);
        config.enable_lightweight_pool = true;
        if (server()) config.replica_url = url_;
        config.pool_monitor_period = 20ms;
        config.leak_check_period = 20ms;
        config.replica_check_period = 20ms;
        auto engine = open_or_fail(std::move(config));
        if (!engine) return nullptr;
        for (int i = 0; i < 500 && !engine->pool_metrics(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(engine->pool_metrics()) << "the pool monitor never ran";
        return engine;
    }

    // The server's id of the session behind a connection.
    std::string session_id(sql::PooledConnection& conn) const {
        const char* sql =
            backend() == "postgres" ? "SELECT CAST(pg_backend_pid() AS BIGINT) AS id" : "SELECT CAST(CONNECTION_ID() AS SIGNED) AS id";
        auto r = run(conn.execute(sql::Query(sql)));
        if (!r || r->rows.empty()) {
            ADD_FAILURE() << "session id query failed";
            return {};
        }
        auto id = r->rows.front().get<std::int64_t>("id");
        if (!id) {
            ADD_FAILURE() << "session id not an integer";
            return {};
        }
        return std::to_string(*id);
    }

    // The ids of every session a pool may have open: all its connections are
    // held at once, then given back.
    std::vector<std::string> all_sessions(sql::Pool& pool) const {
        std::vector<sql::PooledConnection> held;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < pool.options().max_connections; ++i) {
            auto conn = run(pool.acquire());
            if (!conn) {
                ADD_FAILURE() << "acquire failed";
                break;
            }
            ids.push_back(session_id(*conn));
            held.push_back(std::move(*conn));
        }
        return ids;
    }

    // Which of `ids` the server still lists as connected.
    std::set<std::string> live(const std::vector<std::string>& ids) const {
        if (ids.empty()) return {};
        std::string list;
        for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
        const std::string sql = backend() == "postgres"
                                    ? "SELECT pid FROM pg_stat_activity WHERE pid IN (" + list + ")"
                                    : "SELECT ID FROM information_schema.PROCESSLIST WHERE ID IN (" + list + ")";
        std::set<std::string> out;
        std::istringstream lines(outside(backend(), url_, sql));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) out.insert(line);
        }
        return out;
    }

    // Polls `done` until it holds or ten seconds have passed.
    template <class F>
    static bool eventually(F done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    TempDir dir_;
    std::string url_;
};

asio::awaitable<void> drop_here(std::shared_ptr<TarnWell> engine) {
    engine.reset();
    co_return;
}

TEST_P(TeardownTest, DroppedEngineStopsItsTasksAndClosesItsPoolsWithoutWaiting) {
    enum class Where { RuntimeWorker, SingleThreadedRuntime, PlainThread };
    for (Where where : {Where::RuntimeWorker, Where::SingleThreadedRuntime, Where::PlainThread}) {
        SCOPED_TRACE(static_cast<int>(where));
        auto engine = open_busy_engine();
        ASSERT_TRUE(engine);
        std::vector<std::string> sessions;
        if (server()) {
            ASSERT_TRUE(engine->lightweight_pool());
            ASSERT_TRUE(engine->replica_pool());
            for (const auto* pool : {&engine->pool(), &engine->lightweight_pool(), &engine->replica_pool()}) {
                auto ids = all_sessions(**pool);
                sessions.insert(sessions.end(), ids.begin(), ids.end());
            }
            ASSERT_EQ(live(sessions).size(), sessions.size());
        }
        // A caller still holds a connection of the primary pool.
        auto acquired = run(engine->acquire());
        ASSERT_TRUE(acquired);
        std::optional<sql::PooledConnection> held(std::move(*acquired));
        const std::string held_id = server() ? session_id(*held) : std::string();

        std::weak_ptr<sql::Pool> primary = engine->pool(), light = engine->lightweight_pool(),
                                 replica = engine->replica_pool();
        std::weak_ptr<LeakDetector> detector = engine->leak_detector();
        ASSERT_FALSE(detector.expired());
        const auto start = std::chrono::steady_clock::now();
        switch (where) {
            case Where::RuntimeWorker:
                run(drop_here(std::move(engine)));
                break;
            case Where::SingleThreadedRuntime: {
                async::RuntimeOptions o;
                o.flavor = async::RuntimeFlavor::CurrentThread;
                auto rt = std::move(*async::Runtime::create(o));
                async::block_on(*rt, drop_here(std::move(engine)));
                break;
            }
            case Where::PlainThread:
                engine.reset();
                break;
        }
        // A drop that waited for the held connection would never return.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        ASSERT_FALSE(engine);

        // The tasks end (they held the pools and the detector), so nothing
        // keeps the pools: they close.
        EXPECT_TRUE(eventually([&] { return primary.expired() && light.expired() && replica.expired(); }));
        EXPECT_TRUE(eventually([&] { return detector.expired(); }));
        if (server()) {
            std::vector<std::string> idle;
            for (const auto& id : sessions)
                if (id != held_id) idle.push_back(id);
            EXPECT_TRUE(eventually([&] { return live(idle).empty(); })) << "sessions left open";
            EXPECT_EQ(live({held_id}).size(), 1u);
        }
        // The held connection still works, and closes when it is given back.
        EXPECT_TRUE(run(held->execute(sql::Query("SELECT 1"))));
        held.reset();
        if (server()) {
            EXPECT_TRUE(eventually([&] { return live({held_id}).empty(); })) << "held session left open";
        }
    }
}

TEST_P(TeardownTest, ACopyKeepsTheSharedPoolsOpenUntilItGoesToo) {
    auto engine = open_busy_engine();
    ASSERT_TRUE(engine);
    auto copy = engine->copy();
    std::vector<std::string> sessions;
    if (server()) sessions = all_sessions(*engine->pool());
    std::weak_ptr<sql::Pool> primary = engine->pool();

    run(drop_here(std::move(engine)));
    auto rows = run(copy->execute_raw("SELECT 1 AS one", {}));
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_FALSE(copy->pool()->is_closed());
    if (server()) {
        EXPECT_EQ(live(sessions).size(), sessions.size());
    }

    run(drop_here(std::move(copy)));
    EXPECT_TRUE(eventually([&] { return primary.expired(); }));
    if (server()) {
        EXPECT_TRUE(eventually([&] { return live(sessions).empty(); })) << "sessions left open";
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, TeardownTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
