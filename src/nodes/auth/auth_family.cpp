/*
 * Wraps plain functions as nodes, so that an authentication node needs only a description of its
 * type and a function from inputs to outputs. A factory derives its metadata from that description
 * and then shares one read-only copy with each node it makes; a node runs the function and turns
 * exceptions into errors. The rest are helpers for random tokens, hashes, time and URLs, and the
 * registration of the family.
 */
#include "nodes/auth/auth_family.hpp"

#include "nodes/auth/directory.hpp"

#include <chrono>

#include "base/crypto/base64url.hpp"
#include "base/hash/hash.hpp"
#include "base/http/form_urlencoded.hpp"
#include "base/http/url.hpp"
#include "base/text/encoding.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"

namespace vantiro::nodes::auth {

// Works on its own copy, so the caller's ports keep their descriptions and defaults.
std::vector<core::ParamDef> summary(std::vector<core::ParamDef> ports) {
    for (auto& p : ports) {
        p.description.reset();
        p.default_value.reset();
    }
    return ports;
}

core::NodeMetadata auth_metadata(const AuthNodeType& type) {
    return core::nodes::make_metadata(type.type_name, type.description, type.category,
                                      summary(type.summary_inputs ? *type.summary_inputs : type.inputs),
                                      summary(type.summary_outputs ? *type.summary_outputs : type.outputs), type.tags);
}

namespace {

class SimpleNode final : public core::nodes::PortedNode {
public:
    SimpleNode(std::shared_ptr<const AuthNodeType> type, AuthRun run)
        : PortedNode(type->inputs, type->outputs), type_(std::move(type)), run_(run) {}
    std::string_view type_name() const override { return type_->type_name; }
    core::NodeTask execute(ValueMap inputs, const core::ExecutionContext& /*ctx*/) const override {
        // The inputs belong to the coroutine's frame, so the reference stays valid while the
        // function runs.
        co_return guarded(inputs);
    }

private:
    // A random source that fails ends this execution, never the process.
    NodeOutcome<ValueMap> guarded(const ValueMap& inputs) const {
        try {
            return run_(inputs);
        } catch (const std::exception& e) {
            // The type name in front tells which node failed. Errors the function returns itself
            // pass through unchanged.
            return base::unexpected(NodeError::execution_failed(std::string(type_->type_name) + " failed: " + e.what()));
        }
    }

    std::shared_ptr<const AuthNodeType> type_;
    AuthRun run_;
};

class SimpleFactory final : public core::nodes::MetadataFactory {
public:
    SimpleFactory(AuthNodeType type, AuthRun run)
        : MetadataFactory(auth_metadata(type)), type_(std::make_shared<const AuthNodeType>(std::move(type))), run_(run) {}
    // The configuration is ignored: nodes from one factory behave alike and differ only in their
    // inputs.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<SimpleNode>(type_, run_));
    }

private:
    std::shared_ptr<const AuthNodeType> type_;
    AuthRun run_;
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_simple_factory(AuthNodeType type, AuthRun run) {
    return std::make_unique<SimpleFactory>(std::move(type), run);
}

// The argument counts random bytes, not characters; the encoded text is longer.
std::string random_base64url(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    base::os_random(bytes);
    return base::crypto::base64url_encode(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
    // This is the S256 method of PKCE: the raw digest bytes are encoded, not their hex form.
    const auto digest = base::sha256(std::span(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
    return base::crypto::base64url_encode(digest);
}

std::string blake3_hex(std::string_view text) {
    base::Blake3Hasher h;
    h.update(text);
    return base::hex_lower(h.finalize());
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

base::Result<std::string, std::string> append_query(std::string_view url,
                                                    std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    auto parsed = base::http::parse_url(url);
    if (!parsed) return base::unexpected(std::move(parsed.error()));
    std::string query = parsed->query.value_or("");
    std::string added;
    base::http::append_form_pairs(added, pairs);
    // The separator is added only after an existing query: "a=1" with the pair b, 2 becomes
    // "a=1&b=2", while an empty query becomes "b=2".
    if (!query.empty()) query += '&';
    query += added;
    parsed->query = std::move(query);
    return parsed->href();
}

void register_auth_nodes(core::NodeRegistry& registry) {
    using Maker = std::unique_ptr<core::NodeFactory> (*)();
    // Makers that take no arguments go in this table. The directory factory needs a shared object
    // and is registered separately below.
    static constexpr Maker kTypes[] = {
        make_jwt_auth_factory, make_oauth2_factory,  make_api_key_factory,          make_mfa_factory,
        make_sso_factory,     make_session_manager_factory,  make_token_generation_factory,
        make_credential_validator_factory, make_auth_flow_factory,
    };
    for (const Maker make : kTypes) (void)registry.register_factory(make());
    // Each registry gets its own directory, shared by the nodes it makes.
    (void)registry.register_factory(make_directory_factory(std::make_shared<InMemoryDirectory>()));
}

}  // namespace vantiro::nodes::auth
