#pragma once
// Audit events: who did what to which resource with which outcome; the
// filter that queries them; the logger that screens, redacts, announces and
// stores them; and two stores (in memory, bounded; and one that only emits
// diagnostic events).
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/hash/hash.hpp"
#include "base/json/json_value.hpp"
#include "base/time/date_time.hpp"
#include "core/value.hpp"
#include "enterprise/errors.hpp"

namespace vantiro::enterprise {

enum class AuditEventCategory : std::uint8_t {
    Authentication,
    Authorization,
    DataAccess,
    DataModification,
    SystemEvent,
    SecurityEvent,
    AdminAction,
};
std::string_view category_text(AuditEventCategory c) noexcept;

enum class AuditActorType : std::uint8_t { User, ServiceAccount, Agent, System };
std::string_view actor_type_text(AuditActorType t) noexcept;

struct AuditActor {
    AuditActorType actor_type = AuditActorType::User;
    std::string actor_id;
    std::optional<std::string> role;
};

struct AuditResource {
    std::string resource_type;
    std::optional<std::string> resource_id;
    std::optional<std::string> path;
};

struct AuditOutcome {
    enum class Kind : std::uint8_t { Success, Failure, PartialSuccess, Unknown };
    Kind kind = Kind::Success;
    std::string reason;  // Failure only

    static AuditOutcome failure(std::string reason) { return {Kind::Failure, std::move(reason)}; }
    // "success", "failure: {reason}", "partial_success", "unknown".
    std::string text() const;
};

struct AuditEvent {
    base::Uuid event_id;
    AuditEventCategory event_type = AuditEventCategory::SystemEvent;
    AuditActor actor;
    AuditResource resource;
    std::string action;
    AuditOutcome outcome;
    base::DateTime timestamp;
    std::optional<std::string> tenant_id;
    std::optional<std::string> ip_address;
    core::ValueMap metadata;
    std::optional<base::json::JsonValue> details;

    // A fresh version-4 id and the current UTC time; no tenant, address,
    // metadata or details.
    static AuditEvent make(AuditEventCategory category, AuditActor actor, AuditResource resource, std::string action,
                           AuditOutcome outcome);
    AuditEvent with_tenant_id(std::string id) && {
        tenant_id = std::move(id);
        return std::move(*this);
    }
    AuditEvent with_ip_address(std::string ip) && {
        ip_address = std::move(ip);
        return std::move(*this);
    }
    AuditEvent with_metadata(std::string_view key, core::Value value) && {
        metadata.insert_or_assign(key, std::move(value));
        return std::move(*this);
    }
    AuditEvent with_details(base::json::JsonValue d) && {
        details = std::move(d);
        return std::move(*this);
    }
};

struct AuditFilter {
    std::optional<AuditEventCategory> event_type = std::nullopt;
    std::optional<std::string> actor_id = std::nullopt;
    std::optional<std::string> tenant_id = std::nullopt;
    std::optional<AuditOutcome::Kind> outcome = std::nullopt;
    std::optional<base::DateTime> start_time = std::nullopt;  // inclusive
    std::optional<base::DateTime> end_time = std::nullopt;    // inclusive
    std::optional<std::size_t> limit = std::nullopt;
    std::optional<std::size_t> offset = std::nullopt;

    // Every present field must hold; limit and offset take no part.
    bool matches(const AuditEvent& e) const;
};

// Replaces by "[REDACTED]" the value of every object member, at any depth,
// whose key contains one of `sensitive` as a substring; keys and names are
// both compared in their full Unicode lower-case form.
void redact_sensitive_fields(const std::vector<std::string>& sensitive, base::json::JsonValue& value);

class AuditEventStore {
public:
    virtual ~AuditEventStore() = default;
    virtual boost::asio::awaitable<EnterpriseResult<Unit>> append(AuditEvent event) = 0;
    virtual boost::asio::awaitable<EnterpriseResult<std::vector<AuditEvent>>> query(AuditFilter filter) = 0;
    virtual boost::asio::awaitable<EnterpriseResult<std::size_t>> count(AuditFilter filter) = 0;
};

// The events of a long-lived process are bounded: beyond `capacity` the
// oldest are dropped, counted, and announced by a WARN event at the first
// drop and then at most once a minute while drops go on.
class MemoryAuditStore final : public AuditEventStore {
public:
    static constexpr std::size_t k_default_capacity = 1'000'000;
    explicit MemoryAuditStore(std::size_t capacity = k_default_capacity);

    boost::asio::awaitable<EnterpriseResult<Unit>> append(AuditEvent event) override;
    boost::asio::awaitable<EnterpriseResult<std::vector<AuditEvent>>> query(AuditFilter filter) override;
    boost::asio::awaitable<EnterpriseResult<std::size_t>> count(AuditFilter filter) override;
    void clear();

    // Synchronous forms of the same operations (they never wait long: the
    // lock is held only for the copy).
    void append_now(AuditEvent event);
    std::vector<AuditEvent> query_now(const AuditFilter& filter) const;
    std::size_t count_now(const AuditFilter& filter) const;

    std::size_t capacity() const noexcept { return capacity_; }
    std::uint64_t dropped() const;

private:
    // Events live in fixed-size chunks that never reallocate, so a query
    // takes a snapshot of the chunk list under the lock and scans outside
    // it while appends go on; a dropped chunk lives on for the queries that
    // still hold it.
    static constexpr std::size_t k_chunk = 4096;
    struct Chunk {
        std::vector<AuditEvent> events;  // reserved to chunk_size_
    };
    struct Span {
        std::shared_ptr<const Chunk> chunk;
        std::size_t begin, end;
    };
    std::vector<Span> snapshot() const;

    const std::size_t capacity_;
    const std::size_t chunk_size_;  // k_chunk, or the capacity when smaller
    mutable std::shared_mutex mutex_;
    std::deque<std::shared_ptr<Chunk>> chunks_;
    std::size_t head_ = 0;  // first kept event of the first chunk
    std::size_t size_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_at_last_warning_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

class EventLogAuditStore final : public AuditEventStore {
public:
    boost::asio::awaitable<EnterpriseResult<Unit>> append(AuditEvent event) override;
    boost::asio::awaitable<EnterpriseResult<std::vector<AuditEvent>>> query(AuditFilter filter) override;
    boost::asio::awaitable<EnterpriseResult<std::size_t>> count(AuditFilter filter) override;
};

enum class AuditVerbosity : std::uint8_t { All, SecurityOnly, FailuresOnly };

struct AuditConfig {
    std::vector<std::string> sensitive_fields{"password", "token", "secret", "authorization", "api_key"};
    bool emit = true;
    AuditVerbosity verbosity = AuditVerbosity::All;
};

class AuditLogger {
public:
    AuditLogger(AuditConfig config, std::shared_ptr<AuditEventStore> store)
        : config_(std::move(config)), store_(std::move(store)) {}

    // Screens by verbosity (a screened event is a success), redacts the
    // details, announces and appends.
    boost::asio::awaitable<EnterpriseResult<Unit>> log(AuditEvent event) const;
    const std::shared_ptr<AuditEventStore>& store() const { return store_; }
    const AuditConfig& config() const { return config_; }

private:
    AuditConfig config_;
    std::shared_ptr<AuditEventStore> store_;
};

}  // namespace vantiro::enterprise
