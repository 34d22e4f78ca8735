"""The auth nodes against independent peers: pyotp (under Debian's python3)
for TOTP and HOTP both ways, a loopback token endpoint that records the
OAuth 2.0 exchange, and PKCE checked by RFC 7636's own construction."""
import base64
import hashlib
import http.server
import json
import subprocess
import threading
import urllib.parse

import pytest

from node_workflows import run_node  # noqa: F401 (fixture)


def pyotp(code):
    done = subprocess.run(["/usr/bin/python3", "-c", "import pyotp, sys\n" + code], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_totp_and_hotp_agree_with_pyotp(run_node):
    secret = "JBSWY3DPEHPK3PXPJBSWY3DP"
    ours = run_node("MFANode", {"mode": "totp_generate", "secret": secret, "digits": 8, "period": 60})
    assert pyotp(f"print(pyotp.TOTP('{secret}', digits=8, interval=60).verify('{ours['code']}', valid_window=1))") \
        == "True"
    theirs = pyotp(f"print(pyotp.TOTP('{secret}').now())")
    assert run_node("MFANode", {"secret": secret.lower(), "code": theirs})["valid"] is True
    for counter in (0, 7, 123456789):
        code = pyotp(f"print(pyotp.HOTP('{secret}').at({counter}))")
        out = run_node("MFANode", {"mode": "hotp_validate", "secret": secret, "code": code, "counter": counter})
        assert out == {"valid": True, "next_counter": counter + 1}


class TokenEndpoint(http.server.BaseHTTPRequestHandler):
    seen = []
    status = 200
    body = b'{"access_token":"at","refresh_token":"rt","expires_in":3600,"token_type":"Bearer","x":1}'

    def do_POST(self):
        length = int(self.headers["Content-Length"])
        TokenEndpoint.seen.append((self.path, self.headers["Content-Type"], self.rfile.read(length).decode()))
        self.send_response(TokenEndpoint.status)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(TokenEndpoint.body)

    def log_message(self, *args):
        pass


@pytest.fixture()
def token_endpoint():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TokenEndpoint)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    TokenEndpoint.seen.clear()
    TokenEndpoint.status = 200
    yield f"http://127.0.0.1:{server.server_address[1]}/token"
    server.shutdown()


def test_pkce_follows_rfc7636(run_node):
    out = run_node("OAuth2Node", {"client_id": "c", "redirect_uri": "https://app/cb",
                                  "auth_url": "https://idp.example/authorize"})
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(out["auth_url"]).query)
    expected = base64.urlsafe_b64encode(hashlib.sha256(out["code_verifier"].encode()).digest()).rstrip(b"=").decode()
    assert query["code_challenge"] == [expected]
    assert query["code_challenge_method"] == ["S256"]
    assert query["state"] == [out["state"]]


def test_exchange_posts_the_form_and_reads_the_tokens(run_node, token_endpoint, monkeypatch):
    monkeypatch.setenv("VANTIRO_OUTBOUND_ALLOW", "127.0.0.1")
    inputs = {"mode": "exchange", "client_id": "app", "redirect_uri": "https://app/cb", "code": "the code",
              "code_verifier": "v" * 43, "token_url": token_endpoint}
    out = run_node("OAuth2Node", inputs)
    assert out == {"access_token": "at", "refresh_token": "rt", "expires_in": 3600, "token_type": "Bearer"}
    path, content_type, form = TokenEndpoint.seen[-1]
    assert (path, content_type) == ("/token", "application/x-www-form-urlencoded")
    assert form == ("grant_type=authorization_code&code=the+code&redirect_uri=https%3A%2F%2Fapp%2Fcb"
                    "&client_id=app&client_secret=&code_verifier=" + "v" * 43)

    TokenEndpoint.status = 401
    with pytest.raises(Exception) as failed:
        run_node("OAuth2Node", dict(inputs, client_secret="SENTINEL-SECRET-42"))
    assert "token exchange failed with status 401 Unauthorized" in str(failed.value)
    assert "SENTINEL-SECRET-42" not in str(failed.value)


def test_exchange_to_a_loopback_endpoint_is_refused_unless_allowed(run_node, token_endpoint, monkeypatch):
    monkeypatch.delenv("VANTIRO_OUTBOUND_ALLOW", raising=False)
    with pytest.raises(Exception) as refused:
        run_node("OAuth2Node", {"mode": "exchange", "client_id": "app", "redirect_uri": "r", "code": "c",
                                "code_verifier": "v", "token_url": token_endpoint, "client_secret": "SENTINEL-SECRET-42"})
    assert "token exchange request failed" in str(refused.value)
    assert "SENTINEL-SECRET-42" not in str(refused.value)
    assert TokenEndpoint.seen == []
