#!/usr/bin/env python3
"""Stand-in for the ZR orchestrator's job API.

  GET /jobs, GET /plan_jobs   {"items": [...]} when "X-Authentication" equals --token,
                              else 401 with a text body
  POST /_config {"jobs": [...], "plan_jobs": [...], "status": {"jobs": 500}}
  GET  /_requests  [{"path", "token"}] ("token": the header's value, null when absent)
  POST /_reset     forgets them

Options: --token (default "ot"); --tls DIR serves HTTPS with a CA of its own made in DIR
(ca.pem). Prints "PORT <n>" once listening.
"""
import argparse
import json
import os
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
REQUESTS = []
TOKEN = {"value": "ot"}
STATE = {
    "jobs": [
        {"id": "https://orch.example/jobs/1", "name": "1", "state": "finished", "command": "deploy",
         "type": "deploy", "options": {"noop": False}, "owner": {"login": "admin"}, "description": "a <b> & c",
         "timestamp": "2024-05-01T10:00:05.5+02:00", "created_timestamp": "2024-05-01T10:00:00.123+02:00",
         "finished_timestamp": "2024-05-01T10:01:00Z", "duration": 60.5, "node_count": 2,
         "node_states": {"finished": 2}, "nodes": {"href": "/jobs/1/nodes"}, "report": {"href": "/jobs/1/report"},
         "events": {"href": "/jobs/1/events"}, "userdata": {}},
        {"id": "https://orch.example/jobs/2", "name": "2", "state": "running", "command": "task",
         "type": "task", "created_timestamp": "2024-05-02T00:00:00Z", "node_count": 1},
    ],
    "plan_jobs": [
        {"id": "https://orch.example/plan_jobs/7", "name": "7", "state": "success", "type": "plan",
         "created_timestamp": "2024-05-01T10:00:00.123+02:00"},
    ],
    "status": {},
}


class Handler(BaseHTTPRequestHandler):
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _answer(self, code, body, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_requests":
            with LOCK:
                self._answer(200, list(REQUESTS))
            return
        token = self.headers.get("X-Authentication")
        with LOCK:
            REQUESTS.append({"path": self.path, "token": token})
            kind = self.path.lstrip("/")
            if kind not in ("jobs", "plan_jobs"):
                self._answer(404, "not found", "text/plain")
            elif token != TOKEN["value"]:
                self._answer(401, "authentication required: bad X-Authentication token", "text/plain")
            elif kind in STATE["status"]:
                self._answer(STATE["status"][kind], "scripted failure", "text/plain")
            else:
                self._answer(200, {"items": STATE[kind], "pagination": {"total": len(STATE[kind])}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        with LOCK:
            if self.path == "/_reset":
                REQUESTS.clear()
            elif self.path == "/_config":
                body = json.loads(raw or b"{}")
                for k in ("jobs", "plan_jobs", "status"):
                    if k in body:
                        STATE[k] = body[k]
            else:
                self._answer(404, {})
                return
        self._answer(200, {})


def make_certs(d):
    os.makedirs(d, exist_ok=True)
    p = lambda n: os.path.join(d, n)
    with open(p("ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
        "-days", "2", "-subj", "/CN=orchestrator stand-in CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"),
        "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token", default="ot")
    parser.add_argument("--tls", default="")
    args = parser.parse_args()
    TOKEN["value"] = args.token
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.tls:
        make_certs(args.tls)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(args.tls, "server.pem"), os.path.join(args.tls, "server.key"))
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
