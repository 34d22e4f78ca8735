"""JWTAuthNode against PyJWT (under Debian's python3): PyJWT verifies the
node's HS, ES and RS tokens, and the node validates PyJWT's; keys are made by
the openssl tool."""
import json
import subprocess
import time

import pytest

from vantiro import _vantiro


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, text=True, check=True).stdout


@pytest.fixture(scope="module")
def keys():
    ec = openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384")
    rsa = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
    return {"ES384": (ec, openssl("pkey", "-pubout", data=ec)), "RS256": (rsa, openssl("pkey", "-pubout", data=rsa)),
            "HS256": ("s" * 40, "s" * 40)}


def pyjwt(code, **args):
    script = "import json, sys, jwt\nargs = json.load(sys.stdin)\n" + code + "\nprint(json.dumps(result))"
    done = subprocess.run(["/usr/bin/python3", "-c", script], input=json.dumps(args), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def runner():
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("JWTAuthNode", "jwt", {"allow_asymmetric_signing": True, "max_asymmetric_signs_per_minute": 20})
    flow = builder.build(registry)
    return lambda inputs: runtime.execute(flow, inputs)["results"]["jwt"]


@pytest.mark.parametrize("alg", ["HS256", "ES384", "RS256"])
def test_pyjwt_reads_our_tokens_and_we_read_theirs(runner, keys, alg):
    private, public = keys[alg]
    ours = runner({"mode": "sign", "secret": private, "algorithm": alg, "payload": {"sub": "alice", "n": 1}})
    claims = pyjwt("result = jwt.decode(args['token'], args['key'], algorithms=[args['alg']])",
                   token=ours["token"], key=public, alg=alg)
    assert claims["sub"] == "alice" and claims["n"] == 1 and claims["exp"] == ours["expires_at"]

    theirs = pyjwt("result = jwt.encode({'sub': 'bob', 'exp': args['exp']}, args['key'], algorithm=args['alg'])",
                   key=private, alg=alg, exp=int(time.time()) + 600)
    out = runner({"token": theirs, "secret": public, "algorithm": alg})
    assert out["valid"] is True and out["subject"] == "bob"
    tampered = theirs[:-4] + ("AAAA" if not theirs.endswith("AAAA") else "BBBB")
    assert runner({"token": tampered, "secret": public, "algorithm": alg}) == {"valid": False, "claims": {}}
