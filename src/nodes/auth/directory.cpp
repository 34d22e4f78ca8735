/*
 * Keeps a small LDAP-like directory in memory and exposes it to workflows as a node with four
 * operations. Entries, password verifiers and group memberships sit in three separate maps behind
 * one shared mutex: writers lock it exclusively, and readers share it and return copies. Because
 * the maps are independent, a DN can have a password or a group without having an entry. The
 * factory hands the same directory to each node it creates, so data put in through one holder is
 * seen by all of them. A node picks its directory call by the `operation` input and turns the
 * answer into output values.
 */
#include "nodes/auth/directory.hpp"

#include <openssl/evp.h>

#include "base/crypto/secret.hpp"
#include "base/hash/hash.hpp"
#include "base/text/utf8.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/auth/auth_family.hpp"

namespace vantiro::nodes::auth {
namespace {

// A stored verifier is the salt followed by the hash, 16 + 32 = 48 raw bytes. This constant is
// also the offset at which authenticate() splits the two.
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;
// The count is not stored in the verifier, so set_password() and authenticate() must both derive
// with this same value or no password would match.
constexpr int kIterations = 210'000;  // PBKDF2-HMAC-SHA256, the current common recommendation

// Gives the same 32 raw bytes for the same password and salt, which is what lets authenticate()
// recompute and compare. `salt` must point to at least kSaltLen readable bytes. The result may
// contain zero bytes, so handle it by size and not as a C string.
std::string derive(std::string_view password, const std::uint8_t* salt) {
    std::string out(kHashLen, '\0');
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(kSaltLen), kIterations,
                      EVP_sha256(), static_cast<int>(kHashLen), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string_view trim(std::string_view s) { return base::trim_white_space(s); }

// The operands of "|" and "&": balanced "(...)" parts, by the nesting rule
// of the filter syntax (text between parts is skipped).
std::vector<std::string_view> split_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    long depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') {
            // Only an outermost "(" marks the start of a part; deeper ones just raise the depth.
            // "(a=1)(|(b=2)(c=3))" gives two parts, "(a=1)" and "(|(b=2)(c=3))", and the inner
            // pair is split later when matches() recurses into the second.
            if (depth == 0) start = i;
            ++depth;
        } else if (text[i] == ')') {
            if (depth == 1) {
                parts.push_back(text.substr(start, i - start + 1));
                depth = 0;
            } else {
                --depth;
            }
        }
    }
    return parts;
}

// The one error that filter matching can report. Other text that does not fit the syntax simply
// matches nothing.
NodeError too_deep() {
    return NodeError::invalid_input("filter", fmt::format("a filter nested at most {} levels deep", kMaxFilterDepth),
                                    "nesting too deep");
}

// Evaluates the filter straight from its text, one recursive call per nested part, without
// building a tree. The parts are views into the caller's string, which must stay alive during the
// call.
NodeOutcome<bool> matches(const DirectoryEntry& entry, std::string_view filter, int depth) {
    // Bounds the recursion, and with it the stack, for filters that come from workflow input. The
    // outermost filter has depth 0, so kMaxFilterDepth itself is still accepted.
    if (depth > kMaxFilterDepth) return base::unexpected(too_deep());
    const std::string_view t = trim(filter);
    // The size test comes first because front() and back() need a character and `size() - 2` would
    // wrap around for shorter text.
    if (t.size() < 2 || t.front() != '(' || t.back() != ')') return false;
    const std::string_view inner = t.substr(1, t.size() - 2);
    if (!inner.empty() && (inner.front() == '|' || inner.front() == '&')) {
        // One loop serves both operators: `any` is the part result that settles the answer, true
        // for "|" and false for "&". If no part settles it, the answer is the opposite, so "(&)"
        // without parts is true and "(|)" is false.
        const bool any = inner.front() == '|';
        for (const std::string_view part : split_parts(inner.substr(1))) {
            auto m = matches(entry, part, depth + 1);
            if (!m) return m;
            if (*m == any) return any;
        }
        return !any;
    }
    // Splits at the first "=", so later ones belong to the value: "(cn=a=b)" looks for "a=b" in
    // `cn`.
    const std::size_t eq = inner.find('=');
    if (eq == std::string_view::npos) return false;
    const auto attr = entry.attributes.find(std::string(inner.substr(0, eq)));
    if (attr == entry.attributes.end()) return false;
    const std::string_view value = inner.substr(eq + 1);
    const auto& values = attr->second;
    // A lone "*" is the presence test: the attribute must exist with at least one value.
    if (value == "*") return !values.empty();
    // A star at the end makes a prefix match: "(cn=ad*)" accepts "admin" and "ad" but not "bad".
    // It is enough that one of the attribute's values fits, and case matters.
    if (!value.empty() && value.back() == '*') {
        const std::string_view prefix = value.substr(0, value.size() - 1);
        return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return v.starts_with(prefix); });
    }
    return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

