"""Two instances over one Redis filter what they take in with the region configuration the
store holds. One instance tracks a fact path; the other, which cached the region when it
last wrote it, then tracks the same path, finds nothing to change and writes nothing: it
must still index that fact from then on, and so must a re-index run from either
instance. The search stand-in, Redis (NTA_TEST_REDIS) and the S3 server (NTA_TEST_S3) for
the archive that the re-index reads back."""
import base64
import gzip
import http.client
import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "standins"))
from harness import ServerProcess, free_port  # noqa: E402
import elasticsearch as es_standin  # noqa: E402
from test_fact_analytics import server_yaml as fact_server_yaml  # noqa: E402

BIN = os.environ.get("NTA_BIN", "")
REDIS = os.environ.get("NTA_TEST_REDIS", "")
S3 = os.environ.get("NTA_TEST_S3", "")
AUTH = {"Authorization": "Basic " + base64.b64encode(b"operator:op-pass").decode()}
# The administration routes track paths of the empty organization and region, which is
# also where uploads without a region go and what the re-index job runs over.
REGION_KEY = "nta-region-config"
WAITING = "Waiting for config changes to run timetravel..."
FINISHED = "Finished ObjectStorage Sync Job"
# Another server on the same Redis may hold the re-index lock; its holder's run ends and
# ours retries 30 s later.
RUN_TIMEOUT = 150


def server_yaml(root, admin_port, upload_port, es_port):
    """The fact analytics tests' server with its administration listener."""
    ports = {"query": free_port(), "metrics": free_port(), "upload": upload_port}
    text = fact_server_yaml(root, ports, f"http://127.0.0.1:{es_port}")
    admin = "  admin: {enabled: false}\n"
    assert admin in text
    return text.replace(admin, f'  admin: {{host: 127.0.0.1, port: "{admin_port}", no_tls: true, enabled: true, '
                               f'user: operator, password: op-pass}}\n')


