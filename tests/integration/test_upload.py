"""The upload command API of the built server, end to end: file backend in a temporary
directory, Redis (NTA_TEST_REDIS) as the key-value store when it is set, auth off except
for the basic-credentials case."""
import base64
import glob
import gzip
import http.client
import json
import os
import shutil
import socket
import tempfile
import unittest
import uuid
import zlib

from harness import RSS_SLACK_KIB, ServerProcess, free_port

BIN = os.environ.get("NTA_BIN", "")
REDIS = os.environ.get("NTA_TEST_REDIS", "")
S3 = os.environ.get("NTA_TEST_S3", "")

R = "11111111-2222-4333-8444-555555555555"
S = "ceircejcejbthbcekvkvkvkvku"
FACT_Q = f"command=replace_facts&version=5&certname=node1&producer-timestamp=2024-01-02T03:04:05.678Z&region={R}"


def slug(region):
    return base64.b32encode(uuid.UUID(region).bytes).decode().rstrip("=").lower()


class Redis:
    """Just enough RESP to read and clean up the keys the server writes."""

    def __init__(self, addr):
        host, port = addr.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=5)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("redis closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _read(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self.buf += self.sock.recv(65536)
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data.decode()
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._read() for _ in range(n)]
        raise RuntimeError(f"unexpected reply {line!r}")

    def cmd(self, *args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a.encode() if isinstance(a, str) else a
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        self.sock.sendall(out)
        return self._read()


def server_yaml(root, upload_port, metrics_port, redis, user=""):
    if redis:
        kv = f"{{enabled: true, use_local_kv: false, host: \"{redis}\"}}"
    else:
        kv = f"{{enabled: true, use_local_kv: true, local_kv_dir: {root}/kv}}"
    # The manager's store with Redis is the combined one; its object-storage half is not
    # used by these tests, but needs an endpoint.
    endpoint = S3 or "http://127.0.0.1:9"
    creds = f", user: {user}, password: secret" if user else ""
    return f"""
unique_application_id: 9f0c4f0e-9d8e-4c55-8f8e-5d2f7c3a1b20
admin: {{log_level: info, prometheus: {{namespace: nta}}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {root}/ssl
jobs: {{enabled: false}}
kv_store: {kv}
backends:
  os: {{enabled: false, endpoint: "{endpoint}", disable_ssl: true, s3_force_path_style: true, access_key_id: test,
        secret_access_key: test, region: us-east-1}}
  elasticsearch: {{enabled: false}}
  nta: {{enabled: false}}
  redis: {{enabled: {"true" if redis else "false"}}}
  file: {{enabled: true, root_dir: {root}/f}}
http:
  query: {{enabled: false}}
  admin: {{enabled: false}}
  metrics: {{host: 127.0.0.1, port: "{metrics_port}", no_tls: true, enabled: true}}
  upload: {{host: 127.0.0.1, port: "{upload_port}", no_tls: true, enabled: true{creds}}}
"""


class Server(ServerProcess):
    def __init__(self, redis="", user="", env=None):
        workdir = tempfile.mkdtemp(prefix="nta-upload-")
        self.port, self.metrics_port = free_port(), free_port()
        super().__init__(workdir, server_yaml(workdir, self.port, self.metrics_port, redis, user), env=env)
        try:
            if not (self.wait_port(self.port, 15) and self.wait_port(self.metrics_port, 15)):
                raise AssertionError("server did not listen:\n" + self.text()[-3000:])
        except BaseException:
            self.stop()
            raise

    def request(self, method, path, body=b"", headers=None, port=None):
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read().decode()
        finally:
            conn.close()

    def up(self, query, doc, compress=True, headers=None):
        raw = doc if isinstance(doc, bytes) else doc.encode()
        return self.request("POST", "/qmx/cmd/v1?" + query, gzip.compress(raw) if compress else raw, headers)

    def files(self, pattern):
        return glob.glob(os.path.join(self.dir, "f", pattern))

    def stop(self):
        super().stop()
        shutil.rmtree(self.dir, True)


def msg(text):
    return json.dumps({"message": text}, separators=(",", ":"))


@unittest.skipUnless(BIN and os.path.exists(BIN), "NTA_BIN unset")
class UploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.redis = Redis(REDIS) if REDIS else None
        if cls.redis:
            cls.redis.cmd("DEL", f"{S}-last-fact-time-node1", f"{S}-last-fact-time-nodeT", f"{S}-nta-region-config",
                          f"nta-{S}-fact-seen", f"nta-{S}-report-seen")
        cls.srv = Server(REDIS)
        cls.addClassCleanup(cls.srv.stop)
        if cls.redis:
            cls.addClassCleanup(cls.redis.close)
            cls.addClassCleanup(cls.redis.cmd, "DEL", f"{S}-last-fact-time-node1", f"{S}-last-fact-time-nodeT",
                                f"{S}-nta-region-config", f"nta-{S}-fact-seen", f"nta-{S}-report-seen")

    def need_redis(self):
        if not self.redis:
            self.skipTest("NTA_TEST_REDIS unset")

    def test_fact_then_report_and_metrics(self):
        body = '{"values":{"a":1}}'
        status, text = self.srv.up(FACT_Q, body)
        self.assertEqual((status, text), (404, msg("ok")))
        facts = self.srv.files(f"{R}/fact/*-1704164645_fact_5_node1.json")
        self.assertEqual(len(facts), 1, self.srv.files("**"))
        with open(facts[0]) as f:
            self.assertEqual(f.read(), body)
        self.assertEqual(os.stat(facts[0]).st_mode & 0o777, 0o600)
        if self.redis:
            self.assertEqual(self.redis.cmd("GET", f"{S}-last-fact-time-node1"), "2024-01-02T03:04:05.678Z")

        # The report takes the stored fact time, not its own.
        report = '{"certname":"node1","status":"changed","resource_statuses":{}}'
        q = f"command=store_report&version=5&certname=node1&producer-timestamp=2025-06-07T08:09:10.000Z&region={R}"
        self.assertEqual(self.srv.up(q, report), (404, msg("ok")))
        reports = self.srv.files(f"{R}/report/*-1704164645_report_5_node1.json")
        self.assertEqual(len(reports), 1, self.srv.files(f"{R}/report/*"))
        with open(reports[0]) as f:
            self.assertEqual(f.read(), report)

        status, text = self.srv.request("GET", "/metrics", port=self.srv.metrics_port)
        self.assertEqual(status, 200)
        self.assertIn('nta_http_response_codes{code="200",type="fact"}', text)

    def test_event_is_completed_from_the_query(self):
        q = f"command=store_event&version=5&certname=nodeE&producer-timestamp=2024-01-02T03:04:05.600%2B01:00&region={R}"
        body = '{"certname":"x","producer_timestamp":"2020-01-01T00:00:00Z","values":{"b":2,"a":1}}'
        self.assertEqual(self.srv.up(q, body), (404, msg("ok")))
        # 03:04:05.6+01:00 is Unix second 1704161045.
        files = self.srv.files(f"{R}/events/*-1704161045_events_5_nodeE.json")
        self.assertEqual(len(files), 1, self.srv.files(f"{R}/events/*"))
        with open(files[0]) as f:
            self.assertEqual(f.read(),
                             '{"certname":"nodeE","producer_timestamp":"2024-01-02T03:04:05.6+01:00","values":{"a":1,"b":2}}')

    def test_refusals(self):
        before = set(self.srv.files("**/*.json"))
        cases = [
            # (query, body, compress, status, message prefix)
            (f"command=replace_facts&version=5&certname=nodeT&producer-timestamp=2024-01-02T03:04:05Z&region={R}",
             "{}", True, 406, "Invalid Time format: "),
            (FACT_Q, '{"values":{}}', False, 406,
             "Payload must be non-transparently GZipped to match QMX. Please ensure you aren't sending "
             "Content-Encoding headers: "),
            (FACT_Q.replace("replace_facts", "store_report"), "{}", False, 406,
             "Failed to decompress report - please compress data before posting: "),
            (FACT_Q.replace("replace_facts", "store_event"), "{}", False, 406,
             "Failed to decompress Event - please compress data before posting: "),
        ]
        for name in ["a/b", "..", ".", "a%00b", "a%01b", "a%0Ab"]:
            cases.append((FACT_Q.replace("certname=node1", "certname=" + name), "{}", True, 406, None))
            cases.append((FACT_Q.replace("version=5", "version=" + name), "{}", True, 406, None))
        for query, body, compress, status, prefix in cases:
            with self.subTest(query=query, compress=compress):
                got_status, text = self.srv.up(query, body, compress)
                self.assertEqual(got_status, status, text)
                message = json.loads(text)["message"]
                if prefix:
                    self.assertTrue(message.startswith(prefix), message)
        if self.redis:
            self.assertIsNone(self.redis.cmd("GET", f"{S}-last-fact-time-nodeT"))
        self.assertEqual(set(self.srv.files("**/*.json")), before)

        # Commands answered without storing anything.
        self.assertEqual(self.srv.up(FACT_Q.replace("replace_facts", "deactivate_node"), "{}"), (200, msg("ok")))
        self.assertEqual(self.srv.up(FACT_Q.replace("replace_facts", "replace_catalog"), "not even gzip", False),
                         (404, msg("ok")))
        self.assertEqual(self.srv.files(f"{R}/catalog"), [])
        self.assertEqual(set(self.srv.files("**/*.json")), before)

    def test_a_body_that_is_not_gzip_is_refused_at_its_tenth_byte(self):
        # Whatever its announced length, the body is read no further than its tenth byte:
        # the refusal comes while the client still holds the rest back.
        cases = [
            ("replace_facts", "Payload must be non-transparently GZipped to match QMX. Please ensure you aren't "
             "sending Content-Encoding headers: "),
            ("store_report", "Failed to decompress report - please compress data before posting: "),
            ("store_event", "Failed to decompress Event - please compress data before posting: "),
        ]
        for length in (1000, 100000):
            for command, prefix in cases:
                with self.subTest(command=command, length=length):
                    s = socket.create_connection(("127.0.0.1", self.srv.port), timeout=5)
                    try:
                        q = FACT_Q.replace("replace_facts", command)
                        s.sendall(f"POST /qmx/cmd/v1?{q} HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n\r\n"
                                  .encode() + b"0123456789")
                        answer = b""
                        while b"\r\n\r\n" not in answer or not answer.endswith(b"}"):
                            chunk = s.recv(65536)
                            if not chunk:
                                break
                            answer += chunk
                    finally:
                        s.close()
                    head, _, body = answer.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 406 "), answer)
                    self.assertTrue(json.loads(body)["message"].startswith(prefix), body)

    def test_admin_command(self):
        for body, status, text in [('{"command":"delete"}', 200, "ok"), ('{"command":1}', 404, "Command not found"),
                                   ("xx", 406, "Not acceptable - admin request must be JSON formatted"),
                                   ("[1]", 406, "Not acceptable - admin request must be JSON formatted"),
                                   ('{"command":"' + "d" * (2 << 20) + '"}', 406,
                                    "Not acceptable - admin request must be JSON formatted")]:
            with self.subTest(body=body[:30]):
                self.assertEqual(self.srv.request("POST", "/qmx/admin/v1/cmd", body.encode()), (status, msg(text)))

    def test_caps_keep_the_process_up_and_memory_flat(self):
        # ~10 MB of gzip that inflates to ~610 MB, past the 512 MiB inflated cap.
        c = zlib.compressobj(6, zlib.DEFLATED, 31)
        parts = [c.compress(os.urandom(9 << 20))]
        zeros = bytes(1 << 20)
        parts += [c.compress(zeros) for _ in range(600)]
        parts.append(c.flush())
        bomb = b"".join(parts)
        self.assertGreater(len(bomb), 9 << 20)
        self.srv.up(FACT_Q.replace("node1", "nodeC"), "{}")  # warm up the allocator before the baseline
        base = self.srv.rss_kib()
        for _ in range(3):
            status, text = self.srv.request("POST", "/qmx/cmd/v1?" + FACT_Q, bomb)
            self.assertEqual(status, 406, text)
            self.assertTrue(json.loads(text)["message"].startswith("Failed to read body: "), text)
        self.assertLess(self.srv.rss_kib() - base, (128 << 10) + RSS_SLACK_KIB, "memory kept after refused uploads")
        # A compressed body over the upload cap (64 MiB) is refused before inflating.
        big = gzip.compress(b"{}")[:10] + bytes(65 << 20)
        status, text = self.srv.request("POST", "/qmx/cmd/v1?" + FACT_Q, big)
        self.assertEqual(status, 406, text)
        self.assertTrue(json.loads(text)["message"].startswith("Failed to read body: "), text)
        self.assertEqual(self.srv.request("GET", "/health"), (200, msg("ok")))
        self.assertIsNone(self.srv.proc.poll())

    def test_filters_of_a_stored_region_configuration(self):
        self.need_redis()
        region = str(uuid.uuid4())
        key = f"{slug(region)}-nta-region-config"
        self.addCleanup(self.redis.cmd, "DEL", key)
        self.assertEqual(self.srv.request("GET", f"/qmx/proxy/filters?region={region}"),
                         (200, '{"facts":{"filters":[]}}'))
        self.redis.cmd("SET", key, json.dumps({"filters": {"fact_archive": {"fields": ["a.b", "c"]}}}))
        self.assertEqual(self.srv.request("GET", f"/qmx/proxy/filters?region={region}"),
                         (200, '{"facts":{"filters":["a.b","c"]}}'))

    def test_seen_paths_while_setup_is_incomplete(self):
        self.need_redis()
        region = str(uuid.uuid4())
        s = slug(region)
        self.addCleanup(self.redis.cmd, "DEL", f"{s}-nta-region-config", f"nta-{s}-fact-seen",
                        f"{s}-last-fact-time-nodeR")
        q = f"command=replace_facts&version=5&certname=nodeR&producer-timestamp=2024-01-02T03:04:05.678Z&region={region}"
        fact = '{"values":{"os":{"family":"D","release":{"major":12}},"tags":["a","b"],"empty":{}}}'
        self.assertEqual(self.srv.up(q, fact), (404, msg("ok")))
        self.assertEqual(sorted(self.redis.cmd("HKEYS", f"nta-{s}-fact-seen")),
                         ["all_packages", "os.family", "os.release.major", "tags"])
        self.redis.cmd("SET", f"{s}-nta-region-config", json.dumps({"setup_complete": True}))
        self.assertEqual(self.srv.up(q, '{"values":{"new":{"path":1}}}'), (404, msg("ok")))
        self.assertEqual(sorted(self.redis.cmd("HKEYS", f"nta-{s}-fact-seen")),
                         ["all_packages", "os.family", "os.release.major", "tags"])


@unittest.skipUnless(BIN and os.path.exists(BIN), "NTA_BIN unset")
class UploadBasicAuthTest(unittest.TestCase):
    def test_missing_credentials_are_refused(self):
        srv = Server("", user="uploader")
        self.addCleanup(srv.stop)
        self.assertEqual(srv.up(FACT_Q, "{}"), (401, msg("Region access not authorized.")))
        self.assertEqual(srv.files("**/*.json"), [])
        good = {"Authorization": "Basic " + base64.b64encode(b"uploader:secret").decode()}
        self.assertEqual(srv.up(FACT_Q, '{"values":{}}', headers=good), (404, msg("ok")))
        self.assertEqual(len(srv.files(f"{R}/fact/*_fact_5_node1.json")), 1)


@unittest.skipUnless(BIN and os.path.exists(BIN), "NTA_BIN unset")
class UploadCapSettingsTest(unittest.TestCase):
    def test_caps_come_from_the_listener_settings(self):
        srv = Server("", env={"NTA_HTTP_UPLOAD_MAX_BODY_BYTES": "2000",
                              "NTA_HTTP_UPLOAD_MAX_INFLATED_BYTES": "4096"})
        self.addCleanup(srv.stop)
        small = json.dumps({"values": {"a": "x" * 3000}})
        self.assertEqual(srv.up(FACT_Q, small), (404, msg("ok")))
        for name, doc in [("inflates past the cap", json.dumps({"values": {"a": "x" * 5000}})),
                          ("compressed past the cap", json.dumps({"values": {"a": base64.b64encode(os.urandom(2200)).decode()}}))]:
            with self.subTest(name):
                status, text = srv.up(FACT_Q.replace("node1", "nodeX"), doc)
                self.assertEqual(status, 406, text)
                self.assertTrue(json.loads(text)["message"].startswith("Failed to read body: "), text)
        self.assertEqual(srv.files("**/*_nodeX.json"), [])


if __name__ == "__main__":
    unittest.main()
