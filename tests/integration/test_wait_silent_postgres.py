"""Organization API listings while PostgreSQL has stopped answering (a relay in front of it
falls silent): every request is answered by its 60-second deadline counted from its
arrival, those that waited for one of the pool's connections as well as those whose
statement waited, and the cancellation of a statement past its deadline, which reaches
the same silent peer, does not hold its request beyond it.

The bound is the real one (60 s): the test takes about 65 s."""
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import waiting as w  # noqa: E402
from harness import ServerProcess, free_port  # noqa: E402
from valve import Valve  # noqa: E402

LISTINGS = 40
DEADLINE_BOUND = 61.0
# What a listing answers when its deadline passes: in the store, the internal error; in
# the permission check, should it wait for the pool too, the refusal any failed check gets.
DEADLINE_ANSWERS = [(500, {"msg": "Internal server error - please be patient"}), (401, {"msg": "Unauthorized"})]


@unittest.skipUnless(w.BIN and w.SRC and os.path.exists(w.BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(w.PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class SilentPostgresTest(unittest.TestCase):
    def test_listings_against_a_silent_database_end_by_their_deadline_from_arrival(self):
        d = w.Deployment(self.addCleanup, "nta-wait-silent-pg-")
        db = d.pg.settings(d.db)
        valve = Valve(int(db["port"]))
        self.addCleanup(valve.stop)
        ports = {k: free_port() for k in ("query", "metrics", "admin", "upload")}
        text = w.deployment_yaml(d.work, dict(db, host="127.0.0.1", port=str(valve.port)), d.issuer.issuer, ports,
                                 w.NO_BACKENDS)
        srv = ServerProcess(d.work, text, "server")
        self.addCleanup(srv.stop)
        # Opened again before the server stops, so that it is not held by its own peer.
        self.addCleanup(valve.open)
        self.assertTrue(srv.wait_port(ports["query"], 60), "server did not start:\n" + srv.text()[-4000:])
        d.pg.sql(f"INSERT INTO regions (id, name, created, org) VALUES ('{d.regions['org_a']}', 'r-org_a', 0, 'org_a')",
                 d.db)
        token = d._token(("admin", "org_a"), {"aud": "api://default", "org_id": "org_a",
                                               "permissions": ["admin:organization"], "sub": "user|org_a"})
        headers = {"Authorization": "Bearer " + token}
        status, _, body = w.timed(ports["query"], "GET", "/organization/org_a/regions", b"", headers)
        self.assertEqual(status, 200, body)

        valve.shut()
        results = [None] * LISTINGS

        def listing(i):
            results[i] = w.timed(ports["query"], "GET", "/organization/org_a/regions", b"", headers, timeout=150)

        threads = [threading.Thread(target=listing, args=(i,)) for i in range(LISTINGS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(DEADLINE_BOUND + 80)
        print("listings (status, s):", sorted((r[0], round(r[1], 1)) for r in results if r), file=sys.stderr)
        self.assertTrue(all(results), "a listing did not end:\n" + srv.text()[-3000:])
        for status, seconds, body in results:
            self.assertIn((status, json.loads(body)), DEADLINE_ANSWERS)
            self.assertLessEqual(seconds, DEADLINE_BOUND)
            self.assertGreaterEqual(seconds, 55.0)  # they did wait for the database

        # Once the database answers again, so do the listings.
        valve.open()
        deadline = time.monotonic() + 30
        while True:
            status, _, body = w.timed(ports["query"], "GET", "/organization/org_a/regions", b"", headers)
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(status, 200, body)


if __name__ == "__main__":
    unittest.main()
