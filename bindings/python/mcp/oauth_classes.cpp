// OAuth2Client, OAuth2AuthRequest and OAuth2TokenResponse: the OAuth 2.1
// client of MCP servers (authorization code with PKCE, refresh, token cache,
// revocation), and the process-wide runtime every OAuth2Client runs on.
//
// The network methods convert their arguments with the lock held, then run
// the engine operation through the blocking bridge with the lock released.
// Verifiers and tokens never appear in a representation.
#include <mutex>

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/text/quote.hpp"
#include "mcp/oauth/oauth_client.hpp"
#include "python/areas.hpp"
#include "python/bridge/blocking_bridge.hpp"
#include "python/core/arguments.hpp"
#include "python/engine/oauth_calls.hpp"
#include "python/mcp/classes.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

namespace oauth = mcp::oauth;
using base::crypto::SecretString;

// --- the shared runtime -------------------------------------------------------------

// Built by the first construction that needs it and kept for the life of the
// process; a failed build is retried by the next construction.
std::shared_ptr<async::Runtime> oauth_runtime() {
    // Held across the whole check and build, so two first constructions racing each other still
    // end with one runtime: the second waits, then finds the slot filled.
    static std::mutex mutex;
    // A plain pointer to a heap-held shared_ptr that is never deleted, so no static destructor
    // drops this reference at process exit. Null means no build has succeeded yet.
    static std::shared_ptr<async::Runtime>* slot = nullptr;
    std::lock_guard lock(mutex);
    if (slot != nullptr) return *slot;
    async::RuntimeOptions options;
    options.thread_name = "vantiro-mcp-oauth2";
    auto built = async::Runtime::create(options);
    if (!built) {
        // The slot is still null on this path, which is what lets a later construction try again.
        // The caller gets a null pointer with the Python exception already set.
        raise_error(PyExc_RuntimeError, fmt::format("OAuth2Client runtime build failed: {}", built.error().message));
        return nullptr;
    }
    // Assigned only after a successful build; from here on every call takes the early return and
    // copies the same shared_ptr.
    slot = new std::shared_ptr<async::Runtime>(std::move(*built));
    return *slot;
}

// ValueError for the caller's mistakes, RuntimeError for what the server or
// the network did; the message is the error's text.
PyObject* raise_oauth(const oauth::OAuth2Error& e) {
    using K = oauth::OAuth2Error::Kind;
    // Four kinds are listed as the caller's mistakes and everything else falls through to
    // RuntimeError, so a kind added to the enum lands there unless it is named here. For example,
    // StateMismatch from verify_state becomes a ValueError.
    const bool value_error = e.kind == K::InvalidEndpoint || e.kind == K::InsecureScheme ||
                             e.kind == K::MissingField || e.kind == K::StateMismatch;
    return raise_error(value_error ? PyExc_ValueError : PyExc_RuntimeError, e.to_string());
}

// A str argument held in a wiping text.
std::optional<SecretString> secret_argument(PyObject* object, const char* parameter) {
    // An empty optional means the conversion failed with a Python exception set, so callers return
    // at once without raising again.
    auto text = str_argument(object, parameter);
    if (!text) return std::nullopt;
    SecretString secret(*text);
    // The conversion leaves the secret in an ordinary std::string, which would be freed with its
    // bytes intact. Wiping it after the copy leaves the SecretString as the holder that goes on to
    // the engine call.
    base::crypto::wipe_string(*text);
    return secret;
}

// Returns a new reference on both branches, as a getter must: None goes through Py_NewRef so that
// the caller's later decref is balanced.
PyObject* optional_py_str(const std::optional<std::string>& s) { return s ? py_str(*s) : Py_NewRef(Py_None); }
// The same None mapping for secrets. The text is copied into an ordinary Python str, which from
// then on lives and dies by Python's rules and not by the SecretString's wiping.
PyObject* optional_secret(const std::optional<SecretString>& s) {
    return s ? py_str(s->view()) : Py_NewRef(Py_None);
}

