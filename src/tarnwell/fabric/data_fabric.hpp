#pragma once
// DataFabricEngine: one entry point over a database engine and outside data
// sources. Record operations on registered models go through the express
// API, each guarded (writes refused after close or without a body), timed
// and recorded by the query logger (statistics, metrics, slow-query
// warnings). Outside sources are fetched by name through a circuit breaker
// per source: 3 consecutive failures open it; while open, the last value
// fetched successfully is served (marked degraded) or the fetch is refused;
// the first fetch at least 30 s after the last failure tries the source
// again (half open), and a success closes it. No timer runs: the breaker is
// looked at only by fetches. A fetched value is handed to the caller and
// never written into a model's table.
//
// Every operation takes the engine lock (fair, asynchronous) for its whole
// run, a remote fetch included, so operations of one engine run one at a
// time in the order they asked. The poisoned-model set has its own lock,
// held for one insertion or lookup. Shared through shared_ptr; coroutines
// must run on a runtime of the async layer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/semaphore.hpp"
#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/fabric/retention.hpp"
#include "tarnwell/fabric/source_adapter.hpp"
#include "tarnwell/fabric/write_guard.hpp"
#include "tarnwell/stats/query_logger.hpp"

namespace vantiro::tarnwell {

// What registering a model does about its table.
enum class AutoMigrateMode : std::uint8_t {
    // No table is touched.
    Off,
    // CREATE TABLE / INDEX IF NOT EXISTS at once; a failure is returned as
    // the database error and the model is not poisoned.
    On,
    // As On, but a failure poisons the model, is logged and the
    // registration still succeeds.
    Warn,
    // As On, but a failure poisons the model and returns the
    // auto_migrate_failure error.
    Strict,
};

enum class BreakerState : std::uint8_t { Closed, Open, HalfOpen };
std::string_view breaker_state_name(BreakerState state) noexcept;

struct BreakerSnapshot {
    BreakerState state = BreakerState::Closed;
    std::uint32_t failure_count = 0;
    bool has_cached_value = false;
};

struct FabricOptions {
    std::string database_url;
    AutoMigrateMode auto_migrate = AutoMigrateMode::On;
    // Operations slower than this (strictly) are warned about. Default 1 s.
    std::chrono::nanoseconds slow_query_threshold{std::chrono::seconds(1)};
    // The monotonic clock the breakers read. Default steady_clock::now.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// The answer of a fetch: the value, and whether it is the cached copy
// served while the source's breaker is open.
struct FabricFetch {
    core::Value value;
    bool degraded = false;
};

// DdlFailed "auto_migrate failed for model '{model}': {error}" whose sql is
// a DdlFailed error's own sql, or a database error's redacted driver text
// (absent when empty), or absent for any other error.
TarnWellError auto_migrate_failure(std::string_view model, const TarnWellError& error);

class DataFabricEngine : public std::enable_shared_from_this<DataFabricEngine> {
public:
    template <class T>
    using Op = boost::asio::awaitable<base::Result<T, TarnWellError>>;

    // Opens the database engine with the default settings for the URL (the
    // MySQL TLS policy from the environment; a single connection for
    // "sqlite::memory:" when the mode is not Off, so that the tables created
    // are the ones later statements see).
    static Op<std::shared_ptr<DataFabricEngine>> open(FabricOptions options);
    // Over an engine that is already open.
    static std::shared_ptr<DataFabricEngine> over(std::shared_ptr<TarnWell> engine, FabricOptions options);

    const std::shared_ptr<TarnWell>& engine() const noexcept { return engine_; }
    const std::shared_ptr<TarnWellExpress>& express() const noexcept { return express_; }
    const std::shared_ptr<QueryEngine>& query_engine() const noexcept { return logger_.engine(); }
    FabricIntegrity& integrity() noexcept { return integrity_; }
    AutoMigrateMode auto_migrate() const noexcept { return options_.auto_migrate; }
    // Binds the fabric (its records and its sources) to a reservoir: only
    // threads inside the same trust boundary are then served.
    void bind_reservoir(std::optional<std::string> reservoir);

    // --- models --------------------------------------------------------------
    // Refused at once (SchemaPoisoned) for a poisoned name; then registered
    // with the engine and, by the mode, its table created.
    Op<base::Unit> register_model(ModelDefinition model);
    void mark_schema_poisoned(std::string_view model);
    bool is_schema_poisoned(std::string_view model) const;
    // The declared classification of the field; none for an unknown model
    // or field or an unclassified field.
    boost::asio::awaitable<std::optional<DataClassification>> classify_field(std::string model, std::string field);
    // The retention decision of the engine's policy, none without a policy.
    boost::asio::awaitable<std::optional<RetentionAction>> check_retention(std::string field, std::uint32_t age_days);
    // Installs a retention policy (none by default).
    boost::asio::awaitable<void> set_retention_policy(std::optional<DataRetentionEnforcer> policy);
    boost::asio::awaitable<bool> has_retention_policy();

    // --- sources ---------------------------------------------------------------
    // Config "source adapter already registered: {}" for a taken name (the
    // earlier source and its breaker stay).
    Op<base::Unit> register_source(std::string name, std::shared_ptr<SourceAdapter> adapter);
    // In no particular order.
    boost::asio::awaitable<std::vector<std::string>> source_names();
    Op<FabricFetch> fetch(std::string name, std::optional<std::string> query);
    std::optional<BreakerSnapshot> breaker(const std::string& name) const;

    // --- records -------------------------------------------------------------------
    Op<RecordMap> create(std::string model, std::optional<core::ValueMap> data);
    Op<std::optional<RecordMap>> read(std::string model, core::Value id);
    Op<RecordMap> update(std::string model, core::Value id, std::optional<core::ValueMap> data);
    Op<bool> remove(std::string model, core::Value id);
    Op<std::vector<RecordMap>> list(std::string model, ListOptions options);
    Op<std::int64_t> count(std::string model);

    // Refuses every later write and closes the engine's pools. Idempotent.
    boost::asio::awaitable<void> close();

private:
    struct SourceEntry {
        std::chrono::nanoseconds reset_timeout{std::chrono::seconds(30)};
        std::optional<std::chrono::steady_clock::time_point> last_failure;
        std::optional<std::chrono::steady_clock::time_point> last_success;
        std::uint32_t failure_count = 0;
        std::uint32_t failure_threshold = 3;
        BreakerState state = BreakerState::Closed;
        std::optional<core::Value> cached;
        std::shared_ptr<SourceAdapter> adapter;
    };

    DataFabricEngine(std::shared_ptr<TarnWell> engine, FabricOptions options);
    std::chrono::steady_clock::time_point now() const { return options_.clock(); }
    // Guard, timing and query log around one express operation.
    template <class T>
    Op<T> recorded(const char* operation, std::string model, const core::ValueMap* body,
                   boost::asio::awaitable<base::Result<T, TarnWellError>> op);

    std::shared_ptr<TarnWell> engine_;
    std::shared_ptr<TarnWellExpress> express_;
    FabricOptions options_;
    QueryLogger logger_;
    FabricIntegrity integrity_;
    async::Semaphore lock_{1};  // the engine lock

    mutable std::mutex poison_mutex_;
    std::set<std::string, std::less<>> poisoned_models_;

    mutable std::mutex sources_mutex_;
    std::map<std::string, SourceEntry, std::less<>> sources_;

    std::optional<DataRetentionEnforcer> retention_;
    std::optional<std::string> reservoir_;
};

}  // namespace vantiro::tarnwell
