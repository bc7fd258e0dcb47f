"""Organization API requests that wait on locks another session holds keep their pool
connections; requests that arrive meanwhile are still answered at once: an organization's
own region read while five of its requests wait (the rest of the pool is idle, and nobody
else wants it), and a fourth organization's reads while three others fill the pool with
waiting writes (the pool keeps a connection for an organization that holds none).

The locks are let go once the reads are checked: the suite takes seconds."""
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
import waiting as w  # noqa: E402

LOCK_SECONDS = 80
READS = 10
# The pool's size and the connections it keeps for organizations that hold none.
POOL = max(4, os.cpu_count() or 1)
RESERVE = max(1, POOL // 8)


@unittest.skipUnless(w.BIN and w.SRC and os.path.exists(w.BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(w.PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class OwnShareTest(unittest.TestCase):
    def deployment(self, orgs):
        d = w.Deployment(self.addCleanup, "nta-wait-share-")
        d.regions.update({org: str(uuid.uuid4()) for org in orgs if org not in d.regions})
        srv, ports = d.start_with(w.NO_BACKENDS)
        return d, srv, ports

    def waiting_on_locks(self, d):
        return int(d.pg.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                            "AND pid <> pg_backend_pid() AND wait_event_type = 'Lock'", d.db))

    def hold(self, d, sql):
        """Runs `sql` then sleeps in a psql session of its own until the test lets it go."""
        locker = subprocess.Popen(["psql", d.pg.uri(d.db), "-X", "-q", "-c",
                                   f"BEGIN; {sql} SELECT pg_sleep({LOCK_SECONDS}); COMMIT;"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def release():
            if locker.poll() is None:
                d.pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                         f"AND query LIKE '%pg_sleep({LOCK_SECONDS})%' AND pid <> pg_backend_pid()", d.db)
                locker.wait(30)

        self.addCleanup(release)
        sleeping = ("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    f"AND pid <> pg_backend_pid() AND query LIKE '%pg_sleep({LOCK_SECONDS})%' "
                    "AND wait_event = 'PgSleep'")
        self.assertTrue(w.wait_until(lambda: d.pg.sql(sleeping, d.db) == "1", 10), "the locking session did not start")
        return release

    def start(self, calls):
        """Each call on a thread of its own; returns the threads and their answers."""
        results = [None] * len(calls)

        def run(i):
            results[i] = calls[i]()

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
        for t in threads:
            t.start()
        return threads, results

    def reads(self, call):
        out = [call() for _ in range(READS)]
        print("reads (status, ms):", [(s, round(1000 * t)) for s, t, _ in out], file=sys.stderr)
        return out

    def test_an_organizations_read_is_answered_while_five_of_its_requests_wait_on_locks(self):
        d, srv, ports = self.deployment(["org_a"])
        region = d.regions["org_a"]
        admin = d._token(("admin", "org_a"), {"aud": "api://default", "org_id": "org_a",
                                               "permissions": ["admin:organization"], "sub": "user|org_a"})
        token = d.query_token("org_a")
        release = self.hold(d, f"SELECT id FROM regions WHERE id = '{region}' FOR UPDATE; "
                               "LOCK TABLE proxies IN ACCESS EXCLUSIVE MODE;")
        q = ports["query"]
        r = f"/organization/org_a/region/{region}"
        as_region = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
        as_admin = {"Authorization": "Bearer " + admin}
        calls = [
            lambda: w.timed(q, "PATCH", r, json.dumps({"name": "patched"}).encode(), as_region),
            lambda: w.timed(q, "DELETE", r, b"", as_admin),
            lambda: w.timed(q, "GET", r + "/proxy", b"", as_region),
            lambda: w.timed(q, "POST", r + "/proxy", json.dumps({"name": "p"}).encode(), as_region),
            lambda: w.timed(q, "DELETE", r + "/proxy/" + str(uuid.uuid4()), b"", as_region),
        ]
        threads, results = self.start(calls)
        w.wait_until(lambda: self.waiting_on_locks(d) >= len(calls), 10)
        waiting = self.waiting_on_locks(d)
        reads = self.reads(lambda: w.org_region(d, ports, "org_a", token))
        release()
        for t in threads:
            t.join(90)
        print("the five, once the locks went (status, s):", [(s, round(t, 1)) for s, t, _ in results],
              file=sys.stderr)
        self.assertEqual(waiting, len(calls), "each of the five holds a connection, waiting on a lock")
        for status, seconds, body in reads:
            self.assertEqual(status, 200, body)
            self.assertLess(seconds, 1.0, "org_a's read waited behind its own requests")
        self.assertTrue(all(results), "a request did not end:\n" + srv.text()[-3000:])

    def test_a_fourth_organization_is_answered_while_three_fill_the_pool_waiting_on_locks(self):
        writers = ["org_a", "org_b", "org_c"]
        d, srv, ports = self.deployment(writers + ["org_d"])
        ids = ", ".join(f"'{d.regions[o]}'" for o in writers)
        release = self.hold(d, f"SELECT id FROM regions WHERE id IN ({ids}) FOR UPDATE;")
        q = ports["query"]

        def patch(org):
            headers = {"Authorization": "Bearer " + d.query_token(org), "Content-Type": "application/json"}
            return lambda: w.timed(q, "PATCH", f"/organization/{org}/region/{d.regions[org]}",
                                   json.dumps({"name": "patched-" + org}).encode(), headers)

        # One write of each first, so that each holds a connection when the others fill the
        # pool (one arriving only after that would take the reserve itself); then as many
        # from each as the pool has connections: they would fill it three times.
        token_d = d.query_token("org_d")
        first, first_results = self.start([patch(org) for org in writers])
        w.wait_until(lambda: self.waiting_on_locks(d) >= len(writers), 10)
        rest, rest_results = self.start([patch(org) for _ in range(POOL - 1) for org in writers])
        w.wait_until(lambda: self.waiting_on_locks(d) >= POOL - RESERVE, 15)
        time.sleep(0.5)  # the writes beyond them queue for a connection
        waiting = self.waiting_on_locks(d)
        reads = self.reads(lambda: w.org_region(d, ports, "org_d", token_d))
        release()
        for t in first + rest:
            t.join(90)
        results = first_results + rest_results
        self.assertEqual(waiting, POOL - RESERVE, "the writes hold every connection but the reserve")
        for status, seconds, body in reads:
            self.assertEqual(status, 200, body)
            self.assertLess(seconds, 1.0, "org_d waited on the others' connections")
        self.assertTrue(all(results), "a write did not end:\n" + srv.text()[-3000:])
        self.assertEqual({r[0] for r in results}, {200}, "the writes go through once the locks go")


if __name__ == "__main__":
    unittest.main()
