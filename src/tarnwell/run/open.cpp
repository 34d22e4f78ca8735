// Opening and closing the engine: TLS decisions, pool sizing and settings,
// the optional pools and the background tasks.
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/diag/event.hpp"
#include "base/redact/url_mask.hpp"
#include "tarnwell/cache/in_memory_cache.hpp"
#include "tarnwell/run/background.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr std::string_view kUnsetPrimary =
    "mysql.connection.ssl_mode.unset: no `ssl-mode` in the connection URL and the TLS policy was explicitly relaxed — "
    "the driver will use TLS only if the server offers it and will otherwise send credentials UNENCRYPTED. Remove the "
    "`AllowPlaintext` policy (or TARNWELL_MYSQL_SSL_POLICY), or set `ssl-mode=REQUIRED` in the URL, to fail closed "
    "instead.";

// Plain substring tests over the whole URL, so `sqlite::memory:` and `sqlite:file:x?mode=memory`
// both match. Nothing here checks the scheme; the caller tests the dialect first, because another
// server's URL could contain the same text.
bool in_memory_sqlite(std::string_view url) {
    return url.find(":memory:") != std::string_view::npos || url.find("mode=memory") != std::string_view::npos;
}

// The TLS decision for the primary URL (which it may rewrite).
base::Result<base::Unit, TarnWellError> apply_primary_tls(TarnWellConfig& config, Dialect dialect) {
    // Consulted only when a MySQL URL names no mode of its own: a mode written in the URL wins
    // over the policy in either direction.
    const bool require = config.mysql_tls_policy == MySqlTlsPolicy::RequireTls;
    if (dialect == Dialect::Postgres) {
        // Two layers come back: an error for a mode that cannot be accepted, and an empty optional
        // when the URL names none. Hence `*mode` is the test and `**mode` the text. The PostgreSQL
        // branch only checks and logs; it leaves the URL as it is and does not look at `require`.
        auto mode = parse_postgres_sslmode(config.database_url);
        if (!mode) return base::unexpected(std::move(mode).error());
        if (*mode) {
            VANTIRO_INFO("vantiro_tarnwell::connection", "postgres.connection.sslmode.configured",
                         diag::str("sslmode", **mode));
        } else {
            VANTIRO_INFO("vantiro_tarnwell::connection", "postgres.connection.sslmode.default",
                         diag::str("sslmode", "prefer (default)"));
        }
    } else if (dialect == Dialect::MySql) {
        auto mode = parse_mysql_ssl_mode(config.database_url);
        if (!mode) return base::unexpected(std::move(mode).error());
        warn_discarded_mysql_query_keys(config.database_url, "primary");
        if (*mode) {
            VANTIRO_INFO("vantiro_tarnwell::connection", "mysql.connection.ssl_mode.configured",
                         diag::str("ssl_mode", **mode));
        } else if (require) {
            // Written back into the config because open() builds the connect URLs of both the
            // primary and the lightweight pool from this field. When a credential provider
            // supplies the DSN, this rewrite has no part in the connection, and the policy is
            // passed on as a flag instead.
            config.database_url = enforce_mysql_ssl_mode(config.database_url, true);
            VANTIRO_INFO("vantiro_tarnwell::connection", "mysql.connection.ssl_mode.policy_applied",
                         diag::str("ssl_mode", "required"), diag::str("source", "tarnwell default policy"));
        } else {
            VANTIRO_EVENT(diag::Level::Warn, "vantiro_tarnwell::connection", kUnsetPrimary,
                          diag::str("ssl_mode", "preferred (driver default)"), diag::boolean("plaintext_fallback", true));
        }
    }
    // Judged by the replica URL alone, so a MySQL replica is examined whatever the primary's
    // dialect is.
    if (config.replica_url && is_mysql_url(*config.replica_url)) {
        // A reference, so that the assignment below changes the config that open() reads later.
        std::string& replica = *config.replica_url;
        warn_discarded_mysql_query_keys(replica, "replica");
        auto mode = parse_mysql_ssl_mode(replica);
        // An unacceptable mode on the replica fails the whole open, whereas a replica that merely
        // cannot be reached later on is logged and reads stay on the primary.
        if (!mode) return base::unexpected(std::move(mode).error());
        if (*mode) {
            VANTIRO_INFO("vantiro_tarnwell::connection", "mysql.replica.ssl_mode.configured", diag::str("ssl_mode", **mode));
        } else if (require) {
            replica = enforce_mysql_ssl_mode(replica, true);
            VANTIRO_INFO("vantiro_tarnwell::connection", "mysql.replica.ssl_mode.policy_applied",
                         diag::str("ssl_mode", "required"), diag::str("source", "tarnwell default policy"));
        } else {
            VANTIRO_WARN("vantiro_tarnwell::connection",
                         "mysql.replica.ssl_mode.unset: the replica URL names no `ssl-mode` and the TLS policy was "
                         "explicitly relaxed — replica reads may cross the network UNENCRYPTED",
                         diag::str("ssl_mode", "preferred (driver default)"), diag::boolean("plaintext_fallback", true));
        }
    }
    return base::Unit{};
}

