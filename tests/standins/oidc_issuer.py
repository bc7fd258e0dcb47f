#!/usr/bin/env python3
"""Stand-in for the identity provider's OpenID issuer: discovery, key set and a
test-only token minting route.

  GET  /.well-known/openid-configuration   {"issuer": ISSUER, "jwks_uri": ...}
  GET  /.well-known/jwks.json              the RSA public keys (kid "k1", later "k2"...)
  POST /_mint    body {"claims": {...}, "alg": "RS256" | "HS256-pubkey" | "none",
                       "kid": "k1", "flip": false, "omit": ["iat", ...]}
                 -> {"token": ...}. Claims default to iss=ISSUER, iat=now, exp=now+3600;
                 given claims replace them; "omit" removes claims. "HS256-pubkey" signs
                 with HMAC-SHA256 keyed by the PEM of the public key; "flip" changes one
                 byte of the signature.
  POST /_rotate  adds a new signing key and makes it the default for minting.
  POST /_retire  body {"kid": "k1"}: the key leaves the key set (minting with it too).
  GET  /_counters {"discovery": n, "jwks": n}
ISSUER is "http://127.0.0.1:PORT/" (trailing slash). Prints "PORT <n>" once listening.
"""
import argparse
import base64
import hashlib
import hmac
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def int_bytes(n: int) -> bytes:
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


class Issuer:
    def __init__(self):
        self.lock = threading.Lock()
        self.keys = {}
        self.current = None
        self.counters = {"discovery": 0, "jwks": 0}
        self.issuer = ""
        self.add_key()

    def add_key(self):
        # Numbered by keys ever made, so that a retired key's kid is never reused.
        self.made = getattr(self, "made", 0) + 1
        kid = "k%d" % self.made
        self.keys[kid] = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.current = kid

    def jwks(self):
        out = []
        for kid, key in self.keys.items():
            pub = key.public_key().public_numbers()
            out.append({"kty": "RSA", "kid": kid, "use": "sig", "alg": "RS256",
                        "n": b64url(int_bytes(pub.n)), "e": b64url(int_bytes(pub.e))})
        return {"keys": out}

    def mint(self, req):
        now = int(time.time())
        claims = {"iss": self.issuer, "iat": now, "exp": now + 3600, "sub": "user|1"}
        claims.update(req.get("claims", {}))
        for name in req.get("omit", []):
            claims.pop(name, None)
        alg = req.get("alg", "RS256")
        kid = req.get("kid", self.current)
        header = {"alg": "none" if alg == "none" else ("HS256" if alg.startswith("HS256") else alg),
                  "typ": "JWT", "kid": kid}
        signing_input = (b64url(json.dumps(header).encode()) + "." +
                         b64url(json.dumps(claims).encode())).encode()
        key = self.keys.get(kid) or self.keys[self.current]
        if alg == "RS256":
            sig = key.sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
        elif alg == "HS256-pubkey":
            pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                                serialization.PublicFormat.SubjectPublicKeyInfo)
            sig = hmac.new(pem, signing_input, hashlib.sha256).digest()
        else:
            sig = b""
        if req.get("flip") and sig:
            sig = bytes([sig[0] ^ 0x01]) + sig[1:]
        return signing_input.decode() + "." + b64url(sig)


ISSUER = Issuer()


class Handler(BaseHTTPRequestHandler):
    # Headers and body go out in separate writes: without this, Nagle holds the body
    # back for the client's delayed acknowledgement (40 ms per answer).
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _answer(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with ISSUER.lock:
            if path == "/.well-known/openid-configuration":
                ISSUER.counters["discovery"] += 1
                self._answer(200, {"issuer": ISSUER.issuer,
                                   "jwks_uri": ISSUER.issuer + ".well-known/jwks.json",
                                   "id_token_signing_alg_values_supported": ["RS256"]})
            elif path == "/.well-known/jwks.json":
                ISSUER.counters["jwks"] += 1
                self._answer(200, ISSUER.jwks())
            elif path == "/_counters":
                self._answer(200, dict(ISSUER.counters))
            else:
                self._answer(404, {"error": "not_found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b"{}"
        path = self.path.split("?", 1)[0]
        with ISSUER.lock:
            if path == "/_mint":
                self._answer(200, {"token": ISSUER.mint(json.loads(raw or b"{}"))})
            elif path == "/_rotate":
                ISSUER.add_key()
                self._answer(200, {"kid": ISSUER.current})
            elif path == "/_retire":
                kid = json.loads(raw or b"{}").get("kid")
                if kid == ISSUER.current or kid not in ISSUER.keys:
                    self._answer(400, {"error": "only a known key other than the current one retires"})
                else:
                    del ISSUER.keys[kid]
                    self._answer(200, {"kid": kid})
            else:
                self._answer(404, {"error": "not_found"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    ISSUER.issuer = "http://127.0.0.1:%d/" % server.server_address[1]
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
