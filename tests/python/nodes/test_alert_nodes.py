"""The alert nodes against real peers on loopback: a webhook receiver that
records bodies and answers scripted statuses (tests/support/alert_receiver.py)
and aiosmtpd with STARTTLS and AUTH (tests/support/smtp_peer.py), both run by
Debian's python3. 127.0.0.1 is allowed through VANTIRO_OUTBOUND_ALLOW; without
it the guard refuses every delivery."""
import email
import email.policy
import json
import pathlib
import re
import subprocess
import time
import urllib.request

import pytest

from vantiro import _vantiro

SUPPORT = pathlib.Path(__file__).resolve().parents[2] / "support"
DEBIAN_PYTHON = "/usr/bin/python3"
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def spawn(*args):
    child = subprocess.Popen([DEBIAN_PYTHON, *map(str, args)], stdout=subprocess.PIPE, text=True)
    return child, int(child.stdout.readline())


@pytest.fixture(scope="module")
def receiver():
    child, port = spawn(SUPPORT / "alert_receiver.py")
    yield f"http://127.0.0.1:{port}"
    child.kill()
    child.wait()


@pytest.fixture
def allowed(monkeypatch):
    monkeypatch.setenv("VANTIRO_OUTBOUND_ALLOW", "127.0.0.1")


def script(receiver, key, statuses):
    request = urllib.request.Request(f"{receiver}/script/{key}", data=json.dumps(statuses).encode(), method="POST")
    urllib.request.urlopen(request).read()


def received(receiver, key):
    return json.loads(urllib.request.urlopen(f"{receiver}/log/{key}").read())


def run(type_name, inputs, config=None):
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    builder = _vantiro.WorkflowBuilder()
    builder.add_node(type_name, "n", config or {})
    return runtime.execute(builder.build(registry), inputs)["results"]["n"]


METADATA = {"a": True, "b": 2.0, "c": None, "d": [1], "e": -3, "f": "x"}


def test_chat_forms_as_the_receiver_records_them(receiver, allowed):
    cases = [
        ("SlackAlertNode", {"severity": "Error", "channel": ""}),
        ("TeamsAlertNode", {"severity": "critical"}),
        ("DiscordAlertNode", {"severity": "warning", "title": ""}),
    ]
    for type_name, extra in cases:
        script(receiver, type_name, [])
        out = run(type_name, {"webhook_url": f"{receiver}/hook/{type_name}", "message": "disk ½ full",
                              "metadata": METADATA, **extra})
        assert out["sent"] is True and out["response_status"] == 200
        assert UUID.match(out["alert_id"]) and abs(out["timestamp"] - time.time()) < 5
        [hit] = received(receiver, type_name)
        assert hit["content_type"] == "application/json"
        raw = hit["body"]
        body = json.loads(raw)
        # Keys in ascending order, no white space, raw UTF-8.
        assert json.dumps(body, separators=(",", ":"), sort_keys=True, ensure_ascii=False) == raw
        assert out["alert_id"] not in raw
        if type_name == "SlackAlertNode":
            assert raw.startswith('{"attachments":[{"blocks":')
            [attachment] = body["attachments"]
            assert attachment["color"] == "#2ECC71" and body["channel"] == ""
            header, section, fields = attachment["blocks"]
            assert header["text"] == {"type": "plain_text", "text": ":information_source: Alert: ERROR"}
            assert section["text"] == {"type": "mrkdwn", "text": "disk ½ full"}
            assert [f["text"] for f in fields["fields"]] == ["*a:* true", "*b:* 2", "*e:* -3", "*f:* x"]
        elif type_name == "TeamsAlertNode":
            card = body["attachments"][0]["content"]
            assert raw.index('"$schema"') < raw.index('"body"')
            assert card["type"] == "AdaptiveCard" and card["version"] == "1.4"
            title, message, facts = card["body"]
            assert title["text"] == "\U0001F6A8 Alert: CRITICAL" and title["color"] == "attention"
            assert message == {"type": "TextBlock", "text": "disk ½ full", "wrap": True}
            assert [(f["title"], f["value"]) for f in facts["facts"]] == [("a", "true"), ("b", "2"), ("e", "-3"),
                                                                           ("f", "x")]
        else:
            [embed] = body["embeds"]
            assert list(embed) == ["color", "description", "fields", "timestamp", "title"]
            assert embed["title"] == "" and embed["color"] == 15965202
            assert embed["timestamp"].endswith("+00:00")
            assert embed["fields"][0] == {"inline": True, "name": "a", "value": "true"}