// Driver errors from the lightweight pool, the startup query and the replica pass through here
// before they are logged, so that a database URL quoted in the text does not take its credentials
// into the log.
std::string masked(const sql::SqlError& e) { return redact::mask_db_url_text(e.display()); }

}  // namespace

// Only the TLS policy is looked up outside the argument; the other fields keep the defaults of
// TarnWellConfig.
TarnWellConfig config_from_env(std::string database_url) {
    TarnWellConfig config;
    config.database_url = std::move(database_url);
    config.mysql_tls_policy = mysql_ssl_policy_from_env(MySqlTlsPolicy::RequireTls);
    return config;
}

// Run by the primary pool on each new connection. That matters for SQLite, where busy_timeout (in
// milliseconds, so 5 seconds), synchronous and foreign_keys belong to the connection and would be
// missing from a later one if they were set just once.
std::vector<std::string> session_setup_statements(Dialect dialect) {
    switch (dialect) {
        case Dialect::Sqlite:
            return {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000", "PRAGMA synchronous=NORMAL",
                    "PRAGMA foreign_keys=ON"};
        case Dialect::MySql: return {"SET NAMES utf8mb4"};
        case Dialect::Postgres: return {};
    }
    // Reached only by a value outside the three enumerators.
    return {};
}

// `size` is the resolved number and must already be known to be nonzero; open() checks it before
// calling.
sql::PoolOptions primary_pool_options(const TarnWellConfig& config, Dialect dialect, std::uint32_t size) {
    sql::PoolOptions o;
    o.max_connections = size;
    o.min_connections = config.min_connections;
    o.acquire_timeout = seconds(config.connect_timeout_secs);
    // The default of ten minutes replaces an absent setting only. A configured 0 is passed on as
    // zero, the same value the in-memory case below uses to keep a connection from being retired.
    o.idle_timeout = seconds(config.idle_timeout_secs.value_or(600));
    o.max_lifetime = seconds(config.max_lifetime_secs.value_or(1800));
    o.test_before_acquire = true;
    o.slow_acquire_threshold = seconds(2);
    o.after_connect = session_setup_statements(dialect);
    if (dialect == Dialect::Sqlite && in_memory_sqlite(config.database_url)) {
        // The database lives in its connection: never retire it.
        o.idle_timeout = milliseconds(0);
        o.max_lifetime = milliseconds(0);
        // A connection that failed the test would be replaced, and the replacement could start
        // with an empty database.
        o.test_before_acquire = false;
    }
    return o;
}

// Shared by the lightweight and the replica pool. Just the connect timeout comes from the config;
// the idle and lifetime limits are fixed, so overrides meant for the primary do not reach these
// pools. Both callers skip SQLite, so the in-memory exception is not needed here.
sql::PoolOptions secondary_pool_options(const TarnWellConfig& config, std::uint32_t max, std::uint32_t min) {
    sql::PoolOptions o;
    o.max_connections = max;
    o.min_connections = min;
    o.acquire_timeout = seconds(config.connect_timeout_secs);
    o.idle_timeout = seconds(600);
    o.max_lifetime = seconds(1800);
    o.test_before_acquire = true;
    o.slow_acquire_threshold = seconds(2);
    return o;
}

