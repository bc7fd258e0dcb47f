#!/usr/bin/env python3
"""Loopback stand-in for the chat service's Web API: the OAuth code exchange and the
token test.

  POST /api/oauth.v2.access?redirect_uri=&code=&grant_type=authorization_code
       Basic client credentials (bad: {"ok": false, "error": "invalid_client_id"});
       seeded single-use codes, each bound to one redirect address ("invalid_code",
       "bad_redirect_uri"); success issues an "xoxb-" token.
  POST /api/auth.test   Bearer token: an issued one answers ok with the workspace
       members, anything else {"ok": false, "error": "invalid_auth"}.

Slack answers its own refusals with status 200 and "ok": false.

Control routes:
  POST /_seed     {"codes": {code: redirect address}}
  POST /_config   {"client_id", "client_secret"}
  POST /_script   {"path", "status"?, "raw"? (text body), "body"? (JSON), "delay"? (s)}:
                  the next request to that path gets this answer (queued per path)
  GET  /_requests [{"method", "path", "raw_query", "query" ([[k, v]] decoded),
                    "authorization", "accept", "body"}]
  GET  /_tokens   the issued tokens
  POST /_reset    forget codes, tokens, requests and scripts

Start: slack.py [--port N] [--client-id ID] [--client-secret S]; prints "PORT <n>".
"""
import argparse
import base64
import json
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.RLock()
CLIENT = {"id": "123.456", "secret": "app-secret"}


def fresh():
    return {"codes": {}, "tokens": {}, "requests": [], "scripts": {}}


S = fresh()


class Handler(BaseHTTPRequestHandler):
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, obj=None, raw=None):
        data = raw.encode() if raw is not None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain" if raw is not None else "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._route("GET")

    def do_POST(self):
        self._route("POST")

    def _route(self, method):
        url = urllib.parse.urlsplit(self.path)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        if url.path.startswith("/_"):
            return self._control(url.path, body)
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        with LOCK:
            S["requests"].append({
                "method": method,
                "path": url.path,
                "raw_query": url.query,
                "query": [[k, v] for k, v in query],
                "authorization": self.headers.get("Authorization"),
                "accept": self.headers.get("Accept"),
                "body": body,
            })
            queued = S["scripts"].get(url.path)
            script = queued.pop(0) if queued else None
        if script:
            if script.get("delay"):
                time.sleep(script["delay"])
            if "raw" in script:
                return self._send(script.get("status", 200), raw=script["raw"])
            if "body" in script:
                return self._send(script.get("status", 200), script["body"])
        if method != "POST":
            return self._send(405, raw="method not allowed")
        with LOCK:
            if url.path == "/api/oauth.v2.access":
                return self._send(200, self._oauth(dict(query)))
            if url.path == "/api/auth.test":
                return self._send(200, self._auth_test())
        return self._send(404, raw="no such method: " + url.path)

    def _oauth(self, q):
        auth = self.headers.get("Authorization") or ""
        want = "Basic " + base64.b64encode(("%s:%s" % (CLIENT["id"], CLIENT["secret"])).encode()).decode()
        if auth != want:
            return {"ok": False, "error": "invalid_client_id"}
        if q.get("grant_type", "authorization_code") != "authorization_code":
            return {"ok": False, "error": "invalid_grant_type"}
        code = q.get("code", "")
        if code not in S["codes"]:
            return {"ok": False, "error": "invalid_code"}
        if S["codes"][code] != q.get("redirect_uri"):
            return {"ok": False, "error": "bad_redirect_uri"}
        del S["codes"][code]
        token = "xoxb-" + secrets.token_hex(12)
        S["tokens"][token] = True
        return {
            "ok": True,
            "access_token": token,
            "token_type": "bot",
            "scope": "chat:write,channels:read",
            "bot_user_id": "U0BOT",
            "app_id": "A0APP",
            "team": {"id": "T0TEAM", "name": "Acme"},
            "enterprise": None,
            "incoming_webhook": {"url": "https://hooks.example/T0", "channel": "#alerts", "channel_id": "C0ALERT",
                                 "configuration_url": "https://acme.example/services/B0"},
            "authed_user": {"id": "U0USER", "scope": "", "access_token": "", "expires_in": 0,
                            "refresh_token": "", "token_type": ""},
            "refresh_token": "",
            "expires_in": 43200,
            "response_metadata": {"warnings": ["superfluous_charset"]},
        }

    def _auth_test(self):
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("Bearer ") or auth[7:] not in S["tokens"]:
            return {"ok": False, "error": "invalid_auth"}
        return {"ok": True, "url": "https://acme.example/", "team": "Acme", "user": "nta-bot",
                "team_id": "T0TEAM", "user_id": "U0BOT", "bot_id": "B0BOT"}

    def _control(self, path, body):
        global S
        data = json.loads(body) if body else {}
        with LOCK:
            if path == "/_requests":
                return self._send(200, S["requests"])
            if path == "/_tokens":
                return self._send(200, sorted(S["tokens"]))
            if path == "/_reset":
                S = fresh()
                return self._send(200, {})
            if path == "/_seed":
                S["codes"].update(data.get("codes", {}))
                return self._send(200, {})
            if path == "/_config":
                CLIENT["id"] = data.get("client_id", CLIENT["id"])
                CLIENT["secret"] = data.get("client_secret", CLIENT["secret"])
                return self._send(200, {})
            if path == "/_script":
                S["scripts"].setdefault(data["path"], []).append(data)
                return self._send(200, {})
        return self._send(404, {"error": "unknown control route"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--client-id", default=CLIENT["id"])
    parser.add_argument("--client-secret", default=CLIENT["secret"])
    args = parser.parse_args()
    CLIENT["id"], CLIENT["secret"] = args.client_id, args.client_secret
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
