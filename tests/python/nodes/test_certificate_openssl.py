"""CertificateNode against certificates made by the openssl tool (a CA, a
leaf it signed, an RSA self-signed one with alternative names): names,
fingerprint and serial agree with what openssl itself reports."""
import subprocess

import pytest

from vantiro import _vantiro


def openssl(*args, cwd):
    return subprocess.run(["openssl", *args], capture_output=True, text=True, check=True, cwd=cwd).stdout


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "30", "-subj", "/C=NL/O=Test CA/CN=Root", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
            "-subj", "/CN=leaf.example", cwd=d)
    (d / "ext.cnf").write_text("subjectAltName=DNS:leaf.example,IP:10.1.2.3\n")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "0x00ff01",
            "-days", "5", "-extfile", "ext.cnf", "-out", "leaf.pem", cwd=d)
    return d


def fingerprint(path, cwd):
    text = openssl("x509", "-in", str(path), "-noout", "-fingerprint", "-sha256", cwd=cwd)
    return text.split("=", 1)[1].strip().replace(":", "").lower()


def test_chain_members_read_like_openssl_reads_them(certificates):
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("CertificateNode", "c", {})
    flow = builder.build(registry)
    read = lambda name: runtime.execute(flow, {"operation": "validate",
                                               "certificate": (certificates / name).read_text()})["results"]["c"]
    ca, leaf = read("ca.pem"), read("leaf.pem")
    assert ca["subject"] == ca["issuer"] == "C=NL, O=Test CA, CN=Root"
    assert leaf["subject"] == "CN=leaf.example" and leaf["issuer"] == ca["subject"]
    assert leaf["san_entries"] == ["DNSName(leaf.example)", "IPAddress(0a:01:02:03)"]
    assert leaf["serial"] == "ff01"
    assert leaf["is_expired"] is False and leaf["valid_until"] - leaf["valid_from"] == 5 * 86400
    for name, out in (("ca.pem", ca), ("leaf.pem", leaf)):
        assert out["fingerprint"] == fingerprint(certificates / name, certificates)
    serial = openssl("x509", "-in", "leaf.pem", "-noout", "-serial", cwd=certificates).split("=", 1)[1].strip()
    assert int(serial, 16) == int(leaf["serial"], 16)