// Whatever can refuse the configuration runs first, then the primary pool is connected, and a
// failure up to that point fails the open. From there on failures are only logged: without a
// lightweight or replica pool the engine uses the primary. The config moves into the engine last,
// because each step before still reads it.
asio::awaitable<base::Result<std::shared_ptr<TarnWell>, TarnWellError>> TarnWell::open(TarnWellConfig config) {
    auto dialect = detect_dialect(config.database_url);
    if (!dialect) co_return base::unexpected(std::move(dialect).error());
    // Has to come before a connect URL is built, since it may rewrite the URLs in `config`.
    if (auto tls = apply_primary_tls(config, *dialect); !tls) co_return base::unexpected(std::move(tls).error());

    const std::uint32_t size = connect_pool_size(config.pool_size, *dialect);
    // A pool of zero connections could never lend one, so this is refused here rather than showing
    // up as acquire timeouts.
    if (size == 0) {
        co_return base::unexpected(TarnWellError::make(TarnWellErrorKind::PoolConfigError,
                                                       "pool size must be at least 1 (a fixed size of 0 was given)"));
    }
    const bool require_tls = config.mysql_tls_policy == MySqlTlsPolicy::RequireTls;

    // The provider's DSN, when there is one (wiped when this scope ends).
    std::optional<SecretUrl> dsn;
    // Asked once, and the same DSN then serves the primary, the lightweight pool and the replica,
    // so all three start with the same credentials. Later renewals are the refresh task's work.
    if (config.credential_provider) {
        auto provided = config.credential_provider();
        if (!provided) co_return base::unexpected(std::move(provided).error());
        dsn = std::move(*provided);
    }
    // The primary's connect URL: the DSN's options, else the configured URL.
    auto primary_url = [&]() -> base::Result<SecretUrl, TarnWellError> {
        // Built anew on each call: the lightweight pool calls this a second time for a URL of its
        // own.
        if (dsn) return connect_options_from_credential_dsn(dsn->text(), require_tls);
        return SecretUrl(config.database_url);
    };
    auto url = primary_url();
    if (!url) co_return base::unexpected(std::move(url).error());

    std::shared_ptr<TarnWell> engine(new TarnWell());
    engine->dialect_ = *dialect;
    // Created before any task can start. close() uses it without a null check, so an engine handed
    // out must have one.
    engine->background_ = std::make_unique<Background>();
    auto opened = co_await sql::Pool::connect(url->copy(), primary_pool_options(config, *dialect, size));
    if (!opened) co_return base::unexpected(primary_pool_error(opened.error()));
    engine->pool_ = std::move(*opened);

    auto& bg = *engine->background_;
    // Test mode leaves out the monitor, the leak check, the lightweight pool and the startup
    // query. The replica and the MySQL encryption check still run.
    if (config.enable_pool_monitor && !config.test_mode) {
        bg.snapshot = std::make_shared<run::MonitorSnapshot>();
        // The first sample is taken here so that pool_metrics() has figures before the monitor's
        // first round. No lock is needed, because the task that shares the snapshot starts on the
        // next line.
        bg.snapshot->metrics = run::sample(*engine->pool_);
        bg.monitor = run::start_pool_monitor(engine->pool_, config.pool_monitor_period, bg.snapshot);
    }
    // A threshold of 0 turns leak detection off.
    if (config.leak_detection_threshold_secs != 0 && !config.test_mode) {
        engine->leak_detector_ = std::make_shared<LeakDetector>(seconds(config.leak_detection_threshold_secs));
        bg.leak_check = run::start_leak_check(engine->leak_detector_, config.leak_check_period);
    }
    if (config.enable_lightweight_pool && *dialect != Dialect::Sqlite && !config.test_mode) {
        auto light_url = primary_url();
        if (!light_url) {
            VANTIRO_EVENT_FMT(diag::Level::Warn, "vantiro_tarnwell::connection",
                              "Failed to create lightweight pool, falling back to main pool: {}",
                              (sql::SqlError(sql::SqlErrorKind::PoolTimedOut, {}).display()));
        } else {
            // A quarter of the primary's size but at least 2: a size of 20 gives 5, and a size of
            // 4 gives 1, raised to 2.
            auto light = co_await sql::Pool::connect(light_url->copy(),
                                                     secondary_pool_options(config, std::max<std::uint32_t>(size / 4, 2), 1));
            if (light) {
                engine->lightweight_ = std::move(*light);
            } else {
                const std::string text = masked(light.error());
                VANTIRO_EVENT_FMT(diag::Level::Warn, "vantiro_tarnwell::connection",
                                  "Failed to create lightweight pool, falling back to main pool: {}", (text));
            }
        }
    }
    // The pool is already connected, so a failed probe is reported and the open goes on.
    if (*dialect != Dialect::Sqlite && !config.test_mode) {
        auto r = co_await engine->pool_->execute(sql::Query("SELECT 1"));
        if (!r) {
            const std::string text = masked(r.error());
            VANTIRO_EVENT_FMT(diag::Level::Warn, "vantiro_tarnwell::connection", "Startup validation query failed: {}", (text));
        }
    }
    if (*dialect == Dialect::MySql) co_await check_mysql_session_tls(engine->pool_, "primary");

    if (config.replica_url) {
        // Refers into `config`, so it must not be used once the config has been moved into the
        // engine.
        const std::string& replica_url = *config.replica_url;
        if (replica_url.starts_with("sqlite:")) {
            VANTIRO_WARN("vantiro_tarnwell::connection", "Replica URL is SQLite — ignoring (SQLite has no replication)");
        } else {
            // Half the primary's size but at least 2: 10 gives 5, 3 gives 1, raised to 2.
            const std::uint32_t rmax = std::max<std::uint32_t>(size / 2, 2);
            std::optional<SecretUrl> rurl;
            // With a provider the connect URL is made from the replica's URL and the DSN together.
            // If either step yields nothing, `rurl` stays empty; the configured URL is not tried
            // with its old credentials.
            if (dsn) {
                if (auto spliced = replica_dsn_from_credential_dsn(replica_url, dsn->text())) {
                    if (auto opts = connect_options_from_credential_dsn(spliced->text(), require_tls)) rurl = std::move(*opts);
                }
            } else {
                rurl = SecretUrl(replica_url);
            }
            // Starts out as an error so that an empty `rurl` takes the same path as a failed
            // connect.
            base::Result<std::shared_ptr<sql::Pool>, sql::SqlError> replica =
                base::unexpected(sql::SqlError(sql::SqlErrorKind::PoolTimedOut, {}));
            if (rurl) {
                // The minimum is capped by this pool's own maximum: with min_connections at 8 and
                // `rmax` at 5, it asks for 5.
                replica = co_await sql::Pool::connect(rurl->copy(), secondary_pool_options(config, rmax,
                                                                                              std::min(config.min_connections, rmax)));
            }
            if (!replica) {
                const std::string text = masked(replica.error());
                VANTIRO_EVENT_FMT(diag::Level::Warn, "vantiro_tarnwell::connection",
                                  "Failed to create read replica pool, reads will use primary: {}", (text));
            } else {
                engine->replica_ = std::move(*replica);
                // Any error counts as unhealthy. The pool is kept even so: read_pool() passes it
                // over while the flag is false, and the health task started below is given the
                // same flag.
                const bool healthy = static_cast<bool>(co_await engine->replica_->execute(sql::Query("SELECT 1")));
                // Pairs with the acquire load in read_pool().
                engine->replica_healthy_->store(healthy, std::memory_order_release);
                if (is_mysql_url(replica_url)) co_await check_mysql_session_tls(engine->replica_, "replica");
                if (healthy) {
                    VANTIRO_INFO("vantiro_tarnwell::connection", "Read replica connected and healthy");
                } else {
                    VANTIRO_WARN("vantiro_tarnwell::connection", "Read replica connected but initial health check failed");
                }
                bg.replica_health = run::start_replica_health(engine->replica_, engine->replica_healthy_,
                                                              config.replica_check_period);
            }
        }
    }
    // Taken from the configured URL, not the provider's DSN, so new credentials do not change the
    // namespace.
    engine->cache_namespace_ = cache_namespace_for_url(config.database_url);
    if (config.enable_query_cache) {
        // Longer than a century is as good as for ever, and stays clear of
        // the clock's range.
        const auto ttl = seconds(std::min<std::uint64_t>(config.query_cache_ttl_secs, 3'153'600'000ull));
        engine->query_cache_ = std::make_shared<InMemoryCacheBackend>(config.query_cache_max_entries, ttl);
    }
    if (config.credential_provider) {
        // Absent, zero and negative values all give 300 seconds. Going through a double keeps
        // fractions: 0.5 becomes 500,000,000 nanoseconds.
        const double secs = config.credential_refresh_interval_secs.value_or(0.0);
        const auto interval = secs > 0.0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs))
                                         : std::chrono::nanoseconds(seconds(300));
        // Started after the pools because it is handed each of them; the lightweight and replica
        // pointers may be null.
        bg.credential_refresh = run::start_credential_refresh(run::CredentialRefresh{
            config.credential_provider, engine->pool_, engine->lightweight_, engine->replica_, config.replica_url, interval,
            require_tls});
    }
    engine->config_ = std::move(config);
    co_return engine;
}

