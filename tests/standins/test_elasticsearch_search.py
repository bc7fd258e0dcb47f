"""The search stand-in answers the service's searches, aggregations and scripts as ES 7 does."""

import http.client
import json
import time
import unittest

import elasticsearch as es

PAGE_SCRIPT = "params.opt < params.since"


def host_body(after, size=2, since=None):
    """The host search body of the analytics queries: composite pages over certnames."""
    return {
        "_source": False, "size": size, "sort": [{"certname.keyword": "asc"}],
        "aggs": {"certnames": {
            "composite": {"size": size, "after": after,
                          "sources": [{"certname": {"terms": {"field": "certname.keyword", "missing_bucket": False}}}]},
            "aggregations": {
                "max_producer_timestamp": {"max": {"field": "producer_timestamp"}},
                "min_producer_timestamp": {"min": {"field": "producer_timestamp"}},
                "having.ot": {"bucket_selector": {
                    "buckets_path": {"opt": "max_producer_timestamp"},
                    "script": {"source": PAGE_SCRIPT, "params": {"since": since}},
                    "gap_policy": "skip"}}}}}}


def metric(map_script, combine="return state", reduce="return states", init=None, **extra):
    body = {"map_script": map_script, "combine_script": combine, "reduce_script": reduce}
    if init is not None:
        body["init_script"] = init
    body.update(extra)
    return {"size": 0, "_source": False, "aggs": {"result": {"scripted_metric": body}}}


