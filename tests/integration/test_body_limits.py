"""Bodies are read only after the checks: the built server in SSO multi-tenant mode (the
organization API, the administration and billing groups and GraphQL on the query
listener) answers unauthenticated uploads of 200 MB from their headers, holds none of
them, and counts an authenticated body over a route's cap against that route."""
import json
import os
import select
import socket
import threading
import time
import unittest

from test_org_api import KEY, MALFORMED, UNAUTHORIZED, _early_answer, tokens
import test_sso as sso

BIN, SRC, PG_URL = sso.BIN, sso.SRC, sso.PG_URL
request = sso.request

BIG = 200_000_000
ROUTES = ["/admin/config", "/organization/x/region", "/billing/org/x", "/"]


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/%d/status" % pid)


def body_chunks(size, chunk=64 * 1024):
    """The body, made as it is sent: the test holds one chunk, never the body."""
    block = b"x" * chunk
    left = size
    while left > 0:
        n = min(left, chunk)
        left -= n
        yield memoryview(block)[:n]


def head_of_answer(sock, deadline):
    """The status line and headers of the first answer, or b"" at EOF or the deadline."""
    got = b""
    while b"\r\n\r\n" not in got:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return got
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            return got
        if not data:
            return got
        got += data
    return got


def upload_until_answered(port, path, size, extra_headers=""):
    """POSTs `size` announced bytes, sending them until the server answers (or all are
    sent). Returns (answer head, seconds from the end of the header to the answer,
    body bytes sent)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Content-Length: {size}\r\n{extra_headers}\r\n").encode()
        sock.sendall(head)
        t0 = time.monotonic()
        sock.setblocking(False)
        sent = 0
        answered = False
        for chunk in body_chunks(size):
            while chunk and not answered:
                readable, writable, _ = select.select([sock], [sock], [], 10)
                if readable:
                    answered = True
                    break
                if not writable:
                    break
                try:
                    n = sock.send(chunk)
                except BlockingIOError:
                    continue
                except (BrokenPipeError, ConnectionResetError):
                    answered = True
                    break
                sent += n
                chunk = chunk[n:]
            if answered:
                break
        answer = head_of_answer(sock, time.monotonic() + 30)
        return answer, time.monotonic() - t0, sent
    finally:
        sock.close()


@unittest.skipUnless(BIN and SRC and os.path.exists(BIN), "NTA_BIN or NTA_SOURCE_DIR unset")
@unittest.skipUnless(PG_URL, "NTA_TEST_PG_URL unset (start the test services: scripts/services) or psql missing")
class BodyLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        d = sso.Deployment(cls.addClassCleanup, "nta-bodies-")
        cls.server, cls.ports = d.start(admin=f', encryption_key: "{KEY}"')
        if not cls.server.wait_port(cls.ports["query"]):
            raise AssertionError("server did not start:\n" + cls.server.text())
        cls.port = cls.ports["query"]
        cls.t = tokens(d.issuer.mint)

    def metric(self, code, uri):
        text = request("http://127.0.0.1:%d/metrics" % self.ports["metrics"])[2]
        want = 'nta_http_response_codes{code="%s",type="%s"} ' % (code, uri)
        return sum(float(line.split()[-1]) for line in text.splitlines() if line.startswith(want))

    def test_unauthenticated_uploads_are_answered_from_the_header_and_never_held(self):
        # Warm up every route once so that the baseline holds what serving them needs.
        for path in ROUTES:
            self.assertEqual(request(f"http://127.0.0.1:{self.port}{path}", b"{}", {}, "POST")[0], 401, path)
        pid = self.server.proc.pid
        base = vm_hwm_kib(pid)
        results = []
        lock = threading.Lock()

        def one(path):
            got = upload_until_answered(self.port, path, BIG)
            with lock:
                results.append((path,) + got)

        for path in ROUTES:
            threads = [threading.Thread(target=one, args=(path,)) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            self.assertFalse(any(t.is_alive() for t in threads), path)
        self.assertEqual(len(results), 8 * len(ROUTES))
        for path, answer, seconds, sent in results:
            with self.subTest(path):
                self.assertTrue(answer.startswith(b"HTTP/1.1 401"), answer[:200])
                self.assertLess(seconds, 1.0, f"{path} answered {seconds:.2f}s after its header")
                self.assertLess(sent, BIG // 10, f"{path}: {sent} bytes were taken before the answer")
        growth = vm_hwm_kib(pid) - base
        self.assertLess(growth, 20 << 10, f"peak RSS grew by {growth} KiB")
        self.assertIsNone(self.server.proc.poll())
        self.assertEqual(request(f"http://127.0.0.1:{self.port}/health")[0], 200)

    def test_an_authenticated_body_over_the_cap_gets_the_routes_answer_and_is_counted(self):
        org = "org_bodies_big"
        path = f"/organization/{org}/region"
        before = self.metric("406", path)
        big = json.dumps({"name": "n", "description": "d" * (2 << 20)}).encode()
        self.assertEqual(_early_answer(self.port, path, self.t.org_admin(org), big), (400, MALFORMED))
        self.assertEqual(self.metric("406", path), before + 1)
        # Another organization's token is refused by the permission check, not the cap.
        self.assertEqual(_early_answer(self.port, path, self.t.org_admin("org_other"), big), (401, UNAUTHORIZED))
        # Within the cap the route works as before.
        code, _, text = request(f"http://127.0.0.1:{self.port}{path}", json.dumps({"name": "r"}).encode(),
                                {"Authorization": "Bearer " + self.t.org_admin(org),
                                 "Content-Type": "application/json"}, "POST")
        self.assertEqual(code, 200, text)

    def test_a_bad_credential_with_expect_continue_gets_the_refusal_and_sends_no_body(self):
        # The billing group has no POST route: past authentication its answer is the 404.
        for path, status in [("/admin/config", 401), ("/organization/x/region", 401), ("/", 401),
                             ("/billing/org/x", 404)]:
            with self.subTest(path):
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                try:
                    sock.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Authorization: Bearer not-a-token-at-all\r\nExpect: 100-continue\r\n"
                                  f"Content-Length: {BIG}\r\n\r\n").encode())
                    answer = head_of_answer(sock, time.monotonic() + 5)
                finally:
                    sock.close()
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d" % status), answer[:200])
                self.assertIn(b"connection: close", answer.lower())


if __name__ == "__main__":
    unittest.main()
