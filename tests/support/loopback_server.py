"""What the loopback test servers share: a threading HTTP server that keeps
clients that hang up early out of its log, and a start that prints the port
it took on the first line of stdout."""
import sys
from http.server import ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that closes a kept-alive connection, or gives up before
        # the answer (a warm-up time-out), is no fault of the test.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def serve(handler):
    """Serves `handler` on a free loopback port until killed, once the port
    is printed."""
    server = Server(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
