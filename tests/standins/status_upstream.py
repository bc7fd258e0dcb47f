#!/usr/bin/env python3
"""Stand-in for an upstream upload listener that answers scripted statuses.

POST /qmx/cmd/v1 is recorded (time, query, headers, decompressed body) and answered with
the configured status (200 by default) and {"message": "ok"}.

Control routes (test only):
  GET  /_requests  -> every command request received, in order
  POST /_config    -> {"status": code, "by_certname": {certname: code}} (a certname's own
                      status wins over the general one)
  POST /_reset     -> forgets the recorded requests

Start: status_upstream.py [--port N] [--status CODE]; prints "PORT <n>" once listening.
"""
import argparse
import gzip
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self, status):
        self.lock = threading.Lock()
        self.status = status
        self.by_certname = {}
        self.requests = []


STATE = State(200)


class Handler(BaseHTTPRequestHandler):
    # Headers and body go out in separate writes: without this, Nagle holds the body
    # back for the client's delayed acknowledgement (40 ms per answer).
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _answer(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_requests":
            with STATE.lock:
                self._answer(200, STATE.requests)
            return
        self._answer(404, {"message": "not found"})

    def do_POST(self):
        raw = self._body()
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_config":
            cfg = json.loads(raw or b"{}")
            with STATE.lock:
                STATE.status = int(cfg.get("status", STATE.status))
                STATE.by_certname.update({k: int(v) for k, v in cfg.get("by_certname", {}).items()})
            self._answer(200, {})
            return
        if url.path == "/_reset":
            with STATE.lock:
                STATE.requests = []
            self._answer(200, {})
            return
        if url.path != "/qmx/cmd/v1":
            self._answer(404, {"message": "not found"})
            return
        try:
            body = gzip.decompress(raw).decode("utf-8", "replace")
        except (OSError, EOFError):
            body = None
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        with STATE.lock:
            STATE.requests.append({
                "time": time.time(),
                "query": query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body,
            })
            status = STATE.by_certname.get(query.get("certname"), STATE.status)
        self._answer(status, {"message": "ok"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--status", type=int, default=200)
    args = parser.parse_args()
    STATE.status = args.status
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
