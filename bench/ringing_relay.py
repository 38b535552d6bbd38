"""A hostile relay for bench/ring_storm.sh: it answers health and polls as a relay of the ntfy
kind does (polls with nothing new), and its stream of any topic sends a message event every
millisecond, so an agent that follows it is rung continuously. It counts the requests of each
kind and writes the counts to COUNTS_FILE after every request ("health=N poll=N stream=N
publish=N").

    python3 bench/ringing_relay.py PORT_FILE COUNTS_FILE
"""
import http.server
import json
import sys
import time

from counting_relay import count as count_kind, serve


def count(kind):
    count_kind(kind, sys.argv[2])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/v1/health":
            count("health")
            self.answer('{"healthy":true}\n')
        elif path.endswith("/json") and "poll=1" in query:
            count("poll")
            self.answer("")
        elif path.endswith("/json"):
            count("stream")
            topic = path.split("/")[1]
            self.send_response(200)
            self.send_header("Content-Type", "application/x-ndjson")
            self.send_header("Connection", "close")
            self.end_headers()
            n = 0
            try:
                while True:
                    n += 1
                    event = {"id": f"ring{n}", "time": int(time.time()), "event": "message",
                             "topic": topic, "message": "knock"}
                    self.wfile.write((json.dumps(event) + "\n").encode())
                    self.wfile.flush()
                    time.sleep(0.001)
            except OSError:
                pass
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        self.rfile.read(length)
        count("publish")
        topic = self.path.split("/")[1]
        self.answer(json.dumps({"id": f"pub{time.time_ns()}", "time": int(time.time()),
                                "event": "message", "topic": topic}) + "\n")


serve(Handler, sys.argv[1])
