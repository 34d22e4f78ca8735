"""JSON Web Tokens against PyJWT: each side verifies the other's tokens, and
the engine's refusals carry their exact texts."""
import base64
import hashlib
import hmac
import json
import time

import pytest

jwt = pytest.importorskip("jwt", reason="PyJWT (python3-jwt) is installed for Debian's interpreter only")
from jwt.algorithms import ECAlgorithm, RSAAlgorithm  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

SECRET = "0123456789abcdef0123456789abcdef-peer"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hand_made(header, payload, secret=SECRET, digest=hashlib.sha256):
    """A token with exactly this header and payload text, HMAC-signed."""
    signing_input = b64(header.encode()) + "." + b64(payload.encode())
    tag = hmac.new(secret.encode() if isinstance(secret, str) else secret, signing_input.encode(), digest).digest()
    return signing_input + "." + b64(tag)


def claims(**extra):
    now = int(time.time())
    return {"sub": "user-1", "exp": now + 300, "iat": now, **extra}


def jwks_of(*jwks):
    return json.dumps({"keys": list(jwks)})


def public_jwk(pem, kid, algorithm=RSAAlgorithm, **extra):
    key = serialization.load_pem_public_key(pem.encode())
    jwk = json.loads(algorithm.to_jwk(key))
    jwk.update(kid=kid, **extra)
    return jwk


@pytest.mark.parametrize("alg", ["HS256", "HS384", "HS512"])
def test_pyjwt_verifies_our_hmac_tokens_and_we_verify_its(driver, alg):
    c = claims(role="admin", aud=["api"], custom={"n": [1, 2]})
    token = driver.ok(op="sign", alg=alg, secret=SECRET, claims=c)
    assert jwt.get_unverified_header(token) == {"typ": "JWT", "alg": alg}
    assert jwt.decode(token, SECRET, algorithms=[alg], audience="api") == c

    theirs = jwt.encode(claims(tenant_id="t1"), SECRET, algorithm=alg)
    assert driver.ok(op="verify", alg=alg, secret=SECRET, token=theirs)["tenant_id"] == "t1"


@pytest.mark.parametrize("alg,private,public", [("RS256", "rsa2048.key", "rsa2048.pub"),
                                                ("ES256", "p256.key", "p256.pub")])
def test_asymmetric_tokens_both_ways(driver, key, alg, private, public):
    c = claims()
    token = driver.ok(op="sign", alg=alg, private_pem=key(private), public_pem=key(public), claims=c)
    assert jwt.decode(token, key(public), algorithms=[alg]) == c

    theirs = jwt.encode(claims(permissions=["a.read"]), key(private), algorithm=alg)
    got = driver.ok(op="verify", alg=alg, public_pem=key(public), token=theirs)
    assert got["permissions"] == ["a.read"]


def test_we_verify_pyjwt_tokens_through_its_jwks(driver, key):
    doc = jwks_of(public_jwk(key("rsa2048.pub"), "rsa-1"),
                  public_jwk(key("p256.pub"), "ec-1", algorithm=ECAlgorithm))
    rs = jwt.encode(claims(), key("rsa2048.key"), algorithm="RS256", headers={"kid": "rsa-1"})
    assert driver.ok(op="verify", alg="RS256", jwks=doc, token=rs)["sub"] == "user-1"
    es = jwt.encode(claims(), key("p256.key"), algorithm="ES256", headers={"kid": "ec-1"})
    assert driver.ok(op="verify", alg="ES256", jwks=doc, token=es)["sub"] == "user-1"


def test_refusal_texts(driver, key):
    def verify(token, **config):
        return driver.error(op="verify", token=token, **config)

    hs = {"alg": "HS256", "secret": SECRET}
    now = int(time.time())
    none_token = jwt.encode(claims(), None, algorithm="none")
    assert verify(none_token, **hs).startswith(
        "JWT validation failed: JSON error: unknown variant `none`, expected one of `HS256`")

    # Key confusion: an HS256 token keyed with the RSA public key's PEM text.
    public_pem = key("rsa2048.pub")
    forged = hand_made('{"typ":"JWT","alg":"HS256"}', json.dumps(claims()), secret=public_pem)
    assert verify(forged, alg="RS256", public_pem=public_pem) == "JWT validation failed: InvalidAlgorithm"

    eddsa = jwt.encode(claims(), serialization.load_pem_private_key(key("ed25519.key").encode(), None),
                       algorithm="EdDSA")
    assert verify(eddsa, alg="RS256", public_pem=public_pem) == "JWT validation failed: InvalidAlgorithm"

    assert driver.ok(op="verify", token=jwt.encode(claims(exp=now - 55), SECRET), **hs)
    assert verify(jwt.encode(claims(exp=now - 65), SECRET), **hs) == "JWT validation failed: ExpiredSignature"
    assert verify(jwt.encode(claims(iss="other"), SECRET), issuer="idp", **hs) == \
        "JWT validation failed: InvalidIssuer"
    assert verify(jwt.encode(claims(aud=["x"]), SECRET), audience=["a", "b"], **hs) == \
        "JWT validation failed: InvalidAudience"
    assert verify(jwt.encode(claims(), SECRET), required_claims=["iss"], **hs) == \
        "JWT validation failed: Missing required claim: iss"
    dup_nbf = hand_made('{"alg":"HS256"}', '{"sub":"u","exp":%d,"iat":%d,"nbf":1,"nbf":2}' % (now + 60, now))
    assert verify(dup_nbf, **hs).startswith("JWT validation failed: JSON error: duplicate field `nbf`")
    assert verify(jwt.encode(claims(iat=now - 500), SECRET), max_age_secs=300, **hs).startswith(
        "token too old: age ")
    assert verify(jwt.encode(claims(), SECRET, algorithm="HS512"), **hs) == "JWT validation failed: InvalidAlgorithm"
    assert verify(jwt.encode(claims(), SECRET), alg="HS256", secret="short") == \
        "JWT secret too weak: must be at least 32 bytes for HS256"