NodeOutcome<bool> filter_matches(const DirectoryEntry& entry, std::string_view filter) { return matches(entry, filter, 0); }

// Replaces an entry with the same key as a whole; old attributes are not merged in. The key is
// copied out first, since `entry` is moved from in the same call that stores it.
void InMemoryDirectory::put_entry(DirectoryEntry entry) {
    std::unique_lock lock(mutex_);
    std::string key = entry.dn;
    entries_.insert_or_assign(std::move(key), std::move(entry));
}

// Draws a new salt on each call, so setting the same password twice stores different verifiers. An
// earlier password for the DN is replaced.
void InMemoryDirectory::set_password(std::string dn, std::string_view password) {
    std::string verifier(kSaltLen, '\0');
    base::os_random(std::span(reinterpret_cast<std::uint8_t*>(verifier.data()), kSaltLen));
    // derive() reads the salt from `verifier` and returns before the append, so a reallocation by
    // += cannot pull the buffer away from under it.
    verifier += derive(password, reinterpret_cast<const std::uint8_t*>(verifier.data()));
    // Locked only now, so the slow derivation does not hold up other users of the directory.
    std::unique_lock lock(mutex_);
    credentials_.insert_or_assign(std::move(dn), std::move(verifier));
}

// Creates the group on first use. Adding a member twice stores it twice, but get_groups() still
// names the group once.
void InMemoryDirectory::add_member(std::string group, std::string member_dn) {
    std::unique_lock lock(mutex_);
    group_members_[std::move(group)].push_back(std::move(member_dn));
}

bool InMemoryDirectory::authenticate(std::string_view dn, std::string_view password) const {
    std::string verifier;
    {
        std::shared_lock lock(mutex_);
        const auto it = credentials_.find(std::string(dn));
        if (it == credentials_.end()) return false;
        verifier = it->second;
    }
    const std::string computed = derive(password, reinterpret_cast<const std::uint8_t*>(verifier.data()));
    // Skips the salt and compares just the 32 hash bytes.
    return base::crypto::ct_equal(std::string_view(verifier).substr(kSaltLen), std::string_view(computed));
}

// Returns the base entry itself and everything below it that passes the filter. The results are
// copies, so they stay valid after the lock is released. An empty `attributes` list means all
// attributes.
NodeOutcome<std::vector<DirectoryEntry>> InMemoryDirectory::search(std::string_view base_dn, std::string_view filter,
                                                                   const std::vector<std::string>& attributes) const {
    if (trim(filter).empty())
        return base::unexpected(NodeError::invalid_input(
            "filter", "a non-empty LDAP filter, e.g. \"(objectClass=*)\" (RFC 4515)", "empty filter string"));
    const std::string base = unicode_lower(base_dn);
    std::vector<DirectoryEntry> found;
    std::shared_lock lock(mutex_);
    for (const auto& [key, entry] : entries_) {
        if (!base.empty()) {
            const std::string dn = unicode_lower(entry.dn);
            // The comma makes the suffix start at a DN component: for base "ou=eng",
            // "cn=ann,ou=eng" is included but "cn=ann,xou=eng" is not. Both sides are lowered, so
            // case is ignored here, unlike in filter values. An empty base skips the test and
            // covers the whole directory.
            if (dn != base && !dn.ends_with("," + base)) continue;
        }
        auto m = filter_matches(entry, filter);
        if (!m) return base::unexpected(std::move(m.error()));
        if (!*m) continue;
        if (attributes.empty()) {
            found.push_back(entry);
            continue;
        }
        DirectoryEntry copy{entry.dn, {}};
        // Requested names that the entry lacks are left out instead of being added empty; the DN
        // is always kept.
        for (const std::string& name : attributes)
            if (const auto a = entry.attributes.find(name); a != entry.attributes.end()) copy.attributes[name] = a->second;
        found.push_back(std::move(copy));
    }
    return found;
}

