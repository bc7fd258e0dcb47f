"""The developer tools end to end: `dev fleet` queues fact sets through its forwarder to a
server whose upload listener writes them with the file backend; `dev clone` reads such a
directory and indexes the copies into the Elasticsearch stand-in."""
import base64
import glob
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
import uuid

from harness import SANITIZED, free_port, port_open, read_log, stop_process

BIN = os.environ.get("NTA_BIN", "")
SRC = os.environ.get("NTA_SOURCE_DIR", "")
CERTNAME = re.compile(r"^fleet-node-[0-9a-f]{16}-[0-9a-f]{16}$")
REGION = "0b6c3f0e-3c57-4a43-9a3e-7f1f2f6d1a10"


def wait_for(pred, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def base_yaml(work, backends, forced_region="", upload_port=None):
    kv_dir = os.path.join(work, "kv")
    os.makedirs(kv_dir, exist_ok=True)
    upload = (f'{{host: 127.0.0.1, port: "{upload_port}", enabled: true, no_tls: true, disable_client_auth: true}}'
              if upload_port else "{enabled: false}")
    return f"""
admin: {{log_level: info, prometheus: {{namespace: nta}}, forced_region: "{forced_region}"}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {work}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {kv_dir}}}
backends: {backends}
http:
  query: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  metrics: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  admin: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  upload: {upload}
"""


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


class FileServer:
    """A server whose upload listener stores every document with the file backend."""

    def __init__(self, test, work):
        self.dir = os.path.join(work, "server")
        os.makedirs(self.dir)
        self.files = os.path.join(self.dir, "files")
        self.port = free_port()
        cfg = write(os.path.join(self.dir, "config.yaml"), base_yaml(
            self.dir, "{os: {enabled: false}, elasticsearch: {enabled: false}, redis: {enabled: false}, "
                      "nta: {enabled: false}, file: {enabled: true, root_dir: %s}}" % self.files,
            upload_port=self.port))
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.proc = subprocess.Popen([BIN, "--config", cfg], cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT)
        test.addCleanup(self.close)
        if not wait_for(lambda: port_open(self.port) or self.proc.poll() is not None, 15) or self.proc.poll():
            test.fail("server did not listen: " + read_log(self.log)[-3000:])

    def post(self, certname, produced, body):
        url = ("http://127.0.0.1:%d/qmx/cmd/v1?command=replace_facts&certname=%s&version=5&producer-timestamp=%s"
               % (self.port, certname, urllib.parse.quote(produced)))
        req = urllib.request.Request(url, data=gzip.compress(json.dumps(body).encode()), method="POST")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def fact_files(self):
        return sorted(glob.glob(os.path.join(self.files, "fact", "*.json")))

    def close(self):
        stop_process(self.proc, grace=0)
        self.log.close()


class ESStandIn:
    def __init__(self, test, work):
        self.proc = subprocess.Popen([sys.executable, os.path.join(SRC, "tests/standins/elasticsearch.py")],
                                     stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            test.fail("the Elasticsearch stand-in did not start: %r" % line)
        self.url = "http://127.0.0.1:%d" % int(line.split()[1])

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def requests(self):
        return self.call("GET", "/_standin/requests")["requests"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def slug(region):
    return base64.b32encode(uuid.UUID(region).bytes).decode().lower().rstrip("=")


@unittest.skipUnless(BIN and os.path.exists(BIN) and SRC, "NTA_BIN or NTA_SOURCE_DIR unset")
class DevCommandTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nta-dev-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def run_bin(self, *args, cwd=None, timeout=60, **kw):
        return subprocess.run([BIN, *args], cwd=cwd or self.work, capture_output=True, text=True, timeout=timeout,
                              **kw)

    def test_help_lists_both_tools(self):
        out = self.run_bin("dev", "--help")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("Dev utilities for testing and generating data.", out.stdout)
        self.assertRegex(out.stdout, r"clone\s+Clone data from a directory into an elasticsearch instance through the "
                                     r"ES Backend, with some random data manipulation")
        self.assertRegex(out.stdout, r"fleet\s+Start a fleet of fact uploader threads - currently must be run from "
                                     r"project root\.")
        clone = self.run_bin("dev", "clone", "--help").stdout
        for text in ("-d,--dir,--data-dir", "./data", "-c,--config", "-n,--n", "INT=100", "-m,--m", "-t,--threads",
                     "INT=10", "Directory to load data out of - will copy every data point n x m times"):
            self.assertIn(text, clone)
        fleet = self.run_bin("dev", "fleet", "--help").stdout
        for text in ("--nodes", "INT=7000", "--timing", "fixed", "--mutation", "basic", "--profile", "uniform",
                     "Amount of fake nodes to create"):
            self.assertIn(text, fleet)

    def clone_config(self, es):
        return write(os.path.join(self.work, "clone.yaml"), base_yaml(
            self.work, "{elasticsearch: {host: '%s', enabled: false}}" % es.url, forced_region=REGION))

    def test_negative_counts_are_refused_before_any_request(self):
        es = ESStandIn(self, self.work)
        cfg = self.clone_config(es)
        data = os.path.join(self.work, "data")
        os.makedirs(data)
        write(os.path.join(data, "1-2_fact_5_a.json"), '{"producer_timestamp": "2024-01-01T00:00:00Z"}')
        for flag, text in (("--threads", "threads"), ("-n", "n"), ("-m", "m")):
            out = self.run_bin("dev", "clone", "-c", cfg, "-d", data, flag, "-1")
            self.assertNotEqual(out.returncode, 0)
            self.assertIn("%s must not be negative" % text, out.stdout + out.stderr)
        self.assertEqual(es.requests(), [])

    def dump_two_files(self):
        """Two fact sets of node1, two hours apart, written by a server's file backend."""
        server = FileServer(self, self.work)
        for produced in ("2024-03-01T10:00:00.000Z", "2024-03-01T12:00:00.000Z"):
            body = {"certname": "node1", "producer_timestamp": produced, "values": {"os": "linux", "n": 1}}
            self.assertEqual(server.post("node1", produced, body), 404)
        self.assertTrue(wait_for(lambda: len(server.fact_files()) == 2, 5), server.fact_files())
        return os.path.dirname(server.fact_files()[0])

    def test_clone_multiplies_dumped_documents(self):
        data = self.dump_two_files()
        es = ESStandIn(self, self.work)
        cfg = self.clone_config(es)
        out_path = os.path.join(self.work, "out.txt")
        with open(out_path, "w") as out:
            proc = subprocess.run([BIN, "dev", "clone", "-c", cfg, "-d", data, "-n", "3", "-m", "2", "-t", "4"],
                                  cwd=self.work, stdout=out, stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        with open(out_path) as f:
            stdout = f.read()
        # Redirected: the Part's lines only, no bar on either stream.
        self.assertEqual(stdout, "Uploading 1 nodes cloned 6 times...\nFinished with 0 errors...\n")
        self.assertNotIn("[#", proc.stderr)
        self.assertNotIn("\r", proc.stderr)

        index = slug(REGION) + "-fact"
        # Twelve documents sent, each id one escaped path segment of the index's _doc route.
        paths = [r["path"] for r in es.requests() if "/_doc/" in r["path"]]
        self.assertEqual(len(paths), 12, paths)
        pattern = re.compile(r"^([A-Za-z0-9+/]{16})-node1_(.*)$")
        times = {}
        for p in paths:
            segments = p.split("/")
            self.assertEqual(segments[:3], ["", index, "_doc"], p)
            self.assertEqual(len(segments), 4, p)
            doc_id = urllib.parse.unquote(segments[3])
            self.assertEqual(segments[3].count("%2F"), doc_id.count("/"), p)
            self.assertEqual(segments[3].count("%2B"), doc_id.count("+"), p)
            self.assertNotIn("+", segments[3])
            m = pattern.match(doc_id)
            self.assertTrue(m, doc_id)
            times.setdefault(m.group(1), []).append(m.group(2))
        # Two clone certnames, the same two for both files; copies at 0, -2 h and -4 h of
        # each file (12:00 and 10:00).
        self.assertEqual(len(times), 2, times)
        want = sorted(["2024-03-01T12:00:00.000Z", "2024-03-01T10:00:00.000Z", "2024-03-01T08:00:00.000Z",
                       "2024-03-01T10:00:00.000Z", "2024-03-01T08:00:00.000Z", "2024-03-01T06:00:00.000Z"])
        for prefix, got in times.items():
            self.assertEqual(sorted(got), want, prefix)

        # The copies that share a time replace each other: four documents per clone.
        self.call_refresh(es, index)
        hits = es.call("POST", "/%s/_search" % index, {"size": 100, "query": {"match_all": {}}})["hits"]["hits"]
        self.assertEqual(len(hits), 8)
        for h in hits:
            self.assertEqual(h["_source"]["certname"], h["_id"].rsplit("_", 1)[0])
            self.assertRegex(h["_source"]["producer_timestamp"], r"^2024-03-01T\d\d:00:00Z$")

    def call_refresh(self, es, index):
        try:
            es.call("POST", "/%s/_refresh" % index)
        except urllib.error.HTTPError:
            pass

    def test_bad_names_and_files_are_reported(self):
        es = ESStandIn(self, self.work)
        cfg = self.clone_config(es)
        data = os.path.join(self.work, "data")
        os.makedirs(os.path.join(data, "1-2_fact_5_sub.json"))
        write(os.path.join(data, "1-2_fact_5_a.json.bak"), "{}")
        write(os.path.join(data, "x-1_fact_5_a.json"), "{}")
        write(os.path.join(data, "1-2_fact_5_broken.json"), '{"producer_timestamp": ')
        out = self.run_bin("dev", "clone", "-c", cfg, "-d", data, "-n", "1")
        self.assertEqual(out.returncode, 0, out.stderr[-2000:])
        lines = out.stdout.splitlines()
        self.assertIn("Invalid name passed to parseName: 1-2_fact_5_a.json.bak", lines)
        self.assertIn("Invalid name passed to parseName: x-1_fact_5_a.json", lines)
        self.assertEqual(lines[-1], "Finished with 1 errors...")
        self.assertIn("Uploading 1 nodes cloned 1 times...", lines)

    def test_bar_is_drawn_on_a_terminal_only(self):
        es = ESStandIn(self, self.work)
        cfg = self.clone_config(es)
        data = os.path.join(self.work, "data")
        os.makedirs(data)
        write(os.path.join(data, "1-1709287200_fact_5_a.json"),
              '{"producer_timestamp": "2024-03-01T10:00:00Z", "values": {"a": 1}}')
        out_path = os.path.join(self.work, "out.txt")
        typescript = os.path.join(self.work, "typescript")
        cmd = "%s dev clone -c %s -d %s -n 5 > %s" % (BIN, cfg, data, out_path)
        proc = subprocess.run(["script", "-q", "-e", "-c", cmd, typescript], cwd=self.work, capture_output=True,
                              timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(proc.returncode, 0, proc.stdout[-2000:])
        with open(typescript, "rb") as f:
            terminal = f.read().decode(errors="replace")
        self.assertIn("\r5/5 [########################################] 100%", terminal)
        with open(out_path) as f:
            self.assertEqual(f.read(), "Uploading 1 nodes cloned 5 times...\nFinished with 0 errors...\n")

    def fleet(self, server, nodes):
        queue = os.path.join(self.work, "queue")
        cfg = write(os.path.join(self.work, "fleet.yaml"), base_yaml(
            self.work, "{nta: {enabled: true, address: 'http://127.0.0.1:%d', queue_path: %s, queue_workers: 4}}"
            % (server.port, queue)))
        log = open(os.path.join(self.work, "fleet.log"), "w+")
        # From the source tree: the profiles are loaded from there.
        proc = subprocess.Popen([BIN, "dev", "fleet", "--config", cfg, "--nodes", str(nodes)], cwd=SRC,
                                stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(log.close)
        self.addCleanup(stop_process, proc, 0)
        return proc, log

    def test_fleet_first_upload(self):
        server = FileServer(self, self.work)
        started = time.time()
        proc, log = self.fleet(server, 4)
        self.assertTrue(wait_for(lambda: server.fact_files(), 2), read_log(log)[-3000:])
        self.assertLess(time.time() - started, 2.5)
        with open(server.fact_files()[0]) as f:
            doc = json.load(f)
        self.assertRegex(doc["certname"], CERTNAME)
        self.assertRegex(doc["producer_timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(doc["values"]["zr_patch"]["package_update_count"], 0)
        self.assertEqual(doc["values"]["certname"], doc["certname"])
        self.assertIsNone(proc.poll())

    def test_fleet_of_7000_nodes_spreads_its_uploads(self):
        server = FileServer(self, self.work)
        started = time.time()
        proc, log = self.fleet(server, 7000)
        threads = 0
        while time.time() - started < 20:
            time.sleep(1)
            self.assertIsNone(proc.poll(), read_log(log)[-3000:])
            with open("/proc/%d/status" % proc.pid) as f:
                for line in f:
                    if line.startswith("Threads:"):
                        threads = max(threads, int(line.split()[1]))
        files = server.fact_files()
        # One node every 30 min / 7000 = 0.257 s.
        self.assertTrue(75 <= len(files) <= 81, "%d files\n%s" % (len(files), read_log(log)[-2000:]))
        certnames = [os.path.basename(p).split("_", 3)[3][:-len(".json")] for p in files]
        self.assertEqual(len(set(certnames)), len(certnames))
        for c in certnames:
            self.assertRegex(c, CERTNAME)
        self.assertLessEqual(threads, 32)
        self.assertGreater(threads, 0)

    def test_fleet_outside_the_source_tree_refuses(self):
        cfg = write(os.path.join(self.work, "fleet.yaml"), base_yaml(
            self.work, "{nta: {enabled: true, address: 'http://127.0.0.1:1', queue_path: %s/q}}" % self.work))
        out = self.run_bin("dev", "fleet", "--config", cfg, "--nodes", "3", timeout=30)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("no fact profiles loaded - run from the project root", out.stdout + out.stderr)
        out = self.run_bin("dev", "fleet", "--config", cfg, "--nodes", "-1", cwd=SRC, timeout=30)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("nodes must not be negative", out.stdout + out.stderr)


if __name__ == "__main__":
    unittest.main()


@unittest.skipUnless(BIN and os.path.exists(BIN) and SRC, "NTA_BIN or NTA_SOURCE_DIR unset")
class ConfigurationGuardTest(unittest.TestCase):
    """The configuration inputs on which the YAML parser once yielded documents without end
    (fuzz/corpus/config/yaml_endless_documents_*): the server and each `dev` command load or
    refuse them at once, in little memory."""

    def test_every_command_ends_at_once_on_endless_documents(self):
        import resource
        work = tempfile.mkdtemp(prefix="nta-guard-")
        self.addCleanup(shutil.rmtree, work, True)
        inputs = sorted(glob.glob(os.path.join(SRC, "fuzz", "corpus", "config", "yaml_endless_documents_*")))
        self.assertEqual(len(inputs), 3)
        env = {k: v for k, v in os.environ.items() if not k.startswith("NTA_")}
        for i, corpus_file in enumerate(inputs):
            path = os.path.join(work, f"endless_{i}.yaml")
            with open(corpus_file, "rb") as f, open(path, "wb") as out:
                out.write(f.read()[1:])  # the first byte picks the fuzz target's mode
            commands = {"server": ([BIN, "--config", path], work),
                        "dev clone": ([BIN, "dev", "clone", "--config", path, "-d", work], work),
                        # fleet needs the profiles of the source tree before it loads anything
                        "dev fleet": ([BIN, "dev", "fleet", "--config", path, "--nodes", "1"], SRC)}
            for name, (argv, cwd) in commands.items():
                with self.subTest(input=os.path.basename(corpus_file), command=name):
                    # Without the fixes these grew past a gigabyte and ran on (the server's
                    # child guard gave up after 10 s); 8 s is a bound on a busy machine only.
                    out = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=8)
                    self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                    self.assertIn(path, out.stdout + out.stderr)
                    # Refused by the load itself: the child guard had nothing to stop.
                    self.assertNotIn("could not be parsed safely", out.stdout + out.stderr)
        # The largest of the children waited for so far, in KiB. The sanitizers' runtime
        # costs about 150 MB of its own here (shadow memory, its allocator): measured 24 MB in
        # the ordinary build and 174 MB sanitized, so the bound doubles there. Without the
        # fixes a child grew past a gigabyte, far over either.
        bound = 128 * 1024 * (2 if SANITIZED else 1)
        self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, bound)
