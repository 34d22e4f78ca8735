"""A loopback receiver for the alert nodes' webhooks (Debian's python3).

Prints its port on the first line of stdout, then serves until killed:
  POST /hook/<key>        records the body and the time it arrived; answers
                          the next status scripted for <key>, else 200
  POST /script/<key>      body: a JSON list of statuses for the next posts
  GET  /log/<key>         JSON list of {"body", "at", "content_type"}
  POST /slow/<ms>         waits, then 200
  GET  /status/<code>     answers <code>
  GET  /slow/<ms>         waits, then 200
  GET  /redirect/<code>   302 to /status/<code>
"""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler

from loopback_server import serve

LOCK = threading.Lock()
SCRIPTS = {}
LOGS = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        parts = self.path.strip("/").split("/")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if parts[0] == "script":
            with LOCK:
                SCRIPTS[parts[1]] = list(json.loads(body))
                LOGS[parts[1]] = []
            self.answer(200)
        elif parts[0] == "hook":
            with LOCK:
                LOGS.setdefault(parts[1], []).append({
                    "body": body.decode("utf-8"), "at": time.monotonic(),
                    "content_type": self.headers.get("Content-Type")})
                queue = SCRIPTS.get(parts[1]) or []
                status = queue.pop(0) if queue else 200
            self.answer(status)
        elif parts[0] == "slow":
            time.sleep(int(parts[1]) / 1000)
            self.answer(200)
        else:
            self.answer(404)

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if parts[0] == "log":
            with LOCK:
                doc = json.dumps(LOGS.get(parts[1], [])).encode()
            self.answer(200, doc)
        elif parts[0] == "status":
            code = int(parts[1])
            self.answer(code, b"" if code in (204, 304) else b"status")
        elif parts[0] == "slow":
            time.sleep(int(parts[1]) / 1000)
            self.answer(200)
        elif parts[0] == "redirect":
            self.send_response(302)
            self.send_header("Location", f"/status/{parts[1]}")
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.answer(200, b"ok")


if __name__ == "__main__":
    serve(Handler)
