// SessionManagerNode: sessions kept in memory per node object (create,
// validate, refresh, revoke), each with a random identifier and token.
#include <shared_mutex>
#include <unordered_map>

#include "base/crypto/secret.hpp"
#include "base/hash/hash.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/auth/auth_family.hpp"

namespace vantiro::nodes::auth {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// One stored session. Its identifier is not a field here but the key in the table. The session
// counts as live while unix_now() is less than expires_at. The ttl is not kept, so a refresh needs
// its own value or takes the default.
struct SessionRecord {
    std::string user_id;
    std::string token;
    ValueMap metadata;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
};

// The table's lock is held only for a lookup or a change, never across a
// wait, so readers and writers never keep a worker thread for long.
struct SessionTable {
    // Held shared by validate, which only reads, and exclusively by create, refresh and revoke,
    // which change the map or a record in it.
    std::shared_mutex mutex;
    std::unordered_map<std::string, SessionRecord> sessions;
};

// The order of this list matters: SessionManagerFactory picks its summary ports by index from here
// and from outputs(), so a port inserted in the middle changes the summary.
std::vector<core::ParamDef> inputs() {
    return {port("mode", ParamType::of(ParamKind::String), true, {}, "Operation: 'create', 'validate', 'refresh', 'revoke'"),
            port("user_id", ParamType::of(ParamKind::String), false, {}, "User ID for session creation"),
            port("metadata", ParamType::of(ParamKind::Object), false, {}, "Session metadata"),
            port("ttl_seconds", ParamType::of(ParamKind::Integer), false, {}, "Session TTL in seconds (default 3600)"),
            port("session_id", ParamType::of(ParamKind::String), false, {}, "Session ID for validate/refresh/revoke"),
            port("token", ParamType::of(ParamKind::String), false, {}, "Session token for validation")};
}
std::vector<core::ParamDef> outputs() {
    return {port("session_id", ParamType::of(ParamKind::String), false, {}, "Session identifier"),
            port("token", ParamType::of(ParamKind::String), false, {}, "Session token"),
            port("expires_at", ParamType::of(ParamKind::Integer), false, {}, "Session expiration timestamp"),
            port("valid", ParamType::of(ParamKind::Bool), false, {}, "Whether the session is valid"),
            port("user_id", ParamType::of(ParamKind::String), false, {}, "User ID from the session"),
            port("metadata", ParamType::of(ParamKind::Object), false, {}, "Session metadata"),
            port("revoked", ParamType::of(ParamKind::Bool), false, {}, "Whether the session was successfully revoked")};
}

void put(ValueMap& out, std::string_view key, Value v) { out.insert_or_assign(key, std::move(v)); }

class SessionManagerNode final : public core::nodes::PortedNode {
public:
    // Each node object makes a table of its own, so a session created through one node is unknown
    // to another.
    SessionManagerNode() : PortedNode(inputs(), outputs()), table_(std::make_shared<SessionTable>()) {}
    std::string_view type_name() const override { return "SessionManagerNode"; }
    // The inputs are taken by value, so they live in the coroutine frame while run() reads them.
    // run() is an ordinary function and cannot suspend, so a lock taken there is released on the
    // thread that took it, as std::shared_mutex requires.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        co_return run(in);
    }

private:
    NodeOutcome<ValueMap> run(const ValueMap& in) const {
        auto mode = get_required_string(in, "mode");
        if (!mode) return base::unexpected(std::move(mode.error()));
        // Read before the mode is known, but used only by create and refresh.
        const std::int64_t ttl = get_optional_integer(in, "ttl_seconds").value_or(3600);
        ValueMap out;
        if (*mode == "create") {
            auto user = get_required_string(in, "user_id");
            if (!user) return base::unexpected(std::move(user.error()));
            SessionRecord record;
            record.user_id = *user;
            // Metadata that is not an object is passed over without an error, and the record keeps
            // its empty map.
            if (const Value* m = in.find("metadata"); m != nullptr && m->is_object()) record.metadata = m->as_object();
            record.token = random_base64url(32);
            record.created_at = unix_now();
            // Created at 1000 with a ttl of 60, a session expires at 1060: validate still accepts
            // it at 1059 and refuses it at 1060.
            record.expires_at = record.created_at + ttl;
            const std::string id = base::Uuid::v4().to_string();
            // The outputs are filled before the record is moved into the table, because its
            // strings cannot be relied on after the move. This also keeps the copying outside the
            // lock.
            put(out, "session_id", Value(id));
            put(out, "token", Value(record.token));
            put(out, "expires_at", Value(record.expires_at));
            put(out, "user_id", Value(record.user_id));
            std::unique_lock lock(table_->mutex);
            table_->sessions.insert_or_assign(id, std::move(record));
            return out;
        }
        if (*mode == "validate") {
            auto id = get_required_string(in, "session_id");
            if (!id) return base::unexpected(std::move(id.error()));
            auto token = get_required_string(in, "token");
            if (!token) return base::unexpected(std::move(token.error()));
            // Held until the return, because the record is read through the iterator up to the
            // last put; a revoke in between would erase it.
            std::shared_lock lock(table_->mutex);
            const auto it = table_->sessions.find(*id);
            // The end test must come first, since the other two read through the iterator. An
            // unknown id, a wrong token and an expired session all give valid = false with no
            // other output, and none of them is an error.
            const bool valid = it != table_->sessions.end() &&
                               base::crypto::ct_equal(std::string_view(it->second.token), std::string_view(*token)) &&
                               unix_now() < it->second.expires_at;
            put(out, "valid", Value(valid));
            if (valid) {
                put(out, "user_id", Value(it->second.user_id));
                put(out, "metadata", Value(it->second.metadata));
                put(out, "expires_at", Value(it->second.expires_at));
            }
            return out;
        }
        if (*mode == "refresh" || *mode == "revoke") {
            auto id = get_required_string(in, "session_id");
            if (!id) return base::unexpected(std::move(id.error()));
            // Refresh needs the exclusive lock as well, because it writes expires_at in place.
            std::unique_lock lock(table_->mutex);
            if (*mode == "revoke") {
                // erase returns 1 or 0, so an unknown id gives revoked = false. The expiry is not
                // looked at: an expired session still in the table is erased and reported as true.
                put(out, "revoked", Value(table_->sessions.erase(*id) > 0));
                return out;
            }
            const auto it = table_->sessions.find(*id);
            // The clock is read once, so the liveness test and the new expiry use the same moment.
            const std::int64_t now = unix_now();
            const bool live = it != table_->sessions.end() && now < it->second.expires_at;
            put(out, "valid", Value(live));
            if (live) {
                // The new time runs from now, not from the old expiry: at 1050 with a ttl of 60,
                // an expiry of 1060 becomes 1110, not 1120. The token stays the same.
                it->second.expires_at = now + ttl;
                put(out, "expires_at", Value(it->second.expires_at));
                put(out, "session_id", Value(*id));
            }
            return out;
        }
        // Modes are compared exactly, so "Create" with a capital ends here too.
        return base::unexpected(
            NodeError::invalid_input("mode", "'create', 'validate', 'refresh', or 'revoke'", *mode));
    }

    // Although run() is const it may change the table, because constness stops at the pointer and
    // does not reach what it points to.
    std::shared_ptr<SessionTable> table_;
};

class SessionManagerFactory final : public core::nodes::MetadataFactory {
public:
    // The indexes select mode, session_id and user_id as summary inputs, and session_id and valid
    // as summary outputs.
    SessionManagerFactory()
        : MetadataFactory(auth_metadata({"SessionManagerNode",
                                         "Session lifecycle management (create/validate/refresh/revoke)",
                                         {"auth", "session", "security"},
                                         inputs(),
                                         outputs(),
                                         std::vector<core::ParamDef>{inputs()[0], inputs()[4], inputs()[1]},
                                         std::vector<core::ParamDef>{outputs()[0], outputs()[3]}})) {}
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<SessionManagerNode>());
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_session_manager_factory() { return std::make_unique<SessionManagerFactory>(); }

}  // namespace vantiro::nodes::auth
