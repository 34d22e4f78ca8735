#!/usr/bin/python3
"""ID tokens for the verification table, signed by PyJWT. Usage:
mint_id_tokens.py NOW RSA_KEY_PEM EC_KEY_PEM. Prints "jwks\t<key set>"
and then one "<case>\t<token>" line per case."""
import base64
import json
import sys

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

NOW = int(sys.argv[1])
RSA_PEM = open(sys.argv[2], "rb").read()
EC_PEM = open(sys.argv[3], "rb").read()
ISS, AUD = "https://idp.test", "client-1"
LONG_SECRET = "0123456789abcdef0123456789abcdef"


def b64u(n, size=None):
    raw = n.to_bytes(size or (n.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


# Keys loaded once (loading checks an RSA key, which costs more than signing).
RSA_KEY = serialization.load_pem_private_key(RSA_PEM, None)
EC_KEY = serialization.load_pem_private_key(EC_PEM, None)
rsa_pub = RSA_KEY.public_key().public_numbers()
ec_pub = EC_KEY.public_key().public_numbers()
rsa_jwk = {"kty": "RSA", "n": b64u(rsa_pub.n), "e": b64u(rsa_pub.e)}
jwks = {"keys": [
    dict(rsa_jwk, kid="rsa-1", use="sig"),
    dict(rsa_jwk, kid="rsa-nouse"),
    dict(rsa_jwk, kid="enc-1", use="enc"),
    {"kty": "EC", "crv": "P-256", "kid": "ec-1", "x": b64u(ec_pub.x, 32), "y": b64u(ec_pub.y, 32)},
]}
print("jwks\t" + json.dumps(jwks))


def claims(**over):
    c = {"iss": ISS, "sub": "u1", "aud": AUD, "exp": NOW + 600, "iat": NOW, "nonce": "n-1", "email": "u1@example.com"}
    for k, v in over.items():
        if v is None:
            c.pop(k, None)
        else:
            c[k] = v
    return c


def rs(kid="rsa-1", **over):
    headers = {"kid": kid} if kid else {}
    return jwt.encode(claims(**over), RSA_KEY, algorithm="RS256", headers=headers)


ed = ed25519.Ed25519PrivateKey.generate()
header_none = base64.urlsafe_b64encode(b'{"alg":"none","typ":"JWT"}').rstrip(b"=").decode()
payload = base64.urlsafe_b64encode(json.dumps(claims()).encode()).rstrip(b"=").decode()
cases = {
    "good_rs256": rs(),
    "good_no_use": rs(kid="rsa-nouse"),
    "good_es256": jwt.encode(claims(), EC_KEY, algorithm="ES256", headers={"kid": "ec-1"}),
    "alg_none": f"{header_none}.{payload}.",
    "eddsa": jwt.encode(claims(), ed, algorithm="EdDSA", headers={"kid": "rsa-1"}),
    "hs256_long": jwt.encode(claims(), LONG_SECRET, algorithm="HS256"),
    "hs256_short": jwt.encode(claims(), "short-secret", algorithm="HS256"),
    "hs256_empty": jwt.encode(claims(), "", algorithm="HS256"),
    "no_kid": rs(kid=None),
    "use_enc": rs(kid="enc-1"),
    "ec_key_for_rs256": rs(kid="ec-1"),
    "unknown_kid": rs(kid="nope"),
    "aud_list": rs(aud=["other", AUD]),
    "aud_other": rs(aud="other"),
    "issuer_other": rs(iss="https://evil.test"),
    "nonce_missing": rs(nonce=None),
    "nonce_other": rs(nonce="n-2"),
}
# Leeway boundaries for every second of the next 30: the checker picks the
# ones that sit one second inside and outside the leeway at the moment it
# verifies, whatever time minting took.
for t in range(NOW, NOW + 31):
    for d in (59, 61):
        cases[f"exp@{t - d}"] = rs(exp=t - d)
        cases[f"iat@{t + d}"] = rs(iat=t + d)
for name, token in cases.items():
    print(f"{name}\t{token}")
