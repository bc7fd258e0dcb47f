"""Tests of what bench/harness.py decides: the round summaries, the /proc parsing, the CPU
lists, the configuration the scripts' servers get, a start that fails, and the stand-ins' proxy."""
import os
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


class Summaries(unittest.TestCase):
    def test_min_median_max_of_odd_even_and_single_rounds(self):
        cases = [([3.0], (3.0, 3.0, 3.0)), ([5, 1, 4], (1, 4, 5)), ([4, 1, 3, 2], (1, 2.5, 4)),
                 ([2, 2, 9, 2], (2, 2, 9))]
        for xs, want in cases:
            self.assertEqual(harness.summary(xs), want, xs)
        self.assertIsNone(harness.summary([]))

    def test_spread_text(self):
        self.assertEqual(harness.spread([0.5, 0.25, 1.0]), "0.2 / 0.5 / 1.0")
        self.assertEqual(harness.spread([0.0015, 0.002], fmt="{:.1f}", sep="/", scale=1000), "1.5/1.8/2.0")
        self.assertEqual(harness.spread([]), "none")


class Proc(unittest.TestCase):
    STATUS = ("Name:\tnta\nUmask:\t0022\nState:\tS (sleeping)\nVmPeak:\t  912345 kB\nVmHWM:\t   81234 kB\n"
              "VmRSS:\t   70000 kB\nThreads:\t37\nSigQ:\t0/62811\nCpus_allowed_list:\t0-3\n")

    def test_status_fields_in_kib_and_counts(self):
        got = harness.parse_status(self.STATUS)
        self.assertEqual(got["VmHWM"], 81234)
        self.assertEqual(got["VmRSS"], 70000)
        self.assertEqual(got["VmPeak"], 912345)
        self.assertEqual(got["Threads"], 37)
        # Not one number: left out rather than half read.
        for key in ("Name", "State", "SigQ", "Cpus_allowed_list"):
            self.assertNotIn(key, got)

    def test_stat_cpu_after_a_name_with_spaces_and_parentheses(self):
        ticks = harness.TICKS
        fields = ["S", "1", "1", "1", "0", "-1", "4194560", "10", "0", "0", "0", str(3 * ticks), str(ticks), "0"]
        text = "4242 (nta (a) b) " + " ".join(fields) + "\n"
        self.assertAlmostEqual(harness.parse_stat_cpu(text), 4.0)

    def test_this_process(self):
        pid = os.getpid()
        self.assertGreater(harness.status_kib(pid, "VmRSS"), 0)
        self.assertGreaterEqual(harness.status_kib(pid, "Threads"), 1)
        self.assertGreaterEqual(harness.fd_count(pid), 3)
        self.assertGreater(harness.cpu_seconds(pid), 0)
        self.assertEqual(harness.proc_status(2 ** 22 + 7), {})  # no such process
        self.assertEqual(harness.fd_count(2 ** 22 + 7), 0)


