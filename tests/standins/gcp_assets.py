#!/usr/bin/env python3
"""Stand-in for the cloud asset inventory's REST API and its OAuth token endpoint.

  POST /token  grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=<JWT>
       checks the assertion: RS256 signature (openssl, against the key it made), iss =
       the key's client_email, aud = this token_uri, scope naming cloud-platform, exp in
       the future and at most an hour after iat -> {"access_token","expires_in","token_type"}
  GET  /v1/projects/{p}:searchAllResources?pageSize=n&pageToken=t
       results in the public REST form (camelCase, RFC 3339 times); no nextPageToken on
       the last page. Errors {"error": {"code", "message", "status"}}: empty project 400
       INVALID_ARGUMENT, unknown project 403 PERMISSION_DENIED, bad pageToken 400, bad
       bearer 401 UNAUTHENTICATED, and with "fail_after_page": n a 403 for page n+1.
  POST /_config {"projects": {"p1": [results]}, "page_size": n, "fail_after_page": n,
       "repeat_token": bool (every page: the first page again, with the same nextPageToken),
       "empty_pages": bool (every page: no results, and a nextPageToken that moves on),
       "page_delay": seconds (each search answer that long late)}
  GET  /_requests  [{"path", "auth"}]; POST /_reset forgets them

Writes --dir/key.json (a service-account key naming this server as token_uri). Prints
"PORT <n>" once listening.
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

LOCK = threading.Lock()
REQUESTS = []
TOKENS = set()
KEY = {}


def default_results():
    out = []
    for i, (kind, name) in enumerate([("compute.googleapis.com/Instance", "vm 1"),
                                      ("compute.googleapis.com/Instance", "vm 2"),
                                      ("storage.googleapis.com/Bucket", "b<1>&"),
                                      ("compute.googleapis.com/Disk", "disk-1"),
                                      ("compute.googleapis.com/Network", "default")]):
        out.append({
            "name": "//%s/projects/p1/x/%d" % (kind.split("/")[0], i),
            "assetType": kind, "project": "projects/123", "displayName": name,
            "description": "" if i else "first", "location": "europe-west1-b",
            "labels": {"env": "prod"} if i % 2 == 0 else {},
            "networkTags": ["web"] if i == 0 else [],
            "createTime": "2024-03-04T05:06:07.250Z", "updateTime": "2024-03-05T00:00:00Z",
            "state": "RUNNING",
            "additionalAttributes": {"id": "7%d" % i, "count": 2, "nested": {"ok": True}, "list": ["a", None]},
            "parentFullResourceName": "//cloudresourcemanager.googleapis.com/projects/p1",
            "parentAssetType": "cloudresourcemanager.googleapis.com/Project",
        })
    return out


STATE = {"projects": {"p1": default_results()}, "page_size": 2, "fail_after_page": 0, "repeat_token": False,
         "empty_pages": False, "page_delay": 0}


def b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def check_assertion(jwt, token_uri):
    try:
        head_b, claims_b, sig_b = jwt.split(".")
        head = json.loads(b64url_decode(head_b))
        claims = json.loads(b64url_decode(claims_b))
        sig = b64url_decode(sig_b)
    except Exception:
        return "assertion is not a JWT"
    if head.get("alg") != "RS256":
        return "alg is not RS256"
    with tempfile.TemporaryDirectory() as d:
        data, sigf = os.path.join(d, "data"), os.path.join(d, "sig")
        with open(data, "wb") as f:
            f.write((head_b + "." + claims_b).encode())
        with open(sigf, "wb") as f:
            f.write(sig)
        r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", KEY["pub"], "-signature", sigf, data],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            return "bad signature"
    now = time.time()
    if claims.get("iss") != KEY["email"]:
        return "wrong iss"
    if claims.get("aud") != token_uri:
        return "wrong aud"
    if "https://www.googleapis.com/auth/cloud-platform" not in str(claims.get("scope", "")).split():
        return "wrong scope"
    exp, iat = claims.get("exp", 0), claims.get("iat", 0)
    if not isinstance(exp, int) or exp < now or exp - iat > 3600:
        return "bad exp"
    return None


def gerror(code, status, message):
    return code, {"error": {"code": code, "message": message, "status": status}}


class Handler(BaseHTTPRequestHandler):
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _answer(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/_requests":
            with LOCK:
                self._answer(200, list(REQUESTS))
            return
        auth = self.headers.get("Authorization", "")
        with LOCK:
            REQUESTS.append({"path": self.path, "auth": auth})
            delay = STATE["page_delay"]
        if delay:
            time.sleep(delay)
        with LOCK:
            self._answer(*self.search(url, auth))

    def search(self, url, auth):
        path = unquote(url.path)
        suffix = ":searchAllResources"
        if not path.startswith("/v1/") or not path.endswith(suffix):
            return gerror(404, "NOT_FOUND", "unknown route")
        if not auth.startswith("Bearer ") or auth[7:] not in TOKENS:
            return gerror(401, "UNAUTHENTICATED", "Request had invalid authentication credentials.")
        scope = path[len("/v1/"):-len(suffix)]
        if not scope.startswith("projects/") or scope == "projects/":
            return gerror(400, "INVALID_ARGUMENT", "Invalid scope: %r" % scope)
        project = scope[len("projects/"):]
        if project not in STATE["projects"]:
            return gerror(403, "PERMISSION_DENIED", "The caller does not have permission on %s" % scope)
        q = parse_qs(url.query)
        size = int(q.get("pageSize", [str(STATE["page_size"])])[0])
        token = q.get("pageToken", [""])[0]
        start = 0
        if token:
            if not token.startswith("page-") or not token[5:].isdigit():
                return gerror(400, "INVALID_ARGUMENT", "Invalid page token")
            start = int(token[5:])
        page_no = start // max(size, 1) + 1
        if STATE["fail_after_page"] and page_no > STATE["fail_after_page"]:
            return gerror(403, "PERMISSION_DENIED", "Permission lost after page %d" % STATE["fail_after_page"])
        results = STATE["projects"][project]
        if STATE["repeat_token"]:
            return 200, {"results": results[:size], "nextPageToken": "page-0"}
        if STATE["empty_pages"]:
            return 200, {"results": [], "nextPageToken": "page-%d" % (start + size)}
        body = {"results": results[start:start + size]}
        if start + size < len(results):
            body["nextPageToken"] = "page-%d" % (start + size)
        return 200, body

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        path = urlsplit(self.path).path
        if path == "/token":
            form = parse_qs(raw.decode())
            with LOCK:
                REQUESTS.append({"path": "/token", "auth": ""})
            if form.get("grant_type", [""])[0] != "urn:ietf:params:oauth:grant-type:jwt-bearer":
                self._answer(400, {"error": "unsupported_grant_type"})
                return
            problem = check_assertion(form.get("assertion", [""])[0], KEY["token_uri"])
            if problem:
                self._answer(400, {"error": "invalid_grant", "error_description": problem})
                return
            with LOCK:
                tok = "at-%d" % (len(TOKENS) + 1)
                TOKENS.add(tok)
            self._answer(200, {"access_token": tok, "expires_in": 3600, "token_type": "Bearer"})
            return
        with LOCK:
            if path == "/_reset":
                REQUESTS.clear()
            elif path == "/_config":
                body = json.loads(raw or b"{}")
                for k in ("projects", "page_size", "fail_after_page", "repeat_token", "empty_pages", "page_delay"):
                    if k in body:
                        STATE[k] = body[k]
            else:
                self._answer(404, {})
                return
        self._answer(200, {})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    priv, pub = os.path.join(args.dir, "sa.key"), os.path.join(args.dir, "sa.pub")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", priv],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "pkey", "-in", priv, "-pubout", "-out", pub], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    KEY.update(pub=pub, email="fetcher@p1.iam.gserviceaccount.com", token_uri="http://127.0.0.1:%d/token" % port)
    keydir = os.path.join(args.dir, "keys")
    os.makedirs(keydir, exist_ok=True)
    with open(os.path.join(keydir, "key.json"), "w") as f:
        json.dump({"type": "service_account", "project_id": "p1", "private_key_id": "k1",
                   "private_key": open(priv).read(), "client_email": KEY["email"],
                   "token_uri": KEY["token_uri"]}, f)
    os.remove(priv)
    print("PORT %d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
