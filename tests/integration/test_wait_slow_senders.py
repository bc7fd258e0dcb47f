"""Authenticated clients that send their bodies at one byte a second, 64 on the upload
listener and 64 on the query listener, against a server pinned to one core: another
organization's uploads and GraphQL queries are answered within 100 ms, but for at most
w.SCHEDULING_SLACK answers the one core was late with, none of them past a second. A slow
client costs a connection and its buffer, never a thread that others need."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import waiting as w  # noqa: E402

SENDERS = 64
# Larger than what a server reads along with the head.
DECLARED = 1 << 20
PROBE_SECONDS = 12
RESPONSIVE = 0.100


def one_cpu():
    return str(min(os.sched_getaffinity(0)))


@unittest.skipUnless(w.BIN and w.SRC and os.path.exists(w.BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(w.PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class SlowSendersTest(unittest.TestCase):
    def test_slow_senders_hold_no_thread_that_other_requests_need(self):
        d = w.Deployment(self.addCleanup, "nta-wait-slow-")
        # Without the minimum body rate, which ends senders this slow at 5 s: what is measured
        # here is what they hold while connected.
        srv, ports = d.start_with(w.NO_BACKENDS, command_prefix=["taskset", "-c", one_cpu()],
                                  extra="  min_body_rate: 0")
        # Warm: tokens minted, keys fetched from the issuer, database connections open.
        for org in ("org_a", "org_b"):
            self.assertEqual(w.upload(d, ports, org, "warm")[0], 404)
            self.assertEqual(w.graphql(d, ports, org)[0], 200)

        ra = d.regions["org_a"]
        upload_head = (f"POST {w.FACT_Q.format(certname='slow', region=ra)} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       f"Authorization: Bearer {d.upload_token('org_a')}\r\nNTA-Organization: org_a\r\n"
                       "Content-Type: application/octet-stream\r\nContent-Length: {length}\r\n\r\n").encode()
        query_head = (f"POST /{ra} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {d.query_token('org_a')}\r\n"
                      "NTA-Organization: org_a\r\nContent-Type: application/json\r\nContent-Length: {length}\r\n\r\n"
                      ).encode()
        stop = threading.Event()
        ends = []

        def sender(port, head):
            ends.append(w.slow_sender(port, head, stop, DECLARED))

        senders = ([threading.Thread(target=sender, args=(ports["upload"], upload_head)) for _ in range(SENDERS)] +
                   [threading.Thread(target=sender, args=(ports["query"], query_head)) for _ in range(SENDERS)])
        for t in senders:
            t.start()
        self.addCleanup(lambda: [stop.set()] + [t.join(10) for t in senders])
        # Every sender has been accepted by the server (and sent its head with it), as the
        # kernel counts the server's connections on the two listeners.
        accepted = lambda: w.accepted_connections(srv.proc.pid, (ports["upload"], ports["query"]))  # noqa: E731
        self.assertTrue(w.wait_until(lambda: accepted() >= 2 * SENDERS, 30), accepted())

        probe = w.Probe({
            "upload": lambda: w.upload(d, ports, "org_b", "other", timeout=30),
            "graphql": lambda: w.graphql(d, ports, "org_b", timeout=30),
        }, every=0.25)
        with probe:
            time.sleep(PROBE_SECONDS)
        stop.set()
        for t in senders:
            t.join(10)
        print("probe:", probe.summary(), file=sys.stderr)
        print("senders ended:", {e: ends.count(e) for e in set(ends)}, file=sys.stderr)

        self.assertEqual(probe.errors, [])
        # The senders were connected all along: none was cut off early.
        self.assertEqual(ends.count("stopped"), 2 * SENDERS, set(ends))
        self.assertEqual({st for st, _, _ in probe.samples["upload"]}, {404}, probe.samples["upload"][:3])
        self.assertEqual({st for st, _, _ in probe.samples["graphql"]}, {200}, probe.samples["graphql"][:3])
        for name in ("upload", "graphql"):
            self.assertGreater(len(probe.samples[name]), 10, name)
            # On one pinned core shared with 128 senders, a few answers meet a scheduling
            # hiccup; a sender holding a thread would make every answer late.
            self.assertLess(probe.worst(name), 1.0, (name, probe.summary()))
            self.assertLessEqual(probe.over(name, RESPONSIVE), w.SCHEDULING_SLACK, (name, probe.summary()))


if __name__ == "__main__":
    unittest.main()
