"""What the bench's scripted relays share: a count of requests by kind, written to a file after
every request ("health=N poll=N stream=N publish=N"), and serving a handler on a free port of
127.0.0.1 that is written to a file once bound.
"""
import http.server
import threading

_counts = {"health": 0, "poll": 0, "stream": 0, "publish": 0}
_lock = threading.Lock()


def count(kind, counts_file):
    with _lock:
        _counts[kind] += 1
        text = " ".join(f"{k}={v}" for k, v in _counts.items())
    with open(counts_file, "w") as f:
        f.write(text + "\n")


def serve(handler, port_file):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    with open(port_file, "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()
