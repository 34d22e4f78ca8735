#!/usr/bin/python3
"""A stand-in OpenID Connect identity provider for the sign-on tests: HTTPS
(http.server + ssl) with the certificate given on the command line, serving
discovery, the token endpoint (both grants; form fields checked in order; ID
tokens signed by PyJWT) and a key set whose fetches it counts, and the error
answers the tests ask for by the authorization code they send.

Usage: stand_in_idp.py HOST PORT CERT KEY SIGNING_KEY_PEM CLIENT_ID CLIENT_SECRET
Prints "ready" once listening. Every accepted connection is counted
(GET /stats gives {"connections": n, "jwks_fetches": m}).

Codes: "ok.<nonce>.<challenge>" gives tokens (the challenge, when not "-",
is checked against the S256 of code_verifier); "invalid" answers 400
invalid_grant; "bad-gateway" 502 with an HTML page; "moved" 302 to /token;
"big" a 200 body of 1 MiB + 1 byte; "exact" a 200 token response padded to
exactly 1 MiB."""
import base64
import hashlib
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography.hazmat.primitives import serialization

HOST, PORT, CERT, KEY, SIGNING, CLIENT_ID, CLIENT_SECRET = sys.argv[1:8]
PORT = int(PORT)
ISSUER = f"https://idp.test:{PORT}" if PORT != 443 else "https://idp.test"
with open(SIGNING, "rb") as f:
    SIGNING_PEM = f.read()
PRIVATE = serialization.load_pem_private_key(SIGNING_PEM, None)
PUB = PRIVATE.public_key().public_numbers()


def b64u(n):
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


JWKS = {"keys": [{"kty": "RSA", "kid": "idp-1", "use": "sig", "alg": "RS256", "n": b64u(PUB.n), "e": b64u(PUB.e)}]}
STATS = {"connections": 0, "jwks_fetches": 0}
LOCK = threading.Lock()
REFRESH = "refresh-token-1"


def id_token(nonce=None):
    now = int(time.time())
    claims = {"iss": ISSUER, "sub": "user-42", "aud": CLIENT_ID, "exp": now + 600, "iat": now,
              "email": "carol@example.com", "name": "Carol", "groups": ["admin", "ops"]}
    if nonce:
        claims["nonce"] = nonce
    return jwt.encode(claims, SIGNING_PEM, algorithm="RS256", headers={"kid": "idp-1"})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/json", headers=()):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.split("?")[0] == "/jwks":
            with LOCK:
                STATS["jwks_fetches"] += 1
            return self.send(200, json.dumps(JWKS))
        if self.path == "/stats":
            with LOCK:
                return self.send(200, json.dumps(STATS))
        if self.path == "/.well-known/openid-configuration":
            return self.send(200, json.dumps({"issuer": ISSUER, "authorization_endpoint": ISSUER + "/authorize",
                                              "token_endpoint": ISSUER + "/token", "jwks_uri": ISSUER + "/jwks"}))
        self.send(404, "{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode()
        fields = urllib.parse.parse_qsl(raw, keep_blank_values=True)
        names = [k for k, _ in fields]
        form = dict(fields)
        if self.path != "/token" or self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
            return self.send(404, "{}")
        grant = form.get("grant_type")
        if grant == "authorization_code":
            expected = ["grant_type", "code", "redirect_uri", "client_id", "client_secret"]
            if "code_verifier" in form:
                expected.append("code_verifier")
        elif grant == "refresh_token":
            expected = ["grant_type", "refresh_token", "client_id", "client_secret"]
        else:
            return self.send(400, json.dumps({"error": "unsupported_grant_type"}))
        if names != expected or form["client_id"] != CLIENT_ID or form["client_secret"] != CLIENT_SECRET:
            return self.send(400, json.dumps({"error": "invalid_request", "error_description": "fields " + ",".join(names)}))
        if grant == "refresh_token":
            if form["refresh_token"] != REFRESH:
                return self.send(400, json.dumps({"error": "invalid_grant"}))
            # No refresh_token in the answer: the client keeps its own.
            return self.send(200, json.dumps({"access_token": "access-2", "token_type": "Bearer", "expires_in": 1800,
                                              "id_token": id_token()}))
        code = form["code"]
        if code == "invalid":
            return self.send(400, json.dumps({"error": "invalid_grant"}))
        if code == "bad-gateway":
            return self.send(502, "<html><body>Bad Gateway</body></html>", "text/html")
        if code == "moved":
            return self.send(302, "", "text/plain", [("Location", ISSUER + "/token")])
        if code == "big":
            return self.send(200, b" " * (1024 * 1024 + 1))
        body = {"access_token": "access-1", "token_type": "Bearer", "refresh_token": REFRESH, "expires_in": 3600}
        if code == "exact":
            body["id_token"] = id_token()
            text = json.dumps(body)
            return self.send(200, text + " " * (1024 * 1024 - len(text)))
        parts = code.split(".")
        if len(parts) != 3 or parts[0] != "ok":
            return self.send(400, json.dumps({"error": "invalid_grant", "error_description": "unknown code"}))
        nonce, challenge = parts[1], parts[2]
        if challenge != "-":
            verifier = form.get("code_verifier", "")
            got = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
            if got != challenge:
                return self.send(400, json.dumps({"error": "invalid_grant", "error_description": "PKCE"}))
        body["id_token"] = id_token(nonce if nonce != "-" else None)
        self.send(200, json.dumps(body))


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = self.socket.accept()
        with LOCK:
            STATS["connections"] += 1
        return CTX.wrap_socket(sock, server_side=True), addr


CTX = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
CTX.load_cert_chain(CERT, KEY)


def main():
    server = Server((HOST, PORT), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