def test_pagerduty_event_and_retries_on_429(receiver, allowed):
    script(receiver, "pd", [429, 429, 429, 202])
    out = run("PagerDutyAlertNode", {"routing_key": "R1", "summary": "db down", "severity": "Critical"},
              {"events_url": f"{receiver}/hook/pd"})
    assert out["sent"] is True and out["response_status"] == 202
    hits = received(receiver, "pd")
    assert len(hits) == 4
    gaps = [b["at"] - a["at"] for a, b in zip(hits, hits[1:])]
    assert [g >= w for g, w in zip(gaps, (0.1, 0.2, 0.4))] == [True] * 3
    raw = hits[-1]["body"]
    assert re.match(r'^\{"dedup_key":.*"event_action":"trigger","payload":\{"severity":"warning","source":"vantiro",'
                    r'"summary":"db down","timestamp":"[^"]+\+00:00"\},"routing_key":"R1"\}$', raw)
    event = json.loads(raw)
    assert event["dedup_key"] == out["dedup_key"] != out["alert_id"] and UUID.match(out["dedup_key"])

    script(receiver, "pd2", [400])
    out = run("PagerDutyAlertNode", {"routing_key": "R", "summary": "s", "dedup_key": "k-1", "component": "api",
                                     "source": "host-a", "severity": "error"},
              {"events_url": f"{receiver}/hook/pd2"})
    assert (out["sent"], out["response_status"], out["dedup_key"]) == (False, 400, "k-1")
    [hit] = received(receiver, "pd2")
    assert json.loads(hit["body"])["payload"] == {"component": "api", "severity": "error", "source": "host-a",
                                                  "summary": "s", "timestamp": json.loads(hit["body"])["payload"]["timestamp"]}


@pytest.mark.parametrize("type_name, config, statuses, attempts, sent, status", [
    ("SlackAlertNode", {"max_retries": 2}, [503] * 5, 3, False, 503),
    ("SlackAlertNode", {}, [404], 1, False, 404),
    ("TeamsAlertNode", {"max_retries": 0}, [500], 1, False, 500),
    ("DiscordAlertNode", {"max_retries": 3.5}, [500, 429, 204], 3, True, 204),
    ("AlertNode", {}, [429], 1, False, 429),
    ("AlertNode", {"max_retries": 1}, [502, 200], 2, True, 200),
])
def test_delivery_retries_and_outcomes(receiver, allowed, type_name, config, statuses, attempts, sent, status):
    key = f"r-{type_name}-{len(statuses)}-{attempts}"
    script(receiver, key, statuses)
    out = run(type_name, {"webhook_url": f"{receiver}/hook/{key}", "message": "m"}, config)
    assert (out["sent"], out["response_status"]) == (sent, status)
    assert len(received(receiver, key)) == attempts


