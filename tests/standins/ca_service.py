"""Stand-in for the CA service: accepts certificate requests, signs them with a CA made
at start (openssl command line), and serves the certificates and the CA certificate.

Usage: python3 ca_service.py --work DIR [--fail-fetches N] [--wrong-key]
Keeps its CA and the requests' files in DIR; prints "PORT <n>" once listening; records
requests in memory (GET /_requests).
"""
import argparse
import http.server
import json
import os
import subprocess
import sys
import threading

STATE = {"requests": [], "fail_fetches": 0, "wrong_key": False, "csrs": {}}
LOCK = threading.Lock()
# Set in main() from --work: a directory of whoever started the stand-in, so that it
# removes the keys together with its own files.
WORK = None


def run(*args, data=None):
    return subprocess.run(args, input=data, capture_output=True, check=True, cwd=WORK).stdout


def make_ca():
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=standin-ca")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.csr",
        "-subj", "/CN=other")


def sign(csr_pem):
    path = os.path.join(WORK, "in.csr")
    with open(path, "wb") as f:
        f.write(csr_pem)
    if STATE["wrong_key"]:
        path = os.path.join(WORK, "other.csr")
    return run("openssl", "x509", "-req", "-in", path, "-CA", "ca.pem", "-CAkey", "ca.key",
               "-CAcreateserial", "-days", "2", "-copy_extensions", "copy")


class Handler(http.server.BaseHTTPRequestHandler):
    # Headers and body go out in separate writes: without this, Nagle holds the body
    # back for the client's delayed acknowledgement (40 ms per answer).
    disable_nagle_algorithm = True
    def log_message(self, *a):
        pass

    def reply(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, body=b""):
        with LOCK:
            STATE["requests"].append({"method": self.command, "path": self.path,
                                      "headers": dict(self.headers), "body": body.decode("latin-1")})

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.record(body)
        prefix = "/vantor-ca/v1/certificate_request/"
        if not self.path.startswith(prefix):
            return self.reply(404)
        STATE["csrs"][self.path[len(prefix):]] = body
        self.reply(200)

    def do_GET(self):
        self.record()
        if self.path == "/_requests":
            return self.reply(200, json.dumps(STATE["requests"]).encode())
        if self.path == "/vantor-ca/v1/certificate/ca":
            with open(os.path.join(WORK, "ca.pem"), "rb") as f:
                return self.reply(200, f.read())
        prefix = "/vantor-ca/v1/certificate/"
        if self.path.startswith(prefix):
            name = self.path[len(prefix):]
            with LOCK:
                if STATE["fail_fetches"] > 0:
                    STATE["fail_fetches"] -= 1
                    return self.reply(404)
            if name not in STATE["csrs"]:
                return self.reply(404)
            return self.reply(200, sign(STATE["csrs"][name]))
        self.reply(404)


def main():
    global WORK
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--fail-fetches", type=int, default=0)
    parser.add_argument("--wrong-key", action="store_true")
    args = parser.parse_args()
    WORK = args.work
    os.makedirs(WORK, exist_ok=True)
    STATE["fail_fetches"] = args.fail_fetches
    STATE["wrong_key"] = args.wrong_key
    make_ca()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
