"""The fact, path, value, archive and event queries of the built server, end to end:
the search stand-in, Redis (NTA_TEST_REDIS) for the seen paths and region settings, and
the S3 server (NTA_TEST_S3) for the archive, which uploads fill through the upload
listener."""
import base64
import gzip
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import uuid

from harness import ServerProcess, free_port, stop_process

BIN = os.environ.get("NTA_BIN", "")
SRC = os.environ.get("NTA_SOURCE_DIR", "")
REDIS = os.environ.get("NTA_TEST_REDIS", "")
S3 = os.environ.get("NTA_TEST_S3", "")

ORG = "acme"


def slug(region):
    return base64.b32encode(uuid.UUID(region).bytes).decode().rstrip("=").lower()


def redis_cmd(addr, *args):
    """One command over RESP; answers simple values and lists of texts."""
    host, port = addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as s:
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a.encode() if isinstance(a, str) else a
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        s.sendall(out)
        data = s.recv(65536)
        if data.startswith(b"-"):
            raise RuntimeError(data.decode())
        return data


class SearchStandIn:
    def __init__(self, test):
        self.proc = subprocess.Popen([sys.executable, os.path.join(SRC, "tests/standins/elasticsearch.py"), "--port", "0"],
                                     stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            test.fail("search stand-in did not start: " + line)
        self.url = "http://127.0.0.1:%d" % int(line.split()[-1])

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"{}")

    def put(self, index, doc_id, doc):
        self.call("PUT", "/%s/_doc/%s?refresh=true" % (index, doc_id), doc)

    def requests(self):
        return self.call("GET", "/_standin/requests")["requests"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def server_yaml(root, ports, es_url):
    return f"""
unique_application_id: 9f0c4f0e-9d8e-4c55-8f8e-5d2f7c3a1b20
admin: {{log_level: info, prometheus: {{namespace: nta}}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {root}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: false, host: "{REDIS}"}}
backends:
  os: {{enabled: true, type: s3, endpoint: "{S3}", disable_ssl: true, force_path_style: true, access_key_id: test,
        secret_access_key: test, region: us-east-1}}
  elasticsearch: {{enabled: true, host: "{es_url}"}}
  nta: {{enabled: false}}
  redis: {{enabled: true}}
  file: {{enabled: false}}
http:
  query: {{host: 127.0.0.1, port: "{ports['query']}", no_tls: true, enabled: true}}
  admin: {{enabled: false}}
  metrics: {{host: 127.0.0.1, port: "{ports['metrics']}", no_tls: true, enabled: true}}
  upload: {{host: 127.0.0.1, port: "{ports['upload']}", no_tls: true, enabled: true}}
"""


@unittest.skipUnless(BIN and os.path.exists(BIN) and SRC and REDIS and S3,
                     "NTA_BIN, NTA_SOURCE_DIR, NTA_TEST_REDIS or NTA_TEST_S3 unset")
class FactServerCase(unittest.TestCase):
    """The built server over the stand-in, Redis and S3, with its request helpers."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nta-facts-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.region = str(uuid.uuid4())
        self.slug = slug(self.region)
        self.es = SearchStandIn(self)
        self.ports = {"query": free_port(), "metrics": free_port(), "upload": free_port()}
        self.srv = ServerProcess(self.work, server_yaml(self.work, self.ports, self.es.url))
        self.addCleanup(self.srv.stop)
        for p in self.ports.values():
            if not self.srv.wait_port(p, 20):
                self.fail("server did not listen:\n" + self.srv.text()[-3000:])

    def request(self, port, method, path, body=b"", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            conn.request(method, path, body=body, headers={"NTA-Organization": ORG, **(headers or {})})
            r = conn.getresponse()
            return r.status, r.read().decode()
        finally:
            conn.close()

    def query(self, q, region=None):
        status, body = self.request(self.ports["query"], "POST", "/" + (region or self.region),
                                    json.dumps({"query": q}).encode(), {"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def upload(self, certname, when, values, command="replace_facts"):
        doc = {"certname": certname, "producer_timestamp": when, "values": values}
        q = (f"command={command}&version=5&certname={certname}&producer-timestamp={when}&region={self.region}")
        status, body = self.request(self.ports["upload"], "POST", "/qmx/cmd/v1?" + q,
                                    gzip.compress(json.dumps(doc).encode()))
        self.assertIn(status, (200, 404), body)

    def errors(self, resp):
        return [e["message"] for e in resp.get("errors", [])]


class FactAnalyticsTest(FactServerCase):
    def test_seen_paths_page_and_filter(self):
        key = f"nta-{self.slug}-fact-seen"
        self.addCleanup(redis_cmd, REDIS, "DEL", key)
        redis_cmd(REDIS, "HSET", key, "macos", "1", "os", "1", "os.family", "1", "mem", "1")
        page = "pageInfo{totalPages currentPage prevOffset nextOffset totalElements}"
        r = self.query('{factPaths(filter:{regexpMatch:"os"},limit:2){factPaths %s}}' % page)
        self.assertEqual(r["data"]["factPaths"]["factPaths"], ["os", "macos"])
        self.assertEqual(list(r["data"]["factPaths"]["pageInfo"].values()), [2, 1, 0, 2, 3])
        r = self.query('{factPaths(filter:{regexpMatch:"os"},limit:2,offset:2){factPaths %s}}' % page)
        self.assertEqual(r["data"]["factPaths"]["factPaths"], ["os.family"])
        self.assertEqual(list(r["data"]["factPaths"]["pageInfo"].values()), [2, 2, 2, 3, 3])
        r = self.query('{factPaths{factPaths %s}}' % page, region=str(uuid.uuid4()))
        self.assertEqual(r["data"]["factPaths"], {"factPaths": [], "pageInfo": dict.fromkeys(
            ["totalPages", "currentPage", "prevOffset", "nextOffset", "totalElements"], 0)})
        # Bad input is an error, never a crash or an out-of-range page.
        for bad in ('filter:{regexpMatch:"("}', "limit:0", "offset:-1"):
            r = self.query("{factPaths(%s){factPaths}}" % bad)
            self.assertIsNone(r["data"], bad)
            self.assertEqual(len(self.errors(r)), 1, bad)
        r = self.query("{paths(type:Events){paths}}")
        self.assertEqual(self.errors(r), ["Index type not understood"])
        rkey = f"nta-{self.slug}-report-seen"
        self.addCleanup(redis_cmd, REDIS, "DEL", rkey)
        redis_cmd(REDIS, "HSET", rkey, "status", "1", "noop", "1")
        r = self.query("{paths(type:Reports){paths pageInfo{totalElements}}}")
        self.assertEqual(r["data"]["paths"], {"paths": ["noop", "status"], "pageInfo": {"totalElements": 2}})

    def test_active_paths_and_facts_from_the_mapping(self):
        key = f"{self.slug}-nta-region-config"
        self.addCleanup(redis_cmd, REDIS, "DEL", key)
        cfg = {"filters": {"facts": {"fields": ["mem"]}}, "required_filters": {"facts": {"fields": ["os.family", "gone"]}}}
        redis_cmd(REDIS, "SET", key, json.dumps(cfg))
        self.es.put(f"{self.slug}-fact", "1", {"certname": "n1", "producer_timestamp": "2024-01-01T00:00:00.000Z",
                                              "values": {"os": {"family": "Debian"}, "mem": 5}})
        before = len([r for r in self.es.requests() if "_mapping" in r["path"]])
        r = self.query("{activeFacts{name type}}")
        self.assertEqual(self.errors(r), [])
        facts = r["data"]["activeFacts"]
        self.assertIn({"name": "os.family", "type": "String"}, facts)
        self.assertIn({"name": "mem", "type": "Number"}, facts)
        self.assertIn({"name": "gone", "type": "DoesNotExist"}, facts)
        r = self.query('{activePaths(filter:{regexpMatch:"mem"}){name type}}')
        self.assertEqual(r["data"]["activePaths"], [{"name": "mem", "type": "Number"}])
        r = self.query("{activePaths(type:Events){name}}")
        self.assertEqual(r["data"]["activePaths"], [])
        after = len([r for r in self.es.requests() if "_mapping" in r["path"]])
        self.assertEqual(after - before, 3)  # one mapping call per field

    def test_unique_values_one_multi_search(self):
        index = f"{self.slug}-fact"
        for i, fam in enumerate(["Debian", "Debian", "RedHat"]):
            self.es.put(index, str(i), {"certname": f"n{i}", "producer_timestamp": "2024-01-01T00:00:00.000Z",
                                        "values": {"os": {"family": fam}, "kernel": "Linux"}})
        r = self.query('{uniqueAttributeValues(factPaths:["os.family"],limit:1){path values}}')
        self.assertEqual(r["data"]["uniqueAttributeValues"], [{"path": "os.family", "values": ["Debian"]}])
        r = self.query("{uniqueAttributeValues{path values}}")
        self.assertEqual(r["data"]["uniqueAttributeValues"], [])
        n = len(self.es.requests())
        r = self.query('{uniqueAttributeValues(factPaths:["kernel","os.family"]){path values}}')
        self.assertEqual(r["data"]["uniqueAttributeValues"],
                         [{"path": "kernel", "values": ["Linux"]}, {"path": "os.family", "values": ["Debian", "RedHat"]}])
        self.assertEqual(len(self.es.requests()) - n, 1)
        r = self.query('{uniqueAttributeValues(factPaths:["os.family"],limit:0){path}}')
        self.assertEqual(len(self.errors(r)), 1)
        self.assertTrue(self.errors(r)[0].startswith("Bad Request - code 400\nGot error message from ES: "),
                        self.errors(r))

    def test_events_of_a_node_and_bad_timestamps(self):
        index = f"{self.slug}-events"
        self.es.put(index, "1", {"certname": "node1", "producer_timestamp": "2024-01-02T03:04:05Z", "values": {"x": 1}})
        self.es.put(index, "2", {"certname": "node2", "producer_timestamp": "2024-01-02T03:04:06Z", "values": {"x": 2}})
        r = self.query('{events(filter:{name:{equalTo:"node1"}}){name timestamp values}}')
        self.assertEqual(r["data"]["events"], [{"name": "node1", "timestamp": "2024-01-02T03:04:05Z", "values": {"x": 1}}])
        self.es.put(index, "3", {"certname": "node3", "producer_timestamp": 1700000000})
        r = self.query("{events{name}}")
        self.assertEqual(self.errors(r), ["Failed to load producer timestamp: Data in database in invalid format - "
                                          "please ensure you have the correct version in place"])

    def test_a_fact_set_of_2300(self):
        self.upload("far-01", "2300-01-01T00:00:00.000Z", {"a": 1})
        self.upload("far-01", "2024-01-03T03:04:05.000Z", {"a": 2})
        self.es.call("POST", f"/{self.slug}-fact/_refresh")
        # Indexed under the time it was sent with.
        doc = self.es.call("GET", f"/{self.slug}-fact/_doc/far-01_2300-01-01T00:00:00.000Z")
        self.assertTrue(doc.get("found"), doc)
        self.assertEqual(doc["_source"]["producer_timestamp"], "2300-01-01T00:00:00.000Z")
        q = '{fetchArchivedFacts(certnames:["far-01"], startingFrom:"%s"){latestFactTime facts}}'
        r = self.query(q % "2300-01-01T00:00:00Z")
        self.assertEqual(self.errors(r), [], self.srv.text()[-3000:])
        self.assertEqual([(h["latestFactTime"], h["facts"]["values"]) for h in r["data"]["fetchArchivedFacts"]],
                         [("2024-01-03T03:04:05Z", {"a": 2})])
        r = self.query(q % "2300-01-01T00:00:01Z")
        self.assertEqual([(h["latestFactTime"], h["facts"]["values"]) for h in r["data"]["fetchArchivedFacts"]],
                         [("2300-01-01T00:00:00Z", {"a": 1})])

    def test_documents_as_deep_as_the_upload_road_takes_are_read_back(self):
        # The document's object and "values" are two levels: a list value of 510 levels makes
        # a fact set exactly as deep as the upload road reads (512). "kernel" is a path the
        # region's default filter keeps in the index.
        for levels in (505, 508, 510):
            certname = f"deep-{levels}"
            self.upload(certname, "2024-01-02T03:04:05.000Z", {"kernel": json.loads("[" * levels + "]" * levels)})
        self.upload("shallow", "2024-01-02T03:04:05.000Z", {"a": 1})
        self.es.call("POST", f"/{self.slug}-fact/_refresh")
        r = self.query("{hosts(limit:50){hosts{certname facts}}}")
        self.assertEqual(self.errors(r), [], self.srv.text()[-3000:])
        hosts = {h["certname"]: h["facts"] for h in r["data"]["hosts"]["hosts"]}
        self.assertEqual(sorted(hosts), ["deep-505", "deep-508", "deep-510", "shallow"])
        for levels in (505, 508, 510):
            value, depth = hosts[f"deep-{levels}"]["kernel"], 1
            while value:
                value, depth = value[0], depth + 1
            self.assertEqual(depth, levels)
            # The archive's copy and the index's, through the archive's query.
            r = self.query('{fetchArchivedFacts(certnames:["deep-%d"]){certname facts}}' % levels)
            self.assertEqual(self.errors(r), [], self.srv.text()[-3000:])
            self.assertEqual(r["data"]["fetchArchivedFacts"][0]["facts"]["values"]["kernel"],
                             hosts[f"deep-{levels}"]["kernel"])

    def test_archived_facts_and_reports(self):
        self.upload("node1", "2024-01-02T03:04:05.000Z", {"a": 1, "b": {"c": 2}})
        self.upload("node1", "2024-01-03T03:04:05.000Z", {"a": 1, "b": {"c": 3}})
        self.es.call("POST", f"/{self.slug}-fact/_refresh")
        r = self.query('{fetchArchivedFacts(certnames:["node1"],count:2){certname latestFactTime facts}}')
        self.assertEqual(self.errors(r), [], self.srv.text()[-3000:])
        hosts = r["data"]["fetchArchivedFacts"]
        self.assertEqual([h["latestFactTime"] for h in hosts], ["2024-01-03T03:04:05Z", "2024-01-02T03:04:05Z"])
        # Each the archived document, whole: not the region-filtered copy of the index.
        self.assertEqual([h["facts"]["values"] for h in hosts], [{"a": 1, "b": {"c": 3}}, {"a": 1, "b": {"c": 2}}])
        r = self.query("{fetchArchivedFacts(certnames:[]){certname}}")
        self.assertEqual(self.errors(r), ["Request not acceptable or missing arguments - code 406"])
        r = self.query('{fetchArchivedFacts(certnames:["node1"],count:-1){certname}}')
        self.assertEqual(self.errors(r), ["count must not be negative"])
        r = self.query('{fetchArchivedFacts(certnames:["node1"],count:20000){certname}}')
        self.assertTrue(self.errors(r)[0].startswith("Bad Request - code 400"), self.errors(r))
        # No report was uploaded: the fact set is never answered in its place.
        r = self.query('{fetchArchivedReports(certnames:["node1"]){certname latestFactTime facts}}')
        self.assertEqual(self.errors(r), [])
        self.assertEqual(r["data"]["fetchArchivedReports"],
                         [{"certname": "node1", "latestFactTime": "2024-01-03T03:04:05Z", "facts": None}])
        r = self.query('{fetchArchivedFacts(certnames:["node1"]){certname firstFactTime}}')
        self.assertEqual(r["data"]["fetchArchivedFacts"], [None])
        self.assertEqual(self.errors(r), ["must not be null"])
        # Many certnames: the fact-time searches travel as one request.
        n = len(self.es.requests())
        names = json.dumps(["node1"] + [f"other{i}" for i in range(30)])
        r = self.query('{fetchArchivedFacts(certnames:%s){certname}}' % names)
        self.assertEqual(r["data"]["fetchArchivedFacts"], [{"certname": "node1"}])
        self.assertEqual(len(self.es.requests()) - n, 1)


if __name__ == "__main__":
    unittest.main()