// --- OAuth2AuthRequest --------------------------------------------------------------

struct OAuth2AuthRequestClass : ClassDef<OAuth2AuthRequestClass, oauth::OAuth2AuthRequest> {
    // Only declared here; the definition stands near the end of the document's namespace block,
    // after the item and slot tables it refers to.
    static const ClassSpec spec;
};

PyObject* auth_url(const oauth::OAuth2AuthRequest& v) { return py_str(v.authorization_url); }
PyObject* auth_verifier(const oauth::OAuth2AuthRequest& v) { return py_str(v.verifier.view()); }
PyObject* auth_state(const oauth::OAuth2AuthRequest& v) { return py_str(v.state); }
// Prints the state and the full URL but a fixed marker for the verifier, so logging a request
// object does not reveal the value that redeeming the code depends on. A field added to the
// request needs the same choice made here.
PyObject* auth_repr(const oauth::OAuth2AuthRequest& v) {
    return py_str(fmt::format("OAuth2AuthRequest(authorization_url={}, verifier='<redacted>', state={})",
                              base::debug_quoted(v.authorization_url), base::debug_quoted(v.state)));
}

const ClassItem auth_items[] = {
    OAuth2AuthRequestClass::getter<&auth_url>("authorization_url", "The URL to send the user to."),
    OAuth2AuthRequestClass::getter<&auth_verifier>(
        "verifier", "The PKCE code verifier; keep it secret until redeem_authorization_code."),
    OAuth2AuthRequestClass::getter<&auth_state>("state", "The state value to compare with the callback's."),
};
// Holds no constructor slot: the instances made in this code come from
// build_authorization_request, which wraps the engine's value.
const PyType_Slot auth_slots[] = {
    OAuth2AuthRequestClass::unary_slot<Py_tp_repr, &auth_repr>(),
};

// --- OAuth2TokenResponse ------------------------------------------------------------

struct OAuth2TokenResponseClass : ClassDef<OAuth2TokenResponseClass, oauth::OAuth2TokenResponse> {
    static const ClassSpec spec;
};

// The "60" is only the default as text for the signature; the number actually used is
// oauth::kRefreshSkewSecs in token_is_expired. Change the two together.
constexpr auto is_expired_arguments = arguments("is_expired", Parameter{"skew_secs", "60"});

PyObject* token_access(const oauth::OAuth2TokenResponse& v) { return py_str(v.access_token.view()); }
PyObject* token_type(const oauth::OAuth2TokenResponse& v) { return py_str(v.token_type); }
PyObject* token_expires_in(const oauth::OAuth2TokenResponse& v) { return PyLong_FromUnsignedLongLong(v.expires_in); }
PyObject* token_expires_at(const oauth::OAuth2TokenResponse& v) { return PyLong_FromUnsignedLongLong(v.expires_at); }
PyObject* token_refresh(const oauth::OAuth2TokenResponse& v) { return optional_secret(v.refresh_token); }
PyObject* token_scope(const oauth::OAuth2TokenResponse& v) { return optional_py_str(v.scope); }
PyObject* token_id(const oauth::OAuth2TokenResponse& v) { return optional_secret(v.id_token); }

// The access token and the ID token are left out altogether, while the refresh token shows only
// whether there is one. Someone adding a field must keep secrets out in the same way.
PyObject* token_repr(const oauth::OAuth2TokenResponse& v) {
    // The Some(...) wrapper keeps a missing scope apart from a server that really sent the text
    // None: the first prints as None, the second as Some(...) around the quoted text.
    const std::string scope = v.scope ? fmt::format("Some({})", base::debug_quoted(*v.scope)) : "None";
    return py_str(fmt::format(
        "OAuth2TokenResponse(token_type={}, expires_in={}, scope={}, expires_at={}, refresh_token={})",
        base::debug_quoted(v.token_type), v.expires_in, scope, v.expires_at,
        v.refresh_token ? "<redacted>" : "None"));
}

