#!/usr/bin/env python3
"""Stand-in for webhook receivers.

Every request outside /_standin/ is recorded (method, raw path, headers with lower-case
names, body text) and answered from the path's script: the next status of its status
sequence (the last one repeats once the sequence is used up; 202 without a script), the
script's body, after the script's delay in seconds.

Control routes (test only):
  GET    /_standin/requests -> {"requests": [{"method", "path", "headers", "body"}, ...]}
  DELETE /_standin/requests -> forgets the recorded requests
  POST   /_standin/script   -> {"path": "/hook", "statuses": [500, 202], "body": "...", "delay": 0.5}
                               or {"path": "/hook", "raw": "HTTP/1.1 202 ..."}: these bytes as the
                               whole answer, then the connection closed (cut answers)

Start: webhook.py [--port N]; prints "PORT <n>" once listening.
"""
import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.scripts = {}  # path -> {"statuses": [...], "next": i, "body": str, "delay": float, "raw": str}

    def answer_for(self, path):
        with self.lock:
            script = self.scripts.get(path)
            if script is None:
                return 202, "", 0.0, None
            statuses = script["statuses"] or [202]
            i = min(script["next"], len(statuses) - 1)
            script["next"] += 1
            return statuses[i], script.get("body", ""), float(script.get("delay", 0)), script.get("raw")


class Handler(BaseHTTPRequestHandler):
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):
        pass

    def _read(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, data, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(data)

    def handle_any(self):
        raw = self._read()
        path = self.path
        if path.startswith("/_standin/"):
            return self.control(path, raw)
        with self.state.lock:
            self.state.requests.append({
                "method": self.command,
                "path": path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": raw.decode("utf-8", "replace"),
            })
        status, body, delay, raw_answer = self.state.answer_for(path.split("?", 1)[0])
        if delay > 0:
            time.sleep(delay)
        if raw_answer is not None:
            self.wfile.write(raw_answer.encode("latin-1"))
            self.wfile.flush()
            self.close_connection = True
            return
        self._send(status, b"" if status == 204 else body.encode(), "text/plain")

    def control(self, path, raw):
        if path == "/_standin/requests":
            if self.command == "DELETE":
                with self.state.lock:
                    self.state.requests.clear()
                return self._send(200, b"{}")
            with self.state.lock:
                data = json.dumps({"requests": list(self.state.requests)}).encode()
            return self._send(200, data)
        if path == "/_standin/script" and self.command == "POST":
            spec = json.loads(raw or b"{}")
            script = {"statuses": [int(s) for s in spec.get("statuses", [202])], "next": 0,
                      "body": spec.get("body", ""), "delay": float(spec.get("delay", 0)), "raw": spec.get("raw")}
            with self.state.lock:
                self.state.scripts[spec["path"]] = script
            return self._send(200, b"{}")
        return self._send(404, b'{"error": "unknown stand-in route"}')

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_server(port=0):
    handler = type("BoundHandler", (Handler,), {"state": State()})
    return Server(("127.0.0.1", port), handler)


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    server = make_server(args.port)
    print("PORT %d" % server.server_port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
