#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and
# quiet; runs `apt-get update` once, and only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  cmake ninja-build g++ ccache pkg-config
  # engine libraries
  libfmt-dev libboost1.81-dev libssl-dev libicu-dev libre2-dev libcurl4-openssl-dev libidn2-dev
  # the allocator of Value payloads; the tokenizer of whole JSON texts read into Values
  libmimalloc-dev libsimdjson-dev
  # node library: TOML files, XML (libxml2), PDF text (poppler-cpp), YAML checks (yaml-cpp)
  libtomlplusplus-dev libxml2-dev libpoppler-cpp-dev libyaml-cpp-dev
  # node library fixtures: PDFs written by reportlab, one encrypted by qpdf
  python3-reportlab qpdf
  # node library: workbooks (zip packages with XML parts; legacy binary workbooks)
  libzip-dev
  # SQL: client libraries, and the PostgreSQL server and sqlite3 tool the tests use
  libpq-dev libsqlite3-dev postgresql sqlite3
  # MySQL/MariaDB: Connector/C, and the server and client the tests use
  libmariadb-dev mariadb-server mariadb-client
  # NATS JetStream: the C client, and the server and openssl tool the tests use
  libnats-dev nats-server openssl
  # tests and benchmarks
  googletest libgtest-dev libbenchmark-dev
  # benchmark peers only (never linked into the engine)
  rapidjson-dev
  # Python: Debian's interpreter with headers, pytest, NumPy
  python3-dev python3-pytest python3-numpy
  # token peers: PyJWT with its crypto backend, Node.js for jose; the openssl CLI
  python3-jwt python3-cryptography nodejs openssl
  # workbook writers of the spreadsheet tests, and openpyxl as their oracle
  python3-openpyxl python3-xlwt python3-odf
  # single sign-on peers: xmlsec1 signs and checks the SAML fixtures and lxml
  # canonicalises beside us in the tests
  xmlsec1 python3-lxml
  # web nodes: HTML parsing (gumbo); Beautiful Soup over html5lib as the
  # scraping oracle and a websockets server as the WebSocket peer
  libgumbo-dev python3-bs4 python3-html5lib python3-websockets
  # network-namespace tests (the address guard's resolution, the model
  # providers' stand-in): ip and unshare
  iproute2 util-linux
  # security nodes: Argon2; b3sum, pyotp and argon2-cffi as the peers that check
  # digests, one-time codes and Argon2id strings
  libargon2-dev b3sum python3-pyotp python3-argon2
  # alert and monitoring nodes: an SMTP server with STARTTLS and AUTH as the
  # mail peer; the Prometheus text parser reads the metrics collector back
  python3-aiosmtpd python3-prometheus-client
  # database metrics: promtool checks the Prometheus text of the registry
  prometheus
  # the database framework from Python: SQLAlchemy (with psycopg2 for
  # PostgreSQL) reads and writes the tables the engine made
  python3-sqlalchemy python3-psycopg2
)
if [[ "${1:-}" == "--fuzz" ]]; then
  PACKAGES+=(clang libclang-rt-14-dev)
fi
if [[ "${1:-}" == "--bench" ]]; then
  # the peers the benchmarks measure against, never used by the build or the tests
  PACKAGES+=(python3-dask libxmlsec1-dev libxmlsec1-openssl python3-psycopg2)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm (Debian's package; a Node.js that bundles its own npm needs none), then
# the Node peers (jose for the token tests, the MCP TypeScript SDK for the MCP
# tests), pinned by the lock file.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
PEERS="$(dirname "$0")/../tests/peers/node"
if [[ ! -d "$PEERS/node_modules/jose" || ! -f "$PEERS/node_modules/@modelcontextprotocol/sdk/package.json" ||
      ! -d "$PEERS/node_modules/graphql-http" ]]; then
  echo "deps: installing the Node peers (npm)"
  (cd "$PEERS" && npm ci --no-audit --no-fund --silent)
fi
NATS_PEERS="$(dirname "$0")/../tests/peers/nats"
if [[ ! -d "$NATS_PEERS/node_modules/@nats-io/jetstream" ]]; then
  echo "deps: installing the NATS peer (npm)"
  (cd "$NATS_PEERS" && npm ci --no-audit --no-fund --silent)
fi
SHEETJS_PEER="$(dirname "$0")/../tests/peers/sheetjs"
if [[ ! -f "$SHEETJS_PEER/node_modules/xlsx/package.json" ]]; then
  echo "deps: installing the SheetJS peer (npm)"
  (cd "$SHEETJS_PEER" && npm ci --no-audit --no-fund --silent)
fi
