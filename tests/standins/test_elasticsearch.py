"""The Elasticsearch stand-in behaves like ES 7 where the service depends on it."""

import http.client
import json
import time
import unittest
import urllib.parse

import elasticsearch as es


class StandinCase(unittest.TestCase):
    def setUp(self):
        self.server = es.start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.port = self.server.server_port

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
            conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            raw = resp.read()
            return resp.status, (json.loads(raw) if raw else None)
        finally:
            conn.close()

    def create(self, name, settings=None, mappings=None):
        body = {}
        if mappings is not None:
            body["mappings"] = mappings
        if settings is not None:
            body["settings"] = settings
        status, out = self.call("PUT", "/" + name, body)
        self.assertEqual(status, 200, out)

    def test_dynamic_mapping_types(self):
        self.create("m")
        doc = {"s": "debian", "d": "2024-01-02T03:04:05.678Z", "day": "2024-01-02",
               "i": 12, "f": 1.5, "b": True, "o": {"x": {"y": "z"}}, "l": [3, 4],
               "n": None, "notdate": "2024", "slash": "2024/01/02 03:04:05"}
        status, out = self.call("POST", "/m/_doc/1", doc)
        self.assertEqual(status, 201, out)
        self.assertEqual(out["result"], "created")
        _, mapping = self.call("GET", "/m/_mapping")
        props = mapping["m"]["mappings"]["properties"]
        text = {"type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 256}}}
        cases = [("s", text), ("d", {"type": "date"}), ("day", {"type": "date"}),
                 ("i", {"type": "long"}), ("f", {"type": "float"}), ("b", {"type": "boolean"}),
                 ("l", {"type": "long"}), ("notdate", text), ("slash", {"type": "date"})]
        for field, want in cases:
            with self.subTest(field=field):
                self.assertEqual(props[field], want)
        self.assertEqual(props["o"], {"properties": {"x": {"properties": {"y": text}}}})
        self.assertNotIn("n", props)
        # A value the mapped type cannot hold is refused, as ES does.
        status, out = self.call("POST", "/m/_doc/2", {"i": "not a number"})
        self.assertEqual(status, 400)
        self.assertEqual(out["error"]["type"], "mapper_parsing_exception")

    def test_error_bodies_match_es7(self):
        self.create("dup")
        status, out = self.call("PUT", "/dup", {})
        self.assertEqual(status, 400)
        self.assertEqual(out["status"], 400)
        err = out["error"]
        self.assertEqual(list(err)[0], "root_cause")
        self.assertEqual(err["type"], "resource_already_exists_exception")
        self.assertRegex(err["reason"], r"^index \[dup/[0-9a-f]+\] already exists$")
        self.assertEqual(err["index"], "dup")
        self.assertEqual(err["root_cause"][0]["type"], "resource_already_exists_exception")

        for method, path in [("GET", "/nope/_doc/1"), ("GET", "/nope/_settings"),
                             ("POST", "/nope/_close"), ("POST", "/nope/_update/1"),
                             ("POST", "/nope/_delete_by_query")]:
            with self.subTest(path=path):
                body = {"doc": {}} if "_update" in path else ({"query": {"match_all": {}}} if "delete" in path else None)
                status, out = self.call(method, path, body)
                self.assertEqual(status, 404)
                self.assertEqual(out["error"]["type"], "index_not_found_exception")
                self.assertEqual(out["error"]["reason"], "no such index [nope]")
                self.assertEqual(out["error"]["resource.id"], "nope")

        status, out = self.call("GET", "/dup/_doc/missing")
        self.assertEqual((status, out["found"]), (404, False))
        status, out = self.call("POST", "/dup/_update/missing", {"doc": {"a": 1}})
        self.assertEqual(status, 404)
        self.assertEqual(out["error"]["type"], "document_missing_exception")
        status, out = self.call("PUT", "/_bad", {})
        self.assertEqual(status, 400)
        self.assertEqual(out["error"]["type"], "invalid_index_name_exception")

    def test_closed_index_refuses_writes_and_reads(self):
        self.create("c")
        self.assertEqual(self.call("POST", "/c/_doc/1", {"a": 1})[0], 201)
        self.assertEqual(self.call("POST", "/c/_close")[0], 200)
        for method, path, body in [("POST", "/c/_doc/2", {"a": 2}), ("POST", "/c/_update/1", {"doc": {"a": 3}}),
                                   ("GET", "/c/_doc/1", None), ("POST", "/c/_search", {}),
                                   ("POST", "/c/_refresh", None)]:
            with self.subTest(path=path):
                status, out = self.call(method, path, body)
                self.assertEqual(status, 400)
                self.assertEqual(out["error"]["type"], "index_closed_exception")
        self.assertEqual(self.call("POST", "/c/_open")[0], 200)
        status, out = self.call("GET", "/c/_doc/1")
        self.assertEqual((status, out["_source"]), (200, {"a": 1}))

    def test_settings_static_need_closed_index(self):
        self.create("s", settings={"index.mapping.total_fields.limit": 10000,
                                   "analysis": {"analyzer": {"default": {"type": "keyword"}}}})
        _, out = self.call("GET", "/s/_settings")
        index = out["s"]["settings"]["index"]
        self.assertEqual(index["mapping"]["total_fields"]["limit"], "10000")
        self.assertEqual(index["analysis"], {"analyzer": {"default": {"type": "keyword"}}})
        analysis = {"analysis": {"analyzer": {"default": {"type": "standard"}}}}
        status, out = self.call("PUT", "/s/_settings", analysis)
        self.assertEqual(status, 400)
        self.assertEqual(out["error"]["type"], "illegal_argument_exception")
        self.assertIn("Can't update non dynamic settings", out["error"]["reason"])
        # Dynamic settings apply to the open index.
        self.assertEqual(self.call("PUT", "/s/_settings", {"index.mapping.total_fields.limit": 5})[0], 200)
        status, out = self.call("POST", "/s/_doc/1", {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6})
        self.assertEqual(status, 400)
        self.assertIn("Limit of total fields [5] has been exceeded", out["error"]["reason"])
        self.call("POST", "/s/_close")
        self.assertEqual(self.call("PUT", "/s/_settings", analysis)[0], 200)
        self.call("POST", "/s/_open")
        _, out = self.call("GET", "/s/_settings")
        self.assertEqual(out["s"]["settings"]["index"]["analysis"]["analyzer"]["default"]["type"], "standard")

    def test_update_merges_objects(self):
        self.create("u")
        self.call("POST", "/u/_doc/n1", {"certname": "n1", "values": {"os": {"family": "D"}, "x": 1}})
        status, out = self.call("POST", "/u/_update/n1",
                                {"doc": {"values": {"failed_resources": [], "os": {"name": "deb"}}}})
        self.assertEqual((status, out["result"]), (200, "updated"))
        _, got = self.call("GET", "/u/_doc/n1")
        self.assertEqual(got["_source"], {"certname": "n1", "values": {
            "os": {"family": "D", "name": "deb"}, "x": 1, "failed_resources": []}})
        self.assertEqual(got["_version"], 2)
        status, out = self.call("POST", "/u/_update/n1", {"doc": {"values": {"x": 1}}})
        self.assertEqual(out["result"], "noop")

    def test_analyzer_refresh_and_delete_by_query(self):
        self.create("kw", settings={"analysis": {"analyzer": {"default": {"type": "keyword"}}}})
        self.create("std")
        for name in ("kw", "std"):
            self.call("POST", "/%s/_doc/a" % name, {"os": "Debian Linux", "n": 5, "t": "2024-01-02T00:00:00Z"})
            self.call("POST", "/%s/_doc/b" % name, {"os": "Red Hat", "n": 9, "t": "2024-02-02T00:00:00Z"})
        # Not searchable before a refresh (refresh_interval 1s; the test is faster).
        self.call("PUT", "/kw/_settings", {"index": {"refresh_interval": "-1"}})
        _, out = self.call("POST", "/kw/_count", {"query": {"match_all": {}}})
        self.assertEqual(out["count"], 0)
        self.call("POST", "/kw/_refresh")
        self.call("POST", "/std/_refresh")

        def ids(index, query):
            _, out = self.call("POST", "/%s/_search" % index, {"query": query})
            return sorted(h["_id"] for h in out["hits"]["hits"])

        cases = [
            ("kw", {"term": {"os": "Debian Linux"}}, ["a"]),
            ("std", {"term": {"os": "Debian Linux"}}, []),
            ("std", {"term": {"os": "debian"}}, ["a"]),
            ("kw", {"term": {"os": "debian"}}, []),
            ("std", {"term": {"os.keyword": "Debian Linux"}}, ["a"]),
            ("kw", {"range": {"n": {"gte": 6}}}, ["b"]),
            ("kw", {"range": {"t": {"lt": "2024-01-15T00:00:00Z"}}}, ["a"]),
            ("kw", {"bool": {"must_not": [{"ids": {"values": ["a"]}}]}}, ["b"]),
            ("kw", {"bool": {"should": [{"term": {"n": 5}}, {"term": {"n": 9}}]}}, ["a", "b"]),
            ("kw", {"exists": {"field": "missing"}}, []),
        ]
        for index, query, want in cases:
            with self.subTest(index=index, query=query):
                self.assertEqual(ids(index, query), want)

        status, out = self.call("POST", "/kw/_delete_by_query", {"query": {"term": {"os": "Red Hat"}}})
        self.assertEqual((status, out["deleted"]), (200, 1))
        self.assertEqual(self.call("GET", "/kw/_doc/b")[0], 404)
        status, out = self.call("POST", "/kw/_search", {"query": {"nonsense": {}}})
        self.assertEqual((status, out["error"]["type"]), (400, "parsing_exception"))

    def test_escaped_path_segments_and_log(self):
        self.create("e")
        doc_id = "a/../b_2024-01-02T03:04:05.678+02:00"
        status, out = self.call("POST", "/e/_doc/" + urllib.parse.quote(doc_id, safe=""), {"k": 1})
        self.assertEqual((status, out["_id"]), (201, doc_id))
        _, out = self.call("GET", "/e/_doc/" + urllib.parse.quote(doc_id, safe=""))
        self.assertEqual(out["_source"], {"k": 1})
        _, log = self.call("GET", "/_standin/requests")
        paths = [(r["method"], r["path"]) for r in log["requests"]]
        self.assertIn(("POST", "/e/_doc/a%2F..%2Fb_2024-01-02T03%3A04%3A05.678%2B02%3A00"), paths)
        self.assertEqual(json.loads(log["requests"][0]["body"]), {})
        self.call("DELETE", "/_standin/requests")
        self.assertEqual(self.call("GET", "/_standin/requests")[1]["requests"], [])

    def test_scripted_failures(self):
        self.create("f")
        self.call("POST", "/_standin/fail", {"path_regex": "/_doc/", "status": 500, "times": 1})
        status, out = self.call("POST", "/f/_doc/1", {"a": 1})
        self.assertEqual(status, 500)
        self.assertEqual(out["status"], 500)
        self.assertEqual(self.call("POST", "/f/_doc/1", {"a": 1})[0], 201)
        self.call("POST", "/_standin/fail", {"path_regex": "^/f$", "status": 503, "method": "PUT"})
        self.assertEqual(self.call("GET", "/f")[0], 200)
        self.assertEqual(self.call("PUT", "/f", {})[0], 503)
        self.call("DELETE", "/_standin/fail")
        self.assertEqual(self.call("PUT", "/f", {})[0], 400)

    def test_delayed_answers(self):
        self.create("d")
        # Without a status the answer is the normal one, only late; a rule needs one of the two.
        self.call("POST", "/_standin/fail", {"path_regex": "/_doc/", "delay_ms": 300, "times": 1})
        start = time.monotonic()
        self.assertEqual(self.call("POST", "/d/_doc/1", {"a": 1})[0], 201)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.assertEqual(self.call("GET", "/d/_doc/1")[1]["_source"], {"a": 1})
        self.assertEqual(self.call("POST", "/_standin/fail", {"path_regex": "/_doc/"})[0], 400)


if __name__ == "__main__":
    unittest.main()
