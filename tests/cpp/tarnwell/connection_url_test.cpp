#include "tarnwell/connection_url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/diag/capture.hpp"
#include "tarnwell/pool_size.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;

namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ConnectionUrl, DialectTable) {
    struct Case {
        const char* url;
        std::optional<Dialect> dialect;
    };
    const std::vector<Case> cases = {
        {"postgres://h/db", Dialect::Postgres},   {"postgresql://h/db", Dialect::Postgres},
        {"MySQL://h/db", Dialect::MySql},         {"mariadb://h/db", Dialect::MySql},
        {"SQLITE:file.db", Dialect::Sqlite},      {"sqlite::memory:", Dialect::Sqlite},
        {"data/APP.DB", Dialect::Sqlite},         {"x.sqlite3", Dialect::Sqlite},
        {"mysql://h/app.db", Dialect::MySql},     {"postgres://h/app.sqlite", Dialect::Postgres},
        {"redis://u:secret@h:6379", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = detect_dialect(c.url);
        if (c.dialect) {
            ASSERT_TRUE(d) << c.url;
            EXPECT_EQ(*d, *c.dialect) << c.url;
        } else {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().to_string(),
                      "configuration error: unrecognized database URL scheme: redis://***@h:6379. Expected postgres://, "
                      "postgresql://, mysql://, mariadb://, or sqlite:");
        }
    }
}

TEST(ConnectionUrl, PostgresSslModeTable) {
    struct Case {
        const char* url;
        std::optional<std::string> mode;
        bool error = false;
    };
    const std::vector<Case> cases = {
        {"postgres://h/db", std::nullopt},
        {"postgres://h/db?SSLMode=Require", "require"},
        {"postgres://h/db?sslmode=DISABLE", "disable"},
        {"postgres://h/db?a=1&sslmode=verify-full", "verify-full"},
        {"postgres://h/db?sslmode", std::nullopt},
        {"postgres://h/db#sslmode=require", std::nullopt},
        {"postgres://h/db?sslmode=verify%2Dfull", std::nullopt, true},
        {"postgres://h/db?sslmode=", std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto r = parse_postgres_sslmode(c.url);
        if (c.error) {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error().to_string().rfind("configuration error: invalid postgres sslmode: expected one of ", 0), 0u);
        } else {
            ASSERT_TRUE(r) << c.url;
            EXPECT_EQ(*r, c.mode) << c.url;
        }
    }
}

TEST(ConnectionUrl, MySqlSslModeAndRefusedKeysTable) {
    struct Case {
        const char* query;
        std::optional<std::string> mode;
        const char* error_start = nullptr;
    };
    const char* unread = "configuration error: MySQL connection URL carries `";
    const char* invalid = "configuration error: invalid mysql ssl-mode: expected one of ";
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"?sslmode=VERIFY_CA", "verify_ca"},
        {"?sslmode=disabled&ssl-mode=required", "required"},
        {"?charset=utf8mb4", std::nullopt},
        {"?application_name=x", std::nullopt},
        {"?ssl-mode=require", std::nullopt, invalid},
        {"?ssl-mode=", std::nullopt, invalid},
        {"?SSL-MODE=REQUIRED", std::nullopt, unread},
        {"?sslrootcert=/ca", std::nullopt, unread},
        {"?tls=true", std::nullopt, unread},
        {"?useSSL=true", std::nullopt, unread},
        {"?encrypt=true", std::nullopt, unread},
    };
    for (const auto& c : cases) {
        const std::string url = std::string("mysql://u:secretpw@h/db") + c.query;
        auto r = parse_mysql_ssl_mode(url);
        if (c.error_start) {
            ASSERT_FALSE(r) << url;
            const std::string text = r.error().to_string();
            EXPECT_EQ(text.rfind(c.error_start, 0), 0u) << text;
            EXPECT_EQ(text.find("secretpw"), std::string::npos);
        } else {
            ASSERT_TRUE(r) << url;
            EXPECT_EQ(*r, c.mode) << url;
        }
    }
    auto named = parse_mysql_ssl_mode("mysql://h/db?SSL-MODE=x");
    EXPECT_NE(named.error().to_string().find("`SSL-MODE`"), std::string::npos);

    diag::ScopedCapture capture;
    warn_discarded_mysql_query_keys("mysql://h/db?application_name=x&charset=utf8mb4", "primary");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("query_key"), std::optional<std::string>("application_name"));
    EXPECT_EQ(events[0].value("role"), std::optional<std::string>("primary"));
}

