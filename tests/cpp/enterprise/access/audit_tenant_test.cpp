/*
 * Exercises the audit trail from event creation through filters, stores and the logger, and then
 * the tenant registry. The asynchronous calls are driven to completion one at a time by a small
 * blocking helper, while the memory store is also used through its synchronous calls where many
 * appends or threads are involved. The logger tests write through a shared store and read it back,
 * which shows both what was redacted and what was screened out. Captured diagnostics confirm the
 * emitted events and warnings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <thread>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/diag/capture.hpp"
#include "base/json/codec.hpp"
#include "enterprise/audit/audit.hpp"
#include "enterprise/tenancy/tenant_registry.hpp"

namespace vantiro::enterprise {
namespace {

using C = AuditEventCategory;
using OK = AuditOutcome::Kind;

// Runs one awaitable on a private io_context and blocks until it has finished. An exception from
// the coroutine is rethrown in the completion handler and leaves through io.run(), so the optional
// is read only after a value was stored. Temporaries in the caller's argument stay alive until
// this returns, which lets a coroutine refer to them.
template <class T>
T wait(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(v));
    });
    io.run();
    return std::move(*out);
}

// The defaults give a successful login by "alice" without a tenant; tests override just the part
// they examine.
AuditEvent event(C c = C::Authentication, AuditOutcome o = {}, std::string actor = "alice") {
    return AuditEvent::make(c, AuditActor{AuditActorType::User, std::move(actor), std::nullopt},
                            AuditResource{"doc", "d1", std::nullopt}, "login", std::move(o));
}

TEST(AuditEvent, CreationAndTexts) {
    const AuditEvent a = event(), b = event();
    EXPECT_NE(a.event_id, b.event_id);
    const std::string id = a.event_id.to_string();
    // In the 8-4-4-4-12 text form of a UUID, index 14 is the first digit of the third group, which
    // holds the version, and index 19 is the first digit of the fourth, which holds the variant.
    EXPECT_EQ(id[14], '4');                                     // version 4
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);  // RFC 4122 variant
    EXPECT_FALSE(a.tenant_id || a.ip_address || a.details);
    EXPECT_EQ(AuditOutcome::failure("bad pw").text(), "failure: bad pw");
    EXPECT_EQ((AuditOutcome{OK::PartialSuccess, {}}.text()), "partial_success");
    EXPECT_EQ(category_text(C::DataModification), "data_modification");
    EXPECT_EQ(actor_type_text(AuditActorType::ServiceAccount), "service_account");
}

TEST(AuditFilter, FieldsAndInclusiveBounds) {
    AuditEvent e = event(C::Authorization, AuditOutcome::failure("any reason")).with_tenant_id("t1");
    // A fixed time lets the bounds be tested exactly: {100, 0} is included on both sides, while a
    // start of {100, 1} or an end of {99, 999999999} misses by a single nanosecond.
    e.timestamp = base::DateTime{100, 0};
    const AuditEvent no_tenant = event();
    struct Case { AuditFilter f; bool matches; };
    // An unset field does not restrict, and set fields must all agree. The outcome is compared by
    // kind, so the failure reason plays no part. Limit and offset belong to paging and do not
    // affect matching, hence the last case matches even with a limit of 0.
    const Case cases[] = {
        {{}, true},
        {{.outcome = OK::Failure}, true},
        {{.outcome = OK::Success}, false},
        {{.event_type = C::Authorization, .actor_id = "alice"}, true},
        {{.actor_id = "Alice"}, false},
        {{.tenant_id = "t1"}, true},
        {{.tenant_id = "t2"}, false},
        {{.start_time = base::DateTime{100, 0}, .end_time = base::DateTime{100, 0}}, true},
        {{.start_time = base::DateTime{100, 1}}, false},
        {{.end_time = base::DateTime{99, 999999999}}, false},
        {{.limit = 0, .offset = 5}, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].f.matches(e), cases[i].matches) << i;
    // An event without a tenant must not show up in a query for a particular tenant.
    EXPECT_FALSE((AuditFilter{.tenant_id = "t1"}.matches(no_tenant)));
}

TEST(MemoryAuditStore, PagingDuplicatesAndClear) {
    MemoryAuditStore store;
    std::vector<AuditEvent> evs{event(C::Authentication, {}, "a"), event(C::Authentication, {}, "b"),
                                event(C::Authentication, {}, "c")};
    for (const auto& e : evs) ASSERT_TRUE(wait(store.append(e)));
    // Results come back in the order of appending, so skipping one and taking one gives "b".
    auto page = wait(store.query({.limit = 1, .offset = 1}));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].actor.actor_id, "b");
    // An offset at the end gives an empty page, not an error, and a limit of 0 means no rows
    // rather than no limit.
    EXPECT_TRUE(wait(store.query({.offset = 3}))->empty());
    EXPECT_TRUE(wait(store.query({.limit = 0}))->empty());
    // Counting ignores the paging fields: three events match although the page would hold one.
    EXPECT_EQ(*wait(store.count({.limit = 1, .offset = 1})), 3u);
    ASSERT_TRUE(wait(store.append(evs[0])));  // the same event twice is kept twice
    EXPECT_EQ(wait(store.query({}))->size(), 4u);
    store.clear();
    EXPECT_EQ(*wait(store.count({})), 0u);
}

TEST(MemoryAuditStore, CapacityDropsTheOldestAndWarnsOncePerBurst) {
    diag::ScopedCapture capture;
    MemoryAuditStore store(3);
    // Five events into three slots push out "a" and "b". The two drops belong to one burst, so a
    // single warning is expected.
    for (const char* actor : {"a", "b", "c", "d", "e"}) store.append_now(event(C::Authentication, {}, actor));
    EXPECT_EQ(store.dropped(), 2u);
    auto kept = store.query_now({});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].actor.actor_id, "c");
    EXPECT_EQ(store.count_now({.actor_id = "a"}), 0u);
    auto warns = capture.events_with_message("audit store full, oldest events dropped");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, diag::Level::Warn);
    EXPECT_EQ(MemoryAuditStore().capacity(), 1'000'000u);
}

TEST(MemoryAuditStore, DropsAcrossChunksAndQueriesWhileWriting) {
    MemoryAuditStore store(5000);
    // Of 9000 events the first 4000 are dropped, leaving actors "4000" to "8999". Offset 4999 then
    // points at the last one kept, so a limit of 2 still returns one event.
    for (int i = 0; i < 9000; ++i) store.append_now(event(C::Authentication, {}, std::to_string(i)));
    EXPECT_EQ(store.dropped(), 4000u);
    EXPECT_EQ(store.count_now({}), 5000u);
    auto page = store.query_now({.limit = 2, .offset = 4999});
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].actor.actor_id, "8999");
    EXPECT_EQ(store.query_now({.limit = 1})[0].actor.actor_id, "4000");

    // The default capacity is far above the 12000 events written below. With a small one, drops
    // could lower the count and break the reader's check that it does not fall.
    MemoryAuditStore shared;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::size_t last = 0;
        while (!done.load()) {
            const std::size_t n = shared.count_now({.actor_id = "w"});
            EXPECT_GE(n, last);  // a snapshot never loses what an earlier one saw
            last = n;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) shared.append_now(event(C::DataAccess, {}, "w"));
        });
    }
    // The writers are joined before the flag is set, so the reader keeps counting while they
    // append. It is joined before the final count, 4 writers times 3000 events.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(shared.count_now({}), 12000u);
}

TEST(EventLogAuditStore, EmitsAndKeepsNothing) {
    diag::ScopedCapture capture;
    EventLogAuditStore store;
    // Append succeeds because the event is emitted to the log; the queries after it find nothing,
    // since this store has no memory to read from.
    ASSERT_TRUE(wait(store.append(event().with_tenant_id("t"))));
    EXPECT_TRUE(wait(store.query({}))->empty());
    EXPECT_EQ(*wait(store.count({})), 0u);
    auto evs = capture.events_with_message("audit event");
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].target, "vantiro_enterprise::audit::stores");
    EXPECT_EQ(evs[0].value("tenant_id"), "t");
    // Names are compared in order as well as by content, so reordering the emitted fields breaks
    // this test.
    EXPECT_EQ(evs[0].field_names(),
              (std::vector<std::string>{"audit", "event_id", "event_type", "actor_type", "actor_id", "resource_type",
                                        "resource_id", "action", "outcome", "tenant_id", "timestamp"}));
}

TEST(AuditLogger, RedactionAtEveryDepthWithConfiguredNamesInAnyCase) {
    auto store = std::make_shared<MemoryAuditStore>();
    AuditConfig config;
    // Added to the names already configured, and spelled in a different case from the "ssn_number"
    // key below to show that case is ignored.
    config.sensitive_fields.push_back("SSN_Number");
    AuditLogger logger(config, store);
    // Covers keys at the top level, inside an array and in an object within that array. The value
    // of "user_token" is an object and is replaced whole, not searched further. "note" must
    // survive unchanged, and the comparison of the whole text also fixes the key order.
    auto details = base::json::from_json<base::json::JsonValue>(
        R"({"Password":"p","user_token":{"a":1},"note":"plain","list":[{"API_KEY":"k","x":{"ssn_number":5}}],"ÜSER_PASSWORD":"s"})");
    ASSERT_TRUE(details);
    diag::ScopedCapture capture;
    ASSERT_TRUE(wait(logger.log(event().with_details(*details))));
    auto stored = store->query_now({});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(base::json::to_json(*stored[0].details),
              R"({"Password":"[REDACTED]","user_token":"[REDACTED]","note":"plain","list":[{"API_KEY":"[REDACTED]","x":{"ssn_number":"[REDACTED]"}}],"ÜSER_PASSWORD":"[REDACTED]"})");
    auto logged = capture.events_with_message("audit event logged");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].value("outcome"), "success");
    EXPECT_EQ(logged[0].target, "vantiro_enterprise::audit::logger");
}

TEST(AuditLogger, VerbosityScreens) {
    auto store = std::make_shared<MemoryAuditStore>();
    // Being screened out is not an error: log() still reports success, and only the count shows
    // that the AdminAction event was not stored.
    AuditLogger security({.emit = false, .verbosity = AuditVerbosity::SecurityOnly}, store);
    ASSERT_TRUE(wait(security.log(event(C::AdminAction))));
    EXPECT_EQ(store->count_now({}), 0u);
    ASSERT_TRUE(wait(security.log(event(C::Authentication))));
    EXPECT_EQ(store->count_now({}), 1u);
    // Uses the same store, so counts continue from 1. Success and PartialSuccess are screened out,
    // while Unknown is kept along with Failure, giving 3 at the end.
    AuditLogger failures({.emit = false, .verbosity = AuditVerbosity::FailuresOnly}, store);
    ASSERT_TRUE(wait(failures.log(event(C::AdminAction, {OK::PartialSuccess, {}}))));
    ASSERT_TRUE(wait(failures.log(event(C::AdminAction, {OK::Success, {}}))));
    EXPECT_EQ(store->count_now({}), 1u);
    ASSERT_TRUE(wait(failures.log(event(C::AdminAction, {OK::Unknown, {}}))));
    ASSERT_TRUE(wait(failures.log(event(C::AdminAction, AuditOutcome::failure("x")))));
    EXPECT_EQ(store->count_now({}), 3u);
}

TEST(TenantRegistry, RegisterLookupDeactivate) {
    TenantRegistry r;
    ASSERT_TRUE(wait(r.register_tenant(TenantInfo::make("t1", "One").with_plan("pro"))));
    // A duplicate id is refused and the first entry stays as it was, which the lookup of the name
    // confirms.
    auto dup = wait(r.register_tenant(TenantInfo::make("t1", "Other")));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), "RBAC policy error: tenant 't1' already exists");
    EXPECT_EQ(wait(r.get("t1"))->name, "One");
    EXPECT_EQ(wait(r.count()), 1u);
    // Ids differ by case, so "T1" is a separate tenant. Being suspended, it can still be looked up
    // but is not active.
    ASSERT_TRUE(wait(r.register_tenant(TenantInfo::make("T1", "Upper").with_status(TenantStatus::Suspended))));
    EXPECT_TRUE(wait(r.get("T1")));
    EXPECT_FALSE(wait(r.is_active("T1")));
    EXPECT_TRUE(wait(r.is_active("t1")));
    EXPECT_FALSE(wait(r.is_active("nope")));
    EXPECT_FALSE(wait(r.get("nope")));
    // The list is sorted, not in order of registration: upper case comes before lower case.
    EXPECT_EQ(wait(r.list_ids()), (std::vector<std::string>{"T1", "t1"}));
    // Deactivation takes the entry out and hands it back. A second call therefore finds nothing,
    // and the id can be registered again.
    auto removed = wait(r.deactivate("t1"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->plan, "pro");
    EXPECT_EQ(wait(r.deactivate("t1")).error().to_string(), "Tenant not found: t1");
    ASSERT_TRUE(wait(r.register_tenant(TenantInfo::make("t1", "Again"))));
    EXPECT_EQ(tenant_status_text(TenantStatus::PendingDeletion), "pending_deletion");
}

}  // namespace
}  // namespace vantiro::enterprise
