"""A relay that refuses every request with 429, for bench/slow_down.sh: health, polls,
publishes and streams all get "429 Too Many Requests" (with "Retry-After: SECONDS" when a
number is given). It counts the requests of each kind and writes the counts to COUNTS_FILE
after every request ("health=N poll=N stream=N publish=N").

    python3 bench/refusing_relay.py PORT_FILE COUNTS_FILE [RETRY_AFTER_SECONDS]
"""
import http.server
import sys
import threading

counts = {"health": 0, "poll": 0, "stream": 0, "publish": 0}
lock = threading.Lock()
retry_after = sys.argv[3] if len(sys.argv) > 3 else None


def count(kind):
    with lock:
        counts[kind] += 1
        text = " ".join(f"{k}={v}" for k, v in counts.items())
    with open(sys.argv[2], "w") as f:
        f.write(text + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def refuse(self, kind):
        count(kind)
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


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
