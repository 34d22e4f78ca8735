"""OAuth2Client against an authorization server built on the MCP SDK's router
(tests/peers/node/oauth_server.mjs), which checks the PKCE verifier, the
redirect URI and the client secret itself and records every form body."""
import base64
import hashlib
import http.client
import json
import pathlib
import re
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from vantiro import _vantiro
from vantiro import OAuth2AuthRequest, OAuth2Client, OAuth2TokenResponse

PEERS = pathlib.Path(__file__).resolve().parents[2] / "peers" / "node"
SERVER = PEERS / "oauth_server.mjs"
needs_sdk = pytest.mark.skipif(not (PEERS / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json").is_file(),
                               reason="MCP SDK peer not installed (scripts/deps.sh runs npm ci in tests/peers/node)")

REDIRECT = "http://127.0.0.1:9/callback"
REDIRECT_FORM = "http%3A%2F%2F127.0.0.1%3A9%2Fcallback"
SECRETS = {"public-client": None, "confidential-client": "conf-secret"}
INSECURE = "insecure endpoint scheme: HTTPS required (set allow_insecure_localhost=true for tests)"
B64URL_43 = re.compile(r"^[A-Za-z0-9_-]{43}$")


@pytest.fixture(scope="module")
def server():
    proc = subprocess.Popen(["node", str(SERVER)], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    yield "http://127.0.0.1:" + line.split()[1]
    proc.terminate()
    proc.wait()


def _post_json(url, payload):
    req = urllib.request.Request(url, data=json.dumps(payload).encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req) as r:
        return json.load(r)


def reset(server, **settings):
    """Clears the body log; sets how later tokens are issued."""
    _post_json(server + "/_reset", settings)


def bodies(server):
    with urllib.request.urlopen(server + "/_log") as r:
        return [(e["path"], e["body"]) for e in json.load(r)]


def authorize(url):
    """Follows the /authorize redirect without a browser: (code, state) from its Location."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port)
    conn.request("GET", parts.path + "?" + parts.query)
    resp = conn.getresponse()
    assert resp.status == 302, resp.read()
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(resp.getheader("Location")).query))
    conn.close()
    return query["code"], query["state"]


def make_client(server, client_id="public-client", **kw):
    kw.setdefault("authorization_endpoint", server + "/authorize")
    kw.setdefault("redirect_uri", REDIRECT)
    kw.setdefault("scopes", ["read", "write"])
    if SECRETS.get(client_id):
        kw.setdefault("client_secret", SECRETS[client_id])
    return OAuth2Client(client_id, server + "/token", allow_insecure_localhost=True, **kw)


def obtain(server, client):
    """A redeemed token response, and the request it came from."""
    req = client.build_authorization_request()
    code, state = authorize(req.authorization_url)
    client.verify_state(req.state, state)
    return client.redeem_authorization_code(code, req.verifier), req, code


def _b64url_sha256(text):
    return base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()


@needs_sdk
@pytest.mark.parametrize("client_id", ["public-client", "confidential-client"])
def test_full_flow_against_the_sdk_router(server, client_id):
    reset(server)
    client = make_client(server, client_id)
    secret = "&client_secret=conf-secret" if SECRETS[client_id] else ""

    req = client.build_authorization_request()
    query = urllib.parse.parse_qsl(urllib.parse.urlsplit(req.authorization_url).query)
    assert [k for k, _ in query] == ["response_type", "client_id", "redirect_uri", "state", "code_challenge",
                                     "code_challenge_method", "scope"]
    pairs = dict(query)
    assert pairs["scope"] == "read write" and req.authorization_url.endswith("&scope=read+write")
    assert (pairs["response_type"], pairs["client_id"], pairs["code_challenge_method"]) == ("code", client_id, "S256")
    assert B64URL_43.match(req.verifier) and B64URL_43.match(req.state) and B64URL_43.match(pairs["code_challenge"])
    assert pairs["code_challenge"] == _b64url_sha256(req.verifier) and pairs["state"] == req.state
    assert req.verifier not in req.authorization_url

    code, state = authorize(req.authorization_url)
    assert client.verify_state(req.state, state) is None
    other = client.build_authorization_request()
    with pytest.raises(RuntimeError) as e:
        client.redeem_authorization_code(code, other.verifier)
    assert str(e.value) == "token endpoint rejected request: status=400 oauth_error=invalid_grant"

    before = int(time.time())
    token = client.redeem_authorization_code(code, req.verifier)
    assert token.access_token.startswith("at-") and token.refresh_token.startswith("rt-")
    assert (token.token_type, token.expires_in, token.scope, token.id_token) == ("Bearer", 3600, "read write", None)
    assert before + 3600 <= token.expires_at <= int(time.time()) + 3600

    client.cache_token("user-1", token)
    cached = client.get_valid_token("user-1")  # more than 60 s left: no request
    assert (cached.access_token, cached.refresh_token, cached.expires_at) == (
        token.access_token, token.refresh_token, token.expires_at)

    refreshed = client.refresh_token(token.refresh_token)
    assert refreshed.access_token != token.access_token and refreshed.refresh_token != token.refresh_token
    assert client.revoke_token(server + "/revoke", refreshed.access_token, "access_token") is None

    assert bodies(server) == [
        ("/token", f"grant_type=authorization_code&code={code}&redirect_uri={REDIRECT_FORM}&client_id={client_id}"
                   f"&code_verifier={other.verifier}{secret}"),
        ("/token", f"grant_type=authorization_code&code={code}&redirect_uri={REDIRECT_FORM}&client_id={client_id}"
                   f"&code_verifier={req.verifier}{secret}"),
        ("/token", f"grant_type=refresh_token&refresh_token={token.refresh_token}&client_id={client_id}"
                   f"&scope=read+write{secret}"),
        ("/revoke", f"token={refreshed.access_token}&token_type_hint=access_token&client_id={client_id}{secret}"),
    ]


@needs_sdk
def test_get_valid_token_refreshes_at_sixty_seconds(server):
    reset(server, expires_in=60)
    client = make_client(server, "confidential-client", scopes=None)
    token, _, _ = obtain(server, client)
    assert token.is_expired() and not token.is_expired(0)
    client.cache_token("k", token)

    # The server stops rotating and sends no refresh token: the old one is kept
    # and serves the next refresh too.
    reset(server, expires_in=60, rotate=False, omit_refresh=True)
    first = client.get_valid_token("k")
    second = client.get_valid_token("k")
    assert first.refresh_token == second.refresh_token == token.refresh_token
    assert len({token.access_token, first.access_token, second.access_token}) == 3
    refresh_form = (f"grant_type=refresh_token&refresh_token={token.refresh_token}"
                    "&client_id=confidential-client&client_secret=conf-secret")
    assert bodies(server) == [("/token", refresh_form)] * 2

    reset(server, expires_in=3600)
    third = client.get_valid_token("k")
    assert client.get_valid_token("k").access_token == third.access_token
    assert len(bodies(server)) == 1


@needs_sdk
def test_get_valid_token_failures(server):
    reset(server, expires_in=60, omit_refresh=True)
    client = make_client(server)
    with pytest.raises(ValueError, match=r"^missing required field: cached token \(call redeem_authorization_code "
                                         r"first\)$"):
        client.get_valid_token("never-cached")
    token, _, _ = obtain(server, client)
    assert token.refresh_token is None
    client.cache_token("k", token)
    with pytest.raises(ValueError) as e:
        client.get_valid_token("k")
    assert str(e.value) == ("missing required field: refresh_token (cached access_token expired and no refresh "
                            "available)")
    assert len(bodies(server)) == 1  # the redemption only


@needs_sdk
def test_revocation_answers(server):
    client = make_client(server)
    assert client.revoke_token(server + "/status/204", "t", "refresh_token") is None
    for status in (400, 401, 503):
        with pytest.raises(RuntimeError) as e:
            client.revoke_token(server + f"/status/{status}", "t", "access_token")
        assert str(e.value) == f"token endpoint rejected request: revocation status {status}"
    wrong_secret = make_client(server, "confidential-client", client_secret="not-it")
    with pytest.raises(RuntimeError, match="revocation status 400"):
        wrong_secret.revoke_token(server + "/revoke", "t", "access_token")
    strict = OAuth2Client("c", "https://auth.example.com/token")
    with pytest.raises(ValueError) as e:
        strict.revoke_token(server + "/revoke", "t", "access_token")
    assert str(e.value) == INSECURE


@needs_sdk
def test_redirecting_token_endpoint_is_not_followed(server):
    reset(server)
    client = OAuth2Client("confidential-client", server + "/redirect", client_secret="conf-secret",
                          allow_insecure_localhost=True)
    with pytest.raises(RuntimeError) as e:
        client.refresh_token("rt-anything")
    assert str(e.value) == "token endpoint rejected request: status=307 oauth_error=unknown_error"
    assert bodies(server) == []  # the secret never reached /token


@pytest.mark.parametrize("endpoint, allow, error", [
    ("https://auth.example.com/token", False, None),
    ("https://127.0.0.1/token", False, None),
    ("HTTPS://auth.example.com/token", True, None),
    ("http://localhost:8123/token", True, None),
    ("http://LOCALHOST/token", True, None),
    ("http://127.0.0.1/token", True, None),
    ("http://[::1]:9/token", True, None),
    ("http://localhost/token", False, INSECURE),
    ("http://auth.example.com/token", True, INSECURE),
    ("http://localhost.example.com/token", True, INSECURE),
    ("http://127.0.0.2/token", True, INSECURE),
    ("ftp://localhost/token", True, INSECURE),
    ("ws://localhost/token", True, INSECURE),
    ("no url at all", True, "invalid endpoint: parse error: "),
    ("http://[::1/token", True, "invalid endpoint: parse error: "),
])
def test_endpoint_rules(endpoint, allow, error):
    for kw in ({}, {"authorization_endpoint": endpoint}):
        token_endpoint = endpoint if not kw else "https://auth.example.com/token"
        if error is None:
            assert OAuth2Client("c", token_endpoint, allow_insecure_localhost=allow, **kw).client_id == "c"
            continue
        with pytest.raises(ValueError) as e:
            OAuth2Client("c", token_endpoint, allow_insecure_localhost=allow, **kw)
        assert str(e.value).startswith(error) and (error != INSECURE or str(e.value) == INSECURE)
    # The redirect URI is the server's to check, never the client's.
    OAuth2Client("c", "https://a.example/token", redirect_uri="not a url")


def test_insecure_localhost_mode_is_logged():
    _vantiro._diag.capture()
    OAuth2Client("warned", "https://a.example/token")
    OAuth2Client("warned", "http://localhost:1/token", allow_insecure_localhost=True)
    with pytest.raises(ValueError):
        OAuth2Client("refused", "http://example.com/token", allow_insecure_localhost=True)
    events = [e for e in _vantiro._diag.events() if e[1] == "vantiro_mcp::auth::oauth2"]
    assert events == [("WARN", "vantiro_mcp::auth::oauth2",
                       "OAuth2Client: insecure-localhost mode \u2014 http://localhost permitted (test-only)",
                       {"client_id": "warned"})]


def test_authorization_request_keeps_the_endpoint_query():
    client = OAuth2Client("c", "https://a.example/token", authorization_endpoint="https://a.example/auth?tenant=x%20y#f",
                          redirect_uri="https://app.example/cb")
    first, second = client.build_authorization_request(), client.build_authorization_request()
    assert first.authorization_url.startswith("https://a.example/auth?tenant=x%20y&response_type=code&client_id=c&"
                                              "redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=")
    assert first.authorization_url.endswith("&code_challenge_method=S256#f")  # no scopes: no scope pair
    assert first.verifier != second.verifier and first.state != second.state
    with pytest.raises(ValueError, match="^missing required field: authorization_endpoint$"):
        OAuth2Client("c", "https://a.example/token", redirect_uri="x").build_authorization_request()
    with pytest.raises(ValueError, match="^missing required field: redirect_uri$"):
        OAuth2Client("c", "https://a.example/token", authorization_endpoint="https://a.example/a")\
            .build_authorization_request()
    with pytest.raises(ValueError, match="^missing required field: redirect_uri$"):
        OAuth2Client("c", "https://a.example/token").redeem_authorization_code("code", "verifier")


def test_verify_state():
    client = OAuth2Client("c", "https://a.example/token")
    assert client.verify_state("abc", "abc") is None
    for actual in ("abd", "abcd", "ab", ""):
        with pytest.raises(ValueError) as e:
            client.verify_state("abc", actual)
        assert str(e.value) == "state parameter mismatch \u2014 possible CSRF / replay"


def test_arguments():
    client = OAuth2Client("c", "https://a.example/token")
    cases = [
        (lambda: OAuth2Client("c", "https://a.example/token", "https://a.example/auth"), "positional argument"),
        (lambda: OAuth2Client("c", "https://a.example/token", scopes="read"), "Can't extract `str` to `Vec`"),
        (lambda: OAuth2Client("c", "https://a.example/token", scopes=["read", 5]), "scopes"),
        (lambda: OAuth2Client(None, "https://a.example/token"), "client_id"),
        (lambda: client.cache_token("k", {"access_token": "a"}), "token"),
        (lambda: client.cache_token(5, None), "key"),
        (lambda: client.verify_state("a", b"a"), "actual"),
        (lambda: client.revoke_token("https://a.example/r", "t"), "token_type_hint"),
    ]
    for call, named in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert named in str(e.value) + " ".join(getattr(e.value, "__notes__", []))


@needs_sdk
def test_reprs_hide_secrets_and_is_expired_edges(server):
    reset(server, expires_in=60)
    client = make_client(server, "confidential-client")
    token, req, _ = obtain(server, client)
    assert repr(client) == f'OAuth2Client(client_id="confidential-client", token_endpoint="{server}/token")'
    assert "conf-secret" not in repr(client)
    assert repr(req) == (f'OAuth2AuthRequest(authorization_url="{req.authorization_url}", verifier=\'<redacted>\', '
                         f'state="{req.state}")')
    assert repr(token) == (f'OAuth2TokenResponse(token_type="Bearer", expires_in=60, scope=Some("read write"), '
                           f'expires_at={token.expires_at}, refresh_token=<redacted>)')
    reset(server, omit_refresh=True)
    bare, _, _ = obtain(server, client)
    assert repr(bare).endswith("refresh_token=None)") and bare.access_token not in repr(bare)
    assert isinstance(req, OAuth2AuthRequest) and isinstance(token, OAuth2TokenResponse)

    # expires_at = now + 60: expired at the default skew, not at skew 0.
    assert token.is_expired() is True and token.is_expired(skew_secs=0) is False
    for bad, exc in ((-1, OverflowError), (2 ** 64, OverflowError), (None, TypeError), ("60", TypeError)):
        with pytest.raises(exc):
            token.is_expired(bad)


@needs_sdk
def test_server_and_network_failures_raise_runtime_error(server):
    cases = [
        (server + "/status/200", "malformed token response: missing field `access_token` at line 1 column 2"),
        (server + "/status/500", "token endpoint rejected request: status=500 oauth_error=unknown_error"),
        ("http://127.0.0.1:1/token", "transport error: "),
    ]
    for endpoint, message in cases:
        client = OAuth2Client("public-client", endpoint, allow_insecure_localhost=True)
        with pytest.raises(RuntimeError) as e:
            client.refresh_token("rt")
        assert str(e.value).startswith(message), str(e.value)