// Converts before it borrows, so a bad argument never meets a borrowed token.
PyObject* token_is_expired(Receiver<OAuth2TokenResponseClass>& self, const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(is_expired_arguments, call, args)) return nullptr;
    // Used as it stands when skew_secs was omitted, which shows as a null entry in args.
    std::uint64_t skew = oauth::kRefreshSkewSecs;
    if (args[0] != nullptr) {
        // Accepts an int or any object with __index__ and refuses floats and None with a
        // TypeError. The new reference is owned by PyRef, so each return below releases it.
        PyRef index = PyRef::steal(PyNumber_Index(args[0]));
        if (!index) return note_argument("skew_secs");
        const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
        // The all-ones value is both the error marker and a legal result, so it counts as a
        // failure only with an exception pending. A skew of 2**64 - 1 therefore passes, while -1
        // or 2**64 raises OverflowError, with the argument's name noted.
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return note_argument("skew_secs");
        skew = v;
    }
    // Null means the borrow was refused, and the null return passes that failure on to Python.
    const oauth::OAuth2TokenResponse* token = self.shared();
    if (token == nullptr) return nullptr;
    return PyBool_FromLong(token->is_expired_at(oauth::unix_seconds_now(), skew) ? 1 : 0);
}

const ClassItem token_items[] = {
    OAuth2TokenResponseClass::getter<&token_access>("access_token", "The access token."),
    OAuth2TokenResponseClass::getter<&token_type>("token_type", "The token type (\"Bearer\" when none was sent)."),
    OAuth2TokenResponseClass::getter<&token_expires_in>("expires_in", "Lifetime in seconds (3600 when none was sent)."),
    OAuth2TokenResponseClass::getter<&token_expires_at>("expires_at", "Expiry time, in Unix seconds."),
    OAuth2TokenResponseClass::getter<&token_refresh>("refresh_token", "The refresh token, or None."),
    OAuth2TokenResponseClass::getter<&token_scope>("scope", "The granted scopes as the server sent them, or None."),
    OAuth2TokenResponseClass::getter<&token_id>("id_token", "The OpenID Connect ID token, or None."),
    OAuth2TokenResponseClass::method<&token_is_expired>(
        is_expired_arguments,
        "True when the current time plus skew_secs is at or past expires_at; the default skew is 60 seconds."),
};
const PyType_Slot token_slots[] = {
    OAuth2TokenResponseClass::unary_slot<Py_tp_repr, &token_repr>(),
};

// --- OAuth2Client -------------------------------------------------------------------

struct OAuth2ClientValue {
    // Pointer to const, so the methods here can use only the engine client's const operations.
    std::shared_ptr<const oauth::OAuth2Client> client;
    // The pointer oauth_runtime returned, which is the same runtime for every client in the
    // process.
    std::shared_ptr<async::Runtime> runtime;
};
struct OAuth2ClientClass : ClassDef<OAuth2ClientClass, OAuth2ClientValue> {
    static const ClassSpec spec;
};

// The order here fixes the indexes that client_new reads: args[0] is client_id and args[6] is
// allow_insecure_localhost. Inserting a parameter shifts every later index and the array size of
// 7.
constexpr auto client_arguments =
    arguments("OAuth2Client", "client_id", "token_endpoint", Parameter{"authorization_endpoint", "None", keyword_only},
              Parameter{"redirect_uri", "None", keyword_only}, Parameter{"client_secret", "None", keyword_only},
              Parameter{"scopes", "None", keyword_only}, Parameter{"allow_insecure_localhost", "False", keyword_only});