def test_key_set_refusal_texts(driver, key):
    rsa_jwk = public_jwk(key("rsa2048.pub"), "r1")
    rs = lambda kid=None: jwt.encode(claims(), key("rsa2048.key"), algorithm="RS256",  # noqa: E731
                                     headers={"kid": kid} if kid else None)

    def verify(token, doc, alg="RS256"):
        return driver.error(op="verify", alg=alg, jwks=doc, token=token)

    assert verify(rs(), jwks_of(rsa_jwk)) == \
        "JWKS error: token header has no 'kid'; cannot select a JWKS verification key"
    assert verify(rs("r9"), jwks_of(rsa_jwk)) == \
        "JWKS error: no JWKS key matches kid 'r9' (key rotation? re-fetch the JWKS and retry)"
    assert verify(rs("e1"), jwks_of(public_jwk(key("rsa2048.pub"), "e1", use="enc"))) == \
        "JWKS error: JWKS key selected by kid is not marked for signature use ('use' != 'sig')"
    es = jwt.encode(claims(), key("p256.key"), algorithm="ES256", headers={"kid": "r1"})
    assert verify(es, jwks_of(rsa_jwk), alg="ES256") == \
        "JWKS error: JWKS key type is incompatible with token header algorithm ES256"
    many = jwks_of(*[dict(rsa_jwk, kid=f"k{i}") for i in range(65)])
    assert verify(rs("k1"), many) == "JWKS error: JWKS carries 65 keys, exceeding the 64-key cap"
    assert driver.ok(op="verify", alg="RS256", jwks=jwks_of(*[dict(rsa_jwk, kid=f"k{i}") for i in range(64)]),
                     token=rs("k63"))


def test_token_service_interoperates(driver, key):
    config = {"secret": SECRET, "issuer": "svc"}
    issued = driver.ok(op="service", config=config, issue="jwt", claims={"subject": "bob", "scopes": ["r"]})
    decoded = jwt.decode(issued["token"], SECRET, algorithms=["HS256"])
    assert decoded["sub"] == "bob" and decoded["iss"] == "svc" and decoded["scopes"] == ["r"]
    assert len(decoded["jti"]) == 36

    now = int(time.time())
    theirs = jwt.encode({"sub": "carol", "iat": now, "exp": now + 60, "jti": "j-1"}, SECRET, algorithm="HS256")
    expired = jwt.encode({"sub": "carol", "iat": now, "exp": now - 5}, SECRET, algorithm="HS256")
    answer = driver.ok(op="service", config=config, validate=[theirs, expired, theirs + "x"])
    assert answer["validations"] == [
        {"status": "valid", "subject": "carol", "jti": "j-1"},
        {"status": "expired"},
        {"status": "invalid", "reason": "invalid signature"},
    ]

    es_config = {"algorithm": "ES256", "private_key": key("p256.key"), "public_key": key("p256.pub")}
    es = driver.ok(op="service", config=es_config, issue="jwt", claims={"subject": "dave"})["token"]
    assert jwt.decode(es, key("p256.pub"), algorithms=["ES256"])["sub"] == "dave"
    theirs = jwt.encode({"sub": "erin", "iat": now, "exp": now + 60}, key("p256.key"), algorithm="ES256")
    verify_only = {"algorithm": "ES256", "public_key": key("p256.pub")}
    assert driver.ok(op="service", config=verify_only, validate=[theirs])["validations"] == [
        {"status": "valid", "subject": "erin"}]
    assert driver.error(op="service", config={"secret": ""}) == \
        "Token error: secret too weak: must be at least 32 bytes for HS256"
