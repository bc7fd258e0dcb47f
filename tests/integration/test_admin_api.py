"""The administration routes end to end: the built server's admin listener with basic
credentials and the local key-value store, the search stand-in for the deletions and the
webhook receiver stand-in for the test alert."""
import base64
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "standins"))
from harness import ServerProcess, free_port, private_redis  # noqa: E402
import elasticsearch as es_standin  # noqa: E402
import webhook as webhook_standin  # noqa: E402

BIN = os.environ.get("NTA_BIN", "")
REDIS = os.environ.get("NTA_TEST_REDIS", "")
S3 = os.environ.get("NTA_TEST_S3", "")
AUTH = {"Authorization": "Basic " + base64.b64encode(b"operator:op-pass").decode()}
APP = "9f0c4f0e-9d8e-4c55-8f8e-5d2f7c3a1b20"
REGION = "11111111-2222-4333-8444-555555555555"


def yaml(root, port, es_port, redis=""):
    kv = (f'{{enabled: true, use_local_kv: false, host: "{redis}"}}' if redis
          else f"{{enabled: true, use_local_kv: true, local_kv_dir: {root}/kv}}")
    # With Redis the manager's store is the combined one, whose object-storage half
    # needs an endpoint although these tests do not use it.
    return f"""
unique_application_id: {APP}
admin: {{log_level: info, prometheus: {{namespace: nta}}, encryption_key: master-key}}
database: {{enabled: false, password: db-pass}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {root}/ssl
jobs: {{enabled: false, dashboard_url: "http://dash.example"}}
tessary: {{token: tessary-secret-token}}
kv_store: {kv}
backends:
  os: {{enabled: false, endpoint: "{S3 or 'http://127.0.0.1:9'}", type: s3, disable_ssl: true, force_path_style: true,
        access_key_id: test, secret_access_key: test, region: us-east-1}}
  elasticsearch: {{enabled: true, host: "http://127.0.0.1:{es_port}"}}
  nta: {{enabled: false}}
  redis: {{enabled: false}}
  file: {{enabled: false}}
http:
  query: {{enabled: false}}
  metrics: {{enabled: false}}
  upload: {{enabled: false}}
  admin: {{host: 127.0.0.1, port: "{port}", no_tls: true, enabled: true, user: operator, password: op-pass}}
"""


def call(url, method="GET", body=None, headers=None, raw=None):
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json", **(headers or {})})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


