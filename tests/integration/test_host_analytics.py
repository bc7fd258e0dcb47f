"""Host analytics end to end: the built server over the search stand-in and moto S3
(NTA_TEST_S3), GraphQL on `POST /` with auth off; fact documents go straight into the
stand-in's tenant index ("fact" for the empty organization and region)."""
import datetime
import json
import os
import shutil
import sys
import tempfile
import unittest
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "standins"))
from harness import ServerProcess, free_port  # noqa: E402
import elasticsearch as es_standin  # noqa: E402

S3 = os.environ.get("NTA_TEST_S3", "")


def yaml(root, port, es_port, with_os=True):
    os_part = (f'{{enabled: true, type: s3, endpoint: "{S3}", disable_ssl: true, force_path_style: true, '
               f'access_key_id: test, secret_access_key: test, region: us-east-1}}') if with_os else "{enabled: false}"
    return f"""
unique_application_id: {uuid.uuid4()}
admin: {{log_level: info, prometheus: {{namespace: nta}}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {root}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {root}/kv}}
backends:
  os: {os_part}
  elasticsearch: {{enabled: true, host: "http://127.0.0.1:{es_port}"}}
  nta: {{enabled: false}}
  redis: {{enabled: false}}
  file: {{enabled: false}}
http:
  query: {{host: 127.0.0.1, port: "{port}", no_tls: true, enabled: true}}
  admin: {{enabled: false}}
  metrics: {{enabled: false}}
  upload: {{enabled: false}}
"""


