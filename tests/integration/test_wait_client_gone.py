"""Clients that leave their GraphQL queries over a search engine that has stopped
answering: each abandoned query's search request is given up (its connection to the
engine closed) within a second of the client leaving, and once the engine answers
again new queries are answered, because nothing is left holding the engine's workers."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "standins"))
import waiting as w  # noqa: E402
from valve import Valve  # noqa: E402
import elasticsearch as es_standin  # noqa: E402

ABANDONED = 40
CLOSE_BOUND = 1.0


def search_backends(port):
    """The search engine at `port`; the archive (where host queries read acknowledgements)
    on moto."""
    return (f'{{os: {{enabled: true, type: s3, endpoint: "{w.S3}", disable_ssl: true, force_path_style: true, '
            f'access_key_id: test, secret_access_key: test, region: us-east-1}}, '
            f'elasticsearch: {{enabled: true, host: "http://127.0.0.1:{port}"}}, '
            f'redis: {{enabled: false}}, nta: {{enabled: false}}, file: {{enabled: false}}}}')


@unittest.skipUnless(w.BIN and w.SRC and os.path.exists(w.BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(w.PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
@unittest.skipUnless(w.S3, "NTA_TEST_S3 unset")
class ClientGoneTest(unittest.TestCase):
    def test_a_client_that_leaves_ends_its_search_and_frees_the_engine(self):
        es = es_standin.start()
        self.addCleanup(es.server_close)
        self.addCleanup(es.shutdown)
        valve = Valve(es.server_port)
        self.addCleanup(valve.stop)
        d = w.Deployment(self.addCleanup, "nta-wait-gone-")
        srv, ports = d.start_with(search_backends(valve.port))
        status, _, body = w.graphql(d, ports, "org_a", "{hostCount}")
        self.assertEqual(status, 200, body)
        self.assertIn('"hostCount"', body)

        valve.shut()
        token = d.query_token("org_a")
        body = b'{"query":"{hostCount}"}'
        head = (f"POST /{d.regions['org_a']} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
                f"NTA-Organization: org_a\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode() + body
        clients = []
        self.addCleanup(lambda: [s.close() for s in clients])
        for _ in range(ABANDONED):
            s = socket.create_connection(("127.0.0.1", ports["query"]), timeout=10)
            s.sendall(head)
            clients.append(s)
        # The queries reach the engine before their clients leave (a server that runs fewer
        # at once than were sent fails below, when the others never end).
        until = time.monotonic() + 10
        while len(valve.held()) < ABANDONED and time.monotonic() < until:
            time.sleep(0.05)
        reached = len(valve.held())
        print(f"queries that reached the engine: {reached} of {ABANDONED}", file=sys.stderr)
        self.assertGreater(reached, 0, "no query reached the engine")
        left = time.monotonic()
        for s in clients:
            s.close()

        until = left + 10
        while any(c["closed"] is None for c in valve.held()) and time.monotonic() < until:
            time.sleep(0.05)
        held = valve.held()
        late = [round(c["closed"] - left, 2) if c["closed"] else None for c in held]
        print("search connections closed after the clients left (s):", sorted(late, key=lambda x: x or 99),
              file=sys.stderr)
        for c in held:
            self.assertIsNotNone(c["closed"], late)
            self.assertLessEqual(c["closed"] - left, CLOSE_BOUND, late)

        valve.open()
        status, seconds, body = w.graphql(d, ports, "org_a", "{hostCount}", timeout=30)
        print(f"query after the engine recovered: {status} in {seconds:.3f} s", file=sys.stderr)
        self.assertEqual(status, 200, body)
        self.assertIn('"hostCount"', body)
        self.assertLess(seconds, 10)


if __name__ == "__main__":
    unittest.main()
