"""A loopback stand-in for the Kubernetes API, the Docker Engine API and a
cloud-instance REST service, for the tests of the edge nodes.

Prints its port on the first line of stdout, then serves until killed. Every
request is recorded (method, raw path with its query, headers, body) except
the control paths below. A path may start with /as/<status>/<kind> to choose
the answer; the rest of the path is what is recorded:
  json (default)  {"method", "path"}; a container create answers {"Id": ...}
  status          {"kind": "Status", "code": <status>}
  html            an HTML error page
  text            two log lines
  empty           no body
  noid            a JSON object without "Id"
  dropstart       a container create answers {"Id": "drop-start"}; the start
                  of that container gets no HTTP answer (a line of garbage)
Control:
  GET /__requests       the recorded requests as JSON, then forgets them
  GET /slow/<ms>        waits, then 200 "ok"; counts requests in flight
  GET /__max_inflight   the most requests in flight at once, then resets
  GET /status/<code>    that status with a short body
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

from loopback_server import serve

LOCK = threading.Lock()
RECORDED = []
INFLIGHT = [0, 0]  # now, most


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", content_type="application/json"):
        if isinstance(body, str):
            body = body.encode()
        if status in (204, 304):
            body = b""  # such answers carry no body
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        # The target as sent: the server's parsed path folds a leading "//".
        raw = self.requestline.split(" ")[1] if self.requestline.count(" ") >= 2 else self.path
        if raw == "/__requests":
            with LOCK:
                doc = list(RECORDED)
                RECORDED.clear()
            return self.send(200, json.dumps(doc))
        if raw == "/__max_inflight":
            with LOCK:
                most = INFLIGHT[1]
                INFLIGHT[1] = 0
            return self.send(200, json.dumps(most))
        if raw.startswith("/slow/"):
            with LOCK:
                INFLIGHT[0] += 1
                INFLIGHT[1] = max(INFLIGHT[1], INFLIGHT[0])
            try:
                time.sleep(int(raw.split("/")[2]) / 1000)
            finally:
                with LOCK:
                    INFLIGHT[0] -= 1
            return self.send(200, "ok", "text/plain")
        if raw.startswith("/status/"):
            return self.send(int(raw.split("/")[2]), "status", "text/plain")
        status, kind, path = 200, "json", raw
        if raw.startswith("/as/"):
            parts = raw.split("/", 4)
            status, kind = int(parts[2]), parts[3]
            path = "/" + (parts[4] if len(parts) > 4 else "")
        headers = {}
        for name, value in self.headers.items():
            headers.setdefault(name.lower(), []).append(value)
        with LOCK:
            RECORDED.append({"method": self.command, "path": path, "headers": headers,
                             "body": body.decode("utf-8", "replace")})
        if kind == "html":
            return self.send(status, "<html><body>bad gateway</body></html>", "text/html")
        if kind == "text":
            return self.send(status, "log line 1\nlog line 2\n", "text/plain")
        if kind == "empty":
            return self.send(status)
        if path.endswith("/containers/drop-start/start"):
            self.close_connection = True
            self.wfile.write(b"not an HTTP answer\r\n\r\n")
            return None
        if kind == "dropstart" and path.endswith("/containers/create"):
            return self.send(status, json.dumps({"Id": "drop-start"}))
        if kind == "noid":
            return self.send(status, json.dumps({"message": "no id"}))
        if kind == "status":
            return self.send(status, json.dumps({"kind": "Status", "code": status}))
        if path.endswith("/containers/create"):
            return self.send(status, json.dumps({"Id": "c0ffee", "Warnings": []}))
        return self.send(status, json.dumps({"method": self.command, "path": path}))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


if __name__ == "__main__":
    sys.exit(serve(Handler))
