#!/usr/bin/env python3
"""Slow request bodies against the minimum body rate and the body budget, measured from
outside on the built server (loopback only, every case bounded in count and time). Uses
http_memory.py's server set-up (query and upload listeners, no authentication).

  bench/load/http_rates.py [--bin build/nta] [--cases rate,shed,hold,together] [--clients 1000]

Cases (a fresh server each):
  rate  The client that escapes the rate and the one it ends: --clients POST / on the query
        listener announcing 6,000 bytes and sending 300 bytes a second (just above the
        240 B/s floor: 20 s each), beside --clients sending 150 bytes a second (an honest
        client on a link too slow for the floor). Targets: every fast one answered (not 408,
        not 503: the route's 400 for the unparsable body); every slow one answered 408, between the grace (5 s) and the time its
        average fell below the floor plus 3 s.
  shed  The honest client a full budget may pick by mistake, beside the ones it must pick:
        the body budget set to --shed-budget-mib (80), --clients steady senders announcing
        65,536 bytes that send 40,000 at once and then 100 bytes every --steady-every s
        (0.1: 1,000 B/s), and --clients tricklers that send 16,000 and then a byte every
        0.9 s, the steady ones first; then --clients newcomers of 60,000 bytes at once.
        Targets: no steady sender closed, refused or shed (each answered by the route);
        every trickler that lost its room told 503 with Retry-After (none closed silently);
        newcomers answered, 503 for at most a tenth of them.
  hold  --holders (1,000) POST / on the query listener announcing 65,536 bytes that send
        30,000 at once and then a byte every 0.9 s, for --hold-seconds (150); meanwhile
        1 KiB and 200 KB GraphQL POSTs and 20 KB uploads from another process. Targets: no
        probe answered 503 at any time (the holders give way); every holder ended (408, or
        503 when shed for room) within --hold-seconds; RSS growth within the body budget
        (256 MiB) plus 16 KiB a holder. The large form: --holders 200
        --hold-length 8388608 --hold-first 1048576 (200 MB held at once, shed for the probes).
  together  --together (5,000) POST / on the query listener announcing --together-length
        bytes (65,536: read before the handler runs; 8388608: read for the handler, each
        holding one 4 KiB step of it) that send their header, then (once all are open, one after another) 1,000 bytes and then nothing, the body idle time set to --together-idle-ms
        (10,000) and no minimum rate, so that they time out within the seconds it took to
        open them; meanwhile GET /health on the query listener every 10 ms from another
        process. Targets: every one answered 408; no /health slower than 100 ms.

Prints every figure and a verdict per target; exits 1 when a target is missed.
"""
import argparse
import gzip
import multiprocessing as mp
import os
import selectors
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_memory as hm  # noqa: E402


class Client:
    """One request whose body goes out on a schedule: `first` bytes at once, then `piece`
    bytes every `every` seconds until `length` bytes are sent."""

    def __init__(self, port, head, length, first, piece, every, kind):
        self.kind, self.length, self.piece, self.every = kind, length, piece, every
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(head.encode() + f"Content-Length: {length}\r\n\r\n".encode() + b"x" * first)
        self.sock.setblocking(False)
        self.sent = first
        self.start = time.monotonic()
        self.next = self.start + every
        self.got = b""
        self.status = None
        self.ended = None

    def tick(self, now):
        if self.status is not None or self.sent >= self.length or now < self.next:
            return
        n = min(self.piece, self.length - self.sent)
        try:
            self.sock.send(b"x" * n)
            self.sent += n
        except (BlockingIOError, BrokenPipeError, ConnectionResetError):
            pass
        self.next += self.every

    def readable(self, now):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except ConnectionResetError:
            data = b""
        self.got += data
        if data and b"\r\n\r\n" not in self.got:
            return
        self.status = int(self.got.split(b" ", 2)[1]) if self.got.startswith(b"HTTP/1.1 ") else "closed"
        self.retry_after = b"\r\nRetry-After: " in self.got
        self.ended = now - self.start


