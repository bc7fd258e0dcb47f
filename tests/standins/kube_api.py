#!/usr/bin/env python3
"""Stand-in for the Kubernetes API server (core list routes only), over HTTPS with a CA
of its own.

  GET /api/v1/nodes, /api/v1/namespaces/{ns}/pods, /api/v1/pods
      ?limit=n&continue=t: pages over a snapshot taken at one resourceVersion when the
      listing starts; items carry no kind/apiVersion; metadata.continue is empty on the
      last page; metadata.remainingItemCount only when "remaining" is on.
      A continue token older than the last compaction: 410 Status "Expired".
  Users: bearer "kube-token"; bearer "forbidden-token" -> 403 Status; a client
      certificate signed by the CA (CN kube-client); anything else -> 401 Status.
  POST /_config {"nodes": n, "pods": {"default": 3, "kube-system": 1}, "remaining": bool,
      "compact_after_first_page": "pods"|"nodes"|"",
      "repeat_continue": "pods"|"nodes"|"" (every page of that listing: its first page
      again, with the same continue token),
      "empty_pages": "pods"|"nodes"|"" (every page of that listing: no items, and a
      continue token that moves on)}  (missing keys keep their value)
  POST /_compact    expires every continue token handed out so far
  GET  /_requests   [{"path", "auth"}] of the list calls ("auth": "bearer" | "cert")
  POST /_reset      forgets them

Writes into --dir: ca.pem, server.pem/key, client.pem/key and two kubeconfig files:
kubeconfig (contexts "default" -> bearer user, "certs" -> certificate user with the
files, "inline" -> certificate user with the -data members) and kubeconfig-plugin (an
exec user). Prints "PORT <n>" once listening.
"""
import argparse
import base64
import json
import os
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

LOCK = threading.Lock()
REQUESTS = []
STATE = {"nodes": 3, "pods": {"default": 3}, "remaining": False, "compact_after_first_page": "", "rv": 1000,
         "compacted": 0, "repeat_continue": "", "empty_pages": ""}


def status(code, reason, message):
    return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure", "message": message,
            "reason": reason, "code": code}


def node(i):
    name = "n%d" % i
    return {"metadata": {"name": name, "uid": "uid-node-%d" % i, "labels": {"zone": "z<1>&"}},
            "spec": {"podCIDR": "10.0.%d.0/24" % (i % 256)},
            "status": {"capacity": {"cpu": "4", "memory": "16Gi"}, "nodeInfo": {"kubeletVersion": "v1.29.0"}}}


def pod(ns, i):
    name = "web-%d" % i
    return {"metadata": {"name": name, "namespace": ns, "uid": "uid-%s-%d" % (ns, i), "labels": {"app": "web"}},
            "spec": {"nodeName": "n1", "containers": [{"name": "c", "image": "nginx:1.25"}]},
            "status": {"phase": "Running", "podIP": "10.1.0.%d" % (i % 256)}}