class SearchCase(unittest.TestCase):
    shards = 2

    def setUp(self):
        self.server = es.start(shards=self.shards)
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.port = self.server.server_port

    def call(self, method, path, body=None, content_type="application/json"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
            conn.request(method, path, body=data, headers={"Content-Type": content_type})
            resp = conn.getresponse()
            raw = resp.read()
            return resp.status, (json.loads(raw) if raw else None)
        finally:
            conn.close()

    def index(self, name, docs, mappings=None, settings=None):
        body = {}
        if mappings:
            body["mappings"] = mappings
        if settings:
            body["settings"] = settings
        self.assertEqual(self.call("PUT", "/" + name, body)[0], 200)
        for doc_id, doc in docs:
            status, out = self.call("PUT", "/%s/_doc/%s" % (name, doc_id), doc)
            self.assertIn(status, (200, 201), out)
        self.call("POST", "/%s/_refresh" % name)

    def facts(self):
        """Five fact documents n1..n5, one a day from 2024-01-02 (n1 written with an offset)."""
        docs = []
        for i in range(1, 6):
            ts = "2024-01-02T04:04:05+01:00" if i == 1 else "2024-01-0%dT00:00:00Z" % (i + 1)
            docs.append(("n%d" % i, {"certname": "n%d" % i, "producer_timestamp": ts,
                                     "values": {"os": {"family": ["b", "a"] if i == 5 else "Debian"}, "mem": i}}))
        self.index("fact", docs)

    def search(self, body, index="fact", want=200, query=""):
        status, out = self.call("POST", "/%s/_search%s" % (index, query), body)
        self.assertEqual(status, want, out)
        return out

    def value(self, body, index="fact"):
        return self.search(body, index)["aggregations"]["result"]["value"]


class Acceptance(SearchCase):
    def test_scripted_metric_runs_per_shard(self):
        self.facts()
        out = self.search(metric("state.n++", init="state.n = 0", combine="return state.n",
                                 reduce="return states.size()"))
        self.assertEqual(out["aggregations"]["result"]["value"], 2)
        self.assertEqual(out["_shards"], {"total": 2, "successful": 2, "skipped": 0, "failed": 0})
        body = metric("state.n++", init="state.n = 0", combine="return state.n",
                      reduce="def t = 0; for (s in states) { t += s } return t")
        self.assertEqual(self.value(body), 5)
        body["query"] = {"range": {"values.mem": {"gte": 3}}}
        self.assertEqual(self.value(body), 3)
        # Each shard holds some of the documents, by a stable hash of the id.
        per_shard = self.value(metric("state.n++", init="state.n = 0", combine="return state.n"))
        self.assertEqual(len(per_shard), 2)
        self.assertEqual(sum(per_shard), 5)
        self.assertTrue(all(n > 0 for n in per_shard), per_shard)

    def test_composite_pages_with_bucket_selector(self):
        self.facts()
        # since = 2024-01-03T00:00:00Z: n2's newest fact set is not older, so its bucket is dropped.
        since = 1704240000000
        first = self.search(host_body({"certname": ""}, since=since))["aggregations"]["certnames"]
        self.assertEqual([b["key"] for b in first["buckets"]], [{"certname": "n1"}])
        self.assertEqual(first["after_key"], {"certname": "n2"})
        bucket = first["buckets"][0]
        self.assertEqual(bucket["doc_count"], 1)
        self.assertEqual(bucket["max_producer_timestamp"],
                         {"value": 1704164645000.0, "value_as_string": "2024-01-02T03:04:05.000Z"})
        later = self.search(host_body(first["after_key"], since=2 ** 50))["aggregations"]["certnames"]
        self.assertEqual([b["key"]["certname"] for b in later["buckets"]], ["n3", "n4"])
        last = self.search(host_body({"certname": "n4"}, since=2 ** 50))["aggregations"]["certnames"]
        self.assertEqual(last["after_key"], {"certname": "n5"})
        done = self.search(host_body({"certname": "n5"}, since=2 ** 50))["aggregations"]["certnames"]
        self.assertEqual(done, {"buckets": []})

    def test_refusals(self):
        self.facts()
        two_keys = '{"query": {"bool": {"must": [{"match": {"certname": {"query": "n1"}}, "regexp": {"certname": "n.*"}}]}}}'
        status, out = self.call("POST", "/fact/_search", two_keys)
        self.assertEqual(status, 400)
        self.assertEqual(out["error"]["root_cause"][0]["type"], "parsing_exception")
        self.assertEqual(out["error"]["reason"], "[match] malformed query, expected [END_OBJECT] but found [FIELD_NAME]")
        status, out = self.call("POST", "/fact/_search", '{"query": {"bool": {"must": [{}]}}}')
        self.assertEqual(status, 400)
        self.assertEqual(out["error"]["reason"], "query malformed, empty clause found at [1:31]")
        self.assertEqual((out["error"]["line"], out["error"]["col"]), (1, 31))
        status, out = self.call("POST", "/fact/_search", '{"query": {"bool": {"must": [\n  {}]}}}')
        self.assertEqual(out["error"]["reason"], "query malformed, empty clause found at [2:4]")

        status, out = self.call("POST", "/fact/_search", metric("x -> x"))
        self.assertEqual(status, 400)
        root = out["error"]["root_cause"][0]
        self.assertEqual((root["type"], root["reason"]), ("script_exception", "compile error"))
        self.assertIn("script_stack", root)
        self.assertEqual(out["error"]["type"], "search_phase_execution_exception")
        self.assertIn("lambdas", out["error"]["failed_shards"][0]["reason"]["caused_by"]["reason"])

        status, out = self.call("POST", "/fact/_search", metric("state.x = doc['certname'].value"))
        self.assertEqual(status, 400)
        root = out["error"]["root_cause"][0]
        self.assertEqual((root["type"], root["reason"]), ("script_exception", "runtime error"))
        caused = out["error"]["failed_shards"][0]["reason"]["caused_by"]
        self.assertEqual(caused["type"], "illegal_argument_exception")
        self.assertTrue(caused["reason"].startswith("Text fields are not optimised for operations that require "
                                                    "per-document field data"), caused)
        self.assertIn("set fielddata=true on [certname]", caused["reason"])

    def test_scroll_limit_and_multi_search(self):
        self.facts()
        ids = []
        for i in range(500):
            out = self.search({"size": 1}, query="?scroll=1m")
            ids.append(out["_scroll_id"])
        self.assertEqual(self.call("GET", "/_standin/stats")[1]["open_scrolls"], 500)
        status, out = self.call("POST", "/fact/_search?scroll=1m", {"size": 1})
        self.assertEqual(status, 500)
        self.assertIn("Trying to create too many scroll contexts. Must be less than or equal to: [500]",
                      out["error"]["root_cause"][0]["reason"])
        status, out = self.call("DELETE", "/_search/scroll", {"scroll_id": ids[:1]})
        self.assertEqual((status, out), (200, {"succeeded": True, "num_freed": 1}))
        self.assertEqual(self.call("POST", "/fact/_search?scroll=1m", {"size": 1})[0], 200)

        ndjson = '{"index": "fact"}\n{"size": 1}\n{"index": "fact"}\n{"query": {}}\n'
        status, out = self.call("POST", "/_msearch", ndjson, "application/x-ndjson")
        self.assertEqual(status, 200)
        self.assertEqual([r["status"] for r in out["responses"]], [200, 400])
        self.assertEqual(len(out["responses"][0]["hits"]["hits"]), 1)
        self.assertEqual(out["responses"][1]["error"]["type"], "parsing_exception")
        status, out = self.call("POST", "/_msearch", ndjson.rstrip("\n"), "application/x-ndjson")
        self.assertEqual(status, 400)
        self.assertEqual(out["error"]["reason"], "The msearch request must be terminated by a newline [\\n]")

    def test_dates_and_doc_values(self):
        self.facts()
        out = self.search({"query": {"ids": {"values": ["n1"]}}, "_source": False,
                           "fields": ["producer_timestamp", "values.mem", "nothing.here"],
                           "sort": [{"producer_timestamp": {"order": "asc"}}]})
        hit = out["hits"]["hits"][0]
        self.assertEqual(hit["fields"], {"producer_timestamp": ["2024-01-02T03:04:05.000Z"], "values.mem": [1]})
        self.assertEqual(hit["sort"], [1704164645000])
        self.assertNotIn("_source", hit)
        body = metric("state.first = doc['values.os.family.keyword'].value; "
                      "state.all = doc['values.os.family.keyword']; "
                      "state.t = doc['producer_timestamp'].value; "
                      "state.s = doc['producer_timestamp'].value.toString()")
        body["query"] = {"term": {"certname.keyword": "n5"}}
        states = [s for s in self.value(body) if s]
        self.assertEqual(states, [{"first": "a", "all": ["a", "b"], "t": "2024-01-06T00:00:00.000Z",
                                   "s": "2024-01-06T00:00Z"}])


class SearchOptions(SearchCase):
    def test_size_from_and_windows(self):
        self.facts()
        cases = [
            ({"size": -1}, 400, "[size] parameter cannot be negative, found [-1]"),
            ({"from": 9995, "size": 10}, 400, "Result window is too large, from + size must be less than or "
                                             "equal to: [10000] but was [10005]."),
            ({"sort": [{"certname": "asc"}]}, 400, "Text fields are not optimised"),
            ({"sort": [{"nope": "asc"}]}, 400, "No mapping found for [nope] in order to sort on"),
            ({"sort": ["_id"], "search_after": ["n1", 1]}, 400, "search_after has 2 value(s) but sort has 1."),
            ({"aggs": {"x": {"histogram_of_doom": {}}}}, 400, "Unknown aggregation type [histogram_of_doom]"),
            ({"aggs": {"t": {"terms": {"field": "certname"}}}}, 400, "Text fields are not optimised"),
            ({"aggs": {"t": {"terms": {"field": "certname.keyword", "size": 0}}}}, 400,
             "[size] must be greater than 0. Found [0] in [t]"),
            ({"query": {"range": {"producer_timestamp": {"eq": "2024-01-02T00:00:00Z"}}}}, 400,
             "[range] query does not support [eq]"),
        ]
        for body, status, reason in cases:
            with self.subTest(body=body):
                got_status, out = self.call("POST", "/fact/_search", body)
                self.assertEqual(got_status, status, out)
                self.assertIn(reason, json.dumps(out["error"]["root_cause"][0]["reason"])[1:-1])
        ids = [h["_id"] for h in self.search({"sort": ["_id"], "from": 1, "size": 2})["hits"]["hits"]]
        self.assertEqual(ids, ["n2", "n3"])

    def test_sort_search_after_and_missing_last(self):
        docs = [("a", {"k": "x", "n": 3}), ("b", {"k": "y"}), ("c", {"k": "z", "n": 1}), ("d", {"k": "w", "n": 2})]
        self.index("s", docs)
        asc = self.search({"sort": [{"n": "asc"}]}, index="s")["hits"]["hits"]
        self.assertEqual([(h["_id"], h["sort"]) for h in asc], [("c", [1]), ("d", [2]), ("a", [3]), ("b", [None])])
        desc = self.search({"sort": {"n": {"order": "desc"}}}, index="s")["hits"]["hits"]
        self.assertEqual([h["_id"] for h in desc], ["a", "d", "c", "b"])
        page = self.search({"sort": [{"n": "asc"}], "size": 2, "search_after": [2]}, index="s")["hits"]["hits"]
        self.assertEqual([h["_id"] for h in page], ["a", "b"])
        by_key = self.search({"sort": [{"k.keyword": "desc"}], "size": 1}, index="s")["hits"]["hits"]
        self.assertEqual(by_key[0]["sort"], ["z"])

    def test_total_hits_and_source(self):
        self.index("t", [("d%d" % i, {"v": i, "o": {"a": 1, "b": 2}}) for i in range(12)])
        out = self.search({"track_total_hits": 10, "size": 1, "_source": ["o.a"]}, index="t")
        self.assertEqual(out["hits"]["total"], {"value": 10, "relation": "gte"})
        self.assertEqual(out["hits"]["hits"][0]["_source"], {"o": {"a": 1}})
        out = self.search({"size": 1, "_source": {"excludes": ["o"]}}, index="t")
        self.assertEqual(out["hits"]["total"], {"value": 12, "relation": "eq"})
        self.assertEqual(list(out["hits"]["hits"][0]["_source"]), ["v"])
        self.assertNotIn("total", self.search({"track_total_hits": False}, index="t")["hits"])

    def test_scroll_pages_expiry_and_aggregations(self):
        self.index("p", [("d%d" % i, {"v": i}) for i in range(5)])
        first = self.search({"size": 2, "sort": ["_id"], "aggs": {"m": {"max": {"field": "v"}}}},
                            index="p", query="?scroll=1s")
        self.assertEqual(first["aggregations"], {"m": {"value": 4.0}})
        seen = [h["_id"] for h in first["hits"]["hits"]]
        sid = first["_scroll_id"]
        while True:
            status, page = self.call("POST", "/_search/scroll", {"scroll": "1s", "scroll_id": sid})
            self.assertEqual(status, 200, page)
            self.assertNotIn("aggregations", page)
            if not page["hits"]["hits"]:
                break
            seen += [h["_id"] for h in page["hits"]["hits"]]
        self.assertEqual(seen, ["d0", "d1", "d2", "d3", "d4"])
        self.engine_scroll_expire(sid)
        status, out = self.call("POST", "/_search/scroll", {"scroll": "1s", "scroll_id": sid})
        self.assertEqual(status, 404)
        self.assertEqual(out["error"]["root_cause"][0]["type"], "search_context_missing_exception")
        status, out = self.call("POST", "/p/_search?scroll=1m", {"size": 10001})
        self.assertEqual(status, 400)
        self.assertIn("Batch size is too large", out["error"]["reason"])

    def engine_scroll_expire(self, sid):
        # Moves the keep-alive into the past rather than sleeping through it.
        with self.server.engine.lock:
            self.server.engine.scrolls[sid]["expires"] = time.time() - 1

    def test_search_after_refusals(self):
        self.facts()
        status, out = self.call("POST", "/fact/_search?scroll=1m", {"sort": ["_id"], "search_after": ["n1"]})
        self.assertEqual(status, 400)
        self.assertIn("`search_after` cannot be used in a scroll context.", out["error"]["reason"])
        status, out = self.call("POST", "/fact/_search", {"sort": ["_id"], "search_after": ["n1"], "from": 2})
        self.assertIn("`from` parameter must be set to 0 when `search_after` is used", out["error"]["reason"])

    def test_count_and_delete_by_query(self):
        self.facts()
        status, out = self.call("POST", "/fact/_count", {"query": {"range": {"values.mem": {"lt": 3}}}})
        self.assertEqual((status, out["count"]), (200, 2))
        # Unrefreshed documents are not deleted.
        self.call("PUT", "/fact/_settings", {"index": {"refresh_interval": "-1"}})
        self.call("PUT", "/fact/_doc/n9", {"certname": "n9", "values": {"mem": 1}})
        status, out = self.call("POST", "/fact/_delete_by_query", {"query": {"range": {"values.mem": {"lt": 3}}}})
        self.assertEqual((status, out["deleted"]), (200, 2))
        self.assertEqual(self.call("GET", "/fact/_doc/n9")[0], 200)


class Queries(SearchCase):
    def test_regexp_is_lucene_syntax(self):
        names = ["web01", "web02", "db1", "^web01$", "d", "10", "abc"]
        self.index("r", [(n, {"name": n}) for n in names])

        def hits(expr):
            out = self.search({"query": {"regexp": {"name.keyword": expr}}, "size": 20, "sort": ["_id"]}, index="r")
            return [h["_id"] for h in out["hits"]["hits"]]
        cases = [
            ("web0.", ["web01", "web02"]),
            ("web", []),                       # whole term only
            ("^web01$", ["^web01$"]),          # no anchors: literal characters
            ("\\d", ["d"]),                    # \d is a literal d
            ("web0[^1]", ["web02"]),
            ("@", sorted(names)),
            ("#", []),
            ("web.*&.*2", ["web02"]),
            ("~(web.*)", sorted(n for n in names if not n.startswith("web"))),
            ("<1-10>", ["10"]),
            ("db<0-5>", ["db1"]),
            ("(ab|xy)c", ["abc"]),
            ("a{1}b?c+", ["abc"]),
        ]
        for expr, want in cases:
            with self.subTest(expr=expr):
                self.assertEqual(hits(expr), sorted(want))
        status, out = self.call("POST", "/r/_search", {"query": {"regexp": {"name.keyword": "x" * 1001}}})
        self.assertEqual(status, 400)
        self.assertEqual(out["error"]["root_cause"][0]["reason"],
                         "The length of regex [1001] used in the Regexp Query request has exceeded the allowed "
                         "maximum of [1000]. This maximum can be set by changing the [index.max_regex_length] "
                         "index level setting.")
        status, out = self.call("POST", "/r/_search", {"query": {"regexp": {"name.keyword": "(ab"}}})
        self.assertEqual(status, 400)
        self.assertEqual(out["error"]["root_cause"][0]["type"], "illegal_argument_exception")

    def test_too_many_clauses(self):
        self.facts()
        should = [{"match": {"certname": {"query": "n%d" % i}}} for i in range(1025)]
        status, out = self.call("POST", "/fact/_search", {"query": {"bool": {"should": should}}})
        self.assertEqual(status, 500)
        self.assertEqual(out["error"]["root_cause"][0],
                         {"type": "too_many_clauses", "reason": "too_many_clauses: maxClauseCount is set to 1024"})
        out = self.search({"query": {"bool": {"should": should[:1024]}}, "size": 0})
        self.assertEqual(out["hits"]["total"]["value"], 5)

    def test_range_on_text_compares_texts(self):
        self.index("v", [("a", {"v": "10"}), ("b", {"v": "9"})])
        out = self.search({"query": {"range": {"v.keyword": {"lt": "9"}}}}, index="v")
        self.assertEqual([h["_id"] for h in out["hits"]["hits"]], ["a"])


class Aggregations(SearchCase):
    def test_terms(self):
        self.facts()
        out = self.search({"size": 0, "aggs": {"langs": {"terms": {"field": "values.os.family.keyword", "size": 2}},
                                               "none": {"terms": {"field": "not.mapped"}}}})
        self.assertEqual(out["aggregations"]["langs"], {
            "doc_count_error_upper_bound": 0, "sum_other_doc_count": 1,
            "buckets": [{"key": "Debian", "doc_count": 4}, {"key": "a", "doc_count": 1}]})
        self.assertEqual(out["aggregations"]["none"]["buckets"], [])

    def test_composite_missing_bucket_and_order(self):
        self.index("c", [("a", {"k": "x", "g": 1}), ("b", {"k": "y", "g": 2}), ("c", {"g": 2}),
                         ("d", {"k": "x", "g": 2})])

        def page(after=None, **terms):
            sources = [{"k": {"terms": dict({"field": "k.keyword"}, **terms)}}, {"g": {"terms": {"field": "g"}}}]
            comp = {"size": 3, "sources": sources}
            if after is not None:
                comp["after"] = after
            return self.search({"size": 0, "aggs": {"p": {"composite": comp}}}, index="c")["aggregations"]["p"]
        out = page(missing_bucket=True)
        self.assertEqual([(b["key"]["k"], b["key"]["g"]) for b in out["buckets"]], [(None, 2), ("x", 1), ("x", 2)])
        self.assertEqual(out["after_key"], {"k": "x", "g": 2})
        self.assertEqual([b["key"] for b in page(out["after_key"], missing_bucket=True)["buckets"]], [{"k": "y", "g": 2}])
        out = page(order="desc")
        self.assertEqual([(b["key"]["k"], b["key"]["g"], b["doc_count"]) for b in out["buckets"]],
                         [("y", 2, 1), ("x", 1, 1), ("x", 2, 1)])
        status, out = self.call("POST", "/c/_search", {"aggs": {"p": {"composite": {
            "size": 0, "sources": [{"k": {"terms": {"field": "k.keyword"}}}]}}}})
        self.assertEqual(status, 400)
        self.assertEqual(out["error"]["reason"], "[size] must be greater than 0. Found [0] in [p]")

    def test_min_max_without_values(self):
        self.facts()
        out = self.search({"size": 0, "query": {"term": {"certname.keyword": "nobody"}},
                           "aggs": {"m": {"max": {"field": "producer_timestamp"}},
                                    "n": {"min": {"field": "values.mem"}}}})
        self.assertEqual(out["aggregations"], {"m": {"value": None}, "n": {"value": None}})
        out = self.search({"size": 0, "aggs": {"n": {"min": {"field": "values.mem"}}}})
        self.assertEqual(out["aggregations"]["n"], {"value": 1.0})

    def test_long_keyword_has_no_bucket(self):
        self.index("k", [("a", {"certname": "x" * 257, "producer_timestamp": "2024-01-01T00:00:00Z"}),
                         ("b", {"certname": "short", "producer_timestamp": "2024-01-01T00:00:00Z"})])
        out = self.search(host_body({"certname": ""}, size=10, since=2 ** 50), index="k")
        self.assertEqual([b["key"]["certname"] for b in out["aggregations"]["certnames"]["buckets"]], ["short"])

    def test_selector_count_path_and_gap_policy(self):
        self.facts()
        body = host_body({"certname": ""}, size=10)
        sel = body["aggs"]["certnames"]["aggregations"]["having.ot"]["bucket_selector"]
        sel["buckets_path"] = {"c": "_count", "x": "missing_metric"}
        sel["script"] = {"source": "params.c == 1.0 && Double.isNaN(params.x)", "params": {}}
        body["aggs"]["certnames"]["aggregations"]["missing_metric"] = {"max": {"field": "not_mapped"}}
        out = self.search(body)
        self.assertEqual(len(out["aggregations"]["certnames"]["buckets"]), 5)
        sel["buckets_path"] = {"x": "nowhere"}
        status, out = self.call("POST", "/fact/_search", body)
        self.assertEqual(status, 400)
        self.assertIn("No aggregation found for path [nowhere]", out["error"]["reason"])

    def test_doc_value_traps(self):
        self.index("d", [("a", {"f": 0.1, "k": "x", "t": "2024-01-02T03:04:00Z"}), ("b", {"k": "y"})],
                   mappings={"properties": {"f": {"type": "float"}, "k": {"type": "keyword"},
                                            "t": {"type": "date"}}},
                   # One shard: a failing document fails the whole search.
                   settings={"number_of_shards": 1})
        body = metric("if (doc['k'].value == 'x') { state.f = doc['f'].value; state.has = doc.containsKey('f'); "
                      "state.unknown = doc.containsKey('zz'); state.t = '' + doc['t'].value; "
                      "state.ms = doc['t'].value.toInstant().toEpochMilli(); state.big = params.big; "
                      "state.small = params.small; state.bt = params.big instanceof Long }",
                      params={"big": 2 ** 40, "small": 7})
        states = [s for s in self.value(body, "d") if s]
        self.assertEqual(states, [{"f": 0.10000000149011612, "has": True, "unknown": False,
                                   "t": "2024-01-02T03:04Z", "ms": 1704164640000, "big": 2 ** 40,
                                   "small": 7, "bt": True}])
        cases = [
            ("state.v = doc['f'].value", "illegal_state_exception",
             "A document doesn't have a value for a field! Use doc[<field>].size()==0 to check if a document "
             "is missing a field!"),
            ("state.v = doc['zz']", "illegal_argument_exception", "No field found for [zz] in mapping"),
        ]
        for script, java_type, reason in cases:
            with self.subTest(script=script):
                status, out = self.call("POST", "/d/_search", metric(script))
                self.assertEqual(status, 400, out)
                caused = out["error"]["failed_shards"][0]["reason"]["caused_by"]
                self.assertEqual((caused["type"], caused["reason"]), (java_type, reason))

    def test_failure_on_some_shards(self):
        self.facts()
        # Only the shard holding n3 fails: ES answers 200 with the other shard's result.
        body = metric("if (doc['certname.keyword'].value == 'n3') { state.x = 1 / 0 } state.n = 1",
                      reduce="return states.size()")
        out = self.search(body)
        self.assertEqual(out["_shards"]["failed"], 1)
        self.assertEqual(out["_shards"]["successful"], 1)
        failure = out["_shards"]["failures"][0]
        self.assertEqual(failure["index"], "fact")
        self.assertEqual(failure["shard"], es.shard_of("n3", 2))
        self.assertEqual(failure["reason"]["caused_by"], {"type": "arithmetic_exception", "reason": "/ by zero"})
        self.assertEqual(out["aggregations"]["result"]["value"], 1)
        # The failed shard's hits are left out too.
        out = self.search(dict(body, size=10))
        ids = {h["_id"] for h in out["hits"]["hits"]}
        self.assertEqual(ids & {"n%d" % i for i in range(1, 6) if es.shard_of("n%d" % i, 2) == es.shard_of("n3", 2)}, set())
        self.assertTrue(ids)

    def test_scripted_metric_validation(self):
        self.facts()
        status, out = self.call("POST", "/fact/_search", {"aggs": {"result": {"scripted_metric": {
            "map_script": "state.x = 1", "combine_script": "return state"}}}})
        self.assertEqual(status, 400)
        self.assertEqual(out["error"]["reason"], "[reduce_script] must not be null: [result]")
        status, out = self.call("POST", "/fact/_search", metric(
            {"source": "state.x = params.a", "params": {"a": 1}}, params={"a": 2}))
        self.assertEqual(status, 400)
        self.assertIn("used in both aggregation and script parameters", out["error"]["reason"])

    def test_infinities_and_hash_order_in_answers(self):
        self.facts()
        value = self.value(metric("state.n = 1", init="state.m = Double.POSITIVE_INFINITY",
                                  combine="return [state.m, -state.m, state.m - state.m]",
                                  reduce="def out = [:]; out.b = 1; out.a = 2; out.BB = 3; out.Aa = 4; "
                                         "out.inf = states[0]; return out"))
        self.assertEqual(list(value), ["BB", "Aa", "inf", "a", "b"])
        self.assertEqual(value["inf"], ["Infinity", "-Infinity", "NaN"])


class OneShard(SearchCase):
    shards = 1

    def test_shards_option(self):
        self.facts()
        _, settings = self.call("GET", "/fact/_settings")
        self.assertEqual(settings["fact"]["settings"]["index"]["number_of_shards"], "1")
        self.assertEqual(self.value(metric("state.n = 1", reduce="return states.size()")), 1)
        self.index("three", [("a", {"x": 1})], settings={"number_of_shards": 3})
        self.assertEqual(self.value(metric("state.n = 1", reduce="return states.size()"), "three"), 3)


if __name__ == "__main__":
    unittest.main()
