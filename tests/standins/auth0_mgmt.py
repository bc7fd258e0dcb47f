#!/usr/bin/env python3
"""HTTPS stand-in for the identity provider's Management API and token endpoint.

Keeps organizations, members and their roles, invitations, users (with app metadata),
resource servers, applications and client grants in memory, and records every request.
The certificate is made with openssl at start and written to <cert-dir>/cert.pem, so a
client can trust it through its CA-file setting.

  POST /oauth/token                 client-credentials grant: {"access_token", "expires_in"}. For the
                                    client id of an application made through /api/v2/clients the
                                    stand-in is also the issuer: the secret must be the current one
                                    (else 401 {"error": "access_denied", ...}), a client grant must
                                    name the audience (else 403), and the token is an RS256 JWT for
                                    that audience with "scope": "upload:region". Another client
                                    gets an opaque token for the Management API's audience
                                    (".../api/v2/"), else 401.
  GET  /.well-known/openid-configuration, /.well-known/jwks.json   the issuer's discovery and keys
                                    (the issuer is "https://127.0.0.1:PORT/")
  /api/v2/...                       the Management API routes the service uses (bearer token required);
                                    deleting a client deletes its grants

Control routes (test only, no token):
  GET  /_requests   -> [{"method", "path", "body"}] of every Management API request
  GET  /_tokens     -> [request bodies of /oauth/token]
  GET  /_state      -> the whole state
  POST /_fail       -> {"method", "path", "status", "body"}: the next matching request
                       (path prefix, after /api/v2/) answers that status and body
  POST /_set        -> {"roles": [...], "connections": [...], "get_user_delay": seconds}
  POST /_reset      -> forgets the requests and the failures
  POST /_mint       -> {"claims": {...}}: {"token"}, an RS256 JWT of the issuer with iss, iat and
                       exp (one hour) unless the claims give them (user tokens for tests)

Start: auth0_mgmt.py --cert-dir DIR [--port N] [--plain-issuer]; prints "PORT <n>" once
listening. With --plain-issuer the same routes are also served over plain HTTP on a second
port, which becomes the issuer ("http://127.0.0.1:PORT2/"), and a second line
"ISSUER <url>" follows (for clients that fetch the key set without a CA-file setting).
"""
import argparse
import base64
import json
import os
import re
import secrets
import ssl
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

LOCK = threading.RLock()


def fresh_state():
    return {
        "roles": [
            {"id": "rol_admin", "name": "NTA Organization Admin"},
            {"id": "rol_op", "name": "NTA Operator"},
            {"id": "rol_legacy", "name": "NTA Data Viewer (legacy)"},
            {"id": "rol_view", "name": "NTA Data Viewer"},
        ],
        "connections": [
            {"id": "con_db", "name": "database"},
            {"id": "con_gh", "name": "github"},
            {"id": "con_g", "name": "google-oauth2"},
        ],
        "organizations": {},
        "enabled_connections": {},
        "members": {},  # org id -> {user id: [role ids]}
        "invitations": {},
        "users": {},
        "resource_servers": {},
        "clients": {},
        "grants": [],
        "get_user_delay": 0,
    }


STATE = fresh_state()
REQUESTS = []
TOKENS = []
FAILS = []
ISSUED = set()
# The issuer role: one signing key, and the issuer URL set once the port is known.
SIGNING_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ISSUER = {"url": ""}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def int_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def jwks():
    pub = SIGNING_KEY.public_key().public_numbers()
    return {"keys": [{"kty": "RSA", "kid": "mgmt1", "use": "sig", "alg": "RS256",
                      "n": b64url(int_bytes(pub.n)), "e": b64url(int_bytes(pub.e))}]}


def sign(claims):
    header = {"alg": "RS256", "typ": "JWT", "kid": "mgmt1"}
    signing_input = (b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())).encode()
    sig = SIGNING_KEY.sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
    return signing_input.decode() + "." + b64url(sig)


def application_token(body):
    """(status, answer) of a client-credentials request by an application, or None when the
    client id is no application of the stand-in."""
    body = body if isinstance(body, dict) else {}
    app = STATE["clients"].get(body.get("client_id"))
    audience = body.get("audience", "")
    if app is None:
        # The service's own management credentials ask for the Management API.
        if str(audience).endswith("/api/v2/"):
            return None
        return 401, {"error": "access_denied", "error_description": "Unauthorized"}
    if not secrets.compare_digest(str(body.get("client_secret", "")), app["client_secret"]):
        return 401, {"error": "access_denied", "error_description": "Unauthorized"}
    if not any(g.get("client_id") == app["client_id"] and g.get("audience") == audience for g in STATE["grants"]):
        return 403, {"error": "access_denied",
                     "error_description": "Client has not been granted scopes: upload:region"}
    now = int(time.time())
    token = sign({"iss": ISSUER["url"], "sub": app["client_id"] + "@clients", "aud": audience, "iat": now,
                  "exp": now + 86400, "scope": "upload:region", "gty": "client-credentials",
                  "azp": app["client_id"]})
    return 200, {"access_token": token, "expires_in": 86400, "token_type": "Bearer", "scope": "upload:region"}


