"""What the search stand-in refuses, as Elasticsearch 7 does: the tests of the server prove
only what the stand-in would have refused, so it must not take requests ES would not."""
import http.client
import json
import unittest

import elasticsearch as es


class Refusals(unittest.TestCase):
    def setUp(self):
        self.server = es.start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        status, _ = self.call("PUT", "/t-fact/_doc/1?refresh=true",
                              {"certname": "a", "producer_timestamp": "2024-01-01T00:00:00.000Z"})
        self.assertIn(status, (200, 201))

    def call(self, method, path, body=None, content_type="application/json"):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.server_port, timeout=30)
        try:
            data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
            headers = {} if content_type is None else {"Content-Type": content_type}
            conn.request(method, path, body=data, headers=headers)
            resp = conn.getresponse()
            raw = resp.read()
            return resp.status, (json.loads(raw) if raw else None)
        finally:
            conn.close()

    def error(self, answer):
        """(type, reason) of an ES error answer."""
        return answer["error"]["type"], answer["error"]["reason"]

    def test_unknown_search_keys(self):
        cases = [
            ({"bogus": 1}, "Unknown key for a VALUE_NUMBER in [bogus]."),
            ({"query": {"match_all": {}}, "bogus": {"a": 1}}, "Unknown key for a START_OBJECT in [bogus]."),
            # A scroll is a URL parameter; ES's body parser does not know the key.
            ({"size": 1, "scroll": "1m"}, "Unknown key for a VALUE_STRING in [scroll]."),
        ]
        for body, reason in cases:
            with self.subTest(body=body):
                status, answer = self.call("POST", "/t-fact/_search", body)
                self.assertEqual(status, 400, answer)
                self.assertEqual(self.error(answer), ("parsing_exception", reason))
                self.assertEqual(answer["status"], 400)
        status, answer = self.call("POST", "/t-fact/_count", {"query": {"match_all": {}}, "size": 0})
        self.assertEqual((status, self.error(answer)), (400, ("parsing_exception", "request does not support [size]")))
        # The same refusal inside a multi-search is the item's answer.
        status, answer = self.call("POST", "/t-fact/_msearch", '{}\n{"bogus":1}\n', "application/x-ndjson")
        self.assertEqual(status, 200, answer)
        item = answer["responses"][0]
        self.assertEqual((item["status"], item["error"]["type"]), (400, "parsing_exception"))

    def test_unknown_keys_inside_aggregations(self):
        composite = {"sources": [{"certname": {"terms": {"field": "certname.keyword"}}}]}
        cases = [
            ("terms", {"t": {"terms": {"field": "certname.keyword", "bogus": 1}}}),
            ("composite", {"c": {"composite": dict(composite, bogus=1)}}),
            ("terms", {"c": {"composite": {"sources": [{"certname": {"terms": {"field": "certname.keyword",
                                                                                "bogus": 1}}}]}}}),
            ("max", {"m": {"max": {"field": "producer_timestamp", "bogus": 1}}}),
            ("scripted_metric", {"r": {"scripted_metric": {"map_script": "state.x = 1", "combine_script": "return 1",
                                                           "reduce_script": "return 1", "bogus": 1}}}),
        ]
        for kind, aggs in cases:
            with self.subTest(aggs=aggs):
                status, answer = self.call("POST", "/t-fact/_search", {"size": 0, "aggs": aggs})
                self.assertEqual(status, 400, answer)
                etype, reason = self.error(answer)
                self.assertEqual(etype, "x_content_parse_exception")
                self.assertRegex(reason, r"^\[\d+:\d+\] \[%s\] unknown field \[bogus\]$" % kind)

    def test_sizes_of_zero(self):
        cases = [
            {"c": {"composite": {"size": 0, "sources": [{"certname": {"terms": {"field": "certname.keyword"}}}]}}},
            {"t": {"terms": {"field": "certname.keyword", "size": 0}}},
        ]
        for aggs in cases:
            with self.subTest(aggs=aggs):
                status, answer = self.call("POST", "/t-fact/_search", {"size": 0, "aggs": aggs})
                self.assertEqual(status, 400, answer)
                etype, reason = self.error(answer)
                self.assertEqual(etype, "illegal_argument_exception")
                self.assertIn("[size] must be greater than 0. Found [0]", reason)

    def test_content_types(self):
        body = {"query": {"match_all": {}}}
        cases = [
            ("POST", "/t-fact/_search", body, "text/plain", "Content-Type header [text/plain] is not supported"),
            ("POST", "/t-fact/_search", body, "application/x-www-form-urlencoded",
             "Content-Type header [application/x-www-form-urlencoded] is not supported"),
            ("POST", "/t-fact/_search", body, None, "Content-Type header is missing"),
            ("PUT", "/t-fact/_doc/2", {"certname": "b"}, "text/plain", "Content-Type header [text/plain] is not supported"),
            ("POST", "/t-fact/_msearch", '{}\n{"size":0}\n', "text/plain",
             "Content-Type header [text/plain] is not supported"),
        ]
        for method, path, data, ctype, text in cases:
            with self.subTest(path=path, ctype=ctype):
                status, answer = self.call(method, path, data, ctype)
                self.assertEqual((status, answer), (406, {"error": text, "status": 406}))
        # What ES takes: JSON with a charset, and newline-delimited JSON for _msearch.
        accepted = [
            ("POST", "/t-fact/_search", body, "application/json; charset=UTF-8"),
            ("POST", "/t-fact/_msearch", '{}\n{"size":0}\n', "application/x-ndjson"),
            ("POST", "/t-fact/_msearch", '{}\n{"size":0}\n', "application/json"),
        ]
        for method, path, data, ctype in accepted:
            with self.subTest(path=path, ctype=ctype):
                status, answer = self.call(method, path, data, ctype)
                self.assertEqual(status, 200, answer)
        # A request without a body needs no Content-Type.
        status, _ = self.call("POST", "/t-fact/_refresh", None, None)
        self.assertEqual(status, 200)
        # Nothing refused was stored.
        status, answer = self.call("GET", "/t-fact/_doc/2")
        self.assertEqual((status, answer["found"]), (404, False))

    def test_what_the_server_sends_is_still_taken(self):
        # The host search's first page, as the server builds it.
        body = {"query": {"bool": {}}, "_source": False, "size": 0,
                "aggs": {"certnames": {
                    "composite": {"size": 100, "after": {"certname": ""},
                                  "sources": [{"certname": {"terms": {"field": "certname.keyword",
                                                                      "missing_bucket": False}}}]},
                    "aggregations": {
                        "max_producer_timestamp": {"max": {"field": "producer_timestamp"}},
                        "min_producer_timestamp": {"min": {"field": "producer_timestamp"}},
                        "having.ot": {"bucket_selector": {"buckets_path": {"opt": "max_producer_timestamp"},
                                                          "script": {"source": "params.opt < params.since",
                                                                     "params": {"since": 4102444800000}},
                                                          "gap_policy": "skip"}}}}}}
        status, answer = self.call("POST", "/t-fact/_search", body)
        self.assertEqual(status, 200, answer)
        self.assertEqual([b["key"] for b in answer["aggregations"]["certnames"]["buckets"]], [{"certname": "a"}])
        # A scroll asked for in the URL still works.
        status, answer = self.call("POST", "/t-fact/_search?scroll=1m", {"size": 1})
        self.assertEqual(status, 200, answer)
        self.assertIn("_scroll_id", answer)


if __name__ == "__main__":
    unittest.main()