constexpr auto redeem_arguments = arguments("redeem_authorization_code", "code", "verifier");
constexpr auto refresh_arguments = arguments("refresh_token", "refresh_token");
constexpr auto cache_arguments = arguments("cache_token", "key", "token");
constexpr auto valid_arguments = arguments("get_valid_token", "key");
constexpr auto revoke_arguments = arguments("revoke_token", "revocation_endpoint", "token", "token_type_hint");
constexpr auto verify_arguments = arguments("verify_state", "expected", "actual");

// Works in three stages: convert every argument, validate the endpoints, then build the runtime
// and the engine client. Bad arguments therefore fail before a runtime is started for them. Each
// empty return has a Python exception set.
std::optional<OAuth2ClientValue> client_new(const CallArgs& call) {
    PyObject* args[7];
    if (!extract_arguments(client_arguments, call, args)) return std::nullopt;
    oauth::OAuth2ClientConfig config;
    auto client_id = str_argument(args[0], "client_id");
    if (!client_id) return std::nullopt;
    auto token_endpoint = str_argument(args[1], "token_endpoint");
    if (!token_endpoint) return std::nullopt;
    // There are two levels of optional: the outer one is empty when the conversion failed, the
    // inner one when the argument was omitted or None. Testing only the outer level here lets a
    // missing endpoint through.
    auto authorization_endpoint = optional_str_argument(args[2], "authorization_endpoint");
    if (!authorization_endpoint) return std::nullopt;
    auto redirect_uri = optional_str_argument(args[3], "redirect_uri");
    if (!redirect_uri) return std::nullopt;
    std::optional<SecretString> client_secret;
    // Omitted and None both mean no secret, and the optional stays empty. That is why an empty
    // result from secret_argument inside the block can be read as a failure.
    if (args[4] != nullptr && args[4] != Py_None) {
        client_secret = secret_argument(args[4], "client_secret");
        if (!client_secret) return std::nullopt;
    }
    // Starts as an engaged, empty list so that omitted or None scopes reach the config as no
    // scopes. Only str_list_argument can make the optional empty, and that means failure.
    std::optional<std::vector<std::string>> scopes = std::vector<std::string>{};
    if (args[5] != nullptr && args[5] != Py_None) {
        scopes = str_list_argument(args[5], "scopes");
        if (!scopes) return std::nullopt;
    }
    bool allow_insecure_localhost = false;
    // Unlike the optional arguments above, None is not taken as omitted here; it goes to
    // bool_argument like any other object.
    if (args[6] != nullptr) {
        auto b = bool_argument(args[6], "allow_insecure_localhost");
        if (!b) return std::nullopt;
        allow_insecure_localhost = *b;
    }

    // Checked against the caller's localhost flag before anything is built, so a refused endpoint
    // surfaces from the constructor and not from the first token request.
    if (auto ok = oauth::validate_endpoint(*token_endpoint, allow_insecure_localhost); !ok) {
        raise_oauth(ok.error());
        return std::nullopt;
    }
    // Emitted once the token endpoint has passed, and before client_id is moved into the config
    // below. A construction that then fails on the authorization endpoint has still logged the
    // warning.
    if (allow_insecure_localhost) {
        VANTIRO_EVENT(diag::Level::Warn, "vantiro_mcp::auth::oauth2",
                      "OAuth2Client: insecure-localhost mode \u2014 http://localhost permitted (test-only)",
                      diag::str("client_id", *client_id));
    }
    // Tests the inner optional: a client without an authorization endpoint is allowed, since the
    // refresh, cache and revocation methods do not take it as an argument.
    if (authorization_endpoint->has_value()) {
        if (auto ok = oauth::validate_endpoint(**authorization_endpoint, allow_insecure_localhost); !ok) {
            raise_oauth(ok.error());
            return std::nullopt;
        }
    }
    // The moves wait until here because the validation and the event above read these strings;
    // after this point the locals must not be used.
    config.client_id = std::move(*client_id);
    config.token_endpoint = std::move(*token_endpoint);
    config.authorization_endpoint = std::move(*authorization_endpoint);
    config.redirect_uri = std::move(*redirect_uri);
    config.client_secret = std::move(client_secret);
    config.scopes = std::move(*scopes);
    config.allow_insecure_localhost = allow_insecure_localhost;

    auto runtime = oauth_runtime();
    if (!runtime) return std::nullopt;
    // Passes a copy of the runtime pointer, since the original is moved into the returned value
    // below. The error here is formatted directly as text and raised as RuntimeError, without the
    // kind mapping of raise_oauth.
    auto client = oauth::OAuth2Client::create(runtime, std::move(config));
    if (!client) {
        raise_error(PyExc_RuntimeError, fmt::format("OAuth2Client HTTP client build failed: {}", client.error()));
        return std::nullopt;
    }
    return OAuth2ClientValue{std::move(*client), std::move(runtime)};
}