// Compares the DN exactly, case included, with what add_member() stored.
std::vector<std::string> InMemoryDirectory::get_groups(std::string_view user_dn) const {
    std::vector<std::string> groups;
    std::shared_lock lock(mutex_);
    for (const auto& [group, members] : group_members_)
        if (std::find(members.begin(), members.end(), user_dn) != members.end()) groups.push_back(group);
    return groups;
}

namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Shared by the node's ports and the factory's metadata, so the two cannot drift apart. Only
// `operation` is marked required because the other inputs depend on it; run() checks those per
// operation.
std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {}, "Operation: authenticate, search_users, get_groups, sync_user"),
            port("dn", ParamType::of(ParamKind::String), false, {}, "Distinguished Name for authentication"),
            port("password", ParamType::of(ParamKind::String), false, {}, "Password for authentication"),
            port("base_dn", ParamType::of(ParamKind::String), false, {}, "Base DN for search operations"),
            port("filter", ParamType::of(ParamKind::String), false, {}, "LDAP filter string"),
            port("user_dn", ParamType::of(ParamKind::String), false, {}, "User DN for group/sync operations")};
}
std::vector<core::ParamDef> outputs() {
    return {port("success", ParamType::of(ParamKind::Bool), false, {}, "Whether the operation succeeded"),
            port("authenticated", ParamType::of(ParamKind::Bool), false, {}, "Whether authentication was successful"),
            port("users", ParamType::array_of(ParamKind::Object), false, {}, "Search results as user objects"),
            port("groups", ParamType::array_of(ParamKind::String), false, {}, "Group names for the user"),
            port("user", ParamType::of(ParamKind::Object), false, {}, "Synced user data")};
}

// Attribute values always become an array, even a single one: {"dn": ..., "attributes": {"cn":
// ["ann"]}}.
ValueMap user_object(const DirectoryEntry& e) {
    ValueMap attrs;
    for (const auto& [name, values] : e.attributes) {
        ValueArray list;
        for (const auto& v : values) list.emplace_back(Value(v));
        attrs.insert_or_assign(std::string_view(name), Value(std::move(list)));
    }
    ValueMap user;
    user.insert_or_assign(std::string_view("dn"), Value(e.dn));
    user.insert_or_assign(std::string_view("attributes"), Value(std::move(attrs)));
    return user;
}

Value string_array(const std::vector<std::string>& items) {
    ValueArray a;
    for (const auto& s : items) a.emplace_back(Value(s));
    return Value(std::move(a));
}