TEST(ConnectionUrl, RequireTlsRewriteTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"mysql://h/db", "mysql://h/db?ssl-mode=REQUIRED"},
        {"mysql://h/db?charset=utf8mb4", "mysql://h/db?charset=utf8mb4&ssl-mode=REQUIRED"},
        {"mysql://h/db?", "mysql://h/db?ssl-mode=REQUIRED"},
        {"mysql://h/db#f", "mysql://h/db?ssl-mode=REQUIRED#f"},
        {"mysql://h/db?sslmode=DISABLED", "mysql://h/db?sslmode=DISABLED"},
    };
    for (const auto& c : cases) EXPECT_EQ(enforce_mysql_ssl_mode(c.in, true), c.out);
    EXPECT_EQ(enforce_mysql_ssl_mode("mysql://h/db", false), "mysql://h/db");
}

TEST(ConnectionUrl, PolicyFromEnvironment) {
    struct Case {
        const char* value;
        MySqlTlsPolicy policy;
        bool warns;
    };
    const std::vector<Case> cases = {
        {nullptr, MySqlTlsPolicy::RequireTls, false},
        {"require-tls", MySqlTlsPolicy::RequireTls, false},
        {" ALLOW_PLAINTEXT ", MySqlTlsPolicy::AllowPlaintext, false},
        {"Driver-Default", MySqlTlsPolicy::AllowPlaintext, false},
        {"require", MySqlTlsPolicy::RequireTls, true},
        {"", MySqlTlsPolicy::RequireTls, true},
    };
    for (const auto& c : cases) {
        ScopedEnv env("TARNWELL_MYSQL_SSL_POLICY", c.value);
        diag::ScopedCapture capture;
        EXPECT_EQ(mysql_ssl_policy_from_env(), c.policy) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(capture.size(), c.warns ? 1u : 0u);
        if (c.warns) { EXPECT_EQ(capture.events()[0].value("policy"), std::optional<std::string>(c.value)); }
    }
}

TEST(CredentialDsn, RefusalsNameOnlyTheReasonAndRewritesAreWiped) {
    auto bad = connect_options_from_credential_dsn("mysql://u:tok123@h/db?ssl-mode=require", true);
    ASSERT_FALSE(bad);
    const std::string text = bad.error().to_string();
    EXPECT_NE(text.find("(value redacted)"), std::string::npos);
    EXPECT_EQ(text.find("require`"), std::string::npos);
    EXPECT_EQ(text.find("tok123"), std::string::npos);

    auto unparsable = connect_options_from_credential_dsn("not a url tok123", true);
    ASSERT_FALSE(unparsable);
    EXPECT_NE(unparsable.error().to_string().find("it could not be parsed as a connection URL"), std::string::npos);
    EXPECT_EQ(unparsable.error().to_string().find("tok123"), std::string::npos);

    diag::ScopedCapture capture;
    auto ok = connect_options_from_credential_dsn("mysql://u:tok123@h/db?a=1&b=2", true);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text(), "mysql://u:tok123@h/db?a=1&b=2&ssl-mode=REQUIRED");
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(capture.events()[0].value("discarded_query_keys"), std::optional<std::string>("2"));
    EXPECT_EQ(capture.events()[0].plain_text.find("tok123"), std::string::npos);
    capture.clear();
    EXPECT_TRUE(connect_options_from_credential_dsn("postgres://u:tok@h/db?x=1", true));
    EXPECT_EQ(capture.size(), 0u);
}