PyObject* client_id_get(const OAuth2ClientValue& v) { return py_str(v.client->config().client_id); }
PyObject* client_token_endpoint(const OAuth2ClientValue& v) { return py_str(v.client->config().token_endpoint); }
// Shows just the identifier and the token endpoint; whether a client secret is set is not
// revealed.
PyObject* client_repr(const OAuth2ClientValue& v) {
    return py_str(fmt::format("OAuth2Client(client_id={}, token_endpoint={})",
                              base::debug_quoted(v.client->config().client_id),
                              base::debug_quoted(v.client->config().token_endpoint)));
}

// Runs directly on the calling thread, with no bridge. The caller must keep the returned object,
// because its state and verifier are passed back in by hand to verify_state and
// redeem_authorization_code.
PyObject* client_build_authorization_request(const OAuth2ClientValue& v) {
    auto request = v.client->build_authorization_request();
    if (!request) return raise_oauth(request.error());
    return OAuth2AuthRequestClass::wrap(std::move(*request));
}

// Shared last step of redeem, refresh and get_valid_token, handed to the bridge as a function
// pointer. It creates Python objects or sets an exception, so it must run with the interpreter
// lock held.
PyObject* token_result(oauth::OAuth2Result<oauth::OAuth2TokenResponse> r) {
    if (!r) return raise_oauth(r.error());
    return OAuth2TokenResponseClass::wrap(std::move(*r));
}
// The same step for operations without a value: success becomes None. Also called directly by
// client_verify_state, which does not go through the bridge.
PyObject* unit_result(oauth::OAuth2Result<base::Unit> r) {
    if (!r) return raise_oauth(r.error());
    Py_RETURN_NONE;
}

// Does not look at the state value: the caller is expected to have run verify_state on the
// callback first. Both the code and the verifier are held as secrets and moved into the call, so
// no Python object is needed while the lock is released.
PyObject* client_redeem(const OAuth2ClientValue& v, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(redeem_arguments, call, args)) return nullptr;
    auto code = secret_argument(args[0], "code");
    if (!code) return nullptr;
    auto verifier = secret_argument(args[1], "verifier");
    if (!verifier) return nullptr;
    return block_on_and_convert(*v.runtime, oauth_redeem_call(v.client, std::move(*code), std::move(*verifier)),
                                &token_result);
}

PyObject* client_refresh(const OAuth2ClientValue& v, const CallArgs& call) {
    // Borrowed from the call's arguments, so it is not released here; null means extraction failed
    // with the exception set.
    PyObject* arg = single_argument(refresh_arguments, call);
    if (arg == nullptr) return nullptr;
    auto refresh = secret_argument(arg, "refresh_token");
    if (!refresh) return nullptr;
    return block_on_and_convert(*v.runtime, oauth_refresh_call(v.client, std::move(*refresh)), &token_result);
}