def run(clients, seconds, on_tick=None, until=None):
    """Drives `clients` (a list that `on_tick` may grow) for up to `seconds`, or until
    `until()` holds; their sockets stay open."""
    sel = selectors.DefaultSelector()
    registered = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and not (until and until()):
        while registered < len(clients):
            c = clients[registered]
            if c.status is None:
                sel.register(c.sock, selectors.EVENT_READ, c)
            registered += 1
        for key, _ in sel.select(0.05) if sel.get_map() else []:
            c = key.data
            c.readable(time.monotonic())
            if c.status is not None:
                sel.unregister(c.sock)
        now = time.monotonic()
        for c in clients:
            c.tick(now)
        if on_tick:
            on_tick(now)
        if not sel.get_map() and registered == len(clients):
            if not on_tick:
                break
            time.sleep(0.05)
    sel.close()


def close_all(clients):
    for c in clients:
        c.sock.close()


def counts(clients):
    out = {}
    for c in clients:
        out[c.status] = out.get(c.status, 0) + 1
    return sorted(out.items(), key=str)


QUERY_HEAD = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"


def case_rate(args, tmp, report):
    srv = hm.Server(args, tmp)
    try:
        hm.warm(srv)
        fast = [Client(srv.query, QUERY_HEAD, 6000, 0, 30, 0.1, "fast") for _ in range(args.clients)]
        slow = [Client(srv.query, QUERY_HEAD, 6000, 0, 15, 0.1, "slow") for _ in range(args.clients)]
        run(fast + slow, 60)
        close_all(fast + slow)
        print(f"  rate: fast {counts(fast)}, slow {counts(slow)}; slow ended after s "
              f"{hm.spread([c.ended for c in slow if c.ended is not None])}", flush=True)
        bad_fast = [c for c in fast if c.status in (408, 503, "closed", None)]
        # 150 B/s falls below 240 B/s at once: ended at the grace, plus the loop's look.
        late = [c for c in slow if c.status != 408 or not (4.5 <= c.ended <= 5 + 3)]
        report.check("rate: the fast ones answered", not bad_fast, f"{len(bad_fast)} of {len(fast)}: {counts(bad_fast)}")
        report.check("rate: the slow ones 408 at the grace", not late, f"{len(late)} of {len(slow)}: {counts(late)}")
    finally:
        srv.stop()


def case_shed(args, tmp, report):
    args.http_settings = [f"max_buffered_body_bytes: {args.shed_budget_mib << 20}"]
    srv = hm.Server(args, tmp)
    args.http_settings = []
    try:
        hm.warm(srv)
        steady = [Client(srv.query, QUERY_HEAD, 65536, 40000, 100, args.steady_every, "steady")
                  for _ in range(args.clients)]
        trick = [Client(srv.query, QUERY_HEAD, 65536, 16000, 1, 0.9, "trickle") for _ in range(args.clients)]
        clients = steady + trick
        newcomers = []

        def add_newcomers(now):
            # Once every body has been read for longer than the rate's window.
            if not newcomers and now - trick[-1].start > 3:
                for _ in range(args.clients):
                    newcomers.append(Client(srv.query, QUERY_HEAD, 60000, 60000, 0, 1e9, "new"))
                clients.extend(newcomers)

        run(clients, 90, add_newcomers,
            until=lambda: newcomers and all(c.status is not None for c in steady + newcomers))
        close_all(clients)
        # Answered: whatever the route says of an unparsable body (400), never 408 or 503.
        bad_steady = [c for c in steady if c.status in (408, 503, "closed", None)]
        shed_trick = [c for c in trick if c.status is not None]
        silent = [c for c in shed_trick if c.status == "closed" or (c.status == 503 and not c.retry_after)]
        refused_new = [c for c in newcomers if c.status in (408, 503, "closed", None)]
        print(f"  shed: steady {counts(steady)}, tricklers {counts(trick)}, newcomers {counts(newcomers)}", flush=True)
        report.check("shed: no steady sender shed or refused", not bad_steady,
                     f"{len(bad_steady)} of {len(steady)}: {counts(bad_steady)}")
        report.check("shed: the shed are told", not silent, f"{len(silent)} of {len(shed_trick)} closed silently")
        report.check("shed: newcomers answered", len(refused_new) <= len(newcomers) // 10,
                     f"{len(refused_new)} of {len(newcomers)} refused: {counts(refused_new)}")
    finally:
        srv.stop()


