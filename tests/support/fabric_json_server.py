"""A loopback JSON server for the tests of the data fabric's REST sources.

Prints its port on the first line of stdout, then serves until killed:
  /echo                 200, the request as JSON: method, path, query and
                        headers (lower-case name -> value)
  /numbers              200, the array [1, 18446744073709551615, 2.5]
  /status/<code>        that status, body {"status": <code>}
  /delay/<ms>           waits, then 200 {"slept": <ms>}
  /redirect?to=<url>    302 to <url>
  /loop                 302 to itself
  /big/<n>              200, a JSON string of <n> bytes
  /text                 200, a body that is not JSON
  /etag                 200 with the entity tag "v1"
  /switch               200 {"value": <count>} while the switch is on, 500 off
  /switch/on, /switch/off   sets the switch (on at start), 200
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from loopback_server import serve

STATE = {"on": True, "served": 0}
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, doc=None, raw=None, extra=()):
        body = raw if raw is not None else json.dumps(doc).encode()
        if status in (204, 304):
            body = b""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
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
        head = parts[0]
        if head == "echo":
            headers = {name.lower(): value for name, value in self.headers.items()}
            self.send(200, {"method": self.command, "path": url.path, "query": url.query, "headers": headers})
        elif head == "numbers":
            self.send(200, raw=b"[1, 18446744073709551615, 2.5]")
        elif head == "status":
            self.send(int(parts[1]), {"status": int(parts[1])})
        elif head == "delay":
            time.sleep(int(parts[1]) / 1000)
            self.send(200, {"slept": int(parts[1])})
        elif head == "redirect":
            self.send(302, raw=b"", extra=[("Location", query["to"][0])])
        elif head == "loop":
            self.send(302, raw=b"", extra=[("Location", "/loop")])
        elif head == "big":
            self.send(200, "x" * int(parts[1]))
        elif head == "text":
            self.send(200, raw=b"hello, not json")
        elif head == "etag":
            self.send(200, {"tagged": True}, extra=[("ETag", '"v1"')])
        elif head == "switch":
            with LOCK:
                if len(parts) > 1:
                    STATE["on"] = parts[1] == "on"
                    self.send(200, {"on": STATE["on"]})
                    return
                if not STATE["on"]:
                    self.send(500, {"error": "switched off"})
                    return
                STATE["served"] += 1
                served = STATE["served"]
            self.send(200, {"value": served})
        else:
            self.send(404, {"error": "no such path"})

    do_GET = do_HEAD = handle_any


if __name__ == "__main__":
    sys.exit(serve(Handler))
