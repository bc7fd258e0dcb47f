"""A stand-in for the Google Cloud Storage JSON API, its OAuth token endpoint and the
compute metadata service, for tests. Python standard library only (signature checks use
the `cryptography` package when a key file is given).

Run: python3 gcs.py [--port N] [--key-file KEY.json] [--project P]  -> prints "PORT <n>" and serves.

Routes served under the root:
  POST /upload/storage/v1/b/{bucket}/o?uploadType=media&name=..[&ifGenerationMatch=0]
  GET  /storage/v1/b/{bucket}/o/{object}?alt=media      DELETE same path
  GET  /storage/v1/b/{bucket}/o?startOffset=..&maxResults=..
  POST /storage/v1/b?project=..                         GET /storage/v1/b/{bucket}
  GET  /storage/v1/projects/{project}/serviceAccount
  POST /token                                           (JWT bearer grant)
  GET  /computeMetadata/v1/instance/service-accounts/{acct}/email
Control: GET /_requests (recorded requests), POST /_control {"never_create": true}.
"""
import base64
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self, key_file=None):
        self.lock = threading.Lock()
        self.buckets = {}  # name -> {object name -> bytes}
        self.requests = []
        self.never_create = False
        self.tokens_issued = 0
        self.public_key = None
        if key_file:
            from cryptography.hazmat.primitives import serialization
            with open(key_file) as f:
                key = json.load(f)
            self.public_key = serialization.load_pem_private_key(key["private_key"].encode(), None).public_key()


def b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


class Handler(BaseHTTPRequestHandler):
    # Headers and body go out in separate writes: without this, Nagle holds the body
    # back for the client's delayed acknowledgement (40 ms per answer).
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", ctype="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, message):
        self.reply(status, {"error": {"code": status, "message": message, "errors": [{"message": message}]}})

    def handle_any(self):
        st = self.server.state
        url = urllib.parse.urlsplit(self.path)
        raw_path = url.path
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with st.lock:
            st.requests.append({"method": self.command, "path": raw_path, "query": q,
                                "authorization": self.headers.get("Authorization")})
        # Segments are decoded one by one, so an encoded "/" stays inside its segment.
        segs = [urllib.parse.unquote(s) for s in raw_path.split("/")[1:]]

        if raw_path == "/_requests":
            with st.lock:
                return self.reply(200, st.requests)
        if raw_path == "/_control":
            ctl = json.loads(body or b"{}")
            st.never_create = bool(ctl.get("never_create", st.never_create))
            return self.reply(200, {})
        if raw_path == "/token" and self.command == "POST":
            return self.token(body)
        if segs[:4] == ["computeMetadata", "v1", "instance", "service-accounts"] and len(segs) == 6:
            if self.headers.get("Metadata-Flavor") != "Google":
                return self.error(403, "missing Metadata-Flavor header")
            return self.reply(200, b"robot@stand-in.iam.gserviceaccount.com", "application/text")

        if segs[:3] == ["upload", "storage", "v1"] and len(segs) == 6 and segs[3] == "b" and segs[5] == "o":
            return self.upload(segs[4], q, body)
        if segs[:2] != ["storage", "v1"]:
            return self.error(404, "Not Found")
        rest = segs[2:]
        if rest[:1] == ["projects"] and len(rest) == 3 and rest[2] == "serviceAccount":
            return self.reply(200, {"email_address": "service-%s@gs-project-accounts.iam.gserviceaccount.com" % rest[1]})
        if rest == ["b"] and self.command == "POST":
            name = json.loads(body)["name"]
            with st.lock:
                if name in st.buckets:
                    return self.error(409, "Your previous request to create the named bucket succeeded and you already own it.")
                if not st.never_create:
                    st.buckets[name] = {}
            return self.reply(200, {"name": name, "projectNumber": "1"})
        if len(rest) >= 2 and rest[0] == "b":
            bucket = rest[1]
            with st.lock:
                objects = st.buckets.get(bucket)
                if objects is None:
                    return self.error(404, "The specified bucket does not exist.")
                if len(rest) == 2 and self.command == "GET":
                    return self.reply(200, {"name": bucket})
                if len(rest) == 3 and rest[2] == "o" and self.command == "GET":
                    start = q.get("startOffset", "")
                    limit = int(q.get("maxResults", "1000"))
                    names = sorted(n for n in objects if n >= start)[:limit]
                    return self.reply(200, {"kind": "storage#objects", "items": [{"name": n} for n in names]})
                if len(rest) == 4 and rest[2] == "o":
                    name = rest[3]
                    if name not in objects:
                        return self.error(404, "No such object: %s/%s" % (bucket, name))
                    if self.command == "DELETE":
                        del objects[name]
                        return self.reply(204)
                    if self.command == "GET" and q.get("alt") == "media":
                        return self.reply(200, objects[name], "application/octet-stream")
                    if self.command == "GET":
                        return self.reply(200, {"name": name, "bucket": bucket})
        return self.error(404, "Not Found")

    def upload(self, bucket, q, body):
        st = self.server.state
        if q.get("uploadType") != "media" or "name" not in q:
            return self.error(400, "unsupported upload")
        with st.lock:
            objects = st.buckets.get(bucket)
            if objects is None:
                return self.error(404, "The specified bucket does not exist.")
            name = q["name"]
            if q.get("ifGenerationMatch") == "0" and name in objects:
                return self.error(412, "At least one of the pre-conditions you specified did not hold.")
            objects[name] = body
        return self.reply(200, {"name": name, "bucket": bucket, "size": str(len(body))})

    def token(self, body):
        st = self.server.state
        form = dict(urllib.parse.parse_qsl(body.decode()))
        if form.get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer":
            return self.reply(400, {"error": "unsupported_grant_type"})
        parts = form.get("assertion", "").split(".")
        if len(parts) != 3:
            return self.reply(400, {"error": "invalid_grant"})
        header = json.loads(b64url_decode(parts[0]))
        claims = json.loads(b64url_decode(parts[1]))
        if header.get("alg") != "RS256" or not claims.get("iss") or not claims.get("scope"):
            return self.reply(400, {"error": "invalid_grant"})
        if st.public_key is not None:
            from cryptography.hazmat.primitives import hashes
            from cryptography.hazmat.primitives.asymmetric import padding
            try:
                st.public_key.verify(b64url_decode(parts[2]), (parts[0] + "." + parts[1]).encode(),
                                     padding.PKCS1v15(), hashes.SHA256())
            except Exception:
                return self.reply(400, {"error": "invalid_grant", "error_description": "bad signature"})
        with st.lock:
            st.tokens_issued += 1
            n = st.tokens_issued
        return self.reply(200, {"access_token": "tok-%d" % n, "expires_in": 3600, "token_type": "Bearer"})

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def serve(port=0, key_file=None):
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.state = State(key_file)
    return server


if __name__ == "__main__":
    key_file = None
    port = 0
    args = sys.argv[1:]
    if "--key-file" in args:
        key_file = args[args.index("--key-file") + 1]
    if "--port" in args:
        port = int(args[args.index("--port") + 1])
    srv = serve(port, key_file)
    print("PORT %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        srv.server_close()
