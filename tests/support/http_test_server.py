"""A loopback HTTP server for the tests of the HTTP nodes.

Prints its port on the first line of stdout, then serves until killed:
  /status/<code>        that status; body "status <code>"
  /echo                 the request as JSON: method, path, query, headers
                        (name -> list of values), body text
  /delay/<ms>           waits, then 200 "slept"
  /redirect?to=<url>    302 to <url>
  /chunked              a chunked JSON body
  /typed?ct=&body=      the given content type and body
  /flaky/<key>/<n>      503 for the first <n> requests of <key>, then 200
  /count/<key>          how many requests /flaky/<key>/... has seen
  /odd-headers          two set-cookie headers and one holding a byte > 127
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from loopback_server import serve

COUNTS = {}
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", content_type="text/plain", extra=()):
        if isinstance(body, str):
            body = body.encode()
        if status in (204, 304):
            # These answers carry no body; bytes after them would be read as
            # the start of the next answer on a reused connection.
            body = b""
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = parse_qs(url.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        head = parts[0]
        if head == "status":
            self.send(int(parts[1]), "status " + parts[1])
        elif head == "echo":
            headers = {}
            for name, value in self.headers.items():
                headers.setdefault(name.lower(), []).append(value)
            doc = {"method": self.command, "path": url.path, "query": url.query,
                   "headers": headers, "body": body.decode("utf-8", "replace")}
            self.send(200, json.dumps(doc), "application/json")
        elif head == "delay":
            time.sleep(int(parts[1]) / 1000)
            self.send(200, "slept")
        elif head == "redirect":
            self.send(302, "", None, [("Location", query["to"][0])])
        elif head == "chunked":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b'{"parts": [1, ', b"2, 3]}"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif head == "typed":
            self.send(200, query.get("body", [""])[0], query.get("ct", [""])[0] or None)
        elif head == "flaky":
            with LOCK:
                COUNTS[parts[1]] = COUNTS.get(parts[1], 0) + 1
                seen = COUNTS[parts[1]]
            self.send(503 if seen <= int(parts[2]) else 200, "attempt %d" % seen)
        elif head == "count":
            with LOCK:
                self.send(200, str(COUNTS.get(parts[1], 0)))
        elif head == "odd-headers":
            self.send_response(200)
            self.send_header("Set-Cookie", "a=1")
            self.send_header("Set-Cookie", "b=2")
            self.send_header("X-Plain", "fine")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        else:
            self.send(404, "no such path")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any

    def send_response(self, code, message=None):
        super().send_response(code, message)
        if self.path.startswith("/odd-headers"):
            # A header value holding a byte outside ASCII.
            self._headers_buffer.append(b"X-Odd: caf\xe9\r\n")


if __name__ == "__main__":
    sys.exit(serve(Handler))