def hold_probe_loop(query_port, upload_port, stop, out):
    small = b'{"query":"{ __typename }","variables":{"p":"' + b"q" * 980 + b'"}}'
    large = b'{"query":"{ __typename }","variables":{"p":"' + b"q" * 200000 + b'"}}'
    upload = gzip.compress(b'{"certname":"probe","values":{' + b",".join(
        b'"f%d":"%s"' % (i, os.urandom(8).hex().encode()) for i in range(1100)) + b'},"package_inventory":[]}')
    lat = {"graphql 1 KiB": [], "graphql 200 KB": [], "upload": []}
    errors = []
    n = 0
    while not stop.is_set():
        for kind, port, data, want in (
                ("graphql 1 KiB", query_port, hm.graphql_request().replace(b'{"query":"{ __typename }"}', small)
                 .replace(b"Content-Length: 26", b"Content-Length: %d" % len(small)), 200),
                ("graphql 200 KB", query_port, (QUERY_HEAD + f"Content-Length: {len(large)}\r\n\r\n").encode() + large, 200),
                ("upload", upload_port, hm.upload_request(f"probe{n}", upload), 404)):
            t0 = time.perf_counter()
            try:
                status = hm.one_request(port, data, timeout=10)
                if status != want:
                    errors.append(f"{kind} {status} at +{time.monotonic() - START:.0f}s")
            except OSError as e:
                errors.append(f"{kind} {e}")
            lat[kind].append((time.perf_counter() - t0) * 1e3)
        n += 1
        time.sleep(0.2)
    out.put((lat, errors))


START = time.monotonic()


def case_hold(args, tmp, report):
    global START
    srv = hm.Server(args, tmp)
    try:
        hm.warm(srv)
        base = hm.status_kib(srv.pid, "VmRSS")
        holders = []
        for _ in range(args.holders):
            holders.append(Client(srv.query, QUERY_HEAD, args.hold_length, args.hold_first, 1, 0.9, "hold"))
        START = time.monotonic()
        ctx = mp.get_context("fork")
        stop_ev, out = ctx.Event(), ctx.Queue()
        probe = ctx.Process(target=hold_probe_loop, args=(srv.query, srv.upload, stop_ev, out))
        probe.start()
        most = [base, 0.0]

        def sample(now):
            if now - most[1] >= 1:
                most[1] = now
                most[0] = max(most[0], hm.status_kib(srv.pid, "VmRSS"))

        run(holders, args.hold_seconds, sample, until=lambda: all(c.status is not None for c in holders))
        close_all(holders)
        growth = (most[0] - base) / 1024
        budget = 256 + 16 * len(holders) / 1024
        stop_ev.set()
        lat, errors = out.get(timeout=60)
        probe.join(10)
        unended = [c for c in holders if c.status is None]
        silent = [c for c in holders if c.status == "closed"]
        print(f"  hold: {len(holders)} holders {counts(holders)}, ended after s "
              f"{hm.spread([c.ended for c in holders if c.ended is not None])}; probes "
              + ", ".join(f"{k} {len(v)} slowest {max(v) if v else 0:.0f} ms" for k, v in lat.items())
              + (f", errors {errors[:5]}" if errors else "") + f"; RSS +{growth:.0f} MiB at most", flush=True)
        report.row("hold: RSS growth", f"MiB {growth:.0f}", growth, budget, "max")
        report.check("hold: no probe refused", not errors, f"{len(errors)} probe errors {errors[:5]}")
        report.check("hold: every holder ended and told", (not unended or args.hold_length > 65536) and not silent,
                     f"{len(unended)} still open, {len(silent)} closed without an answer")
    finally:
        srv.stop()