TEST(CredentialDsn, SpliceTable) {
    struct Case {
        const char* replica;
        const char* dsn;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"postgres://old:pw@replica:5433/app?sslmode=require", "postgres://new:tok@primary:5432/app",
         "postgres://new:tok@replica:5433/app?sslmode=require"},
        {"postgres://replica/app", "postgres://primary/app", "postgres://replica/app"},
        {"postgres://replica/app", "postgres://primary/app?x=a@b", "postgres://replica/app"},
    };
    for (const auto& c : cases) {
        auto r = replica_dsn_from_credential_dsn(c.replica, c.dsn);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text(), c.out);
    }
    EXPECT_EQ(replica_dsn_from_credential_dsn("replica", "postgres://u:p@h/db").error().to_string(),
              "configuration error: credential provider DSN or replica URL is unparseable (redacted)");
}

TEST(PoolSizing, EnvironmentAndStrategies) {
    ScopedEnv a("WEB_CONCURRENCY", nullptr), b("UVICORN_WORKERS", nullptr), c("WORKERS", nullptr),
        m("TARNWELL_MAX_CONNECTIONS", nullptr);
    EXPECT_EQ(worker_count(), 1u);
    {
        ScopedEnv w("WEB_CONCURRENCY", "0"), u("UVICORN_WORKERS", "4");
        EXPECT_EQ(worker_count(), 4u);
        EXPECT_EQ(connect_pool_size(PoolSize::per_worker(5), Dialect::Postgres), 20u);
    }
    for (const char* bad : {" 3", "-3", "4294967296", "3 ", "+", ""}) {
        ScopedEnv w("WEB_CONCURRENCY", bad);
        EXPECT_EQ(worker_count(), 1u) << bad;
    }
    {
        ScopedEnv w("WEB_CONCURRENCY", "+3");
        EXPECT_EQ(worker_count(), 3u);
    }
    EXPECT_EQ(connect_pool_size(PoolSize::automatic(), Dialect::Sqlite), 5u);
    EXPECT_EQ(connect_pool_size(PoolSize::automatic(), Dialect::MySql), 10u);
    for (const char* v : {"0", " 20", "-5", "word"}) {
        ScopedEnv e("TARNWELL_MAX_CONNECTIONS", v);
        EXPECT_EQ(connect_pool_size(PoolSize::automatic(), Dialect::Postgres), 10u) << v;
    }
    {
        ScopedEnv e("TARNWELL_MAX_CONNECTIONS", "+20");
        EXPECT_EQ(connect_pool_size(PoolSize::automatic(), Dialect::Sqlite), 20u);
    }
    EXPECT_EQ(connect_pool_size(PoolSize::fixed(0), Dialect::Postgres), 0u);
    EXPECT_EQ(connect_pool_size(PoolSize::per_worker(0), Dialect::Postgres), 1u);
    {
        ScopedEnv w("WORKERS", "2");
        EXPECT_EQ(connect_pool_size(PoolSize::per_worker(4294967295u), Dialect::Postgres), 4294967295u);
    }
    struct Rec {
        std::uint64_t limit;
        std::uint32_t workers, out;
    };
    for (const Rec& r : std::vector<Rec>{{100, 1, 70}, {151, 1, 105}, {100, 4, 17}, {151, 4, 26}, {1000, 3, 233},
                                         {5, 1, 3}, {5, 2, 2}, {0, 1, 2}, {1, 1, 2}, {100, 50, 2}}) {
        EXPECT_EQ(recommended_pool_size(r.limit, r.workers), r.out) << r.limit << "/" << r.workers;
    }
    std::string trimmed;
    EXPECT_EQ(parse_server_limit(" 200\n", &trimmed), std::optional<std::uint32_t>(200));
    EXPECT_EQ(trimmed, "200");
    EXPECT_EQ(parse_server_limit("+200"), std::optional<std::uint32_t>(200));
    for (const char* bad : {"-5", "", "abc", "4294967296", "1 2"}) EXPECT_FALSE(parse_server_limit(bad)) << bad;
}

}  // namespace
