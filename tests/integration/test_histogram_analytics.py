"""The histogram, value-histogram, change-histogram and gantt queries of the built server,
end to end: fact sets uploaded as agents send them, indexed with the region's tracked
facts only, then histogrammed by the search stand-in's script interpreter."""
import json
import unittest

import test_fact_analytics as base
from test_fact_analytics import REDIS, redis_cmd

WINDOW = '{timestamp:{greaterThanOrEqualTo:"2024-01-01T00:00:00Z", lessThan:"%s"}}'


class HistogramAnalyticsTest(base.FactServerCase):
    def setUp(self):
        super().setUp()
        key = f"{self.slug}-nta-region-config"
        self.addCleanup(redis_cmd, REDIS, "DEL", key)
        cfg = {"filters": {"facts": {"fields": ["os.family", "memoryfree_mb", "state"]}}}
        redis_cmd(REDIS, "SET", key, json.dumps(cfg))

    def put_all(self, docs):
        for certname, when, values in docs:
            self.upload(certname, when, values)
        self.es.call("POST", f"/{self.slug}-fact/_refresh")

    def searches(self):
        return [r for r in self.es.requests() if "search" in r["path"]]

    def test_count_histogram_counts_a_boundary_fact_set_once(self):
        self.put_all([("node1", "2024-01-01T00:30:00.000Z", {"os": {"family": "Debian"}, "untracked": 1}),
                      ("node1", "2024-01-01T02:15:00.000Z", {"os": {"family": "Debian"}}),
                      ("node2", "2024-01-01T01:00:00.000Z", {"os": {"family": "RedHat"}})])
        before = len(self.searches())
        r = self.query('{histogram(filter:%s, binSize:"1h", target:"os.family", indexType:Facts)'
                       '{name bins{start stop count certnames}}}' % (WINDOW % "2024-01-01T03:00:00Z"))
        self.assertEqual(self.errors(r), [], self.srv.text()[-2000:])
        self.assertEqual(len(self.searches()) - before, 1)
        by_name = {h["name"]: h["bins"] for h in r["data"]["histogram"]}
        self.assertEqual(sorted(by_name), ["Debian", "RedHat"])
        self.assertEqual([b["count"] for b in by_name["Debian"]], [1, 0, 1])
        self.assertEqual([b["certnames"] for b in by_name["Debian"]], [["node1"], [], ["node1"]])
        self.assertEqual([b["count"] for b in by_name["RedHat"]], [0, 1, 0])
        self.assertEqual((by_name["Debian"][0]["start"], by_name["Debian"][0]["stop"]),
                         ("2024-01-01T00:00:00Z", "2024-01-01T01:00:00Z"))
        # The untracked fact never reached the index, so nothing can be histogrammed from it.
        r = self.query('{histogram(filter:%s, binSize:"1h", target:"untracked", indexType:Facts){name}}'
                       % (WINDOW % "2024-01-01T03:00:00Z"))
        self.assertEqual(r["data"]["histogram"], [])
        self.assertFalse([q for q in self.es.requests() if "scroll" in q["path"]])

    def test_value_histogram_bins_by_bin_size(self):
        self.put_all([("node1", "2024-01-01T05:00:00.000Z", {"memoryfree_mb": 7})])
        q = ('{valueHistogram(filter:%s, binSize:"3h", target:"memoryfree_mb", functionType:%s, indexType:Facts)'
             '{function bins{start stop value}}}')
        r = self.query(q % (WINDOW % "2024-01-01T10:00:00Z", "Max"))
        self.assertEqual(self.errors(r), [])
        bins = r["data"]["valueHistogram"][0]["bins"]
        self.assertEqual([(b["start"][11:16], b["stop"][11:16]) for b in bins],
                         [("00:00", "03:00"), ("03:00", "06:00"), ("06:00", "09:00"), ("09:00", "12:00")])
        self.assertEqual([b["value"] for b in bins], [0, 7, 0, 0])
        r = self.query(q % (WINDOW % "2024-01-01T10:00:00Z", "Avg"))
        self.assertEqual([b["value"] for b in r["data"]["valueHistogram"][0]["bins"]], [0, 7, 0, 0])

    def test_changes_and_gantt(self):
        self.put_all([("node1", "2024-01-01T00:05:00.000Z", {"state": "A"}),
                      ("node1", "2024-01-01T00:10:00.000Z", {"state": "A"}),
                      ("node1", "2024-01-01T00:20:00.000Z", {"state": "B"}),
                      # A whole minute: the series key has no seconds, and must still be read.
                      ("node1", "2024-01-01T00:30:00.000Z", {"state": "A"})])
        r = self.query('{changeHistogram(filter:%s, binSize:"1h", target:"state", changeType:Facts)'
                       '{bins{count certnames}}}' % (WINDOW % "2024-01-01T01:00:00Z"))
        self.assertEqual(self.errors(r), [])
        self.assertEqual(r["data"]["changeHistogram"]["bins"], [{"count": 2, "certnames": ["node1"]}])
        r = self.query('{gantt(filter:%s, target:"state", indexType:Facts){items{name start stop}}}'
                       % (WINDOW % "2024-01-01T01:00:00Z"))
        self.assertEqual(self.errors(r), [])
        items = r["data"]["gantt"]["items"]
        self.assertEqual(len(items), 2, items)
        a = next(i for i in items if i["name"] == "A")
        b = next(i for i in items if i["name"] == "B")
        self.assertLessEqual(a["start"], b["start"])
        self.assertGreaterEqual(a["stop"], b["stop"])

    def test_argument_errors_answer_before_searching(self):
        before = len(self.searches())
        cases = [
            ('{histogram(binSize:"1h", target:"x", indexType:Facts){name}}', "Missing required field: filter"),
            ('{valueTimeseries(target:"x", type:Facts){name}}', "Missing required field: filter -> greater than"),
            ('{valueHistogram(filter:%s, binSize:"1h", target:"x", functionType:Max, indexType:Events){function}}'
             % (WINDOW % "2024-01-01T01:00:00Z"), "Index type not understood"),
            ('{histogram(filter:%s, binSize:"1s", target:"x", indexType:Facts){name}}'
             % (WINDOW % "2024-01-01T03:00:00Z"), "too many bins: 10800 (at most 10000)"),
            # The zero instant is no start, though the argument is there.
            ('{histogram(filter:{timestamp:{greaterThan:"0001-01-01T00:00:00Z"}}, binSize:"1h", target:"x", '
             'indexType:Facts){name}}', "Missing required field: filter -> greater than"),
        ]
        for q, want in cases:
            self.assertEqual(self.errors(self.query(q)), [want], q)
        self.assertEqual(len(self.searches()), before)


    def test_thirty_day_dashboards_are_answered_and_wider_ones_refused(self):
        """A value histogram makes one search whatever its bins; a unique one a search per
        bin with all its targets in one script. What really passes a request's 10,000
        searches is refused before any search."""
        self.put_all([("node1", "2024-01-01T00:02:00.000Z", {"memoryfree_mb": 4, "os": {"family": "Debian"}}),
                      ("node2", "2024-01-01T00:03:00.000Z", {"memoryfree_mb": 8, "state": "A"}),
                      ("node1", "2024-01-15T12:07:00.000Z", {"memoryfree_mb": 10, "os": {"family": "Debian"}}),
                      ("node2", "2024-01-30T23:59:00.000Z", {"memoryfree_mb": 6, "os": {"family": "RedHat"}})])
        month = WINDOW % "2024-01-31T00:00:00Z"
        # 8,640 bins of five minutes: the sets land in bins 0, 4,177 and 8,639.
        expected = {"Avg": {0: 6, 4177: 10, 8639: 6}, "Max": {0: 8, 4177: 10, 8639: 6},
                    "Sum": {0: 12, 4177: 10, 8639: 6}}

        def values(hist, fn):
            self.assertEqual(hist["function"], fn)
            bins = hist["bins"]
            self.assertEqual(len(bins), 8640)
            self.assertEqual((bins[0]["start"], bins[-1]["stop"]), ("2024-01-01T00:00:00Z", "2024-01-31T00:00:00Z"))
            return {i: b["value"] for i, b in enumerate(bins) if b["value"] != 0}

        def request(fn):
            return ('{filter:%s, binSize:"5m", target:"memoryfree_mb", functionType:%s, indexType:Facts}'
                    % (month, fn))

        for fns in (("Avg", "Max"), ("Avg", "Max", "Sum")):
            before = len(self.searches())
            r = self.query('{valueHistograms(requests:[%s]){function bins{start stop value}}}'
                           % ",".join(request(fn) for fn in fns))
            self.assertEqual(self.errors(r), [], self.srv.text()[-2000:])
            self.assertEqual([values(h[0], fn) for h, fn in zip(r["data"]["valueHistograms"], fns)],
                             [expected[fn] for fn in fns])
            # One search whatever the bins, and the same one for every function over the same
            # filter and target: the request sends it once and its histograms share the answer.
            self.assertEqual(self.search_count(before), 1)
        # The same two as aliased fields.
        aliased = " ".join('%s: valueHistogram(filter:%s, binSize:"5m", target:"memoryfree_mb", functionType:%s, '
                           'indexType:Facts){function bins{start stop value}}' % (fn.lower(), month, fn)
                           for fn in ("Avg", "Max"))
        r = self.query("{%s}" % aliased)
        self.assertEqual(self.errors(r), [])
        self.assertEqual((values(r["data"]["avg"][0], "Avg"), values(r["data"]["max"][0], "Max")),
                         (expected["Avg"], expected["Max"]))

        # 2,880 bins of fifteen minutes, four facts in each bin's script: one host per set.
        before = len(self.searches())
        r = self.query('{uniqueHistogram(filter:%s, binSize:"15m", target:"os.family", '
                       'additionalTargets:["state", "memoryfree_mb", "kernel"], indexType:Facts)'
                       '{name bins{count certnames}}}' % month)
        self.assertEqual(self.errors(r), [], self.srv.text()[-2000:])
        self.assertEqual(self.search_count(before), 2880)
        hosts = {}
        for h in r["data"]["uniqueHistogram"]:
            self.assertEqual(len(h["bins"]), 2880)
            for i, b in enumerate(h["bins"]):
                if b["count"]:
                    hosts.setdefault(i, []).extend(b["certnames"])
        self.assertEqual({i: sorted(c) for i, c in hosts.items()},
                         {0: ["node1", "node2"], 1392: ["node1"], 2879: ["node2"]})

        # Two count histograms of 8,640 bins, a value histogram list whose requests count
        # (Count, or no function), two unique histograms of five-minute bins: 17,280 searches.
        refused = [
            "{histograms(requests:[%s]){bins{count}}}" % ",".join(
                ['{filter:%s, binSize:"5m", target:"os.family"}' % month] * 2),
            "{valueHistograms(requests:[%s, %s]){bins{value}}}" % (
                request("Count"), '{filter:%s, binSize:"5m", target:"memoryfree_mb"}' % month),
            "{uniqueHistograms(requests:[%s]){bins{count}}}" % ",".join(
                ['{filter:%s, binSize:"5m", target:"os.family", additionalTargets:["state"]}' % month] * 2),
            "{a: valueHistogram(%s){bins{value}} b: valueHistogram(%s){bins{value}}}" % tuple(
                'filter:%s, binSize:"5m", target:"memoryfree_mb", functionType:%s, indexType:Facts' % (month, fn)
                for fn in ("Count", "Change")),
        ]
        for q in refused:
            before = len(self.es.requests())
            status, body = self.request(self.ports["query"], "POST", "/" + self.region, json.dumps({"query": q}).encode(),
                                        {"Content-Type": "application/json"})
            self.assertEqual(status, 422, body[:300])
            self.assertEqual(json.loads(body)["errors"][0]["message"],
                             "operation may make 17280 searches, over the limit of 10000")
            self.assertEqual(len(self.es.requests()), before)

    def search_count(self, since):
        """Searches the stand-in received after the first `since` search requests (a
        multi-search counts each of its searches)."""
        count = 0
        for r in self.searches()[since:]:
            if "_msearch" in r["path"]:
                count += sum(1 for line in (r["body"] or "").splitlines() if line.strip()) // 2
            else:
                count += 1
        return count


if __name__ == "__main__":
    unittest.main()