def test_alert_node_payloads(receiver, allowed):
    meta = {"a": True, "b": 2.5, "c": -3, "d": "x", "e": None}
    out = run("AlertNode", {"message": "", "severity": "ERROR", "metadata": meta})
    assert (out["sent"], out["response_status"]) == (False, 0)
    payload = out["payload"]
    assert payload["metadata"] == {"a": True, "c": -3, "d": "x"} and payload["severity"] == "ERROR"
    assert payload["alert_id"] == out["alert_id"] and payload["message"] == ""
    slack = run("AlertNode", {"message": "m", "alert_type": "slack", "metadata": meta})["payload"]
    blocks = slack["attachments"][0]["blocks"]
    assert blocks[0]["text"]["text"] == ":information_source: Alert: INFO"
    assert [f["text"] for f in blocks[2]["fields"]] == ["*c:* -3", "*d:* x"]
    discord = run("AlertNode", {"message": "m", "alert_type": "discord", "severity": "critical", "metadata": meta})
    embed = discord["payload"]["embeds"][0]
    assert embed["color"] == 16711680 and embed["title"] == "Alert: CRITICAL"
    assert embed["fields"] == [{"inline": True, "name": "c", "value": "-3"}, {"inline": True, "name": "d", "value": "x"}]
    assert run("AlertNode", {"message": "m", "alert_type": "Slack"})["payload"]["metadata"] == {}

    script(receiver, "generic", [])
    out = run("AlertNode", {"message": "m", "webhook_url": f"{receiver}/hook/generic"})
    [hit] = received(receiver, "generic")
    assert re.match(r'^\{"alert_id":"[0-9a-f-]{36}","message":"m","metadata":\{\},"severity":"info","timestamp":\d+\}$',
                    hit["body"])


@pytest.mark.parametrize("type_name, inputs, config, error", [
    ("SlackAlertNode", {}, {}, "webhook_url"),
    ("DiscordAlertNode", {"webhook_url": 5, "message": "m"}, {}, "webhook_url"),
    ("TeamsAlertNode", {"webhook_url": "http://127.0.0.1:1/"}, {}, "message"),
    ("PagerDutyAlertNode", {}, {}, "routing_key"),
    ("AlertNode", {"message": 3}, {}, "message"),
    ("SlackAlertNode", {"webhook_url": "u", "message": "m"}, {"max_retries": -1}, "failed to create node .n."),
])
def test_refused_inputs_and_settings(type_name, inputs, config, error):
    with pytest.raises(RuntimeError, match=error):
        run(type_name, inputs, config)


