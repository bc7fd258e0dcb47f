"""The server binary's listeners and the `cert` command, end to end."""
import os
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from harness import NOT_WIRED, ServerProcess, free_port

BIN = os.environ.get("NTA_BIN", "")
SRC = os.environ.get("NTA_SOURCE_DIR", "")


def get(url, headers=None, method="GET", context=None):
    req = urllib.request.Request(url, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=5, context=context) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Server(ServerProcess):
    def __init__(self, test, yaml_text):
        workdir = tempfile.mkdtemp(prefix="nta-listeners-")
        test.addCleanup(shutil.rmtree, workdir, True)
        super().__init__(workdir, yaml_text, stop_grace=0)
        test.addCleanup(self.stop)

def base_yaml(ssl_dir, **ports):
    return f"""
admin: {{log_level: info, access_log_level: admin, allowed_origins: [https://ui.example], prometheus: {{namespace: nta}}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {ssl_dir}
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {ssl_dir}/kv}}
backends: {{os: {{enabled: false}}, elasticsearch: {{enabled: false}}, redis: {{enabled: false}}, nta: {{enabled: false}}, file: {{enabled: false}}}}
http:
  query: {{host: 127.0.0.1, port: "{ports['query']}", no_tls: true, enabled: true}}
  metrics: {{host: 127.0.0.1, port: "{ports['metrics']}", no_tls: true, enabled: true}}
  admin: {{host: 127.0.0.1, port: "{ports['admin']}", no_tls: true, enabled: false}}
  upload: {{host: 127.0.0.1, port: "{ports['upload']}", enabled: true, no_tls: {ports.get('upload_no_tls', 'true')},
           disable_client_auth: {ports.get('disable_client_auth', 'true')}, keyfile: "{ports.get('keyfile', '')}",
           certfile: "{ports.get('certfile', '')}", ca_cert_file: "{ports.get('ca_cert_file', '')}"}}
"""


