"""The forwarder backend end to end: a downstream instance queues uploads on disk and
posts them to an upstream instance (the same binary on other ports, with its file
backend on), or to a stand-in that answers scripted statuses."""
import base64
import glob
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from harness import free_port, port_open, read_log, stop_process

BIN = os.environ.get("NTA_BIN", "")
SRC = os.environ.get("NTA_SOURCE_DIR", "")
NOT_WIRED = "not available in this build"
TIME = "2024-01-02T03:04:05.678Z"
READY = "1-node1_fact_5_" + TIME
FACTS = {"certname": "node1", "values": {"a": 1, "b": {"c": "d"}, "e": "f"}}


def b64(text):
    return base64.b64encode(text.encode()).decode()


def basic_token(user, password, proxy_id):
    return "$2$%s$%s$%s" % (b64(user), b64(password), b64(proxy_id))


def client_token(client_id, secret, issuer, audience):
    return "$3$%s$%s$%s$%s" % (b64(client_id), b64(secret), b64(issuer), b64(audience))


def post_facts(port, certname="node1", body=None, version="5"):
    data = gzip.compress(json.dumps(body or FACTS).encode())
    url = ("http://127.0.0.1:%d/qmx/cmd/v1?command=replace_facts&certname=%s&version=%s&producer-timestamp=%s"
           % (port, certname, version, TIME))
    req = urllib.request.Request(url, data=data, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def wait_for(pred, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


class Instance:
    """One server process with its own configuration, ports and directories."""

    def __init__(self, test, workdir, upload_port, backends, upload_auth="", kv=None):
        self.test = test
        self.dir = workdir
        os.makedirs(self.dir, exist_ok=True)
        self.port = upload_port
        self.cfg = os.path.join(self.dir, "config.yaml")
        if "no_tls" not in upload_auth:
            upload_auth = ", no_tls: true" + upload_auth
        kv_dir = os.path.join(self.dir, "kv")
        if kv:
            os.makedirs(kv_dir, exist_ok=True)
            with open(os.path.join(kv_dir, "kv.json"), "w") as f:
                json.dump(kv, f)
        with open(self.cfg, "w") as f:
            f.write(f"""
admin: {{log_level: trace, prometheus: {{namespace: nta}}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {self.dir}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {kv_dir}}}
backends: {backends}
http:
  query: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  metrics: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  admin: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  upload: {{host: 127.0.0.1, port: "{upload_port}", enabled: true, disable_client_auth: true{upload_auth}}}
""")
        self.proc = None
        self.logs = []
        test.addCleanup(self.close)

    def start(self):
        log = open(os.path.join(self.dir, "log-%d" % len(self.logs)), "w+")
        self.logs.append(log)
        self.proc = subprocess.Popen([BIN, "--config", self.cfg], cwd=self.dir, stdout=log, stderr=subprocess.STDOUT)
        end = time.time() + 15
        while time.time() < end:
            if NOT_WIRED in self.text():
                raise unittest.SkipTest("the forwarder is not wired into this binary")
            if self.proc.poll() is not None:
                self.test.fail("server exited: " + self.text()[-3000:])
            if port_open(self.port):
                return self
            time.sleep(0.05)
        self.test.fail("server did not listen: " + self.text()[-3000:])

    def text(self):
        return "".join(read_log(log) for log in self.logs)

    def stop(self):
        if self.proc:
            stop_process(self.proc, grace=0)
        self.proc = None

    def close(self):
        self.stop()
        for log in self.logs:
            log.close()


class StandIn:
    def __init__(self, test, script, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(SRC, "tests/standins", script), *args],
                                     stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            test.fail("stand-in did not start: " + line)
        self.port = int(line.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=5) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


@unittest.skipUnless(BIN and os.path.exists(BIN) and SRC, "NTA_BIN or NTA_SOURCE_DIR unset")
class ForwarderTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nta-forwarder-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.queue = os.path.join(self.work, "down", "queue")
        self.files = os.path.join(self.work, "up", "files")

    def upstream(self, port=None, auth=""):
        port = port or free_port()
        return Instance(self, os.path.join(self.work, "up"), port,
                        "{os: {enabled: false}, elasticsearch: {enabled: false}, redis: {enabled: false}, "
                        "nta: {enabled: false}, file: {enabled: true, root_dir: %s}}" % self.files, auth)

    def downstream(self, up_url, token="", kv=None, tls=""):
        return Instance(self, os.path.join(self.work, "down"), free_port(),
                        "{os: {enabled: false}, elasticsearch: {enabled: false}, redis: {enabled: false}, "
                        "file: {enabled: false}, nta: {enabled: true, address: '%s', queue_path: %s, "
                        "queue_workers: 2, token: '%s'%s}}" % (up_url, self.queue, token, tls), kv=kv)

    def delivered(self):
        return glob.glob(os.path.join(self.files, "fact", "*-1704164645_fact_5_node1.json"))

    def queued(self):
        return sorted(os.listdir(self.queue)) if os.path.isdir(self.queue) else []

    def test_upload_reaches_the_upstream_with_basic_credentials(self):
        up = self.upstream(auth=", user: proxyuser, password: s3cret").start()
        down = self.downstream("http://127.0.0.1:%d" % up.port, basic_token("proxyuser", "s3cret", "p1")).start()
        self.assertEqual(post_facts(down.port), 404)
        self.assertTrue(wait_for(lambda: self.delivered() and not self.queued(), 5),
                        "upstream:\n%s\ndownstream:\n%s" % (up.text()[-2000:], down.text()[-2000:]))
        with open(self.delivered()[0]) as f:
            self.assertEqual(json.load(f), FACTS)
        self.assertEqual(self.queued(), [])

    def test_wrong_credentials_are_refused_and_kept(self):
        up = self.upstream(auth=", user: proxyuser, password: s3cret").start()
        down = self.downstream("http://127.0.0.1:%d" % up.port, basic_token("proxyuser", "wrong", "p1")).start()
        self.assertEqual(post_facts(down.port), 404)
        self.assertTrue(wait_for(lambda: "Giving up on uploading to NTA" in down.text(), 5), down.text()[-2000:])
        self.assertIn("Region access not authorized.", down.text())
        self.assertEqual(self.delivered(), [])
        self.assertEqual(self.queued(), [READY])

    def test_tls_upstream_needs_its_ca(self):
        pki = os.path.join(self.work, "pki")
        os.makedirs(pki)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "up.key", "-out",
                        "up.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       cwd=pki, check=True, capture_output=True)
        tls = ", no_tls: false, keyfile: %s/up.key, certfile: %s/up.pem" % (pki, pki)
        up = self.upstream(auth=tls).start()
        url = "https://127.0.0.1:%d" % up.port
        # An empty root pool trusts nobody: the document waits.
        down = self.downstream(url, tls=", use_system_cas: false").start()
        self.assertEqual(post_facts(down.port), 404)
        self.assertTrue(wait_for(lambda: "Failed to upload data for command" in down.text(), 5), down.text()[-2000:])
        self.assertEqual(self.queued(), [READY])
        down.stop()
        # The system roots plus the upstream's certificate.
        down = self.downstream(url, tls=", use_system_cas: true, ca_cert_file: %s/up.pem" % pki).start()
        self.assertTrue(wait_for(lambda: self.delivered() and not self.queued(), 5), down.text()[-2000:])

    def test_queue_survives_restart_while_upstream_is_down(self):
        up_port = free_port()
        down = self.downstream("http://127.0.0.1:%d" % up_port).start()
        self.assertEqual(post_facts(down.port), 404)
        time.sleep(0.5)
        self.assertEqual(self.queued(), [READY])
        down.stop()
        down.start()
        up = self.upstream(port=up_port).start()
        self.assertTrue(wait_for(lambda: self.delivered() and not self.queued(), 5),
                        "downstream:\n%s" % down.text()[-3000:])
        time.sleep(1)
        self.assertEqual(len(self.delivered()), 1)
        self.assertEqual(self.queued(), [])
        self.assertIsNone(up.proc.poll())

    def test_refusing_upstream_is_not_hammered(self):
        stand = StandIn(self, "status_upstream.py", "--status", "500")
        down = self.downstream(stand.url).start()
        self.assertEqual(post_facts(down.port), 404)
        self.assertTrue(wait_for(lambda: "Giving up on uploading to NTA" in down.text(), 5), down.text()[-2000:])
        time.sleep(6)
        reqs = stand.get("/_requests")
        # Five attempts per pass, passes 1, 2 and 4 seconds apart: a handful of passes in
        # six seconds rather than one every few milliseconds.
        self.assertGreaterEqual(len(reqs), 10)
        self.assertLessEqual(len(reqs), 25, [r["time"] for r in reqs])
        self.assertEqual(self.queued(), [READY])
        first = reqs[0]
        self.assertEqual(first["query"], {"command": "replace_facts", "producer-timestamp": TIME,
                                          "certname": "node1", "version": "5"})
        self.assertEqual(first["headers"]["content-type"], "application/octet")
        self.assertEqual(json.loads(first["body"]), FACTS)

    def post_config(self, stand, cfg):
        req = urllib.request.Request(stand.url + "/_config", data=json.dumps(cfg).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=5):
            pass

    def test_document_refused_for_good_moves_aside_and_the_next_goes(self):
        stand = StandIn(self, "status_upstream.py")
        self.post_config(stand, {"by_certname": {"bad": 406, "outage": 500}})
        down = self.downstream(stand.url).start()
        for cert in ("bad", "outage", "good"):
            self.assertEqual(post_facts(down.port, certname=cert), 404)
        rejected = os.path.join(self.queue, "rejected")
        outage = "1-outage_fact_5_" + TIME
        self.assertTrue(wait_for(lambda: os.path.isdir(rejected) and os.listdir(rejected), 5), down.text()[-3000:])
        self.assertEqual(os.listdir(rejected), ["1-bad_fact_5_" + TIME])
        with open(os.path.join(rejected, "1-bad_fact_5_" + TIME)) as f:
            self.assertEqual(json.load(f), FACTS)
        self.assertTrue(wait_for(lambda: self.queued() == [outage, "rejected"], 5), self.queued())
        time.sleep(2.5)
        by_cert = {}
        for r in stand.get("/_requests"):
            by_cert[r["query"]["certname"]] = by_cert.get(r["query"]["certname"], 0) + 1
        # The refused document had its five attempts; the outage keeps cycling; the good one went once.
        self.assertEqual(by_cert["bad"], 5)
        self.assertEqual(by_cert["good"], 1)
        self.assertGreaterEqual(by_cert["outage"], 10)
        self.assertEqual(self.queued(), [outage, "rejected"])
        lines = [l for l in down.text().splitlines() if "Upstream refused" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("with status 406", lines[0])

    def test_certname_near_the_name_limit_is_forwarded(self):
        stand = StandIn(self, "status_upstream.py")
        down = self.downstream(stand.url).start()
        cert = "n" * 240 + ".example"
        self.assertEqual(post_facts(down.port, certname=cert), 404)
        self.assertTrue(wait_for(lambda: stand.get("/_requests") and not self.queued(), 5), down.text()[-3000:])
        reqs = stand.get("/_requests")
        self.assertEqual([r["query"]["certname"] for r in reqs], [cert])
        self.assertEqual(json.loads(reqs[0]["body"]), FACTS)

    def test_gcp_asset_certname_with_slash_is_forwarded_whole(self):
        # The cloud fetch hands such documents to the backends directly (the upload route
        # refuses "/" in certnames), so the queue file is the one the forwarder writes for it.
        stand = StandIn(self, "status_upstream.py")
        cert = "gcp-resoucres-project-p1-compute.googleapis.com/Instance-vm 1"
        os.makedirs(self.queue)
        with open(os.path.join(self.queue, "1-" + cert.replace("/", "%2F") + "_fact_5_" + TIME), "w") as f:
            json.dump(FACTS, f)
        down = self.downstream(stand.url).start()
        self.assertTrue(wait_for(lambda: stand.get("/_requests") and not self.queued(), 5), down.text()[-3000:])
        reqs = stand.get("/_requests")
        self.assertEqual([(r["query"]["certname"], r["query"]["version"]) for r in reqs], [(cert, "5")])
        self.assertEqual(json.loads(reqs[0]["body"]), FACTS)

    def test_fact_archive_filter_applies_before_sending(self):
        region_cfg = json.dumps({"filters": {"fact_archive": {"fields": ["b"]}}})
        up = self.upstream().start()
        down = self.downstream("http://127.0.0.1:%d" % up.port, kv={"nta-region-config": region_cfg}).start()
        self.assertEqual(post_facts(down.port), 404)
        self.assertTrue(wait_for(lambda: self.delivered() and not self.queued(), 5), down.text()[-3000:])
        with open(self.delivered()[0]) as f:
            got = json.load(f)
        self.assertNotIn("b", got["values"])
        self.assertEqual(got["values"], {"a": 1, "e": "f"})

    def test_client_credentials_fetch_one_bearer(self):
        idp = StandIn(self, "idp_token.py")
        stand = StandIn(self, "status_upstream.py")
        region = "0b5c1a3e-2f4d-4c6b-9a8e-7d6f5e4c3b2a"
        token = client_token("client-1", "client-secret", idp.url + "/", region)
        down = self.downstream(stand.url, token).start()
        for i in range(3):
            self.assertEqual(post_facts(down.port, certname="node%d" % i), 404)
        self.assertTrue(wait_for(lambda: len(stand.get("/_requests")) >= 3 and not self.queued(), 5),
                        down.text()[-3000:])
        self.assertEqual(len(idp.get("/_requests")), 1)
        reqs = stand.get("/_requests")
        bearers = {r["headers"]["authorization"] for r in reqs}
        self.assertEqual(len(bearers), 1)
        bearer = bearers.pop()
        self.assertTrue(bearer.startswith("Bearer "))
        for r in reqs:
            self.assertEqual(r["headers"]["nta-access-token"], bearer[len("Bearer "):])
            self.assertEqual(r["query"]["region"], region)
        self.assertNotIn("client-secret", down.text())


if __name__ == "__main__":
    unittest.main()