class Handler(BaseHTTPRequestHandler):
    # Headers and body go out in separate writes: without this, Nagle holds the body
    # back for the client's delayed acknowledgement (40 ms per answer).
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        if not raw:
            return None
        try:
            return json.loads(raw)
        except ValueError:
            return raw.decode(errors="replace")

    def _send(self, status, obj=None, raw=None):
        data = raw.encode() if raw is not None else (b"" if obj is None else json.dumps(obj).encode())
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _error(self, status, error, message):
        self._send(status, {"statusCode": status, "error": error, "message": message})

    def do_GET(self):
        self._route("GET")

    def do_POST(self):
        self._route("POST")

    def do_PATCH(self):
        self._route("PATCH")

    def do_DELETE(self):
        self._route("DELETE")

    def _route(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        body = self._body()
        path = url.path
        if path.startswith("/_"):
            return self._control(method, path, body)
        if path == "/.well-known/openid-configuration" and method == "GET":
            return self._send(200, {"issuer": ISSUER["url"], "jwks_uri": ISSUER["url"] + ".well-known/jwks.json",
                                    "token_endpoint": ISSUER["url"] + "oauth/token",
                                    "id_token_signing_alg_values_supported": ["RS256"]})
        if path == "/.well-known/jwks.json" and method == "GET":
            return self._send(200, jwks())
        if path == "/oauth/token" and method == "POST":
            with LOCK:
                TOKENS.append(body)
                answer = application_token(body)
                if answer is not None:
                    return self._send(*answer)
                token = secrets.token_hex(16)
                ISSUED.add(token)
            return self._send(200, {"access_token": token, "expires_in": 86400, "token_type": "Bearer"})
        if not path.startswith("/api/v2/"):
            return self._error(404, "Not Found", "no route")
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer ") or auth[7:] not in ISSUED:
            return self._error(401, "Unauthorized", "Invalid token")
        rest = path[len("/api/v2/"):]
        segs = [urllib.parse.unquote(s) for s in rest.split("/")]
        with LOCK:
            REQUESTS.append({"method": method, "path": rest, "query": url.query, "body": body})
            for f in FAILS:
                if f["method"] == method and rest.startswith(f["path"]):
                    FAILS.remove(f)
                    return self._send(f["status"], raw=f.get("body", ""))
        if method == "GET" and segs[0] == "users" and len(segs) == 2 and STATE["get_user_delay"]:
            time.sleep(STATE["get_user_delay"])
        with LOCK:
            return self._api(method, segs, query, body)

    def _control(self, method, path, body):
        with LOCK:
            if path == "/_requests":
                return self._send(200, REQUESTS)
            if path == "/_tokens":
                return self._send(200, TOKENS)
            if path == "/_state":
                return self._send(200, STATE)
            if path == "/_fail" and method == "POST":
                FAILS.append(body)
                return self._send(200, {})
            if path == "/_set" and method == "POST":
                STATE.update(body)
                return self._send(200, {})
            if path == "/_mint" and method == "POST":
                now = int(time.time())
                claims = {"iss": ISSUER["url"], "iat": now, "exp": now + 3600}
                claims.update((body or {}).get("claims", {}))
                return self._send(200, {"token": sign(claims)})
            if path == "/_reset" and method == "POST":
                REQUESTS.clear()
                FAILS.clear()
                return self._send(200, {})
        return self._error(404, "Not Found", "no control route")

    def _page(self, key, entries, query):
        page = int(query.get("page", ["0"])[0])
        per = int(query.get("per_page", ["50"])[0])
        chunk = entries[page * per:(page + 1) * per]
        return self._send(200, {"start": page * per, "limit": per, "total": len(entries), key: chunk})

    def _api(self, method, s, query, body):
        st = STATE
        n = len(s)
        if s[0] == "connections" and method == "GET":
            return self._page("connections", st["connections"], query)
        if s[0] == "roles" and method == "GET":
            roles = st["roles"]
            q = query.get("q", [""])[0]
            m = re.match(r'name: ?"(.*)"$', q)
            if m:  # a fuzzy search, as the provider's is
                roles = [r for r in roles if m.group(1) in r.get("name", "")]
            return self._page("roles", roles, query)
        if s[0] == "organizations":
            return self._orgs(method, s, query, body)
        if s[0] == "users-by-email":
            email = query.get("email", [""])[0]
            return self._send(200, [u for u in st["users"].values() if u.get("email") == email])
        if s[0] == "users":
            if n == 1 and method == "POST":
                if any(u.get("email") == body.get("email") for u in st["users"].values()):
                    return self._error(409, "Conflict", "The user already exists.")
                uid = "auth0|" + secrets.token_hex(8)
                user = {"user_id": uid, "email": body.get("email"), "name": body.get("name"), "app_metadata": {}}
                st["users"][uid] = user
                return self._send(201, user)
            user = st["users"].get(s[1])
            if n == 3 and s[2] == "organizations" and method == "GET":
                orgs = [st["organizations"][o] for o, mem in st["members"].items() if s[1] in mem and o in st["organizations"]]
                return self._page("organizations", orgs, query)
            if user is None:
                return self._error(404, "Not Found", "The user does not exist.")
            if method == "GET":
                return self._send(200, user)
            if method == "DELETE":
                del st["users"][s[1]]
                return self._send(204)
            if method == "PATCH":
                if "app_metadata" in body:
                    user["app_metadata"] = body["app_metadata"]
                return self._send(200, user)
        if s[0] == "resource-servers":
            if n == 1 and method == "POST":
                if body["identifier"] in st["resource_servers"]:
                    return self._error(409, "Conflict", "A resource server with the same identifier already exists")
                rs = dict(body, id="rs_" + secrets.token_hex(6))
                st["resource_servers"][body["identifier"]] = rs
                return self._send(201, rs)
            rs = st["resource_servers"].get(s[1])
            if rs is None:
                return self._error(404, "Not Found", "The resource server does not exist")
            if method == "GET":
                return self._send(200, rs)
            if method == "DELETE":
                del st["resource_servers"][s[1]]
                return self._send(204)
        if s[0] == "clients":
            if n == 1 and method == "POST":
                cid = secrets.token_hex(12)
                app = dict(body, client_id=cid, client_secret=secrets.token_hex(24))
                st["clients"][cid] = app
                return self._send(201, app)
            app = st["clients"].get(s[1])
            if app is None:
                return self._error(404, "Not Found", "The client does not exist")
            if n == 3 and s[2] == "rotate-secret" and method == "POST":
                app["client_secret"] = secrets.token_hex(24)
                return self._send(200, app)
            if method == "GET":
                return self._send(200, app)
            if method == "DELETE":
                del st["clients"][s[1]]
                st["grants"] = [g for g in st["grants"] if g.get("client_id") != s[1]]
                return self._send(204)
        if s[0] == "client-grants" and method == "POST":
            st["grants"].append(body)
            return self._send(201, dict(body, id="cgr_" + secrets.token_hex(6)))
        return self._error(404, "Not Found", "no route")

    def _orgs(self, method, s, query, body):
        st = STATE
        n = len(s)
        if n == 1 and method == "POST":
            if any(o["name"] == body["name"] for o in st["organizations"].values()):
                return self._error(409, "Conflict", "An organization with this name already exists.")
            oid = "org_" + secrets.token_hex(8)
            org = dict(body, id=oid)
            st["organizations"][oid] = org
            return self._send(201, org)
        if n == 3 and s[1] == "name" and method == "GET":
            for o in st["organizations"].values():
                if o["name"] == s[2]:
                    return self._send(200, o)
            return self._error(404, "Not Found", "No organization found by that name")
        oid = s[1]
        org = st["organizations"].get(oid)
        if org is None:
            return self._error(404, "Not Found", "No organization found by that id")
        members = st["members"].setdefault(oid, {})
        if n == 2:
            if method == "GET":
                return self._send(200, org)
            if method == "DELETE":
                del st["organizations"][oid]
                return self._send(204)
        if s[2] == "enabled_connections" and method == "POST":
            st["enabled_connections"].setdefault(oid, []).append(body)
            return self._send(201, body)
        if s[2] == "invitations":
            if method == "POST":
                inv = dict(body, id="uinv_" + secrets.token_hex(6))
                st["invitations"].setdefault(oid, []).append(inv)
                return self._send(201, inv)
            return self._page("invitations", st["invitations"].get(oid, []), query)
        if s[2] == "members" and n == 3:
            if method == "POST":
                for uid in body["members"]:
                    members.setdefault(uid, [])
                return self._send(204)
            if method == "DELETE":
                for uid in body["members"]:
                    members.pop(uid, None)
                return self._send(204)
            entries = []
            for uid in members:
                u = st["users"].get(uid, {})
                entries.append({"user_id": uid, "email": u.get("email"), "name": u.get("name")})
            return self._page("members", entries, query)
        if s[2] == "members" and n == 5 and s[4] == "roles":
            uid = s[3]
            if uid not in members:
                return self._error(404, "Not Found", "User is not a member of the organization")
            if method == "GET":
                roles = [r for r in st["roles"] if r["id"] in members[uid]]
                return self._page("roles", roles, query)
            if method == "POST":
                for rid in body["roles"]:
                    if rid not in members[uid]:
                        members[uid].append(rid)
                return self._send(204)
            if method == "DELETE":
                members[uid] = [r for r in members[uid] if r not in body["roles"]]
                return self._send(204)
        return self._error(404, "Not Found", "no route")


def make_cert(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--plain-issuer", action="store_true")
    args = parser.parse_args()
    cert, key = make_cert(args.cert_dir)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    ISSUER["url"] = "https://127.0.0.1:%d/" % server.server_address[1]
    plain = None
    if args.plain_issuer:
        plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        plain.daemon_threads = True
        ISSUER["url"] = "http://127.0.0.1:%d/" % plain.server_address[1]
        threading.Thread(target=plain.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    if plain is not None:
        print("ISSUER " + ISSUER["url"], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