PyObject* client_cache(const OAuth2ClientValue& v, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(cache_arguments, call, args)) return nullptr;
    auto key = str_argument(args[0], "key");
    if (!key) return nullptr;
    // Checked before the copy so that a wrong type gets an error naming the expected class.
    // note_argument then adds the parameter's name and supplies the null return.
    if (!OAuth2TokenResponseClass::is_instance(args[1])) {
        raise_not_instance(args[1], "OAuth2TokenResponse");
        return note_argument("token");
    }
    // Takes a copy of the value, so the engine operation works on its own token while the lock is
    // released and the caller's object remains usable afterwards.
    auto token = OAuth2TokenResponseClass::copy_out(args[1]);
    if (!token) return note_argument("token");
    return block_on_and_convert(*v.runtime, oauth_cache_call(v.client, std::move(*key), std::move(*token)),
                                &unit_result);
}

// Goes through the bridge although it reads a cache, because an expired entry leads to a refresh
// request. It gives back the whole token response, not just the access token text.
PyObject* client_valid_token(const OAuth2ClientValue& v, const CallArgs& call) {
    auto key = str_argument(valid_arguments, call);
    if (!key) return nullptr;
    return block_on_and_convert(*v.runtime, oauth_valid_token_call(v.client, std::move(*key)), &token_result);
}

// The endpoint comes with each call because the client's config has no field set for it. Of the
// three values only the token is held as a secret; the hint is merely checked to be a str at this
// point.
PyObject* client_revoke(const OAuth2ClientValue& v, const CallArgs& call) {
    PyObject* args[3];
    if (!extract_arguments(revoke_arguments, call, args)) return nullptr;
    auto endpoint = str_argument(args[0], "revocation_endpoint");
    if (!endpoint) return nullptr;
    auto token = secret_argument(args[1], "token");
    if (!token) return nullptr;
    auto hint = str_argument(args[2], "token_type_hint");
    if (!hint) return nullptr;
    return block_on_and_convert(*v.runtime,
                                oauth_revoke_call(v.client, std::move(*endpoint), std::move(*token), std::move(*hint)),
                                &unit_result);
}

// Ignores the client: the comparison uses just the two arguments, and nothing is remembered from
// build_authorization_request. With "abc" and "abd" the result is a StateMismatch, which
// raise_oauth turns into a ValueError; equal values return None.
PyObject* client_verify_state(const OAuth2ClientValue&, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(verify_arguments, call, args)) return nullptr;
    auto expected = str_argument(args[0], "expected");
    if (!expected) return nullptr;
    auto actual = str_argument(args[1], "actual");
    if (!actual) return nullptr;
    return unit_result(oauth::verify_state(*expected, *actual));
}

const char kRedeemDoc[] = "Redeem the authorization code for access and refresh tokens.";
const char kRefreshDoc[] = "Refresh an access token with a refresh token (RFC 6749 section 6).";
const char kCacheDoc[] = "Persist a token response under the key for later retrieval via get_valid_token.";
const char kValidDoc[] =
    "Fetch a valid access token under the key, refreshing it automatically when the cached token has expired.";
const char kRevokeDoc[] =
    "Revoke an access or refresh token at the revocation endpoint (RFC 7009).\n\n"
    "Args:\n"
    "    revocation_endpoint: The revocation endpoint URL (https, or plain http to a\n"
    "        loopback host when the client allows insecure localhost).\n"
    "    token: The token to revoke.\n"
    "    token_type_hint: \"access_token\" or \"refresh_token\".";
const char kVerifyDoc[] =
    "Verify that the callback's state equals the value stored during build_authorization_request, by a\n"
    "constant-time comparison.\n\n"
    "Raises:\n"
    "    ValueError: On a mismatch.";

