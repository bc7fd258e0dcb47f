#!/usr/bin/env python3
"""Stand-in for the identity provider's OAuth token endpoint (client-credentials grant).

POST /oauth/token answers {"access_token": <JWT>, "token_type": "Bearer", "expires_in": N}
where the JWT carries "aud" = the requested audience and "exp" = now + lifetime. The
signature part is a fixed text: the service only decodes these tokens.

Control routes (test only):
  GET  /_requests  -> every token request received: [{"path", "headers", "body"}]
  POST /_config    -> {"lifetime": seconds, "status": code, "body": text, "token": text}
                      status/body override the answer; token overrides the access token.
  POST /_reset     -> forgets the recorded requests and the overrides.

Start: idp_token.py [--port N]; prints "PORT <n>" on stdout once listening.
"""
import argparse
import base64
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.requests = []
        self.lifetime = 3600
        self.status = None
        self.body = None
        self.token = None


STATE = State()


class Handler(BaseHTTPRequestHandler):
    # Headers and body go out in separate writes: without this, Nagle holds the body
    # back for the client's delayed acknowledgement (40 ms per answer).
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def _read_body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _answer(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_requests":
            with STATE.lock:
                self._answer(200, json.dumps(STATE.requests))
            return
        self._answer(404, '{"error":"not_found"}')

    def do_POST(self):
        raw = self._read_body()
        path = self.path.split("?", 1)[0]
        if path == "/_config":
            cfg = json.loads(raw or b"{}")
            with STATE.lock:
                for key in ("lifetime", "status", "body", "token"):
                    if key in cfg:
                        setattr(STATE, key, cfg[key])
            self._answer(200, "{}")
            return
        if path == "/_reset":
            with STATE.lock:
                STATE.reset()
            self._answer(200, "{}")
            return
        if path != "/oauth/token":
            self._answer(404, '{"error":"not_found"}')
            return
        with STATE.lock:
            STATE.requests.append({
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": raw.decode("utf-8", "replace"),
            })
            status, body, token, lifetime = STATE.status, STATE.body, STATE.token, STATE.lifetime
        if status is not None and status != 200:
            self._answer(status, body if body is not None else '{"error":"access_denied"}')
            return
        try:
            req = json.loads(raw)
        except ValueError:
            self._answer(400, '{"error":"invalid_request"}')
            return
        if req.get("grant_type") != "client_credentials":
            self._answer(400, '{"error":"unsupported_grant_type"}')
            return
        if token is None:
            header = b64url(json.dumps({"alg": "RS256", "typ": "JWT"}).encode())
            claims = b64url(json.dumps({
                "iss": "http://%s/" % self.headers.get("Host", ""),
                "sub": "%s@clients" % req.get("client_id", ""),
                "aud": req.get("audience", ""),
                "iat": int(time.time()),
                "exp": int(time.time()) + int(lifetime),
                "gty": "client-credentials",
            }).encode())
            token = "%s.%s.%s" % (header, claims, b64url(b"not-a-signature"))
        self._answer(200, body if body is not None else json.dumps(
            {"access_token": token, "token_type": "Bearer", "expires_in": int(lifetime)}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
