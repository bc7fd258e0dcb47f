"""Load figures of the archive, distinct-value and tracked-path queries over loopback.

Needs NTA_BIN, NTA_SOURCE_DIR, NTA_TEST_REDIS and NTA_TEST_S3 (scripts/services start).
Uploads one fact set for each of 100 certnames through the upload listener, then measures:
  - fetchArchivedFacts over 100 certnames: search requests and wall time, against 100
    one-certname requests measured in the same run;
  - uniqueAttributeValues over 10 paths: search requests;
  - activePaths and activeFacts: mapping calls.
Every loop is bounded; the script stops the processes it started."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "integration"))

import test_fact_analytics as t  # noqa: E402

CERTS = 100
PATHS = 10
ROUNDS = 3


class Bench(t.FactAnalyticsTest):
    def runTest(self):
        index = f"{self.slug}-fact"
        values = {f"p{i}": f"v{i}" for i in range(PATHS)}
        for i in range(CERTS):
            self.upload(f"node{i:03d}", "2024-01-02T03:04:05.000Z", {**values, "n": i})
        self.es.call("POST", f"/{index}/_refresh")
        names = [f"node{i:03d}" for i in range(CERTS)]

        def count_requests(fn):
            before = len(self.es.requests())
            fn()
            return len(self.es.requests()) - before

        many_q = '{fetchArchivedFacts(certnames:%s){certname facts}}' % json.dumps(names)
        one_qs = ['{fetchArchivedFacts(certnames:["%s"]){certname facts}}' % n for n in names]
        # Warm both paths once (index mapping, buckets, connections).
        self.query(many_q)
        self.query(one_qs[0])
        best_many, best_ones = float("inf"), float("inf")
        for _ in range(ROUNDS):
            start = time.perf_counter()
            r = self.query(many_q)
            best_many = min(best_many, time.perf_counter() - start)
            assert len(r["data"]["fetchArchivedFacts"]) == CERTS, r
            start = time.perf_counter()
            for q in one_qs:
                self.query(q)
            best_ones = min(best_ones, time.perf_counter() - start)
        searches = count_requests(lambda: self.query(many_q))
        paths = json.dumps([f"p{i}" for i in range(PATHS)])
        unique = count_requests(lambda: self.query('{uniqueAttributeValues(factPaths:%s){path values}}' % paths))
        mapping_paths = count_requests(lambda: self.query("{activePaths{name type}}"))
        mapping_facts = count_requests(lambda: self.query("{activeFacts{name type}}"))
        print(f"fetchArchivedFacts x{CERTS} certnames: {searches} search request(s), "
              f"{best_many * 1000:.1f} ms; {CERTS} one-certname requests: {best_ones * 1000:.1f} ms; "
              f"ratio {best_many / best_ones:.3f}")
        print(f"uniqueAttributeValues x{PATHS} paths: {unique} search request(s)")
        print(f"activePaths: {mapping_paths} request(s); activeFacts: {mapping_facts} request(s)")


if __name__ == "__main__":
    result = unittest.TextTestRunner(verbosity=0).run(Bench())
    sys.exit(0 if result.wasSuccessful() else 1)