@unittest.skipUnless(BIN and os.path.exists(BIN), "NTA_BIN unset")
class AdminAPITest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nta-admin-")
        cls.es = es_standin.start()
        cls.es_url = f"http://127.0.0.1:{cls.es.server_port}"
        cls.hook = webhook_standin.make_server()
        threading.Thread(target=cls.hook.serve_forever, daemon=True).start()
        cls.hook_url = f"http://127.0.0.1:{cls.hook.server_port}"
        cls.port = free_port()
        cls.server = ServerProcess(cls.dir, yaml(cls.dir, cls.port, cls.es.server_port))
        if not cls.server.wait_port(cls.port, 60):
            raise AssertionError("server did not start:\n" + cls.server.text()[-3000:])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        for s in (cls.es, cls.hook):
            s.shutdown()
            s.server_close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def admin(self, method, path, body=None, raw=None, headers=None):
        status, hdrs, text = call(f"http://127.0.0.1:{self.port}{path}", method, body, {**AUTH, **(headers or {})},
                                  raw)
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text

    def overlay(self):
        """The stored overlay as the local store's file holds it (None when none)."""
        path = os.path.join(self.dir, "kv", "kv.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            text = json.load(f).get("nta-stored-config")
        return json.loads(text) if text else None

    def clear_overlay(self):
        # Clear every field the tests set, so each test starts from the same overlay.
        self.admin("POST", "/admin/config/set", {})

    def test_1_credentials_and_masks(self):
        status, hdrs, text = call(f"http://127.0.0.1:{self.port}/admin/config")
        self.assertEqual(status, 401)
        self.assertEqual(json.loads(text), {"msg": "Unauthorized"})
        self.assertEqual(hdrs.get("WWW-Authenticate"), "Basic")
        status, cfg = self.admin("GET", "/admin/config")
        self.assertEqual(status, 200)
        self.assertEqual(cfg["database"]["password"], "*****")
        self.assertEqual(cfg["slack"]["client_secret"], "****")
        self.assertEqual(cfg["tessary"]["token"], "****")
        self.assertEqual(cfg["admin"]["encryption_key"], "****")
        self.assertNotIn("tessary-secret-token", json.dumps(cfg))

    def test_2_masked_copy_posted_back(self):
        self.addCleanup(self.clear_overlay)
        _, cfg = self.admin("GET", "/admin/config")
        cfg["jobs"]["dashboard_url"] = "http://changed.example"
        self.assertEqual(self.admin("POST", "/admin/config", cfg), (200, {"msg": "OK"}))
        stored = self.overlay()
        self.assertEqual(stored["jobs"]["dashboard_url"], "http://changed.example")
        self.assertNotIn("****", json.dumps(stored))
        self.assertEqual(self.admin("GET", "/admin/config")[1]["jobs"]["dashboard_url"], "http://changed.example")
        self.assertNotIn("tessary-secret-token", self.server.text())

    def test_3_concurrent_updates(self):
        self.addCleanup(self.clear_overlay)
        fields = [("jobs", "dashboard_url"), ("admin", "timezone"), ("admin", "forced_org"),
                  ("tessary", "api_endpoint"), ("slack", "client_id"), ("slack", "scope"), ("database", "host"),
                  ("database", "user")]
        results = [None] * len(fields)
        barrier = threading.Barrier(len(fields))

        def post(i):
            barrier.wait()
            results[i] = self.admin("POST", "/admin/config", {fields[i][0]: {fields[i][1]: f"v{i}"}})[0]

        threads = [threading.Thread(target=post, args=(i,)) for i in range(len(fields))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * len(fields))
        stored = self.overlay()
        for i, (section, key) in enumerate(fields):
            self.assertEqual(stored[section][key], f"v{i}", f"{section}.{key} in {stored}")

    def test_4_set_and_delete(self):
        self.addCleanup(self.clear_overlay)
        self.assertEqual(self.admin("POST", "/admin/config", {"admin": {"timezone": "Europe/Paris"}})[0], 200)
        self.assertEqual(self.admin("POST", "/admin/config/set", {"jobs": {"dashboard_url": "http://d"}}),
                         (200, {"msg": "OK"}))
        stored = self.overlay()
        self.assertEqual(stored["jobs"]["dashboard_url"], "http://d")
        self.assertEqual(stored["admin"]["timezone"], "")
        # Set merges the live record: the old overlay's time zone is still live.
        self.assertEqual(self.admin("GET", "/admin/config")[1]["admin"]["timezone"], "Europe/Paris")
        self.assertEqual(self.admin("DELETE", "/admin/config", {"admin": {"timezone": "x"}}), (200, {"msg": "OK"}))
        self.assertEqual(self.overlay()["admin"]["timezone"], "")
        self.assertEqual(self.admin("GET", "/admin/config")[1]["admin"]["timezone"], "")
        for raw in (b"not json", b'"a string"', b'{"admin": "a string"}'):
            self.assertEqual(self.admin("POST", "/admin/config", raw=raw), (406, {"msg": "Not Acceptable"}), raw)
        self.assertEqual(self.overlay()["jobs"]["dashboard_url"], "http://d")

    def test_5_track(self):
        self.assertEqual(self.admin("POST", "/admin/config/track/facts", ["a.b"]), (200, {"msg": "OK"}))
        self.addCleanup(self.admin, "POST", "/admin/config/untrack/facts", ["a.b"])
        _, region = self.admin("GET", "/admin/config/region")
        self.assertIn("a.b", region["filters"]["facts"]["fields"])
        self.assertEqual(self.admin("POST", "/admin/config/track/other", ["a.b"]),
                         (500, "Error fetching data - please be patient with us!"))
        self.assertEqual(self.admin("POST", "/admin/config/track/facts", {}), (400, {"msg": "Could not decode payload"}))

    def es_requests(self):
        return json.loads(call(f"{self.es_url}/_standin/requests")[2])["requests"]

    def test_6_delete_nodes_and_events(self):
        slug = base64.b32encode(uuid.UUID(REGION).bytes).decode().rstrip("=").lower()
        tenant = f"{slug}-fact"
        for index, i, name in (("fact", 1, "web1"), ("fact", 2, "db1"), (tenant, 1, "web1"), ("events", 1, "web1"),
                               ("events", 2, "db1")):
            call(f"{self.es_url}/{index}/_doc/{i}?refresh=true", "PUT", {"certname": name, "name": "db1"})
        call(f"{self.es_url}/_standin/requests", "DELETE")
        for headers in ({}, {"NTA-Organization": "x"}):
            self.assertEqual(self.admin("DELETE", "/admin/nodes/web.*", headers=headers), (200, {"msg": "OK"}))
        sent = [r for r in self.es_requests() if "_delete_by_query" in r["path"]]
        self.assertEqual([r["path"].split("?")[0] for r in sent], ["/fact/_delete_by_query"] * 2)
        for r in sent:
            body = r["body"] if isinstance(r["body"], dict) else json.loads(r["body"])
            self.assertEqual(body, {"query": {"bool": {"must": [{"regexp": {"certname": "web.*"}}]}}})
        call(f"{self.es_url}/_refresh", "POST", {})
        count = lambda index: json.loads(call(f"{self.es_url}/{index}/_count")[2])["count"]  # noqa: E731
        self.assertEqual(count("fact"), 1)
        self.assertEqual(count(tenant), 1)
        # Events go by certname, not by the event's name.
        self.assertEqual(self.admin("DELETE", "/admin/events/db.*"), (200, {"msg": "OK"}))
        call(f"{self.es_url}/_refresh", "POST", {})
        self.assertEqual(count("events"), 1)
        self.assertIn("De-indexing nodes that match regex web.*...", self.server.text())

    def test_6_delete_with_a_bad_expression(self):
        status, body = self.admin("DELETE", "/admin/nodes/" + urllib.parse.quote("web[", safe=""))
        self.assertEqual((status, body), (500, {"msg": "Internal error - please be patient"}))

    def test_7_background_triggers(self):
        # A slow search keeps the CUSUM run busy: a second trigger meanwhile is refused,
        # and the flag is free again once the run has ended.
        call(f"{self.es_url}/_standin/fail", "POST", {"path_regex": "_search", "delay_ms": 1500, "times": 1})
        self.addCleanup(call, f"{self.es_url}/_standin/fail", "DELETE")
        self.assertEqual(self.admin("POST", "/admin/cusum"), (200, {"msg": "OK"}))
        self.assertEqual(self.admin("POST", "/admin/cusum"), (406, {"msg": "Already fetching - try again later."}))
        self.assertIn("Launching CUSUM Detection job", self.server.text())
        deadline = time.time() + 20
        while True:
            status, body = self.admin("POST", "/admin/cusum")
            if status == 200 or time.time() > deadline:
                break
            self.assertEqual((status, body), (406, {"msg": "Already fetching - try again later."}))
            time.sleep(0.05)
        self.assertEqual(status, 200)

    def test_8_test_alert(self):
        # "url" is the live dashboard address, whatever earlier tests left there.
        self.addCleanup(self.clear_overlay)
        self.assertEqual(self.admin("POST", "/admin/config", {"jobs": {"dashboard_url": "http://alert.example"}})[0], 200)
        call(f"{self.hook_url}/_standin/requests", "DELETE")
        dest = urllib.parse.quote(f"{self.hook_url}/hook", safe="")
        self.assertEqual(self.admin("POST", f"/admin/webhook/change_detection/send?destination={dest}", {}),
                         (200, {"msg": "Webhook successful"}))
        got = json.loads(call(f"{self.hook_url}/_standin/requests")[2])["requests"]
        self.assertEqual(len(got), 1)
        self.assertEqual(json.loads(got[0]["body"]), {
            "certname": "nta-webhook-test-certname", "field": "nta-webhook-test-factpath",
            "from": "nta-webhook-test-fact-value-before", "to": "nta-webhook-test-fact-value-after",
            "url": "http://alert.example",
            "message": "Test change-detection alert: nta-webhook-test-factpath from nta-webhook-test-fact-value-before"
                       " to nta-webhook-test-fact-value-after on node nta-webhook-test-certname"})
        call(f"{self.hook_url}/_standin/requests", "DELETE")
        self.assertEqual(self.admin("POST", f"/admin/webhook/change_detection/send?destination={dest}",
                                    {"message": "mine", "certname": "n1", "extra": 1})[0], 200)
        sent = json.loads(json.loads(call(f"{self.hook_url}/_standin/requests")[2])["requests"][0]["body"])
        self.assertEqual((sent["message"], sent["certname"], sent["extra"], sent["field"]),
                         ("mine", "n1", 1, "nta-webhook-test-factpath"))
        self.assertEqual(self.admin("POST", f"/admin/webhook/change_detection/send?destination={dest}", raw=b"x"),
                         (406, {"msg": "Payload not in JSON format"}))
        self.assertEqual(self.admin("POST", "/admin/webhook/change_detection/send", {}),
                         (500, {"msg": "Failed to post to webhook destination: no destination given"}))

    def test_8_deep_bodies(self):
        """Every body route, with bodies nested as deep as the reader takes (512 levels; for
        the alert, a field of the payload that its message prints), one level deeper, and
        10,000 deep, as objects and as lists: each is answered, the deeper ones refused,
        and the server lives on."""
        self.addCleanup(self.clear_overlay)
        routes = [("POST", "/admin/config"), ("PATCH", "/admin/config"), ("DELETE", "/admin/config"),
                  ("POST", "/admin/config/set"), ("POST", "/admin/config/track/facts"),
                  ("POST", "/admin/config/untrack/facts"), ("POST", "/admin/webhook/change_detection/send")]
        for method, path in routes:
            for open_, close in (('{"field":', "}"), ("[", "]")):
                for depth in (512, 513, 10_000):
                    what = f"{method} {path} {open_} {depth}"
                    status, answer = self.admin(method, path, raw=(open_ * depth + "1" + close * depth).encode())
                    self.assertIsNone(self.server.proc.poll(), what)
                    if depth > 512:
                        self.assertIn(status, (400, 406), f"{what}: {status} {str(answer)[:200]}")
                    else:
                        self.assertLess(status, 600, what)
        status, text = self.admin("POST", "/admin/webhook/change_detection/send",
                                  raw=('{"field":' + '{"a":' * 511 + "1" + "}" * 512).encode())
        self.assertEqual((status, text), (500, {"msg": "Failed to post to webhook destination: no destination given"}))
        self.assertEqual(self.admin("GET", "/admin/config")[0], 200)

    def test_9_metrics(self):
        status, _, text = call(f"http://127.0.0.1:{self.port}/admin/metrics", headers=AUTH)
        self.assertEqual(status, 200)
        self.assertIn("# TYPE", text)
        self.assertEqual(call(f"http://127.0.0.1:{self.port}/admin/metrics")[0], 401)


@unittest.skipUnless(BIN and os.path.exists(BIN) and REDIS, "NTA_BIN or NTA_TEST_REDIS unset")
class SharedOverlayTest(unittest.TestCase):
    """Two instances over one Redis: the overlay's lock and channel span both."""

    @classmethod
    def setUpClass(cls):
        from test_upload import Redis
        cls.dir = tempfile.mkdtemp(prefix="nta-admin-redis-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        # The overlay these instances share is the one every server on a Redis loads: on the
        # test services' Redis it would change other tests' servers (their forced organization).
        redis = private_redis(cls.addClassCleanup, cls.dir)
        cls.redis = Redis(redis)
        cls.addClassCleanup(cls.redis.close)
        es = es_standin.start()
        cls.addClassCleanup(es.server_close)
        cls.addClassCleanup(es.shutdown)
        cls.ports, cls.servers = [], []
        for name in ("a", "b"):
            port = free_port()
            srv = ServerProcess(cls.dir, yaml(cls.dir, port, es.server_port, redis), name=name)
            cls.addClassCleanup(srv.stop)
            if not srv.wait_port(port, 60):
                raise AssertionError("server did not start:\n" + srv.text()[-3000:])
            cls.ports.append(port)
            cls.servers.append(srv)

    def admin(self, port, method, path, body=None):
        status, _, text = call(f"http://127.0.0.1:{port}{path}", method, body, AUTH)
        return status, json.loads(text)

    def test_updates_on_both_instances(self):
        fields = [("jobs", "dashboard_url"), ("admin", "timezone"), ("admin", "forced_org"),
                  ("tessary", "api_endpoint"), ("slack", "client_id"), ("slack", "scope"), ("database", "host"),
                  ("database", "user")]
        barrier = threading.Barrier(len(fields))
        results = [None] * len(fields)

        def post(i):
            barrier.wait()
            port = self.ports[i % 2]
            results[i] = self.admin(port, "POST", "/admin/config", {fields[i][0]: {fields[i][1]: f"r{i}"}})[0]

        threads = [threading.Thread(target=post, args=(i,)) for i in range(len(fields))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * len(fields), self.servers[0].text()[-2000:])
        stored = json.loads(self.redis.cmd("GET", "nta-stored-config"))
        for i, (section, key) in enumerate(fields):
            self.assertEqual(stored[section][key], f"r{i}", f"{section}.{key} in {stored}")
        # Each instance reloads the overlay announced on the channel, so the other's
        # changes become live on it too.
        deadline = time.time() + 10
        while True:
            live = [self.admin(p, "GET", "/admin/config")[1] for p in self.ports]
            if all(cfg["slack"]["scope"] == "r5" and cfg["admin"]["timezone"] == "r1" for cfg in live):
                break
            self.assertLess(time.time(), deadline, live)
            time.sleep(0.1)
        self.assertNotIn("****", json.dumps(stored))


@unittest.skipUnless(BIN and os.path.exists(BIN) and S3, "NTA_BIN or NTA_TEST_S3 unset")
class LostNodesTriggerTest(unittest.TestCase):
    """The masked configuration posted back leaves the live secrets in force: the lost-nodes
    trigger still authenticates at the workflow service with the configured token."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nta-admin-lost-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.es = es_standin.start()
        self.addCleanup(self.es.server_close)
        self.addCleanup(self.es.shutdown)
        self.tessary = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "..", "standins",
                                                                      "tessary.py"),
                                         "--port", "0", "--token", "tessary-secret-token"],
                                        stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.tessary.wait)
        self.addCleanup(self.tessary.kill)
        self.addCleanup(self.tessary.stdout.close)
        line = self.tessary.stdout.readline()
        self.assertTrue(line.startswith("PORT "), f"workflow stand-in did not start: {line!r}")
        self.tessary_url = f"http://127.0.0.1:{int(line.split()[1])}"
        # One host last seen ten days ago; the administration scope's region settings
        # alert lost hosts through a workflow with chat alerts on.
        seen = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=10))
        call(f"http://127.0.0.1:{self.es.server_port}/fact/_doc/1?refresh=true", "PUT",
             {"certname": "node-old", "producer_timestamp": seen.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
              "values": {"os": {"family": "Debian"}}})
        region = {"jobs": {"lost_nodes": {"missing_threshold": "7d", "percentage_threshold": 0},
                           "tessary_alerts": {"workflow_name": "ops/lost nodes", "slack_enabled": True}}}
        os.makedirs(os.path.join(self.dir, "kv"))
        with open(os.path.join(self.dir, "kv", "kv.json"), "w") as f:
            json.dump({"nta-region-config": json.dumps(region)}, f)
        self.port = free_port()
        text = (yaml(self.dir, self.port, self.es.server_port)
                .replace("tessary: {token: tessary-secret-token}",
                         f'tessary: {{token: tessary-secret-token, api_endpoint: "{self.tessary_url}/"}}')
                .replace("os: {enabled: false,", "os: {enabled: true,"))
        self.server = ServerProcess(self.dir, text)
        self.addCleanup(self.server.stop)
        if not self.server.wait_port(self.port, 60):
            self.fail("server did not start:\n" + self.server.text()[-3000:])

    def admin(self, method, path, body=None):
        status, _, text = call(f"http://127.0.0.1:{self.port}{path}", method, body, AUTH)
        return status, json.loads(text) if text else None

    def test_trigger_after_the_masked_copy_is_posted_back(self):
        _, cfg = self.admin("GET", "/admin/config")
        self.assertEqual(cfg["tessary"]["token"], "****")
        cfg["jobs"]["dashboard_url"] = "http://changed.example"
        self.assertEqual(self.admin("POST", "/admin/config", cfg), (200, {"msg": "OK"}))
        self.admin("POST", "/admin/lost_nodes")
        _, _, text = call(f"{self.tessary_url}/_standin/requests")
        runs = [r for r in json.loads(text)["requests"] if r["path"].endswith("/runs")]
        self.assertEqual(len(runs), 1, self.server.text()[-3000:])
        self.assertEqual(runs[0]["path"], "/api/workflows/ops%2Flost%20nodes/runs")
        self.assertEqual(runs[0]["headers"]["authorization"], "Bearer tessary-secret-token")
        params = json.loads(runs[0]["body"])["parameters"]
        self.assertEqual([n["name"] for n in json.loads(params["nodeList"]["value"])], ["node-old"])
        self.assertNotIn("tessary-secret-token", self.server.text())


if __name__ == "__main__":
    unittest.main()
