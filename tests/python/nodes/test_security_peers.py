"""The security nodes checked by independent implementations, run under
Debian's python3 as child processes: AES-GCM and Ed25519 from the
cryptography package, Argon2id from argon2-cffi, and the HTML sanitiser's
output parsed by html5lib over a table of XSS vectors."""
import json
import os
import subprocess
import textwrap

from node_workflows import run_node  # noqa: F401 (fixture)

PEER_PYTHON = "/usr/bin/python3"


def peer(code, **args):
    """Runs `code` under Debian's python3 with `args` (bytes as hex) bound
    to names; its `result` comes back through JSON."""
    prelude = "import json, sys\nargs = json.load(sys.stdin)\n"
    tail = "\nprint(json.dumps(result))\n"
    payload = {k: (v.hex() if isinstance(v, bytes) else v) for k, v in args.items()}
    done = subprocess.run([PEER_PYTHON, "-c", prelude + textwrap.dedent(code) + tail], input=json.dumps(payload),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_encryption_both_ways(run_node):
    key = os.urandom(32)
    out = run_node("EncryptionNode", {"operation": "encrypt", "data": b"attack at dawn", "key": key, "aad": b"hdr"})
    opened = peer("""
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        b = {k: bytes.fromhex(v) for k, v in args.items()}
        result = AESGCM(b["key"]).decrypt(b["nonce"], b["sealed"], b"hdr").hex()
    """, key=key, nonce=out["nonce"], sealed=out["result"])
    assert bytes.fromhex(opened) == b"attack at dawn"

    nonce = os.urandom(12)
    sealed = peer("""
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        b = {k: bytes.fromhex(v) for k, v in args.items()}
        result = AESGCM(b["key"]).encrypt(b["nonce"], "grüße".encode(), None).hex()
    """, key=key, nonce=nonce)
    back = run_node("EncryptionNode", {"operation": "decrypt", "data": bytes.fromhex(sealed), "key": key, "nonce": nonce})
    assert back["result"] == "grüße".encode()


def test_ed25519_both_ways(run_node):
    keys = peer("""
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PrivateFormat, PublicFormat, NoEncryption
        k = Ed25519PrivateKey.generate()
        result = {"seed": k.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption()).hex(),
                  "public": k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex(),
                  "theirs": k.sign(b"other payload").hex()}
    """)
    seed, public, theirs = (bytes.fromhex(keys[k]) for k in ("seed", "public", "theirs"))
    signed = run_node("SignatureVerificationNode", {"operation": "sign", "data": b"payload", "key": seed})
    verified = peer("""
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
        key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(args["public"]))
        try:
            key.verify(bytes.fromhex(args["sig"]), b"payload")
            result = True
        except Exception:
            result = False
    """, public=public, sig=signed["signature"])
    assert verified is True

    for data, valid in ((b"other payload", True), (b"other paylaod", False)):
        out = run_node("SignatureVerificationNode",
                       {"operation": "verify", "data": data, "key": public, "signature": theirs})
        assert out["valid"] is valid
        assert "signature" not in out


def test_argon2_both_ways(run_node):
    ours = run_node("HashingNode", {"data": "correct horse", "algorithm": "argon2id"})["hash"]
    assert ours.startswith("$argon2id$v=19$m=19456,t=2,p=1$")
    assert peer("""
        import argon2
        result = argon2.PasswordHasher().verify(args["hash"], "correct horse")
    """, hash=ours) is True

    theirs = peer("""
        import argon2
        from argon2.low_level import Type, hash_secret
        result = [
            argon2.PasswordHasher(time_cost=3, memory_cost=65536, parallelism=4).hash("s3cret"),
            hash_secret(b"s3cret", b"somesaltsalt", time_cost=2, memory_cost=8192, parallelism=2,
                        hash_len=24, type=Type.I).decode(),
            hash_secret(b"s3cret", b"somesaltsalt", time_cost=1, memory_cost=1024, parallelism=1,
                        hash_len=32, type=Type.D, version=16).decode(),
        ]
    """)
    for stored in theirs:
        for password, matches in (("s3cret", True), ("s3cret!", False)):
            out = run_node("HashingNode", {"data": password, "algorithm": "argon2id", "hash_to_verify": stored})
            assert out["matches"] is matches, stored


XSS_VECTORS = [
    "<script>alert(1)</script>",
    "<img src=x onerror=alert(1)>",
    "<svg/onload=alert(1)>",
    "<a href=\"javascript:alert(1)\">x</a>",
    "<a href=\" &#14;javascript:alert(1)\">x</a>",
    "<a href=\"java\tscript:alert(1)\">x</a>",
    "<iframe src=\"data:text/html,<script>alert(1)</script>\"></iframe>",
    "<div style=\"background:url(javascript:alert(1))\">x</div>",
    "<math><mi xlink:href=\"javascript:alert(1)\">x</mi></math>",
    "<body onload=alert(1)>",
    "<scr<script>ipt>alert(1)</script>",
    "<<script>script>alert(1)<</script>/script>",
    "<img src=\"x` `<script>alert(1)</script>\"` `>",
    "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
    "<style><img src=x onerror=alert(1)></style>",
    "<textarea><script>alert(1)</script></textarea>",
    "<!--<img src=x onerror=alert(1)>-->",
    "<object data=\"javascript:alert(1)\"></object>",
    "<a href=\"vbscript:msgbox(1)\">x</a>",
    "<table><td background=\"javascript:alert(1)\">x</td></table>",
]


def test_sanitised_html_parses_without_active_content(run_node):
    sanitised = [run_node("InputSanitizationNode", {"input": v, "sanitization_type": "html"}) for v in XSS_VECTORS]
    assert all(out["changes_made"] for out in sanitised)
    findings = peer("""
        import html5lib
        def dangerous(tree):
            found = []
            for el in tree.iter():
                if not isinstance(el.tag, str):
                    continue
                name = el.tag.split("}")[-1].lower()
                if name in ("script", "style", "iframe", "object", "embed", "svg", "math"):
                    found.append(name)
                for attr, value in el.attrib.items():
                    attr = attr.split("}")[-1].lower()
                    if attr.startswith("on") or attr == "style":
                        found.append(attr)
                    plain = "".join(ch for ch in value if ch > " ").lower()
                    if attr in ("href", "src", "background", "data") and \\
                            plain.startswith(("javascript:", "vbscript:", "data:")):
                        found.append(attr + "=" + value)
            return found
        result = [dangerous(html5lib.parseFragment(t, treebuilder="etree", namespaceHTMLElements=False))
                  for t in args["texts"]]
    """, texts=[out["sanitized"] for out in sanitised])
    assert all(f == [] for f in findings), [(v, s["sanitized"], f) for v, s, f in zip(XSS_VECTORS, sanitised, findings) if f]
