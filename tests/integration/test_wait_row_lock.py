"""Organization API writes behind a row lock that another session holds for 90 s: each
request is answered by its 60-second deadline counted from its arrival, however many
wait (more than the PostgreSQL pool has connections), and none is applied afterwards:
the server cancels and rolls back what it started when the deadline passes.

Meanwhile another organization's region reads are answered within a second: the locked
organization's writes take every connection of the pool but a reserve kept for an
organization that holds none.

The bound is the real one (60 s): the suite stays near 70 s."""
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import waiting as w  # noqa: E402

PATCHES = 40
DEADLINE_BOUND = 61.0
LOCK_SECONDS = 90
# What a PATCH answers when its deadline passes: in its statement, the internal error; in
# the permission check (whose lookup waits for one of the connections held behind the
# lock), the refusal that any failed check gets.
DEADLINE_ANSWERS = [(500, {"msg": "Internal server error - please be patient"}), (401, {"msg": "Unauthorized"})]


@unittest.skipUnless(w.BIN and w.SRC and os.path.exists(w.BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(w.PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class RowLockTest(unittest.TestCase):
    def sessions(self, d, like):
        return d.pg.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        f"AND pid <> pg_backend_pid() AND query LIKE '{like}' "
                        "AND state IN ('active', 'idle in transaction', 'idle in transaction (aborted)')", d.db)

    def test_patches_behind_a_held_row_lock_end_by_their_deadline_and_are_never_applied(self):
        d = w.Deployment(self.addCleanup, "nta-wait-lock-")
        srv, ports = d.start_with(w.NO_BACKENDS)
        region = d.regions["org_a"]
        token = d.query_token("org_a")

        locker = subprocess.Popen(
            ["psql", d.pg.uri(d.db), "-X", "-q", "-c",
             f"BEGIN; SELECT id FROM regions WHERE id = '{region}' FOR UPDATE; SELECT pg_sleep({LOCK_SECONDS}); COMMIT;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def release():
            d.pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                     f"AND query LIKE '%pg_sleep({LOCK_SECONDS})%' AND pid <> pg_backend_pid()", d.db)
            locker.wait(30)

        self.addCleanup(release)
        for _ in range(100):
            if self.sessions(d, f"%pg_sleep({LOCK_SECONDS})%") == "1":
                break
            time.sleep(0.1)
        else:
            self.fail("the locking session did not start")

        results = [None] * PATCHES

        def patch(i):
            results[i] = w.timed(ports["query"], "PATCH", f"/organization/org_a/region/{region}",
                                 json.dumps({"name": f"patched-{i}"}).encode(),
                                 {"Authorization": "Bearer " + token, "Content-Type": "application/json"})

        token_b = d.query_token("org_b")
        threads = [threading.Thread(target=patch, args=(i,)) for i in range(PATCHES)]
        with w.Probe({"org_b region": lambda: w.org_region(d, ports, "org_b", token_b)}) as probe:
            for t in threads:
                t.start()
            for t in threads:
                t.join(DEADLINE_BOUND + 40)
        print("patches (status, s):", sorted((r[0], round(r[1], 1)) for r in results if r), file=sys.stderr)
        print("while they waited:", probe.summary(), file=sys.stderr)
        self.assertEqual(probe.errors, [])
        reads = probe.samples["org_b region"]
        self.assertGreaterEqual(len(reads), 40, "org_b was probed throughout the wait")
        for status, seconds, body in reads:
            self.assertEqual(status, 200, body)
            self.assertLess(seconds, 1.0, "org_b waited on org_a's connections")
        self.assertTrue(all(results), "a PATCH did not end:\n" + srv.text()[-3000:])
        for status, seconds, body in results:
            self.assertIn((status, json.loads(body)), DEADLINE_ANSWERS)
            self.assertLessEqual(seconds, DEADLINE_BOUND)
            self.assertGreaterEqual(seconds, 55.0)  # they did wait for the lock

        # Nothing of the server's is left waiting on the lock or open in a transaction.
        for _ in range(50):
            if self.sessions(d, "%UPDATE regions%") == "0":
                break
            time.sleep(0.1)
        self.assertEqual(self.sessions(d, "%UPDATE regions%"), "0")

        # Once the lock goes, nothing that was given up on is applied.
        release()
        time.sleep(3)
        self.assertEqual(d.pg.sql(f"SELECT name FROM regions WHERE id = '{region}'", d.db), "r-org_a")
        # The region still takes writes: the server's connections were not left broken.
        status, _, body = w.timed(ports["query"], "PATCH", f"/organization/org_a/region/{region}",
                                  json.dumps({"name": "after"}).encode(),
                                  {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        self.assertEqual(d.pg.sql(f"SELECT name FROM regions WHERE id = '{region}'", d.db), "after")


if __name__ == "__main__":
    unittest.main()