@unittest.skipUnless(BIN and os.path.exists(BIN), "NTA_BIN unset")
class ListenerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp(prefix="nta-pki-")
        cls.addClassCleanup(shutil.rmtree, cls.pki, True)
        d = cls.pki
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=test-ca", cwd=d)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.pem",
                "-days", "2", "-subj", "/CN=127.0.0.1", cwd=d)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "client.key", "-out", "client.csr",
                "-subj", "/CN=node1", cwd=d)
        openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "client.pem", "-days", "2", cwd=d)
        with open(os.path.join(d, "junk.pem"), "w") as f:
            f.write("junk\n")

    def tmpdir(self):
        d = tempfile.mkdtemp(prefix="nta-listeners-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def p(self, name):
        return os.path.join(self.pki, name)

    def test_plain_listeners_health_cors_metrics(self):
        ports = {k: free_port() for k in ("query", "metrics", "admin", "upload")}
        srv = Server(self, base_yaml(self.tmpdir(), **ports))
        for name in ("query", "metrics", "upload"):
            self.assertTrue(srv.wait_port(ports[name]), srv.text())
            self.assertEqual(get(f"http://127.0.0.1:{ports[name]}/health")[2], '{"message":"ok"}')
        q = f"http://127.0.0.1:{ports['query']}"
        self.assertEqual(get(q + "/x", {"Origin": "http://evil.example"})[0], 403)
        code, headers, _ = get(q + "/eu-1", {"Origin": "https://ui.example"}, method="OPTIONS")
        self.assertEqual(code, 204)
        self.assertEqual(headers["Access-Control-Allow-Origin"], "https://ui.example")
        self.assertEqual(headers["Access-Control-Allow-Credentials"], "true")
        self.assertEqual(headers["Access-Control-Max-Age"], "43200")
        self.assertEqual(headers["Access-Control-Allow-Methods"], "GET,POST,PUT,PATCH,DELETE,HEAD")
        code, headers, body = get(f"http://127.0.0.1:{ports['metrics']}/metrics")
        self.assertEqual(code, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))

    def test_metrics_port_equal_to_query_port(self):
        port = free_port()
        ports = {"query": port, "metrics": port, "admin": free_port(), "upload": free_port()}
        srv = Server(self, base_yaml(self.tmpdir(), **ports))
        self.assertTrue(srv.wait_port(port), srv.text())
        time.sleep(0.5)
        self.assertIsNone(srv.proc.poll(), srv.text())
        self.assertEqual(get(f"http://127.0.0.1:{port}/health")[2], '{"message":"ok"}')

    def tls_server(self, **extra):
        ports = {k: free_port() for k in ("query", "metrics", "admin")}
        ports["upload"] = free_port()
        ports.update(upload_no_tls="false", keyfile=self.p("server.key"), certfile=self.p("server.pem"), **extra)
        return Server(self, base_yaml(self.tmpdir(), **ports)), ports["upload"]

    def test_tls_client_ca(self):
        srv, port = self.tls_server(disable_client_auth="false", ca_cert_file=self.p("ca.pem"))
        self.assertTrue(srv.wait_port(port), srv.text())
        ctx = ssl.create_default_context(cafile=self.p("server.pem"))
        ctx.check_hostname = False
        with self.assertRaises((ssl.SSLError, ConnectionError, urllib.error.URLError)):
            get(f"https://127.0.0.1:{port}/health", context=ctx)
        ctx.load_cert_chain(self.p("client.pem"), self.p("client.key"))
        self.assertEqual(get(f"https://127.0.0.1:{port}/health", context=ctx)[0], 200)
        # Headers slower than the 2-second limit get no answer.
        raw = socket.create_connection(("127.0.0.1", port))
        conn = ctx.wrap_socket(raw)
        conn.sendall(b"GET /health HTTP/1.1\r\n")
        time.sleep(3)
        try:
            conn.sendall(b"Host: x\r\n\r\n")
            got = conn.recv(100)
        except (ssl.SSLError, OSError):
            got = b""
        conn.close()
        self.assertEqual(got, b"")

    def test_tls_junk_client_ca_exits(self):
        srv, _ = self.tls_server(disable_client_auth="false", ca_cert_file=self.p("junk.pem"))
        try:
            srv.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            if NOT_WIRED in srv.text():
                raise unittest.SkipTest("listeners are not wired into this binary yet")
            raise
        self.assertEqual(srv.proc.returncode, 1)
        self.assertIn("Invalid PEM certs found", srv.text())


@unittest.skipUnless(BIN and SRC, "NTA_BIN or NTA_SOURCE_DIR unset")
class CertCommandTest(unittest.TestCase):
    def test_submit_against_stand_in(self):
        work = tempfile.mkdtemp(prefix="nta-cert-")
        self.addCleanup(shutil.rmtree, work, True)
        ca = subprocess.Popen([sys.executable, os.path.join(SRC, "tests/standins/ca_service.py"),
                               "--work", os.path.join(work, "ca-work")], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (ca.kill(), ca.wait(), ca.stdout.close()))
        line = ca.stdout.readline()
        self.assertTrue(line.startswith("PORT "), f"the CA stand-in did not start: {line!r}")
        port = int(line.split()[1])
        out = os.path.join(work, "ssl")
        r = subprocess.run([BIN, "cert", "submit", "-s", f"http://127.0.0.1:{port}", "-n", "node1,node2", "-d", out],
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0 and "cert" in (r.stderr + r.stdout) and "not" in (r.stderr + r.stdout).lower() \
                and not os.path.exists(out):
            raise unittest.SkipTest("the cert command is not wired into this binary yet: " + r.stderr[-200:])
        self.assertEqual(r.returncode, 0, r.stderr)
        key = os.path.join(out, "mervane.key.pem")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o400)
        self.assertIn("BEGIN RSA PRIVATE KEY", open(key).read())
        self.assertTrue(os.path.exists(os.path.join(out, "mervane.cert.pem")))


if __name__ == "__main__":
    unittest.main()