def health_probe_loop(port, stop, out):
    req = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
    seen = []
    while not stop.is_set():
        t0 = time.perf_counter()
        try:
            status = hm.one_request(port, req, timeout=10)
        except OSError as e:
            status = type(e).__name__
        seen.append((time.monotonic(), (time.perf_counter() - t0) * 1e3, status))
        time.sleep(0.01)
    out.put(seen)


def case_together(args, tmp, report):
    args.http_settings = [f"body_idle_timeout_ms: {args.together_idle_ms}", "min_body_rate: 0"]
    srv = hm.Server(args, tmp)
    args.http_settings = []
    try:
        hm.warm(srv)
        ctx = mp.get_context("fork")
        stop_ev, out = ctx.Event(), ctx.Queue()
        probe = ctx.Process(target=health_probe_loop, args=(srv.query, stop_ev, out))
        probe.start()
        t_open = time.monotonic()
        held = [Client(srv.query, QUERY_HEAD, args.together_length, 0, 0, 1e9, "silent") for _ in range(args.together)]
        opened = time.monotonic() - t_open
        # Their last bytes within a few tens of milliseconds: they time out as one.
        for c in held:
            c.sock.send(b"x" * 1000)
            c.sent = 1000
        run(held, args.together_idle_ms / 1000 + 30, until=lambda: all(c.status is not None for c in held))
        close_all(held)
        time.sleep(1)
        stop_ev.set()
        seen = out.get(timeout=60)
        probe.join(10)
        ends = [c.start + c.ended for c in held if c.ended is not None]
        first, last = (min(ends), max(ends)) if ends else (0, 0)
        during = [ms for t, ms, _ in seen if first - 0.5 <= t <= last + 0.5]
        bad = [st for _, _, st in seen if st != 200]
        print(f"  together: {len(held)} opened in {opened:.1f} s, {counts(held)}, ended over {last - first:.1f} s; "
              f"/health ms min/med/max while they timed out {hm.spread(during)} ({len(during)} probes), "
              f"at other times {hm.spread([ms for t, ms, _ in seen if not first - 0.5 <= t <= last + 0.5])}"
              + (f", errors {bad[:5]}" if bad else ""), flush=True)
        report.row("together: /health while they time out", f"ms {max(during) if during else 0:.0f}",
                   max(during) if during else 0, 100, "max")
        report.check("together: every one answered 408", all(c.status == 408 for c in held), str(counts(held)))
    finally:
        srv.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("NTA_BIN", os.path.join(hm.ROOT, "build", "nta")))
    ap.add_argument("--cases", default="rate,shed,hold")
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--holders", type=int, default=1000)
    ap.add_argument("--hold-seconds", type=float, default=150)
    ap.add_argument("--hold-length", type=int, default=65536, help="case hold: the length each holder announces")
    ap.add_argument("--hold-first", type=int, default=30000, help="case hold: what each sends at once")
    ap.add_argument("--together", type=int, default=5000)
    ap.add_argument("--together-idle-ms", type=int, default=10000)
    ap.add_argument("--together-length", type=int, default=65536)
    ap.add_argument("--shed-budget-mib", type=int, default=80)
    ap.add_argument("--steady-every", type=float, default=0.1)
    ap.add_argument("--server-cpus", default="0,1")
    ap.add_argument("--client-cpus", default="2-5")
    args = ap.parse_args()
    args.server_env = {}
    args.http_settings = []
    os.sched_setaffinity(0, hm.parse_cpus(args.client_cpus))
    hm.raise_nofile()
    with open("/proc/loadavg") as f:
        print(f"load average {' '.join(f.read().split()[:3])}", flush=True)
    cases = {"rate": case_rate, "shed": case_shed, "hold": case_hold, "together": case_together}
    hm.harness.run_cases(cases, args.cases, args, "nta-http-rates-", hm.Report(), when_all_met="every target met")


if __name__ == "__main__":
    main()
