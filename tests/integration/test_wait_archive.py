"""Uploads over an archive that has stopped answering: each upload ends within its
archive call's 60-second bound counted from its arrival, however many wait at once, and
the other routes stay responsive meanwhile.

The bound is the real one (60 s): the suite stays near 70 s."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import waiting as w  # noqa: E402
from valve import Valve  # noqa: E402

UPLOADS = 12
# The archive's own bound plus a second for everything else the upload does.
UPLOAD_BOUND = 61.0
RESPONSIVE = 0.100


def s3_port():
    return int(w.S3.rsplit(":", 1)[1].rstrip("/"))


@unittest.skipUnless(w.BIN and w.SRC and os.path.exists(w.BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(w.PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
@unittest.skipUnless(w.S3, "NTA_TEST_S3 unset")
class SilentArchiveTest(unittest.TestCase):
    def test_uploads_end_by_the_archive_bound_while_other_routes_answer(self):
        d = w.Deployment(self.addCleanup, "nta-wait-archive-")
        valve = Valve(s3_port())
        self.addCleanup(valve.stop)
        srv, ports = d.start_with(w.archive_backends(valve.port))
        # One upload while the archive answers: the bucket exists and a connection to it is
        # pooled, as on a server that has been running.
        status, _, body = w.upload(d, ports, "org_a", "warm")
        self.assertEqual(status, 404, body)
        valve.shut()

        results = [None] * UPLOADS

        def one(i):
            results[i] = w.upload(d, ports, "org_a", f"node{i}")

        probe = w.Probe({
            "health": lambda: w.timed(ports["upload"], "GET", "/health"),
            "graphql": lambda: w.graphql(d, ports, "org_b"),
            "organization": lambda: w.org_region(d, ports, "org_b"),
        })
        # Tokens are minted before the clock starts.
        d.upload_token("org_a")
        with probe:
            threads = [threading.Thread(target=one, args=(i,)) for i in range(UPLOADS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(UPLOAD_BOUND + 30)
        print("uploads (status, s):", [(r[0], round(r[1], 1)) for r in results if r], file=sys.stderr)
        print("probe:", probe.summary(), file=sys.stderr)

        self.assertTrue(all(results), "an upload did not end:\n" + srv.text()[-3000:])
        for status, seconds, body in results:
            # The archive's failure never reaches the caller.
            self.assertEqual(status, 404, body)
            self.assertLessEqual(seconds, UPLOAD_BOUND)
        # They waited on the archive (and were not refused at once).
        self.assertGreaterEqual(min(r[1] for r in results), 50.0)
        self.assertTrue(valve.held(), "the archive was never asked")
        self.assertEqual(probe.errors, [])
        for name in ("health", "graphql", "organization"):
            self.assertGreater(len(probe.samples[name]), 20, name)
            self.assertEqual({st for st, _, _ in probe.samples[name]}, {200}, (name, probe.samples[name][:3]))
            self.assertLess(probe.worst(name), 1.0, (name, probe.summary()))
            self.assertLessEqual(probe.over(name, RESPONSIVE), w.SCHEDULING_SLACK, (name, probe.summary()))


if __name__ == "__main__":
    unittest.main()
