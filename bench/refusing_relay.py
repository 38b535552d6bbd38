"""A relay that refuses every request with 429, for bench/slow_down.sh: health, polls,
publishes and streams all get "429 Too Many Requests" (with "Retry-After: SECONDS" when a
number is given). It counts the requests of each kind and writes the counts to COUNTS_FILE
after every request ("health=N poll=N stream=N publish=N").

    python3 bench/refusing_relay.py PORT_FILE COUNTS_FILE [RETRY_AFTER_SECONDS]
"""
import http.server
import sys

from counting_relay import count, serve

retry_after = sys.argv[3] if len(sys.argv) > 3 else None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def refuse(self, kind):
        count(kind, sys.argv[2])
        body = b'{"code":42901,"http":429,"error":"limit reached"}\n'
        self.send_response(429)
        if retry_after is not None:
            self.send_header("Retry-After", retry_after)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/v1/health"):
            self.refuse("health")
        elif "poll=1" in self.path:
            self.refuse("poll")
        else:
            self.refuse("stream")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.refuse("publish")


serve(Handler, sys.argv[1])
