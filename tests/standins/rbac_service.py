#!/usr/bin/env python3
"""Stand-in for the ZR RBAC service.

  POST /v2/auth/token/authenticate {"token": t, "update_last_activity?": true}
       judges tokens by value:
         good       role_ids [1, 2], expires in an hour
         superuser  is_superuser, no matching role
         revoked    is_revoked, expires in an hour
         norole     role_ids [7]
         noexp      role_ids [1], no "expiration" (the zero time)
         expired    role_ids [1], expired an hour ago
         badjson    200 with an undecodable body that carries a bearer token
         boom       500
         anything else: 401
  POST /v1/auth/token {"login", "password", "lifetime", "label"}
         alice/pw -> 200 {"token": "tok-alice"}; login "badjson" -> 200 with an
         undecodable body carrying a bearer token; anything else -> 401
  GET  /_requests   every request received: [{"path", "body"}]
  POST /_reset      forgets them

Options: --tls DIR makes an openssl CA and a server certificate for 127.0.0.1 in DIR
(ca.pem, server.pem, server.key) and serves HTTPS. Prints "CA <path>" (with --tls),
then "PORT <n>" once listening.
"""
import argparse
import datetime
import json
import os
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
REQUESTS = []
LEAK = "Bearer leaked-secret-token-0123456789"


def rfc3339(delta_hours):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=delta_hours)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def judgement(token):
    base = {"user_id": "u-" + token, "display_name": token.title(), "email": token + "@example.test",
            "login": token, "is_revoked": False, "is_superuser": False}
    if token == "good":
        return dict(base, expiration=rfc3339(1), role_ids=[1, 2])
    if token == "superuser":
        return dict(base, expiration=rfc3339(1), role_ids=[], is_superuser=True)
    if token == "revoked":
        return dict(base, expiration=rfc3339(1), role_ids=[1], is_revoked=True)
    if token == "norole":
        return dict(base, expiration=rfc3339(1), role_ids=[7])
    if token == "noexp":
        return dict(base, role_ids=[1])
    if token == "expired":
        return dict(base, expiration=rfc3339(-1), role_ids=[1])
    return None


class Handler(BaseHTTPRequestHandler):
    # Headers and body go out in separate writes: without this, Nagle holds the body
    # back for the client's delayed acknowledgement (40 ms per answer).
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _answer(self, status, body):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_requests":
            with LOCK:
                self._answer(200, list(REQUESTS))
        else:
            self._answer(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        if path == "/_reset":
            with LOCK:
                REQUESTS.clear()
            self._answer(200, {})
            return
        with LOCK:
            REQUESTS.append({"path": self.path, "body": raw.decode("utf-8", "replace")})
        try:
            body = json.loads(raw or b"null")
        except ValueError:
            body = None
        if not isinstance(body, dict):
            self._answer(400, {"error": "bad request"})
            return
        if path == "/v2/auth/token/authenticate":
            token = body.get("token", "")
            if token == "badjson":
                self._answer(200, '{"user_id": "' + LEAK)
            elif token == "boom":
                self._answer(500, {"error": "internal"})
            else:
                j = judgement(token)
                self._answer(200, j) if j else self._answer(401, {"error": "unauthorized"})
        elif path == "/v1/auth/token":
            if body.get("login") == "alice" and body.get("password") == "pw":
                self._answer(200, {"token": "tok-alice"})
            elif body.get("login") == "badjson":
                self._answer(200, '{"token": "' + LEAK)
            else:
                self._answer(401, {"error": "invalid credentials"})
        else:
            self._answer(404, {"error": "not found"})


def make_certs(d):
    os.makedirs(d, exist_ok=True)
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, cert = os.path.join(d, "server.key"), os.path.join(d, "server.csr"), os.path.join(d, "server.pem")
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=RBAC stand-in test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return ca, cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", default="")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.tls:
        ca, cert, key = make_certs(args.tls)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        print("CA %s" % ca, flush=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