def call(url, method="GET", body=None, headers=None):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json",
                                                                          **(headers or {})})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def ts(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.000Z")


@unittest.skipUnless(S3, "NTA_TEST_S3 unset")
class HostAnalyticsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nta-hosts-")
        cls.es = es_standin.start()
        cls.es_url = f"http://127.0.0.1:{cls.es.server_port}"
        cls.port = free_port()
        # The slug of the application id names the metadata bucket: a fresh id per server.
        cls.server = ServerProcess(cls.dir, yaml(cls.dir, cls.port, cls.es.server_port))
        if not cls.server.wait_port(cls.port, 30):
            raise AssertionError("server did not start:\n" + cls.server.text())
        docs = [("node1", "2024-01-01T03:04:05.000Z", {"os": {"family": "Debian"}}),
                ("node1", "2024-01-02T03:04:05.000Z", {"os": {"family": "Debian"}}),
                ("node2", "2024-01-01T00:00:00.000Z", {"os": {"family": "RedHat"}}),
                ("node3", "2024-01-03T00:00:00.000Z", {"os": {"family": "Debian"}})]
        for i, (name, when, values) in enumerate(docs):
            call(f"{cls.es_url}/fact/_doc/{i}", "PUT", {"certname": name, "producer_timestamp": when,
                                                        "values": values})
        call(f"{cls.es_url}/fact/_refresh", "POST", {})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.es.shutdown()
        cls.es.server_close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def gql(self, query, headers=None):
        status, body = call(f"http://127.0.0.1:{self.port}/", "POST", {"query": query}, headers)
        self.assertEqual(status, 200, body)
        return body

    def ack(self, names):
        body = self.gql("mutation{lostHostAcknowledgements(certnames:%s)}" % json.dumps(names))
        self.assertEqual(body, {"data": {"lostHostAcknowledgements": names}})

    def test_first_start_migrates_an_empty_list(self):
        self.assertIn("Failed to migrate acks - likely no acks have been uploaded - ", self.server.text())
        status, mapping = call(f"{self.es_url}/lost-host-acknowledgements/_mapping")
        self.assertEqual(status, 200)
        self.assertEqual(mapping["lost-host-acknowledgements"]["mappings"], {"properties": {"nodes": {"type": "text"}}})

    def test_hosts_pages_by_certname(self):
        self.ack([])
        q = "{hosts(limit:2%s){hosts{certname latestFactTime firstFactTime} after}}"
        first = self.gql(q % "")["data"]["hosts"]
        self.assertEqual(first["hosts"], [
            {"certname": "node2", "latestFactTime": "2024-01-01T00:00:00Z", "firstFactTime": "2024-01-01T00:00:00Z"},
            {"certname": "node1", "latestFactTime": "2024-01-02T03:04:05Z", "firstFactTime": "2024-01-01T03:04:05Z"}])
        self.assertEqual(first["after"], {"certname": "node2"})
        second = self.gql(q % ', after:"{\\"certname\\":\\"node2\\"}"')["data"]["hosts"]
        self.assertEqual([h["certname"] for h in second["hosts"]], ["node3"])
        self.assertIsNone(second["after"])
        last = self.gql(q % ', after:"{\\"certname\\":\\"node3\\"}"')["data"]["hosts"]
        self.assertEqual(last, {"hosts": [], "after": None})

    def test_acknowledged_hosts_are_left_out(self):
        try:
            self.ack(["node2"])
            self.assertEqual(self.gql("{lostHostAcknowledgements}")["data"]["lostHostAcknowledgements"], ["node2"])
            self.assertEqual(self.gql("{hostCount}")["data"]["hostCount"], 2)
            names = [h["certname"] for h in self.gql("{hosts{hosts{certname}}}")["data"]["hosts"]["hosts"]]
            self.assertEqual(sorted(names), ["node1", "node3"])
            # Beyond the bool query's clause limit the exclusion still holds.
            self.ack(["node2"] + ["gone-%d" % i for i in range(1500)])
            self.assertEqual(self.gql("{hostCount}")["data"]["hostCount"], 2)
        finally:
            self.ack([])

    def test_times_of_the_whole_range(self):
        self.ack([])
        # Every newest fact set lies before 2300: every host is lost by then.
        self.assertEqual(self.gql('{lostHostCount(since:"2300-01-01T00:00:00Z")}')["data"]["lostHostCount"], 3)
        cases = [('greaterThan:"1600-01-01T00:00:00Z"', 3),
                 ('greaterThan:"0001-01-01T00:00:00Z"', 3),  # the zero instant: no bound
                 ('lessThan:"1970-01-01T00:00:00Z"', 0),  # the epoch is a bound like any other
                 ('lessThan:"9999-12-31T23:59:59.999999999Z"', 3),
                 ('greaterThan:"2300-01-01T00:00:00Z"', 0)]
        for bound, want in cases:
            body = self.gql('{hostCount(filter:{timestamp:{%s}})}' % bound)
            self.assertEqual(body, {"data": {"hostCount": want}}, bound)
        _, log = call(f"{self.es_url}/_standin/requests")
        sent = json.dumps(log)
        self.assertIn("1600-01-01T00:00:00Z", sent)
        self.assertNotIn("1754-08-30", sent)  # where year 1 once wrapped to

    def test_path_filter_types(self):
        self.ack([])
        cases = [("String", {"os": {"family": {"keyword": "Debian"}}}), ("None", None)]
        for typ, want in cases:
            if typ == "None":
                q = '{hosts(filter:{certname:{equalTo:"node1"}, pathFilter:{type:None}}){hosts{certname facts}}}'
            else:
                q = ('{hosts(filter:{certname:{equalTo:"node1"}, pathFilter:{paths:[{name:"os.family",type:%s}]}})'
                     '{hosts{certname facts}}}' % typ)
            hosts = self.gql(q)["data"]["hosts"]["hosts"]
            self.assertEqual(hosts, [{"certname": "node1", "facts": want}], typ)
        body = self.gql("{hosts(filter:{pathFilter:{type:Archive}}){after}}")
        self.assertEqual(body["errors"][0]["message"], "pathFilter type Archive is not supported")

    def test_refusals(self):
        self.ack([])
        cases = [
            ('{hosts(after:"[1]"){after}}', {},
             "Data in database in invalid format - please ensure you have the correct version in place"),
            ("{hosts{after}}", {"NTA-Organization": "orgwithoutfacts"}, None),
            ('{hostsAgainstThreshold(since:"2024-01-01T00:00:00Z",target:"a",value:1,type:Reports){matchedHosts{after}}}',
             {}, "Index type not understood"),
            ("{hosts(limit:0){after}}", {}, "Bad Request - code 400"),
        ]
        for query, headers, want in cases:
            body = self.gql(query, headers)
            self.assertIsNone(body.get("data"), query)
            if want:
                self.assertEqual(body["errors"][0]["message"], want, query)
            else:
                self.assertTrue(body["errors"][0]["message"].startswith(("Resource not found - code 404",
                                                                          "Looking in")), body)

    def test_no_search_opens_a_scroll(self):
        self.gql("{hosts{after} hostCount lostHostCount(since:\"2030-01-01T00:00:00Z\")}")
        _, log = call(f"{self.es_url}/_standin/requests")
        for r in log["requests"]:
            self.assertNotIn("scroll", json.dumps(r.get("query", r.get("path", ""))), r)
        _, stats = call(f"{self.es_url}/_standin/stats")
        self.assertEqual(stats["open_scrolls"], 0)

    def test_host_groups_default_to_the_canned_ones(self):
        groups = self.gql("{hostAutogroups{hosts{certname} keywords}}")["data"]["hostAutogroups"]
        self.assertEqual(len(groups), 7)
        for g in groups:
            self.assertEqual(g["hosts"], [])
            self.assertEqual(len(g["keywords"]), 10)


@unittest.skipUnless(S3, "NTA_TEST_S3 unset")
class UnpatchedHostsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nta-unpatched-")
        cls.es = es_standin.start()
        es_url = f"http://127.0.0.1:{cls.es.server_port}"
        now = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
        n = 0
        for h in range(48, 0, -1):
            t = now - datetime.timedelta(hours=h)
            for name, count in (("nodeA", 5), ("nodeB", 5 if h > 24 else 0), ("nodeC", None)):
                values = {"os": {"family": "Debian"}}
                if count is not None:
                    values["zr_patch"] = {"package_update_count": count}
                call(f"{es_url}/fact/_doc/{n}", "PUT", {"certname": name, "producer_timestamp": ts(t), "values": values})
                n += 1
        call(f"{es_url}/fact/_refresh", "POST", {})
        cls.since = (now - datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
        # Groups the autogrouping job left in the configured (local) store; it loads
        # kv.json when it opens.
        os.makedirs(os.path.join(cls.dir, "kv"))
        with open(os.path.join(cls.dir, "kv", "kv.json"), "w") as f:
            json.dump({"current-autogroups.json": json.dumps(
                {"groups": {"g1": {"keywords": ["k"], "certnames": ["nodeA"]}}})}, f)
        cls.port = free_port()
        cls.server = ServerProcess(cls.dir, yaml(cls.dir, cls.port, cls.es.server_port))
        if not cls.server.wait_port(cls.port, 30):
            raise AssertionError("server did not start:\n" + cls.server.text())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.es.shutdown()
        cls.es.server_close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_stored_host_groups(self):
        status, body = call(f"http://127.0.0.1:{self.port}/", "POST",
                            {"query": "{hostAutogroups{hosts{certname} keywords}}"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["data"]["hostAutogroups"], [{"hosts": [{"certname": "nodeA"}], "keywords": ["k"]}])

    def test_unpatched_hosts_and_their_count_agree(self):
        q = ('{unpatchedHosts(since:"%s"){patchedHosts{hosts{certname} after} unpatchedHosts{hosts{certname}}}'
             ' unpatchedHostCount(since:"%s")}' % (self.since, self.since))
        status, body = call(f"http://127.0.0.1:{self.port}/", "POST", {"query": q})
        self.assertEqual(status, 200, body)
        data = body["data"]
        self.assertEqual(data["unpatchedHosts"]["patchedHosts"], {"hosts": [], "after": None})
        self.assertEqual(sorted(h["certname"] for h in data["unpatchedHosts"]["unpatchedHosts"]["hosts"]),
                         ["nodeA", "nodeC"])
        self.assertEqual(data["unpatchedHostCount"], 2)


@unittest.skipUnless(S3, "NTA_TEST_S3 unset")
class StuckSearchEngineTest(unittest.TestCase):
    """A search engine whose composite after key never moves cannot hold a request."""

    def test_counts_answer_a_field_error_and_the_server_keeps_answering(self):
        work = tempfile.mkdtemp(prefix="nta-stuck-")
        self.addCleanup(shutil.rmtree, work, True)
        es = es_standin.start()
        self.addCleanup(es.server_close)
        self.addCleanup(es.shutdown)
        port = free_port()
        srv = ServerProcess(work, yaml(work, port, es.server_port))
        self.addCleanup(srv.stop)
        self.assertTrue(srv.wait_port(port, 30), srv.text())
        stuck = {"aggregations": {"certnames": {"after_key": {"certname": "n"}}}}
        call(f"http://127.0.0.1:{es.server_port}/_standin/fail", "POST",
             {"path_regex": "^/fact/_search$", "status": 200, "body": stuck})
        since = "2024-01-01T00:00:00Z"
        fields = ["hostCount", f'lostHostCount(since:"{since}")',
                  f'hostCountAgainstThreshold(since:"{since}", target:"cpus", value:4, type:Facts)',
                  f'unpatchedHostCount(since:"{since}")']
        for field in fields:
            with self.subTest(field=field):
                status, body = call(f"http://127.0.0.1:{port}/", "POST", {"query": "{%s}" % field})
                self.assertEqual(status, 200, body)
                self.assertEqual(body["data"], None)
                self.assertEqual([e["message"] for e in body["errors"]],
                                 ["Data in database in invalid format - please ensure you have the correct "
                                  "version in place"])
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=10) as r:
                    self.assertEqual(r.status, 200)
        # Each count stopped at the repeat: two searches per loop, not thousands.
        searches = [r for r in es.engine.requests if r["path"] == "/fact/_search"]
        self.assertLessEqual(len(searches), 2 * 2 * len(fields))


if __name__ == "__main__":
    unittest.main()
