"""A stand-in for the model providers' HTTPS endpoints, for tests that run in
a network namespace of their own where the providers' host names map to
127.0.0.1 (see tests/python/nodes/test_ai_nodes_workflow.py).

  ai_provider_stub.py make-certs DIR   a throw-away CA (DIR/ca.pem) and a
                                       server certificate for the hosts
  ai_provider_stub.py serve DIR        HTTPS on port 443 with DIR's
                                       certificate; prints the plain-HTTP
                                       control port on its first line

Every request on 443 is recorded (host, method, path, query, headers, body).
Replies come from a queue the test fills through the control port, else a
canned reply of the endpoint's wire family:
  POST /queue     a JSON list of {"status", "json" | "raw", "content_type",
                  "delay_ms"}
  GET  /requests  the recorded requests, oldest first
  POST /reset     empties the queue and the record
Embeddings are deterministic: a 16-dimensional count of each character's
code point modulo 16, normalised, so texts sharing letters lie close.
"""
import base64
import json
import math
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HOSTS = ["api.openai.com", "api.anthropic.com", "generativelanguage.googleapis.com",
         "api.mistral.ai", "api.cohere.ai", "api.deepseek.com"]

LOCK = threading.Lock()
QUEUE = []
RECORD = []


def make_certs(directory):
    os.makedirs(directory, exist_ok=True)

    def run(*args):
        subprocess.run(args, check=True, cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=vantiro test provider CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=providers", "-keyout", "server.key",
        "-out", "server.csr")
    with open(os.path.join(directory, "ext.cnf"), "w") as ext:
        ext.write("subjectAltName=" + ",".join(["IP:127.0.0.1"] + ["DNS:" + h for h in HOSTS]) + "\n")
        ext.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")


def embed(text):
    v = [0.0] * 16
    for ch in text.lower():
        if ch.isalnum():
            v[ord(ch) % 16] += 1.0
    norm = math.sqrt(sum(x * x for x in v)) or 1.0
    return [round(x / norm, 6) for x in v]


def last_user_text(body):
    for m in reversed(body.get("messages") or []):
        if m.get("role") == "user":
            content = m.get("content", "")
            return content if isinstance(content, str) else ""
    for c in reversed(body.get("contents") or []):
        return c["parts"][0]["text"]
    return ""


def canned(path, body):
    if path.endswith("/chat/completions"):
        return 200, {"choices": [{"message": {"role": "assistant", "content": "stub: " + last_user_text(body)},
                                  "finish_reason": "stop"}],
                     "usage": {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10}}
    if path.endswith("/messages"):
        return 200, {"content": [{"type": "text", "text": "stub: " + last_user_text(body)}],
                     "stop_reason": "end_turn", "usage": {"input_tokens": 7, "output_tokens": 3}}
    if path.endswith(":generateContent"):
        return 200, {"candidates": [{"content": {"parts": [{"text": "stub: "}, {"text": last_user_text(body)}]}}],
                     "usageMetadata": {"promptTokenCount": 7, "candidatesTokenCount": 3, "totalTokenCount": 10}}
    if path.endswith("/embeddings") or path.endswith(":embedContent"):
        texts = body.get("input")
        texts = [texts] if isinstance(texts, str) else texts
        return 200, {"data": [{"embedding": embed(t), "index": i} for i, t in enumerate(texts)],
                     "usage": {"prompt_tokens": len(texts), "total_tokens": len(texts)}}
    if path.endswith("/images/generations"):
        n = body.get("n", 1)
        return 200, {"data": [{"b64_json": base64.b64encode(b"png%d" % i).decode(), "revised_prompt": "revised"}
                              for i in range(n)]}
    if path.endswith("/audio/transcriptions"):
        return 200, {"text": "hello from audio", "duration": 2.5, "language": "en", "segments": []}
    return 404, {"error": {"message": "no such endpoint " + path}}


class ProviderHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        parts = urlsplit(self.path)
        entry = {"host": (self.headers.get("Host") or "").split(":")[0], "method": self.command,
                 "path": parts.path, "query": parse_qs(parts.query),
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": raw.decode("utf-8", "replace")}
        with LOCK:
            RECORD.append(entry)
            reply = QUEUE.pop(0) if QUEUE else None
        if reply is None:
            try:
                body = json.loads(raw or b"{}")
            except ValueError:
                body = {}
            if parts.path.endswith("/audio/speech"):
                self.reply(200, b"ID3-audio-bytes", "audio/mpeg")
                return
            status, doc = canned(parts.path, body)
            self.reply(status, json.dumps(doc).encode(), "application/json")
            return
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000)
        if "raw" in reply:
            data = reply["raw"].encode() if isinstance(reply["raw"], str) else bytes(reply["raw"])
        else:
            data = json.dumps(reply.get("json")).encode()
        self.reply(reply.get("status", 200), data, reply.get("content_type", "application/json"))

    def reply(self, status, data, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, doc):
        data = json.dumps(doc).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with LOCK:
            self.answer(list(RECORD))

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        with LOCK:
            if self.path == "/queue":
                QUEUE.extend(json.loads(raw))
            elif self.path == "/reset":
                QUEUE.clear()
                RECORD.clear()
        self.answer({"ok": True})


def serve(directory):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
    https = ThreadingHTTPServer(("127.0.0.1", 443), ProviderHandler)
    https.daemon_threads = True
    https.socket = context.wrap_socket(https.socket, server_side=True)
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    control.daemon_threads = True
    threading.Thread(target=https.serve_forever, daemon=True).start()
    print(control.server_address[1], flush=True)
    control.serve_forever()


if __name__ == "__main__":
    {"make-certs": make_certs, "serve": serve}[sys.argv[1]](sys.argv[2])
