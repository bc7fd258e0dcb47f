"""The frontend jobs of the scheduler, end to end: settings from config.yaml, the
Kubernetes and orchestrator stand-ins, documents in the file backend."""
import glob
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from harness import BIN, ServerProcess, free_port

SRC = os.environ.get("NTA_SOURCE_DIR", "")


class StandIn:
    def __init__(self, test, script, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(SRC, "tests/standins", script), *args],
                                     stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            test.fail("stand-in did not start: " + line)
        self.port = int(line.split()[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


@unittest.skipUnless(BIN and os.path.exists(BIN) and SRC, "NTA_BIN or NTA_SOURCE_DIR unset")
class FrontendJobsTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nta-frontends-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.files = os.path.join(self.work, "files")

    def documents(self, doc_type, certname):
        return sorted(glob.glob(os.path.join(self.files, doc_type, "*_%s.json" % certname)))

    def test_scheduled_frontends_fill_the_file_backend(self):
        kube_dir = os.path.join(self.work, "kube")
        StandIn(self, "kube_api.py", "--dir", kube_dir)
        orch = StandIn(self, "orchestrator.py", "--token", "ot-secret-token")
        port = free_port()
        server = ServerProcess(self.work, f"""
admin: {{log_level: debug, prometheus: {{namespace: nta}}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {self.work}/ssl
jobs: {{enabled: true}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {self.work}/kv}}
backends: {{os: {{enabled: false}}, elasticsearch: {{enabled: false}}, redis: {{enabled: false}},
           nta: {{enabled: false}}, file: {{enabled: true, root_dir: {self.files}}}}}
frontends:
  kube: {{enabled: true, config_path: {kube_dir}/kubeconfig, cluster_tag: it, schedule: "@every 2s"}}
  zr_orchestrator: {{enabled: true, base_url: "http://127.0.0.1:{orch.port}", token: ot-secret-token,
                    schedule: "@every 2s"}}
http:
  query: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  metrics: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  admin: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  upload: {{host: 127.0.0.1, port: "{port}", enabled: true, no_tls: true, disable_client_auth: true}}
""", stop_grace=5)
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_port(port, 20), server.text()[-3000:])
        end = time.time() + 20
        while time.time() < end:
            if self.documents("fact", "kube-it-node-n3") and self.documents("events", "zr_orchestrator_plan_jobs"):
                break
            time.sleep(0.2)
        log = server.text()
        self.assertTrue(self.documents("fact", "kube-it-pod-web-1"), log[-3000:])
        self.assertTrue(self.documents("fact", "kube-it-node-n3"), log[-3000:])
        self.assertTrue(self.documents("events", "zr_orchestrator_jobs"), log[-3000:])
        self.assertTrue(self.documents("events", "zr_orchestrator_plan_jobs"), log[-3000:])
        with open(self.documents("fact", "kube-it-pod-web-1")[0]) as f:
            doc = json.load(f)
        self.assertEqual(doc["certname"], "kube-it-pod-web-1")
        self.assertEqual(doc["values"]["metadata"]["namespace"], "default")
        with open(self.documents("events", "zr_orchestrator_plan_jobs")[0]) as f:
            event = json.load(f)
        self.assertEqual(event["certname"], "zr_orchestrator_jobs")
        self.assertIn("Starting Kube Frontend on cron schedule @every 2s", log)
        # The token is a secret: it never reaches the log.
        self.assertNotIn("ot-secret-token", log)

    def test_a_cluster_repeating_its_continue_token_does_not_stop_the_other_jobs(self):
        kube_dir = os.path.join(self.work, "kube")
        kube = StandIn(self, "kube_api.py", "--dir", kube_dir)
        tls = ssl.create_default_context(cafile=os.path.join(kube_dir, "ca.pem"))
        req = urllib.request.Request(f"https://127.0.0.1:{kube.port}/_config", method="POST",
                                     data=json.dumps({"repeat_continue": "pods", "pods": {"default": 150}}).encode())
        with urllib.request.urlopen(req, timeout=30, context=tls) as r:
            self.assertEqual(r.status, 200)
        orch = StandIn(self, "orchestrator.py", "--token", "ot")
        port = free_port()
        server = ServerProcess(self.work, f"""
admin: {{log_level: info, prometheus: {{namespace: nta}}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {self.work}/ssl
jobs: {{enabled: true}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {self.work}/kv}}
backends: {{os: {{enabled: false}}, elasticsearch: {{enabled: false}}, redis: {{enabled: false}},
           nta: {{enabled: false}}, file: {{enabled: true, root_dir: {self.files}}}}}
frontends:
  kube: {{enabled: true, config_path: {kube_dir}/kubeconfig, cluster_tag: it, schedule: "@every 1s"}}
  zr_orchestrator: {{enabled: true, base_url: "http://127.0.0.1:{orch.port}", token: ot, schedule: "@every 3s"}}
http:
  query: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  metrics: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  admin: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  upload: {{host: 127.0.0.1, port: "{port}", enabled: true, no_tls: true, disable_client_auth: true}}
""", stop_grace=5)
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_port(port, 20), server.text()[-3000:])
        cut = "kube pods: page 2 names the cursor of an earlier page again; the listing ends here"
        # More runs than the job's lines a minute: each run's error line is written all the same.
        end = time.time() + 30
        while time.time() < end:
            log = server.text()
            if log.count(cut) >= 8 and self.documents("events", "zr_orchestrator_plan_jobs"):
                break
            time.sleep(0.2)
        log = server.text()
        with urllib.request.urlopen(f"https://127.0.0.1:{kube.port}/_requests", timeout=30, context=tls) as r:
            runs = sum(1 for q in json.load(r) if q["path"].startswith("/api/v1/nodes") and "continue" not in q["path"])
        self.assertGreaterEqual(log.count(cut), 8, log[-3000:])
        self.assertGreaterEqual(log.count(cut), runs - 1, f"{runs} runs listed the nodes")
        # Each run lists the nodes after the cut pod listing, and the orchestrator's
        # longer schedule still comes round.
        self.assertTrue(self.documents("fact", "kube-it-node-n3"), log[-3000:])
        self.assertTrue(self.documents("events", "zr_orchestrator_plan_jobs"), log[-3000:])


if __name__ == "__main__":
    unittest.main()