class DirectoryNode final : public core::nodes::PortedNode {
public:
    explicit DirectoryNode(std::shared_ptr<InMemoryDirectory> directory)
        : PortedNode(inputs(), outputs()), directory_(std::move(directory)) {}
    std::string_view type_name() const override { return "DirectoryIntegrationNode"; }
    // There is no co_await in the body, so the operation, including a password derivation, runs to
    // its end on the thread that resumes the task. `in` is a by-value parameter and lives in the
    // coroutine frame, which keeps the reference passed to run() valid.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }

private:
    NodeOutcome<ValueMap> run(const ValueMap& in) const {
        auto operation = get_required_string(in, "operation");
        if (!operation) return base::unexpected(std::move(operation.error()));
        ValueMap out;
        if (*operation == "authenticate") {
            auto dn = get_required_string(in, "dn");
            if (!dn) return base::unexpected(std::move(dn.error()));
            auto password = get_required_string(in, "password");
            if (!password) return base::unexpected(std::move(password.error()));
            // `success` says that the check was carried out; the verdict is in `authenticated`. A
            // wrong password or unknown DN therefore gives true and false, not a node error.
            out.insert_or_assign(std::string_view("success"), Value(true));
            out.insert_or_assign(std::string_view("authenticated"), Value(directory_->authenticate(*dn, *password)));
            return out;
        }
        if (*operation == "search_users") {
            auto base_dn = get_required_string(in, "base_dn");
            if (!base_dn) return base::unexpected(std::move(base_dn.error()));
            const std::string filter = get_optional_string(in, "filter").value_or("(objectClass=*)");
            auto found = directory_->search(*base_dn, filter, {});
            if (!found) return base::unexpected(std::move(found.error()));
            ValueArray users;
            for (const auto& e : *found) users.emplace_back(Value(user_object(e)));
            out.insert_or_assign(std::string_view("success"), Value(true));
            out.insert_or_assign(std::string_view("users"), Value(std::move(users)));
            return out;
        }
        // Handled together because both need `user_dn`.
        if (*operation == "get_groups" || *operation == "sync_user") {
            auto user_dn = get_required_string(in, "user_dn");
            if (!user_dn) return base::unexpected(std::move(user_dn.error()));
            if (*operation == "get_groups") {
                out.insert_or_assign(std::string_view("success"), Value(true));
                out.insert_or_assign(std::string_view("groups"), string_array(directory_->get_groups(*user_dn)));
                return out;
            }
            auto found = directory_->search(*user_dn, "(objectClass=*)", {});
            if (!found) return base::unexpected(std::move(found.error()));
            // The search covers the whole subtree and ignores case, so it may also return children
            // of the user or a DN in other case. Only the entry whose DN is exactly the requested
            // one is taken.
            const auto it = std::find_if(found->begin(), found->end(), [&](const DirectoryEntry& e) { return e.dn == *user_dn; });
            if (it == found->end()) {
                // A user that is not found is a regular result with `success` false and a null
                // `user`, so a workflow can branch on it.
                out.insert_or_assign(std::string_view("success"), Value(false));
                out.insert_or_assign(std::string_view("user"), Value());
                return out;
            }
            ValueMap user = user_object(*it);
            user.insert_or_assign(std::string_view("groups"), string_array(directory_->get_groups(*user_dn)));
            out.insert_or_assign(std::string_view("success"), Value(true));
            out.insert_or_assign(std::string_view("user"), Value(std::move(user)));
            return out;
        }
        return base::unexpected(
            NodeError::invalid_input("operation", "authenticate, search_users, get_groups, or sync_user", *operation));
    }

    std::shared_ptr<InMemoryDirectory> directory_;
};

// Has its own factory class because make_simple_factory() takes a plain function pointer, which
// has no place to carry the directory.
class DirectoryFactory final : public core::nodes::MetadataFactory {
public:
    explicit DirectoryFactory(std::shared_ptr<InMemoryDirectory> directory)
        : MetadataFactory(auth_metadata({"DirectoryIntegrationNode",
                                         "LDAP directory integration for authentication, search, and group management",
                                         {"ldap", "directory", "auth", "active-directory"}, inputs(), outputs(),
                                         std::nullopt, std::nullopt})),
          directory_(std::move(directory)) {}
    // The configuration is ignored: nodes differ in nothing but their inputs and all work on the
    // factory's directory.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<DirectoryNode>(directory_));
    }

private:
    std::shared_ptr<InMemoryDirectory> directory_;
};

}  // namespace

// Ownership is shared, so a caller that keeps its own pointer can go on adding entries, passwords
// and members after the factory is made, and nodes will see them.
std::unique_ptr<core::NodeFactory> make_directory_factory(std::shared_ptr<InMemoryDirectory> directory) {
    return std::make_unique<DirectoryFactory>(std::move(directory));
}

}  // namespace vantiro::nodes::auth