class Instance:
    def __init__(self, test, work, name, es_port):
        self.name = name
        self.admin_port, self.upload_port = free_port(), free_port()
        # Archive names carry whole seconds of the process's zone: UTC keeps the re-indexed
        # documents' ids those of the uploads.
        self.srv = ServerProcess(work, server_yaml(work, self.admin_port, self.upload_port, es_port), name=name,
                                 env={"TZ": "UTC"})
        test.addCleanup(self.srv.stop)
        for port in (self.admin_port, self.upload_port):
            if not self.srv.wait_port(port, 60):
                test.fail(f"{name} did not listen:\n" + self.srv.text()[-3000:])

    def call(self, port, method, path, body=b"", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read().decode()
        finally:
            conn.close()

    def track(self, *paths):
        status, body = self.call(self.admin_port, "POST", "/admin/config/track/facts", json.dumps(list(paths)).encode(),
                                 {**AUTH, "Content-Type": "application/json"})
        return status, json.loads(body)

    def upload(self, certname, when, values):
        doc = {"certname": certname, "producer_timestamp": when, "values": values}
        q = f"command=replace_facts&version=5&certname={certname}&producer-timestamp={when}"
        return self.call(self.upload_port, "POST", "/qmx/cmd/v1?" + q, gzip.compress(json.dumps(doc).encode()))

    def runs(self):
        return self.srv.text().count(FINISHED)

    def idle(self):
        """Whether the re-index launcher waits for the next change (its last line says so)."""
        text = self.srv.text()
        return text.rfind(WAITING) > max(text.rfind(FINISHED), text.rfind("Aquired objectstorage sync lock"),
                                         text.rfind("Failed to grab NTA Sync Lock"))

    def wait_idle(self, test, runs_at_least=0, timeout=RUN_TIMEOUT):
        deadline = time.time() + timeout
        while not (self.idle() and self.runs() >= runs_at_least):
            if time.time() > deadline:
                test.fail(f"{self.name}: re-index did not end:\n" + self.srv.text()[-3000:])
            time.sleep(0.1)


@unittest.skipUnless(BIN and os.path.exists(BIN) and REDIS and S3, "NTA_BIN, NTA_TEST_REDIS or NTA_TEST_S3 unset")
class TwoInstancesTest(unittest.TestCase):
    def setUp(self):
        from test_upload import Redis
        self.redis = Redis(REDIS)
        self.addCleanup(self.redis.close)
        before = self.redis.cmd("GET", REGION_KEY)
        self.addCleanup(lambda: self.redis.cmd("SET", REGION_KEY, before) if before is not None
                        else self.redis.cmd("DEL", REGION_KEY))
        self.redis.cmd("SET", REGION_KEY, json.dumps({"setup_complete": True, "filters": {"facts": {"fields": []}}}))
        self.work = tempfile.mkdtemp(prefix="nta-region-cache-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.es = es_standin.start()
        self.addCleanup(self.es.server_close)
        self.addCleanup(self.es.shutdown)
        self.a = Instance(self, self.work, "a", self.es.server_port)
        self.b = Instance(self, self.work, "b", self.es.server_port)
        self.a.wait_idle(self)
        self.b.wait_idle(self)

    def documents(self, prefix):
        """Our fact documents in the stand-in: id -> (version, values)."""
        engine = self.es.engine
        with engine.lock:
            index = engine.indices.get("fact")
            self.assertIsNotNone(index, sorted(engine.indices))
            return {i: (d["version"], d["source"].get("values", {})) for i, d in index.docs.items()
                    if i.startswith(prefix)}

    def test_a_track_that_changes_nothing_keeps_both_instances_filtering_as_stored(self):
        ok = (200, {"msg": "OK"})
        # b writes the region, so it caches it; then a tracks seq.
        runs = self.b.runs()
        self.assertEqual(self.b.track("kernel"), ok)
        self.b.wait_idle(self, runs + 1)
        runs = self.a.runs()
        self.assertEqual(self.a.track("seq"), ok)
        self.a.wait_idle(self, runs + 1)
        # b finds seq stored already: it writes nothing, and filters with what it read.
        self.assertEqual(self.b.track("seq"), ok)
        self.assertEqual(json.loads(self.redis.cmd("GET", REGION_KEY))["filters"]["facts"]["fields"],
                         ["kernel", "seq"])
        time.sleep(1)  # a run that b's announcement starts has begun by now
        self.b.wait_idle(self)

        prefix = "rc-" + uuid.uuid4().hex[:8]
        sent = {}
        for i in range(50):
            certname = f"{prefix}-{i % 5}"
            when = f"2024-01-01T{i // 60:02}:{i % 60:02}:00.000Z"
            instance = (self.a, self.b)[i % 2]
            status, body = instance.upload(certname, when, {"seq": i, "kernel": "Linux", "untracked": i})
            self.assertEqual(status, 404, body)  # an accepted upload
            sent[f"{certname}_{when}"] = i
        self.es.engine.indices["fact"].refresh()

        def check(stage, min_version):
            docs = self.documents(prefix)
            self.assertEqual(sorted(docs), sorted(sent), stage)
            wrong = {i: values for i, (_, values) in docs.items() if values.get("seq") != sent[i]}
            self.assertEqual(wrong, {}, f"{stage}: documents without their seq")
            self.assertEqual({i: values for i, (_, values) in docs.items() if "untracked" in values}, {}, stage)
            old = {i: version for i, (version, _) in docs.items() if version < min_version}
            self.assertEqual(old, {}, f"{stage}: documents the re-index did not write")

        check("uploads through both instances", 1)
        # A re-index from each instance writes every archived set again under its filters.
        for n, instance in enumerate((self.a, self.b)):
            runs = instance.runs()
            self.assertEqual(instance.track(f"re-index-{instance.name}"), ok)
            instance.wait_idle(self, runs + 1)
            check(f"re-index from {instance.name}", 2 + n)


if __name__ == "__main__":
    unittest.main()