def snapshot(kind, ns):
    """The objects of a listing as (count, maker) so that large lists are never held."""
    if kind == "nodes":
        return STATE["nodes"], lambda i: node(i + 1)
    spaces = sorted(STATE["pods"].items()) if ns is None else [(ns, STATE["pods"].get(ns, 0))]
    offsets, total = [], 0
    for name, count in spaces:
        offsets.append((total, name))
        total += count

    def make(i):
        for start, name in reversed(offsets):
            if i >= start:
                return pod(name, i - start + 1)
    return total, make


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

    def _auth(self):
        header = self.headers.get("Authorization", "")
        if header == "Bearer kube-token":
            return "bearer", None
        if header == "Bearer forbidden-token":
            return None, (403, status(403, "Forbidden", 'pods is forbidden: User "nobody" cannot list resource'))
        cert = self.connection.getpeercert() if hasattr(self.connection, "getpeercert") else None
        if cert and not header:
            subject = dict(x[0] for x in cert.get("subject", ()))
            if subject.get("commonName") == "kube-client":
                return "cert", None
        return None, (401, status(401, "Unauthorized", "Unauthorized"))

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/_requests":
            with LOCK:
                self._answer(200, list(REQUESTS))
            return
        who, refusal = self._auth()
        with LOCK:
            REQUESTS.append({"path": self.path, "auth": who or ""})
        if refusal:
            self._answer(*refusal)
            return
        parts = [unquote(p) for p in url.path.split("/")]
        if url.path == "/api/v1/nodes":
            kind, ns = "nodes", None
        elif url.path == "/api/v1/pods":
            kind, ns = "pods", None
        elif len(parts) == 6 and parts[:4] == ["", "api", "v1", "namespaces"] and parts[5] == "pods":
            kind, ns = "pods", parts[4]
        else:
            self._answer(404, status(404, "NotFound", "the server could not find the requested resource"))
            return
        q = parse_qs(url.query)
        limit = int(q.get("limit", ["0"])[0] or 0)
        token = q.get("continue", [""])[0]
        with LOCK:
            if token:
                try:
                    t = json.loads(base64.urlsafe_b64decode(token.encode()))
                    rv, start = int(t["rv"]), int(t["start"])
                except Exception:
                    self._answer(400, status(400, "BadRequest", "continue key is not valid"))
                    return
                if rv <= STATE["compacted"]:
                    self._answer(410, status(410, "Expired", "The provided continue parameter is too old to display "
                                             "a consistent list result. You can start a new list without the "
                                             "continue parameter."))
                    return
            else:
                STATE["rv"] += 1
                rv, start = STATE["rv"], 0
            total, make = snapshot(kind, ns)
            remaining_on = STATE["remaining"]
            compact = STATE["compact_after_first_page"] == kind and not token
            repeat = STATE["repeat_continue"] == kind
            empty = STATE["empty_pages"] == kind
        if repeat:
            start = 0
        end = total if limit <= 0 else min(total, start + limit)
        items = [make(i) for i in range(start, end)]
        meta = {"resourceVersion": str(rv)}
        if repeat:
            meta["continue"] = base64.urlsafe_b64encode(json.dumps({"rv": rv, "start": 0}).encode()).decode()
        elif empty:
            items = []
            meta["continue"] = base64.urlsafe_b64encode(json.dumps({"rv": rv, "start": end}).encode()).decode()
        elif end < total:
            meta["continue"] = base64.urlsafe_b64encode(json.dumps({"rv": rv, "start": end}).encode()).decode()
            if remaining_on:
                meta["remainingItemCount"] = total - end
        if compact:
            with LOCK:
                STATE["compacted"] = STATE["rv"]
        self._answer(200, {"kind": "PodList" if kind == "pods" else "NodeList", "apiVersion": "v1",
                           "metadata": meta, "items": items})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        path = urlsplit(self.path).path
        with LOCK:
            if path == "/_reset":
                REQUESTS.clear()
            elif path == "/_compact":
                STATE["compacted"] = STATE["rv"]
            elif path == "/_config":
                body = json.loads(raw or b"{}")
                for k in ("nodes", "pods", "remaining", "compact_after_first_page", "repeat_continue",
                          "empty_pages"):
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
        "-days", "2", "-subj", "/CN=kube stand-in CA")
    for name, cn, ext in (("server", "127.0.0.1", ["-extfile", p("ext.cnf")]), ("client", "kube-client", [])):
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p(name + ".key"), "-out", p(name + ".csr"),
            "-subj", "/CN=" + cn)
        run("openssl", "x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p(name + ".pem"), "-days", "2", *ext)


def write_kubeconfigs(d, port):
    b64 = lambda n: base64.b64encode(open(os.path.join(d, n), "rb").read()).decode()
    server = "https://127.0.0.1:%d" % port
    cfg = {
        "apiVersion": "v1", "kind": "Config", "current-context": "default",
        # The CA by a relative name: kubeconfig file names are taken from its directory.
        "clusters": [{"name": "standin", "cluster": {"server": server, "certificate-authority": "ca.pem"}},
                     {"name": "standin-inline", "cluster": {"server": server,
                                                            "certificate-authority-data": b64("ca.pem")}}],
        "users": [{"name": "bearer", "user": {"token": "kube-token"}},
                  {"name": "certs", "user": {"client-certificate": os.path.join(d, "client.pem"),
                                             "client-key": os.path.join(d, "client.key")}},
                  {"name": "inline", "user": {"client-certificate-data": b64("client.pem"),
                                              "client-key-data": b64("client.key")}},
                  {"name": "forbidden", "user": {"token": "forbidden-token"}}],
        "contexts": [{"name": "default", "context": {"cluster": "standin", "user": "bearer"}},
                     {"name": "certs", "context": {"cluster": "standin", "user": "certs"}},
                     {"name": "inline", "context": {"cluster": "standin-inline", "user": "inline"}},
                     {"name": "forbidden", "context": {"cluster": "standin", "user": "forbidden"}}],
    }
    # JSON is YAML: the client reads either.
    with open(os.path.join(d, "kubeconfig"), "w") as f:
        json.dump(cfg, f, indent=1)
    plugin = dict(cfg, users=[{"name": "bearer", "user": {"exec": {"command": "/bin/true",
                                                                   "apiVersion": "client.authentication.k8s.io/v1"}}}])
    with open(os.path.join(d, "kubeconfig-plugin"), "w") as f:
        json.dump(plugin, f, indent=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    make_certs(args.dir)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(args.dir, "server.pem"), os.path.join(args.dir, "server.key"))
    ctx.load_verify_locations(os.path.join(args.dir, "ca.pem"))
    ctx.verify_mode = ssl.CERT_OPTIONAL
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    write_kubeconfigs(args.dir, server.server_address[1])
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