const ClassItem client_items[] = {
    OAuth2ClientClass::getter<&client_id_get>("client_id", "The client identifier."),
    OAuth2ClientClass::getter<&client_token_endpoint>("token_endpoint", "The token endpoint URL."),
    OAuth2ClientClass::method<&client_build_authorization_request>(
        "build_authorization_request",
        "A fresh authorization URL with an S256 PKCE challenge and a state value (an OAuth2AuthRequest)."),
    OAuth2ClientClass::method<&client_redeem>(redeem_arguments, kRedeemDoc),
    OAuth2ClientClass::method<&client_refresh>(refresh_arguments, kRefreshDoc),
    OAuth2ClientClass::method<&client_cache>(cache_arguments, kCacheDoc),
    OAuth2ClientClass::method<&client_valid_token>(valid_arguments, kValidDoc),
    OAuth2ClientClass::method<&client_revoke>(revoke_arguments, kRevokeDoc),
    OAuth2ClientClass::method<&client_verify_state>(verify_arguments, kVerifyDoc),
};
// The only one of the three slot tables with a constructor, so client_new is the entry point from
// which the other two classes' objects are reached.
const PyType_Slot client_slots[] = {
    OAuth2ClientClass::constructor<&client_new>(),
    OAuth2ClientClass::unary_slot<Py_tp_repr, &client_repr>(),
};

const char kClientDoc[] =
    "OAuth 2.1 client for MCP servers: authorization code with PKCE, refresh and revocation.\n\n"
    "Args:\n"
    "    client_id: The identifier registered with the authorization server.\n"
    "    token_endpoint: The full token endpoint URL; https unless allow_insecure_localhost is true.\n"
    "    authorization_endpoint: Needed by build_authorization_request.\n"
    "    redirect_uri: The redirect URI registered with the server.\n"
    "    client_secret: For confidential clients only; public clients omit it and rely on PKCE.\n"
    "    scopes: The requested scopes.\n"
    "    allow_insecure_localhost: Permits plain-HTTP endpoints on localhost, 127.0.0.1 and [::1],\n"
    "        for tests against a local server only.\n\n"
    "Example:\n"
    "    client = OAuth2Client(\"my-client\", \"https://auth.example.com/token\",\n"
    "                          authorization_endpoint=\"https://auth.example.com/authorize\",\n"
    "                          redirect_uri=\"https://app.example.com/callback\", scopes=[\"read\"])\n"
    "    request = client.build_authorization_request()\n"
    "    # send the user to request.authorization_url; on the callback:\n"
    "    client.verify_state(request.state, returned_state)\n"
    "    tokens = client.redeem_authorization_code(returned_code, request.verifier)";

}  // namespace

// The specs are defined after the tables they point to, and outside the unnamed namespace but
// still inside the enclosing one, as the language allows for its members.
const ClassSpec OAuth2ClientClass::spec = OAuth2ClientClass::make_spec({
    .name = "OAuth2Client",
    .qualifier = "vantiro._vantiro",
    .doc = kClientDoc,
    .constructor_arguments = client_arguments,
    .items = {client_items, client_slots},
});
const ClassSpec OAuth2AuthRequestClass::spec = OAuth2AuthRequestClass::make_spec({
    .name = "OAuth2AuthRequest",
    .qualifier = "vantiro._vantiro",
    .doc = "An authorization request: the URL to send the user to, the PKCE verifier and the state value, "
           "which the caller keeps for the callback.",
    .immutable = true,
    .items = {auth_items, auth_slots},
});
const ClassSpec OAuth2TokenResponseClass::spec = OAuth2TokenResponseClass::make_spec({
    .name = "OAuth2TokenResponse",
    .qualifier = "vantiro._vantiro",
    .doc = "A token endpoint response: access token, type, lifetime, optional refresh token, scope and ID token.",
    .items = {token_items, token_slots},
});

// The chain stops at the first class that fails, leaving the later ones unregistered; false tells
// the caller that module setup failed.
bool register_mcp_oauth_classes(PyObject* module) {
    return add_class<OAuth2ClientClass>(module) && add_class<OAuth2AuthRequestClass>(module) &&
           add_class<OAuth2TokenResponseClass>(module);
}

}  // namespace vantiro::py
