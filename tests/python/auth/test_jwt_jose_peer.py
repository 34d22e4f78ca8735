"""ES256 and key sets against the npm package jose, a second peer."""
import json
import pathlib
import shutil
import subprocess
import time

import pytest

PEER = pathlib.Path(__file__).resolve().parents[2] / "peers" / "node"


class Jose:
    def __init__(self):
        self.proc = subprocess.Popen(["node", str(PEER / "jose_peer.mjs")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, cwd=PEER)

    def call(self, **request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())


@pytest.fixture(scope="module")
def jose():
    if shutil.which("node") is None or not (PEER / "node_modules" / "jose").exists():
        pytest.skip("jose is not installed (scripts/deps.sh installs it into tests/peers/node)")
    peer = Jose()
    yield peer
    peer.proc.stdin.close()
    peer.proc.wait(timeout=10)


def claims():
    now = int(time.time())
    return {"sub": "user-9", "exp": now + 300, "iat": now, "role": "viewer"}


def test_jose_key_set_and_es256_tokens_verify_here(driver, jose, key):
    jwks = json.dumps({"keys": [
        jose.call(op="jwk", alg="RS256", public_pem=key("rsa2048.pub"), kid="r")["ok"],
        jose.call(op="jwk", alg="ES256", public_pem=key("p256.pub"), kid="e")["ok"],
    ]})
    token = jose.call(op="sign", alg="ES256", private_pem=key("p256.key"), kid="e", claims=claims())["ok"]
    assert driver.ok(op="verify", alg="ES256", jwks=jwks, token=token)["role"] == "viewer"
    assert driver.ok(op="verify", alg="ES256", public_pem=key("p256_compressed.pub"), token=token)["sub"] == "user-9"
    wrong_kid = jose.call(op="sign", alg="ES256", private_pem=key("p256.key"), kid="r", claims=claims())["ok"]
    assert driver.error(op="verify", alg="ES256", jwks=jwks, token=wrong_kid) == \
        "JWKS error: JWKS key type is incompatible with token header algorithm ES256"


def test_our_tokens_verify_in_jose(driver, jose, key):
    for alg, private, public in [("ES256", "p256.key", "p256.pub"), ("RS256", "rsa2048.key", "rsa2048.pub")]:
        c = claims()
        token = driver.ok(op="sign", alg=alg, private_pem=key(private), public_pem=key(public), claims=c)
        assert jose.call(op="verify", alg=alg, token=token, public_pem=key(public)) == {"ok": c}
        tampered = token[:-4] + ("AAAA" if not token.endswith("AAAA") else "BBBB")
        assert jose.call(op="verify", alg=alg, token=tampered, public_pem=key(public)) == \
            {"error": "ERR_JWS_SIGNATURE_VERIFICATION_FAILED"}
    issued = driver.ok(op="service", config={"algorithm": "ES256", "private_key": key("p256.key"),
                                             "public_key": key("p256.pub")}, issue="jwt", claims={"subject": "z"})
    assert jose.call(op="verify", alg="ES256", token=issued["token"], public_pem=key("p256.pub"))["ok"]["sub"] == "z"