// A destructor cannot await, so the tasks are only told to stop. An owner that needs the monitor
// and leak check to have ended must call close() first.
TarnWell::~TarnWell() {
    // Tasks end with their tokens; the pools close when their last user goes.
    if (background_) {
        for (auto* h : {&background_->monitor, &background_->leak_check, &background_->replica_health,
                        &background_->credential_refresh}) {
            if (*h) (*h)->stop.cancel();
        }
    }
}

// Decided anew on each call. The caller gets shared ownership, so its pool stays alive even if the
// flag changes or the engine goes away meanwhile.
std::shared_ptr<sql::Pool> TarnWell::read_pool() const {
    if (replica_ && replica_healthy_->load(std::memory_order_acquire)) return replica_;
    return pool_;
}

// Empty when no monitor was started. Otherwise returns a copy made under the shared lock, as fresh
// as the monitor's last sample.
std::optional<PoolMetrics> TarnWell::pool_metrics() const {
    if (!background_ || !background_->snapshot) return std::nullopt;
    std::shared_lock lock(background_->snapshot->mutex);
    return background_->snapshot->metrics;
}

// The tasks that watch the pools end first, and the primary closes last. `grace` applies to each
// pool separately, so with three pools and 5 seconds the waits can add up to 15.
asio::awaitable<void> TarnWell::close(std::chrono::milliseconds grace) {
    // Empties the slot under the mutex, so a second close() finds nothing to stop. The lock ends
    // with the lambda and is not held across a co_await. The reset is needed because a moved-from
    // optional still counts as filled.
    auto take = [this](std::optional<run::TaskHandle>& slot) {
        std::lock_guard lock(background_->mutex);
        std::optional<run::TaskHandle> out = std::move(slot);
        slot.reset();
        return out;
    };
    if (auto monitor = take(background_->monitor)) {
        monitor->stop.cancel();
        co_await monitor->done->wait();
    }
    if (auto leak = take(background_->leak_check)) {
        leak->stop.cancel();
        co_await leak->done->wait();
    }
    if (lightweight_) co_await lightweight_->close_and_wait(grace);
    // This task and the replica check are cancelled without waiting for them to end.
    if (auto refresh = take(background_->credential_refresh)) refresh->stop.cancel();
    if (auto health = take(background_->replica_health)) health->stop.cancel();
    if (replica_) co_await replica_->close_and_wait(grace);
    // A connection the caller still holds (an open transaction) must not keep
    // close waiting: acquires fail at once, and it closes when it comes back.
    co_await pool_->close_and_wait(grace);
}

}  // namespace vantiro::tarnwell
