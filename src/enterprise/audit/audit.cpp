/*
 * Takes audit events from creation to storage and back out through filtered queries. AuditLogger
 * drops events its verbosity excludes, redacts sensitive detail fields, optionally emits a
 * diagnostic event and then passes the event to its store. The memory store keeps a bounded run of
 * recent events in chunks, and its readers work on a snapshot so that they hold the lock only
 * briefly. The event-log store writes events out as diagnostics and has nothing to return to
 * queries.
 */
#include "enterprise/audit/audit.hpp"

#include <algorithm>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/diag/event.hpp"
#include "enterprise/utc_clock.hpp"

namespace vantiro::enterprise {

namespace {

// category_text indexes this table with the enum value, so the entries must follow the order of
// AuditEventCategory; the same goes for the actor table and AuditActorType.
constexpr std::array<std::string_view, 7> k_category_texts{"authentication", "authorization",  "data_access",
                                                           "data_modification", "system_event", "security_event",
                                                           "admin_action"};
constexpr std::array<std::string_view, 4> k_actor_texts{"user", "service_account", "agent", "system"};

// Full Unicode lower-casing, independent of any locale.
std::string lower(std::string_view s) {
    // Pure ASCII needs no ICU, and only A to Z change. The cast matters where char is signed: a
    // byte of 0x80 or more would otherwise be negative and pass as ASCII.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(s);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Expects names already in lower case and lowers only the keys. It walks arrays and objects
// recursively and leaves other values alone, so a sensitive text is caught by its key, never by
// its content.
void redact_lowered(const std::vector<std::string>& names, base::json::JsonValue& value) {
    using K = base::json::JsonValue::Kind;
    if (value.kind() == K::Array) {
        for (auto& e : value.as_array()) redact_lowered(names, e);
    } else if (value.kind() == K::Object) {
        for (auto& [key, member] : value.as_object()) {
            const std::string k = lower(key);
            // A name matches anywhere in the key: "password" covers "userPassword", and "token"
            // also covers "tokens_used".
            const bool sensitive =
                std::any_of(names.begin(), names.end(), [&](const std::string& n) { return k.find(n) != std::string::npos; });
            if (sensitive) {
                // The whole member is replaced, including a nested object or array, so there is no
                // need to descend into it.
                member = base::json::JsonValue::string("[REDACTED]");
            } else {
                redact_lowered(names, member);
            }
        }
    }
}

}  // namespace

std::string_view category_text(AuditEventCategory c) noexcept { return k_category_texts[static_cast<std::size_t>(c)]; }
std::string_view actor_type_text(AuditActorType t) noexcept { return k_actor_texts[static_cast<std::size_t>(t)]; }

std::string AuditOutcome::text() const {
    switch (kind) {
        case Kind::Success: return "success";
        case Kind::Failure: return "failure: " + reason;
        case Kind::PartialSuccess: return "partial_success";
        case Kind::Unknown: return "unknown";
    }
    // Reached only if kind holds a value outside the enum.
    return "unknown";
}

// Assigns a fresh random id and the current time, so the timestamp tells when the event was made,
// not when it was logged. Tenant and details keep their defaults for the caller to fill in.
AuditEvent AuditEvent::make(AuditEventCategory category, AuditActor actor, AuditResource resource, std::string action,
                            AuditOutcome outcome) {
    AuditEvent e;
    e.event_id = base::Uuid::v4();
    e.event_type = category;
    e.actor = std::move(actor);
    e.resource = std::move(resource);
    e.action = std::move(action);
    e.outcome = std::move(outcome);
    e.timestamp = utc_now();
    return e;
}

// Criteria that are not set accept every event, and those that are set must all hold. Offset and
// limit are not looked at here; query_now applies them.
bool AuditFilter::matches(const AuditEvent& e) const {
    if (event_type && e.event_type != *event_type) return false;
    if (actor_id && e.actor.actor_id != *actor_id) return false;
    // An event without a tenant fails a filter that names one, so it does not show up in any
    // tenant's results.
    if (tenant_id && (!e.tenant_id || *e.tenant_id != *tenant_id)) return false;
    if (outcome && e.outcome.kind != *outcome) return false;
    // Both ends of the time range are included.
    if (start_time && e.timestamp < *start_time) return false;
    if (end_time && e.timestamp > *end_time) return false;
    return true;
}

void redact_sensitive_fields(const std::vector<std::string>& sensitive, base::json::JsonValue& value) {
    std::vector<std::string> names;
    names.reserve(sensitive.size());
    // Lowering the names once here spares the recursion from doing it for every key.
    for (const std::string& n : sensitive) names.push_back(lower(n));
    redact_lowered(names, value);
}

// --- in-memory store ---------------------------------------------------------

MemoryAuditStore::MemoryAuditStore(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), chunk_size_(std::min(k_chunk, capacity_)) {}

void MemoryAuditStore::append_now(AuditEvent event) {
    // These carry the figures out of the locked block, so that the warning is emitted after the
    // lock is released and does not hold up other threads.
    std::uint64_t warn_dropped = 0, warn_total = 0;
    {
        std::unique_lock lock(mutex_);
        if (chunks_.empty() || chunks_.back()->events.size() == chunk_size_) {
            auto chunk = std::make_shared<Chunk>();
            // The full capacity is reserved at once and a chunk never grows past it. Readers hold
            // pointers into the events after releasing the lock, and a reallocation would leave
            // those pointers dangling.
            chunk->events.reserve(chunk_size_);
            chunks_.push_back(std::move(chunk));
        }
        chunks_.back()->events.push_back(std::move(event));
        ++size_;
        // The oldest event is dropped by moving head_ forward; it stays in memory until its whole
        // chunk is used up. With capacity and chunk size both 3, the fourth event sets head_ to 1,
        // and the sixth brings it to 3, which removes the first chunk and resets head_ to 0.
        if (size_ > capacity_) {
            --size_;
            if (++head_ == chunk_size_) {
                chunks_.pop_front();
                head_ = 0;
            }
            ++dropped_;
            const auto now = std::chrono::steady_clock::now();
            // Warns at the first drop and then at most once a minute, so a full store does not
            // flood the log. If drop 1 was reported and drop 42 is the first after a minute, the
            // warning gives 41 dropped and 42 in total.
            if (!last_warning_ || now - *last_warning_ >= std::chrono::minutes(1)) {
                last_warning_ = now;
                warn_dropped = dropped_ - dropped_at_last_warning_;
                warn_total = dropped_;
                dropped_at_last_warning_ = dropped_;
            }
        }
    }
    // dropped_ is at least 1 whenever a warning is due, so a total of zero means there is nothing
    // to report.
    if (warn_total > 0) {
        VANTIRO_EVENT(diag::Level::Warn, "vantiro_enterprise::audit::stores",
                      "audit store full, oldest events dropped", diag::uint("capacity", capacity_),
                      diag::uint("dropped", warn_dropped), diag::uint("dropped_total", warn_total));
    }
}

// Copies chunk pointers and index ranges, not events. The shared pointers keep chunks alive that
// are later dropped or cleared, and the fixed end keeps readers away from slots a writer may be
// filling.
std::vector<MemoryAuditStore::Span> MemoryAuditStore::snapshot() const {
    std::vector<Span> out;
    std::shared_lock lock(mutex_);
    out.reserve(chunks_.size());
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
        // Only the first chunk can begin with dropped events, so head_ applies to it alone.
        out.push_back(Span{chunks_[c], c == 0 ? head_ : 0, chunks_[c]->events.size()});
    }
    return out;
}

std::vector<AuditEvent> MemoryAuditStore::query_now(const AuditFilter& filter) const {
    std::vector<AuditEvent> out;
    const std::size_t offset = filter.offset.value_or(0);
    const std::size_t limit = filter.limit.value_or(SIZE_MAX);
    // Needed because the limit is tested only after an event has been added; a limit of 0 would
    // never equal the size and everything would be returned.
    if (limit == 0) return out;
    std::size_t seen = 0;
    for (const Span& span : snapshot()) {
        const AuditEvent* events = span.chunk->events.data();
        for (std::size_t i = span.begin; i < span.end; ++i) {
            if (!filter.matches(events[i])) continue;
            // Counts matching events only. With offset 2 and limit 3, the first two matches are
            // skipped and the next three are returned, oldest first.
            if (seen++ < offset) continue;
            out.push_back(events[i]);
            if (out.size() == limit) return out;
        }
    }
    return out;
}

// Ignores the filter's offset and limit, so it gives the total number of matches even for a paged
// query.
std::size_t MemoryAuditStore::count_now(const AuditFilter& filter) const {
    std::size_t n = 0;
    for (const Span& span : snapshot()) {
        const AuditEvent* events = span.chunk->events.data();
        for (std::size_t i = span.begin; i < span.end; ++i) n += filter.matches(events[i]) ? 1 : 0;
    }
    return n;
}

// The dropped count and the warning state survive, so dropped() still covers the time before the
// clear. Queries already running finish on their own snapshot.
void MemoryAuditStore::clear() {
    std::unique_lock lock(mutex_);
    chunks_.clear();
    head_ = 0;
    size_ = 0;
}

std::uint64_t MemoryAuditStore::dropped() const {
    std::shared_lock lock(mutex_);
    return dropped_;
}

// Does its work without suspending and always reports success, even when an old event had to make
// room.
boost::asio::awaitable<EnterpriseResult<Unit>> MemoryAuditStore::append(AuditEvent event) {
    append_now(std::move(event));
    co_return Unit{};
}

boost::asio::awaitable<EnterpriseResult<std::vector<AuditEvent>>> MemoryAuditStore::query(AuditFilter filter) {
    co_return query_now(filter);
}

boost::asio::awaitable<EnterpriseResult<std::size_t>> MemoryAuditStore::count(AuditFilter filter) {
    co_return count_now(filter);
}

// --- event-log store -----------------------------------------------------------

boost::asio::awaitable<EnterpriseResult<Unit>> EventLogAuditStore::append(AuditEvent e) {
    VANTIRO_EVENT(diag::Level::Info, "vantiro_enterprise::audit::stores", "audit event", diag::boolean("audit", true),
                  diag::str("event_id", e.event_id.to_string()), diag::str("event_type", category_text(e.event_type)),
                  diag::str("actor_type", actor_type_text(e.actor.actor_type)), diag::str("actor_id", e.actor.actor_id),
                  diag::str("resource_type", e.resource.resource_type),
                  diag::str("resource_id", e.resource.resource_id.value_or("")), diag::str("action", e.action),
                  diag::str("outcome", e.outcome.text()), diag::str("tenant_id", e.tenant_id.value_or("")),
                  diag::str("timestamp", e.timestamp.to_rfc3339()));
    co_return Unit{};
}

// Gives an empty result, not an error, so a caller cannot tell from it whether events were
// written.
boost::asio::awaitable<EnterpriseResult<std::vector<AuditEvent>>> EventLogAuditStore::query(AuditFilter) {
    co_return std::vector<AuditEvent>{};
}

boost::asio::awaitable<EnterpriseResult<std::size_t>> EventLogAuditStore::count(AuditFilter) {
    co_return std::size_t{0};
}

// --- logger ------------------------------------------------------------------

boost::asio::awaitable<EnterpriseResult<Unit>> AuditLogger::log(AuditEvent event) const {
    using C = AuditEventCategory;
    using O = AuditOutcome::Kind;
    switch (config_.verbosity) {
        case AuditVerbosity::All: break;
        case AuditVerbosity::SecurityOnly:
            // An excluded event returns success like a stored one, so the caller does not learn
            // that it was skipped.
            if (event.event_type != C::Authentication && event.event_type != C::Authorization &&
                event.event_type != C::SecurityEvent) {
                co_return Unit{};
            }
            break;
        case AuditVerbosity::FailuresOnly:
            // Outcomes of kind Unknown are kept along with failures; only full and partial success
            // are left out.
            if (event.outcome.kind == O::Success || event.outcome.kind == O::PartialSuccess) co_return Unit{};
            break;
    }
    // Must come before the store receives the event, which is then given only redacted details.
    // Other fields, such as the action or the failure reason, are not redacted.
    if (event.details) redact_sensitive_fields(config_.sensitive_fields, *event.details);
    if (config_.emit) {
        VANTIRO_EVENT(diag::Level::Info, "vantiro_enterprise::audit::logger", "audit event logged",
                      diag::boolean("audit", true), diag::str("event_id", event.event_id.to_string()),
                      diag::str("event_type", category_text(event.event_type)),
                      diag::str("actor_id", event.actor.actor_id), diag::str("action", event.action),
                      diag::str("outcome", event.outcome.text()));
    }
    // The store's result is returned unchanged. The diagnostic above comes first, so it appears
    // even if the store then reports an error.
    co_return co_await store_->append(std::move(event));
}

}  // namespace vantiro::enterprise
