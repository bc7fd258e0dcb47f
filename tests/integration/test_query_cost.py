"""What one query may make the built server do: an answer past the byte cap ends with an
error and no partial answer, a name listed again in an archive fetch is searched once and
answered at each place, and requests wider than the cost limit are refused before any
search. The search stand-in, Redis and the S3 server, as the fact analytics tests."""
import json
import unittest

import boto3

from test_fact_analytics import S3, FactServerCase


class QueryCostTest(FactServerCase):
    def post(self, q, variables=None):
        body = {"query": q}
        if variables is not None:
            body["variables"] = variables
        status, text = self.request(self.ports["query"], "POST", "/" + self.region, json.dumps(body).encode(),
                                    {"Content-Type": "application/json"})
        return status, json.loads(text)

    def searches_since(self, n):
        """Searches the stand-in received after its n-th request (a multi-search counts each)."""
        count = 0
        for r in self.es.requests()[n:]:
            if "_msearch" in r["path"]:
                count += sum(1 for line in (r["body"] or "").splitlines() if line.strip()) // 2
            elif "_search" in r["path"]:
                count += 1
        return count

    def test_answer_past_the_cap_is_an_error_without_data(self):
        kernel = "k" * (9 << 20)  # kept by the default index filter
        self.upload("big-01", "2024-01-02T03:04:05.000Z", {"kernel": kernel})
        self.es.call("POST", f"/{self.slug}-fact/_refresh")
        # Two copies: answered whole.
        status, r = self.post("{hosts{hosts{certname a:facts b:facts}}}")
        self.assertEqual(status, 200, str(r)[:300])
        hosts = r["data"]["hosts"]["hosts"]
        self.assertEqual([(h["certname"], len(h["a"]["kernel"]), len(h["b"]["kernel"])) for h in hosts],
                         [("big-01", len(kernel), len(kernel))])
        # Seven copies, 63 MiB, the largest answer under the cap: answered whole, its answer
        # and collected fields charged within the request's share of the body budget.
        fields = " ".join(f"a{i}:facts" for i in range(7))
        status, r = self.post("{hosts{hosts{certname %s}}}" % fields)
        self.assertEqual(status, 200, str(r)[:300])
        self.assertNotIn("errors", r)
        self.assertEqual([[len(h["a%d" % i]["kernel"]) for i in range(7)] for h in r["data"]["hosts"]["hosts"]],
                         [[len(kernel)] * 7])
        # Eight copies are over 64 MiB: one error, no data.
        fields = " ".join(f"a{i}:facts" for i in range(8))
        status, r = self.post("{hosts{hosts{certname %s}}}" % fields)
        self.assertEqual(status, 422, str(r)[:300])
        self.assertIsNone(r["data"])
        self.assertEqual(r["errors"][0]["message"], "operation exceeds the limit of 67108864 answer bytes")
        self.assertEqual(r["errors"][0]["extensions"], {"code": "COMPLEXITY_LIMIT_EXCEEDED", "limit": 67108864})
        # The server still answers.
        status, r = self.post("{hostCount}")
        self.assertEqual((status, r), (200, {"data": {"hostCount": 1}}))

    def test_a_name_listed_again_is_searched_once(self):
        self.upload("node1", "2024-01-02T03:04:05.000Z", {"a": 1})
        self.upload("node2", "2024-01-02T03:04:06.000Z", {"a": 2})
        self.es.call("POST", f"/{self.slug}-fact/_refresh")
        q = '{fetchArchivedFacts(certnames:%s){certname latestFactTime facts}}'
        one = {name: self.query(q % json.dumps([name]))["data"]["fetchArchivedFacts"] for name in ("node1", "node2")}
        n = len(self.es.requests())
        names = ["node1", "node2", "node1", "node1", "node2"]
        r = self.query(q % json.dumps(names))
        self.assertEqual(self.errors(r), [])
        self.assertEqual(r["data"]["fetchArchivedFacts"], [h for name in names for h in one[name]])
        self.assertEqual(self.searches_since(n), 2)
        # Names alone: the same hosts, without their documents.
        r = self.query('{fetchArchivedFacts(certnames:%s){certname latestFactTime}}' % json.dumps(names))
        self.assertEqual(r["data"]["fetchArchivedFacts"],
                         [{"certname": h["certname"], "latestFactTime": h["latestFactTime"]}
                          for name in names for h in one[name]])

    def test_the_fact_time_search_asks_for_no_fact_sets(self):
        """The archive is read for the sets; the indexed copy of one is fetched only where its
        archived set cannot be read, and answered as before."""
        self.upload("gone-01", "2024-01-02T03:04:05.000Z", {"a": 1})
        self.upload("kept-01", "2024-01-02T03:04:06.000Z", {"a": 2})
        self.es.call("POST", f"/{self.slug}-fact/_refresh")
        indexed = self.es.call("GET", f"/{self.slug}-fact/_doc/gone-01_2024-01-02T03:04:05.000Z")["_source"]
        s3 = boto3.client("s3", endpoint_url=S3, aws_access_key_id="test", aws_secret_access_key="test",
                          region_name="us-east-1")
        removed = 0
        for obj in s3.list_objects_v2(Bucket=f"{self.slug}-fact").get("Contents", []):
            if "gone-01" in obj["Key"]:
                s3.delete_object(Bucket=f"{self.slug}-fact", Key=obj["Key"])
                removed += 1
        self.assertGreater(removed, 0)
        n = len(self.es.requests())
        r = self.query('{fetchArchivedFacts(certnames:["gone-01","kept-01"]){certname latestFactTime facts}}')
        self.assertEqual(self.errors(r), [], self.srv.text()[-3000:])
        self.assertEqual(r["data"]["fetchArchivedFacts"], [
            {"certname": "gone-01", "latestFactTime": "2024-01-02T03:04:05Z", "facts": indexed},
            {"certname": "kept-01", "latestFactTime": "2024-01-02T03:04:06Z",
             "facts": {"certname": "kept-01", "producer_timestamp": "2024-01-02T03:04:06.000Z", "values": {"a": 2}}},
        ])
        sent = [json.loads(line) for q in self.es.requests()[n:] if "_msearch" in q["path"]
                for line in q["body"].splitlines()[1::2]]
        # The fact-time searches, then the one indexed copy by its id.
        self.assertEqual([b["_source"] for b in sent], [False, False, True])
        self.assertEqual(sent[2]["query"], {"ids": {"values": ["gone-01_2024-01-02T03:04:05.000Z"]}})

    def test_a_thousand_archive_reads_are_answered_and_the_next_refused(self):
        # 1,001 fact sets of one host, a second apart.
        for i in range(1001):
            self.upload("many-01", "2024-01-02T%02d:%02d:%02d.000Z" % (i // 3600, i // 60 % 60, i % 60), {"a": i})
        self.es.call("POST", f"/{self.slug}-fact/_refresh")
        q = '{fetchArchivedFacts(certnames:["many-01"], count:%d){latestFactTime facts}}'
        r = self.query(q % 1000)
        self.assertEqual(self.errors(r), [])
        hosts = r["data"]["fetchArchivedFacts"]
        self.assertEqual(len(hosts), 1000)
        # The newest 1,000, each its archived set.
        self.assertEqual(sorted(h["facts"]["values"]["a"] for h in hosts), list(range(1, 1001)))
        r = self.query(q % 1001)
        self.assertEqual(self.errors(r), ["request exceeds the limit of 1000 archive reads"])
        self.assertIsNone(r["data"])

    def test_a_host_list_counts_a_search_per_host_its_limit_allows(self):
        """The largest listing with attributes a request may ask for is answered over a small
        fleet with the searches it really sends; one host more in its limit is refused before
        any search, and the same fleet is then listed whole with limit -1 or without
        attributes."""
        for i in range(3):
            self.upload("node%d" % i, "2024-01-02T03:04:0%d.000Z" % i, {"a": i})
        self.es.call("POST", f"/{self.slug}-fact/_refresh")
        names = ["node%d" % i for i in range(3)]
        cases = [
            # (limit and filter, refused, attributes loaded)
            ("limit:9999", None, True),
            ("limit:10000", "operation may make 10001 searches, over the limit of 10000", True),
            ("limit:-1", None, True),
            ("limit:10000, filter:{pathFilter:{type:None}}", None, False),
        ]
        for args, refusal, loaded in cases:
            with self.subTest(args):
                n = len(self.es.requests())
                status, r = self.post("{hosts(%s){hosts{certname facts}}}" % args)
                if refusal:
                    self.assertEqual((status, r["errors"][0]["message"]), (422, refusal), str(r)[:300])
                    self.assertEqual(self.searches_since(n), 0)
                    continue
                self.assertEqual(status, 200, str(r)[:300])
                self.assertEqual(self.errors(r), [])
                hosts = r["data"]["hosts"]["hosts"]
                self.assertEqual([(h["certname"], h["facts"] is not None) for h in hosts],
                                 [(c, loaded) for c in names])
                # Two pages (the hosts', then the empty one that ends the listing), and each
                # listed host's attribute search where they are loaded.
                self.assertEqual(self.searches_since(n), 2 + (3 if loaded else 0))

    def test_wide_requests_are_refused_before_any_search(self):
        cases = [
            " ".join(f"a{i}:hosts(limit:2147483647){{hosts{{certname facts}}}}" for i in range(80)),
            "hosts(limit:2147483647){hosts{...F}}",
        ]
        frag = " fragment F on Host {%s}" % " ".join(f"f{i}:facts" for i in range(240))
        for i, body in enumerate(cases):
            n = len(self.es.requests())
            status, r = self.post("{%s}" % body + (frag if i == 1 else ""))
            self.assertEqual(status, 422, str(r)[:300])
            ext = r["errors"][0]["extensions"]
            self.assertEqual(ext["code"], "COMPLEXITY_LIMIT_EXCEEDED")
            self.assertEqual(r["errors"][0]["message"],
                             "operation cost %d exceeds the limit of %d" % (ext["cost"], ext["limit"]))
            self.assertEqual(len(self.es.requests()), n)
        # Histograms of two requests of 10,000 bins: 20,000 searches, over a request's 10,000.
        reqs = [{"filter": {"timestamp": {"greaterThanOrEqualTo": "2024-01-01T00:00:00Z",
                                          "lessThan": "2024-01-01T02:46:40Z"}},
                 "binSize": "1s", "target": "os.family"}] * 2
        n = len(self.es.requests())
        status, r = self.post("query($r:[HistogramRequest]!){histograms(requests:$r){bins{count}}}", {"r": reqs})
        self.assertEqual(status, 422, str(r)[:300])
        self.assertEqual(r["errors"][0]["message"], "operation may make 20000 searches, over the limit of 10000")
        self.assertEqual(len(self.es.requests()), n)


if __name__ == "__main__":
    unittest.main()
