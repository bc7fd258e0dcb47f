"""`make run`'s launcher (scripts/try) on the bundled configuration (config/local.yaml),
with every port moved to a free one: a clean start (one line per listener, nothing at error
level), the README's walk-through (an upload, then the node and its facts from a GraphQL
query on POST /<region>), and Ctrl-C stopping the server and both stand-ins."""
import gzip
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from harness import free_port, port_open  # noqa: E402

BIN = os.environ.get("NTA_BIN", "")
SRC = os.environ.get("NTA_SOURCE_DIR", "")
REGION = "11111111-2222-4333-8444-555555555555"
FACTS = {"certname": "node1.example.com", "environment": "production", "producer": "puppet.example.com",
         "producer_timestamp": "2024-01-02T03:04:05.678Z",
         "values": {"os": {"family": "Debian", "release": {"major": "12"}}, "processors": {"count": 4},
                    "uptime_seconds": 3600}}


def post(url, body, headers):
    req = urllib.request.Request(url, data=body, method="POST", headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


@unittest.skipUnless(BIN and os.path.exists(BIN) and SRC, "NTA_BIN or NTA_SOURCE_DIR unset")
class TryTest(unittest.TestCase):
    def test_bundled_configuration_takes_an_upload_and_answers_for_it(self):
        work = tempfile.TemporaryDirectory(prefix="nta-try-")
        self.addCleanup(work.cleanup)
        ports = {k: free_port() for k in ("search", "gcs", "query", "admin", "metrics", "upload")}
        env = {k: v for k, v in os.environ.items() if not k.startswith("NTA_")}
        env.update({"TRY_SEARCH_PORT": str(ports["search"]), "TRY_GCS_PORT": str(ports["gcs"])})
        for listener in ("query", "admin", "metrics", "upload"):
            env[f"NTA_HTTP_{listener.upper()}_PORT"] = str(ports[listener])
        proc = subprocess.Popen([os.path.join(SRC, "scripts", "try"), os.path.dirname(BIN),
                                 os.path.join(SRC, "config", "local.yaml")], cwd=work.name, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
        reader.start()

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait(10)
        self.addCleanup(stop)

        def serving():
            return [line for line in list(lines) if " listener serving on 127.0.0.1:" in line]
        end = time.monotonic() + 60
        while len(serving()) < 4 and proc.poll() is None and time.monotonic() < end:
            time.sleep(0.1)
        self.assertEqual(sorted(line.split("] ", 1)[1].strip() for line in serving()),
                         sorted(f"http.{name} listener serving on 127.0.0.1:{ports[name]}"
                                for name in ("query", "admin", "metrics", "upload")), "".join(lines))

        status, body = post(f"http://127.0.0.1:{ports['upload']}/qmx/cmd/v1?command=replace_facts&version=5"
                            f"&certname=node1.example.com&producer-timestamp=2024-01-02T03:04:05.678Z&region={REGION}",
                            gzip.compress(json.dumps(FACTS).encode()), {"Content-Type": "application/octet-stream"})
        self.assertEqual((status, body), (404, '{"message":"ok"}'))
        query = json.dumps({"query": "{ hosts { hosts { certname latestFactTime facts } } }"}).encode()
        want = {"data": {"hosts": {"hosts": [{
            "certname": "node1.example.com", "latestFactTime": "2024-01-02T03:04:05Z",
            "facts": {"all_packages": [], "os": {"family": "Debian", "release": {"major": "12"}}}}]}}}
        got = None
        end = time.monotonic() + 10  # the index shows new documents within a second
        while got != want and time.monotonic() < end:
            status, text = post(f"http://127.0.0.1:{ports['query']}/{REGION}", query,
                                {"Content-Type": "application/json"})
            self.assertEqual(status, 200, text)
            got = json.loads(text)
            time.sleep(0.2)
        self.assertEqual(got, want)
        stored = os.listdir(os.path.join(work.name, "local-data", "files", REGION, "fact"))
        self.assertEqual(len(stored), 1, stored)
        self.assertTrue(stored[0].endswith("-1704164645_fact_5_node1.example.com.json"), stored)

        # Ctrl-C reaches the whole foreground group; the launcher alone is enough.
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(20), 130)
        reader.join(10)
        for name, port in ports.items():
            self.assertFalse(port_open(port), name)
        bad = [line for line in lines if " ERROR " in line or " FATAL " in line]
        self.assertEqual(bad, [], "".join(lines))


if __name__ == "__main__":
    unittest.main()