def test_guard_refuses_unlisted_loopback_and_failures_stay_outputs(receiver, monkeypatch):
    monkeypatch.delenv("VANTIRO_OUTBOUND_ALLOW", raising=False)
    for type_name in ("SlackAlertNode", "AlertNode"):
        script(receiver, "blocked", [])
        out = run(type_name, {"webhook_url": f"{receiver}/hook/blocked", "message": "m"}, {"max_retries": 1})
        assert (out["sent"], out["response_status"]) == (False, 0)
        assert received(receiver, "blocked") == []
    out = run("PagerDutyAlertNode", {"routing_key": "r", "summary": "s"},
              {"events_url": "", "max_retries": 0})
    assert (out["sent"], out["response_status"]) == (False, 0)


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    """A test CA and a server certificate for 127.0.0.1 signed by it."""
    d = tmp_path_factory.mktemp("smtp-tls")
    def ssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=vantiro test CA")
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (d / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    ssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    return d


def smtp_server(tmp_path_factory, tls_files, mode):
    out = tmp_path_factory.mktemp(f"mail-{mode}")
    child, port = spawn(SUPPORT / "smtp_peer.py", out, tls_files / "server.pem", tls_files / "server.key", mode,
                        "alice", "s3cret:pw")
    return child, port, out


@pytest.fixture(scope="module")
def smtp_tls(tmp_path_factory, tls_files):
    child, port, out = smtp_server(tmp_path_factory, tls_files, "starttls")
    yield port, out
    child.kill()
    child.wait()


@pytest.fixture(scope="module")
def smtp_plain(tmp_path_factory, tls_files):
    child, port, out = smtp_server(tmp_path_factory, tls_files, "plain")
    yield port, out
    child.kill()
    child.wait()


def mail_inputs(port, **extra):
    return {"smtp_host": "127.0.0.1", "smtp_port": port, "from_address": "Ops Bot <ops@example.org>",
            "to_address": "oncall@example.org", "subject": "disk full", "body": "line one\nline two", **extra}


def last_mail(out_dir):
    names = sorted(out_dir.glob("*.eml"), key=lambda p: int(p.stem))
    newest = names[-1]
    meta = json.loads(newest.with_suffix(".json").read_text())
    return email.message_from_bytes(newest.read_bytes(), policy=email.policy.default), meta, len(names)


def test_mail_over_starttls_with_authentication(smtp_tls, tls_files, allowed, monkeypatch):
    port, out_dir = smtp_tls
    monkeypatch.setenv("SSL_CERT_FILE", str(tls_files / "ca.pem"))
    out = run("EmailAlertNode", mail_inputs(port, smtp_username="alice", smtp_password="s3cret:pw"))
    assert out["sent"] is True and out["message_id"] == "Message accepted for delivery"
    assert UUID.match(out["alert_id"])
    message, meta, _ = last_mail(out_dir)
    assert meta == {"mail_from": "ops@example.org", "rcpt_tos": ["oncall@example.org"], "authenticated": True,
                    "mechanism": "PLAIN", "tls": True}
    assert message["Subject"] == "disk full" and message["To"] == "oncall@example.org"
    assert message["From"].addresses[0].display_name == "Ops Bot"
    assert message["Content-Transfer-Encoding"] == "7bit" and message.get_content_type() == "text/plain"
    assert message.get_content().replace("\r\n", "\n") == "line one\nline two\n" and message["Date"] is not None
    assert out["alert_id"] not in message.as_string()

    # A hostile subject is one encoded header; non-ASCII bodies leave 7bit.
    hostile = "alert\r\nBcc: victim@example.org\r\nX-Injected: 1"
    out = run("EmailAlertNode", mail_inputs(port, smtp_username="alice", smtp_password="s3cret:pw",
                                            subject=hostile, body="température élevée " + "x" * 300))
    assert out["sent"] is True
    message, meta, _ = last_mail(out_dir)
    assert message["Bcc"] is None and message["X-Injected"] is None
    assert message["Subject"] == hostile and meta["rcpt_tos"] == ["oncall@example.org"]
    assert message["Content-Transfer-Encoding"] == "base64"
    assert message.get_content().rstrip("\n") == "température élevée " + "x" * 300

    # A wrong password: refused, reported in the outputs.
    out = run("EmailAlertNode", mail_inputs(port, smtp_username="alice", smtp_password="nope"), {"max_retries": 0})
    assert (out["sent"], out["message_id"]) == (False, "")


def test_tls_asked_of_a_server_without_starttls_fails(smtp_plain, tls_files, allowed, monkeypatch):
    port, out_dir = smtp_plain
    monkeypatch.setenv("SSL_CERT_FILE", str(tls_files / "ca.pem"))
    out = run("EmailAlertNode", mail_inputs(port), {"max_retries": 1})
    assert out["sent"] is False and not list(out_dir.glob("*.eml"))
    out = run("EmailAlertNode", mail_inputs(port, use_tls=False, smtp_username="only-user"))
    assert out["sent"] is True
    message, meta, count = last_mail(out_dir)
    assert count == 1 and meta["tls"] is False and meta["authenticated"] is False


def test_mail_guard_and_refused_inputs(smtp_plain, monkeypatch):
    port, out_dir = smtp_plain
    monkeypatch.delenv("VANTIRO_OUTBOUND_ALLOW", raising=False)
    before = len(list(out_dir.glob("*.eml")))
    out = run("EmailAlertNode", mail_inputs(port, use_tls=False), {"max_retries": 0})
    assert out["sent"] is False and len(list(out_dir.glob("*.eml"))) == before
    cases = [
        ({"subject": "s"}, "smtp_host"),
        (mail_inputs(port, body=5), "body"),
        (mail_inputs(port, from_address="no-at-sign", to_address="also bad"), "from_address.*Missing domain or user"),
        (mail_inputs(port, to_address="a@example.org, b@example.org"), "to_address"),
        (mail_inputs(port, from_address="ops@example.org\r\nBcc: x@example.org"), "from_address.*Invalid input"),
        (mail_inputs(port, to_address="x@example.org\nBcc: y@example.org"), "to_address"),
        (mail_inputs(port, to_address="Name <x@example.org"), "Unbalanced angle bracket"),
    ]
    for inputs, error in cases:
        with pytest.raises(RuntimeError, match=error):
            run("EmailAlertNode", inputs)
