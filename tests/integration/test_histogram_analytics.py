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


if __name__ == "__main__":
    unittest.main()