class Answers(unittest.TestCase):
    def read(self, chunks):
        a, b = socket.socketpair()
        with a, b:
            for c in chunks:
                a.sendall(c)
            a.shutdown(socket.SHUT_WR)
            return harness.read_answer(b, b"")

    def test_an_answer_in_pieces_and_what_follows_it(self):
        status, headers, body, rest = self.read([b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-",
                                                 b"Length: 5\r\n\r\nab", b"cdeHTTP/1.1 200"])
        self.assertEqual((status, headers["retry-after"], body, rest), (503, "1", b"abcde", b"HTTP/1.1 200"))

    def test_no_length_is_an_empty_body(self):
        self.assertEqual(self.read([b"HTTP/1.1 204 No Content\r\n\r\n"])[2:], (b"", b""))

    def test_a_close_before_the_end_is_an_error(self):
        for chunks in ([], [b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n"],
                       [b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"]):
            with self.assertRaises(ConnectionError):
                self.read(chunks)

    def test_report_targets(self):
        r = harness.Report()
        r.row("a", "x 3", 3, 3)
        r.row("b", "y 4", 4.5, 4, over="max")
        r.check("c", True, "fine")
        r.check("d", False, "broken")
        self.assertEqual(r.lines, ["a: x 3; target median <= 3: met", "b: y 4; target max <= 4: MISSED",
                                   "d: FAILED (broken)"])
        self.assertEqual(r.missed, ["b", "d"])


class CpusAndConfig(unittest.TestCase):
    def test_free_ports_are_below_the_ephemeral_range_and_bindable(self):
        lo, _ = harness.ephemeral_range()
        for _ in range(20):
            port = harness.free_port()
            if lo > 11000:
                self.assertLess(port, lo)
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))

    def test_cpu_lists(self):
        self.assertEqual(harness.parse_cpus("0-2,5"), {0, 1, 2, 5})
        self.assertEqual(harness.parse_cpus("3"), {3})
        self.assertEqual(harness.pinned("0,1", ["x", "-y"]), ["taskset", "-c", "0,1", "x", "-y"])
        self.assertEqual(harness.pinned(None, ["x"]), ["x"])

    def test_local_config_listeners(self):
        c = harness.local_config("/w", query=1000, upload=1001)
        self.assertEqual(c["http"]["query"],
                         {"host": "127.0.0.1", "port": "1000", "no_tls": True, "enabled": True,
                          "disable_client_auth": True})
        self.assertEqual(c["http"]["upload"]["port"], "1001")
        self.assertEqual(c["http"]["metrics"], {"enabled": False})
        self.assertEqual(c["backends"]["file"]["root_dir"], "/w/files")

    def test_a_server_that_exits_says_so_with_its_log(self):
        with tempfile.TemporaryDirectory() as work:
            with self.assertRaises(RuntimeError) as e:
                harness.Server("sh", "", work, wait_ports=[harness.free_port()], prefix=["/bin/sh", "-c", "echo gone; exit 3"])
            self.assertIn("exited (3)", str(e.exception))
            self.assertIn("gone", str(e.exception))

    def test_a_server_that_never_listens_is_stopped(self):
        with tempfile.TemporaryDirectory() as work:
            with self.assertRaises(RuntimeError) as e:
                harness.Server("sh", "", work, wait_ports=[harness.free_port()], start_timeout=0.5,
                               prefix=["/bin/sh", "-c", "echo waiting; exec sleep 30"])
            self.assertIn("did not listen", str(e.exception))
            self.assertIn("waiting", str(e.exception))


class Helpers(unittest.TestCase):
    def test_verdict_prints_met_and_missed_and_counts_only_missed(self):
        r = harness.Report()
        r.verdict("a", True, "3 of 3")
        r.verdict("b", False, "1 of 3")
        self.assertEqual(r.lines, ["a: 3 of 3: met", "b: 1 of 3: MISSED"])
        self.assertEqual(r.missed, ["b"])

    def test_connect_from_binds_the_source_address(self):
        with socket.socket() as ls:
            ls.bind(("127.0.0.1", 0))
            ls.listen()
            with harness.connect_from(ls.getsockname()[1], "127.0.0.2") as c:
                peer, _ = ls.accept()
                with peer:
                    self.assertEqual(peer.getpeername()[0], "127.0.0.2")
                    self.assertEqual(c.gettimeout(), 5)

    def test_upload_credentials_and_settings_reach_the_config(self):
        config = harness.local_config("/w", query=1, upload=2, metrics=3)
        harness.with_upload_credentials("u", "p:w", {"idle_timeout_ms": 3000})(config)
        self.assertEqual(config["http"]["upload"]["user"], "u")
        self.assertEqual(config["http"]["upload"]["password"], "p:w")
        self.assertEqual(config["http"]["upload"]["port"], "2")
        self.assertEqual(config["http"]["idle_timeout_ms"], 3000)
        self.assertNotIn("user", config["http"]["query"])
        self.assertEqual(harness.basic_auth("u", "p:w"), "Basic dTpwOnc=")


    def test_receiver_records_each_post_and_answers_its_status(self):
        for status, body in ((202, b""), (500, b"receiver refuses")):
            r = harness.Receiver(status, body)
            try:
                got = harness.post(r.port, "/hook", b"x" * 1000)
                self.assertEqual(got, (status, body))
                self.assertEqual(r.count(), 1)
                self.assertEqual(r.posts[0][1], "/hook")
            finally:
                r.shutdown()
                r.server_close()

    def test_forwarder_passes_each_request_on_after_its_note(self):
        class Noting(harness.Forwarder):
            def note(self, command, path, headers, body):
                with self.lock:
                    seen.append((command, path, headers.get("Content-Type"), body, up.count()))
        for status, body in ((202, b""), (500, b"stand-in refuses")):
            seen = []
            up = harness.Receiver(status, body)
            fw = Noting(up.port)
            try:
                for i in range(3):
                    got = harness.post(fw.port, f"/idx/_search?n={i}", b'{"q":%d}' % i)
                    self.assertEqual(got, (status, body))
                # Each noted before it reached the stand-in, which saw each once, in order.
                self.assertEqual(seen, [("POST", f"/idx/_search?n={i}", "application/json", b'{"q":%d}' % i, i)
                                        for i in range(3)])
                self.assertEqual([p for _, p in up.posts], [f"/idx/_search?n={i}" for i in range(3)])
            finally:
                for s in (fw, up):
                    s.shutdown()
                    s.server_close()

    def test_forwarder_drops_what_its_note_refuses(self):
        class Down(harness.Forwarder):
            def note(self, command, path, headers, body):
                return False
        up = harness.Receiver()
        fw = Down(up.port)
        try:
            with self.assertRaises(OSError):  # closed with no answer
                harness.post(fw.port, "/idx/_search", b"{}", timeout=5)
            self.assertEqual(up.count(), 0)
        finally:
            for s in (fw, up):
                s.shutdown()
                s.server_close()

    def test_cleanups_run_last_first_past_a_failure(self):
        done = []
        harness.run_cleanups([(done.append, (1,)), (lambda: 1 / 0, ()), (done.append, (3,))])
        self.assertEqual(done, [3, 1])


    def test_tallied_cases_exit_1_only_when_one_missed(self):
        seen = []
        cases = {"a": lambda args, tmp, r: (seen.append(os.path.isdir(tmp)), r.check("a", True, "x")),
                 "b": lambda args, tmp, r: r.check("b", False, "y")}
        self.assertEqual(harness.run_tallied(cases, "a", None, "nta-test-", harness.Tally()), 0)
        tally = harness.Tally()
        self.assertEqual(harness.run_tallied(cases, "a,b", None, "nta-test-", tally), 1)
        self.assertEqual((tally.missed, seen), (1, [True, True]))


    def test_recv_ready_tells_nothing_yet_from_closed(self):
        a, b = socket.socketpair()
        with a, b:
            a.setblocking(False)
            self.assertIsNone(harness.recv_ready(a))
            b.sendall(b"xy")
            self.assertEqual(harness.recv_ready(a), b"xy")
            b.close()
            self.assertEqual(harness.recv_ready(a), b"")


if __name__ == "__main__":
    unittest.main()
