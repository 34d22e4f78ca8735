# Sourced by test.sh and sanitize.sh once scripts/services.sh has started the
# servers: tests that need a server read its URL from these variables, and
# under these scripts they must run (a missing server fails them instead of
# skipping them).
VANTIRO_TEST_PG_URL="$(cat "$BUILD/services/postgres.url")"
VANTIRO_TEST_NATS_URL="$(cat "$BUILD/services/nats.url")"
VANTIRO_TEST_NATS_TLS_URL="$(cat "$BUILD/services/nats-tls.url")"
VANTIRO_TEST_NATS_CA="$(cd "$BUILD/services/nats" && pwd)/ca.pem"
# TLS servers: a PostgreSQL role let in only over TLS, MariaDB users with and
# without REQUIRE SSL, and the CA that signed both servers' certificates.
VANTIRO_TEST_PG_TLS_URL="$(cat "$BUILD/services/postgres-tls.url")"
VANTIRO_TEST_MYSQL_URL="$(cat "$BUILD/services/mariadb.url")"
VANTIRO_TEST_MYSQL_PLAIN_URL="$(cat "$BUILD/services/mariadb-plain.url")"
VANTIRO_TEST_DB_CA="$(cd "$BUILD/services/tls" && pwd)/ca.pem"
export VANTIRO_TEST_PG_TLS_URL VANTIRO_TEST_MYSQL_URL VANTIRO_TEST_MYSQL_PLAIN_URL VANTIRO_TEST_DB_CA
export VANTIRO_TEST_PG_URL VANTIRO_TEST_NATS_URL VANTIRO_TEST_NATS_TLS_URL VANTIRO_TEST_NATS_CA
export VANTIRO_REQUIRE_SERVICES=1
