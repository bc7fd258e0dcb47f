#!/usr/bin/env python3
"""Connections shared by flow, the header and idle time-outs, refusals written before the
rest of their body is dropped, and a burst of parked uploads ended together: measured from
outside on the built server (loopback only; every case bounded in count and time; the
server on --server-cpus, one core by default). Other flows are other loopback addresses
(127.0.0.2 and up), which every Linux loopback accepts as a source.

  bench/load/conn_flows.py [--bin build/nta] [--cases silent,trickle,refusal,parked,ramp,edges]

Cases (a fresh server each):
  silent   --hog (10,050) connections from 127.0.0.1 to the query listener that send
           nothing, reopened as the server closes them, for --seconds (120); meanwhile, from
           127.0.0.2, GET /health and a 1 KiB GraphQL POST at every checkpoint (+2, +5,
           +10, +20, +40, +60, +90, +115 s). Targets: every probe after the first 2 s
           answered 200; hog connections closed by the header time-out (20 s) after
           between 19 and 23 s.
  trickle  the same, each hog connection sending one header byte a second.
  refusal  --refusals (4,200) uploads without credentials (the upload listener asks for
           Basic credentials) announcing 65,536 bytes, sending 60,000 and then a byte every
           0.9 s. Targets: every one answered 401 within 1 s of its head; each closed within
           the drain time (2 s) + 1 s of its answer; RSS growth within the body budget
           (256 MiB) plus 16 KiB a connection.
  parked   --parked (2,000) uploads with credentials announcing 1 MiB and sending 1,000
           bytes, then nothing, the body idle time 10 s and no minimum rate, so that all are
           ended 408 within moments of each other. Targets: every one answered 408; the
           server's threads at most their count while all are parked + 32. Meanwhile, from
           127.0.0.2, a whole 20 KB upload with credentials every 20 ms (the most demanding
           request beside the burst: a body read whole takes a thread of its own): every one
           answered as with no load; and the spread of the 408s (how late the last refusal
           of the burst is, the honest client the bound delays) is printed.
  ramp     --holders (4,200) POST / on the query listener announcing 65,536 bytes, sending
           30,000 and then a byte every 0.9 s, opened as fast as they go; from another
           process, a 200 KB GraphQL POST every 50 ms from 127.0.0.2. Target: no probe
           answered 503 in the first second of the ramp (the figure for the whole ramp too).
  edges    Each rule's edges, --edge (1,000) clients each where it is a load, with the
           time-outs shortened (header 3 s, idle 3 s, drain 1 s) to keep the case short:
           header sent in 2.5 s (escapes: answered) and in 4.5 s (an honest slow link:
           closed, no answer); a 512 KiB header block at once (the most demanding honest
           header: answered); idle 2 s then a request (answered on the same connection) and
           idle 4 s (closed); a refused upload whose rest of 5,536 bytes comes within the
           drain time (the next request answered on the same connection) and one whose rest
           never comes (401 at once, closed). The connection limit's edges (a hog whose
           connections are all busy keeps them; an idle one gives way) are the silent case
           and the unit test ConnectionFlows.ANewcomerTakesThePlaceOfTheLargestFlowsIdleConnection.

Prints every figure and a verdict per target; exits 1 when a target is missed.
"""
import gzip
import multiprocessing as mp
import os
import selectors
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402

USER, PASSWORD = "loader", "s3cret-for-the-bench"
AUTH = "Authorization: " + harness.basic_auth(USER, PASSWORD) + "\r\n"
HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
GZIP_HEAD = gzip.compress(b"{}")[:10]  # what the upload routes' early look asks of a body


def start_server(args, tmp, http=None):
    """The built server on free loopback ports: the query listener without authentication,
    the upload listener plain with Basic credentials; `http` settings added to the http section."""
    return harness.start_local(args.bin, tmp, cpus=args.server_cpus,
                               change=harness.with_upload_credentials(USER, PASSWORD, http))


connect = harness.connect_from


def status_of(sock):
    """The status of the next answer on `sock`, or None when it ended first."""
    got = b""
    while b"\r\n" not in got:
        try:
            data = sock.recv(4096)
        except OSError:
            return None
        if not data:
            return None
        got += data
    return int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else None


def request(port, data, source="127.0.0.2", timeout=5):
    try:
        with connect(port, source, timeout) as s:
            s.sendall(data)
            status, _, _, _ = harness.read_answer(s)
            return status
    except OSError as e:
        return f"{type(e).__name__}"


def graphql(size):
    pad = b"q" * max(0, size - 60)
    body = b'{"query":"{ __typename }","variables":{"p":"' + pad + b'"}}'
    return (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n" + body)


def upload_head(name, length, auth=False):
    return (f"POST {harness.UPLOAD_PATH.format(name=name)} HTTP/1.1\r\nHost: x\r\n" + (AUTH if auth else "")
            + f"Content-Length: {length}\r\n\r\n").encode()


# --- silent and trickle -------------------------------------------------------------------

def checkpoint_probes(port, start, checkpoints, out):
    rows = []
    for at in checkpoints:
        time.sleep(max(0, start + at - time.monotonic()))
        t0 = time.monotonic()
        rows.append((at, request(port, HEALTH), request(port, graphql(1024)), time.monotonic() - t0))
    out.put(rows)


def case_hog(args, tmp, report, trickle):
    name = "trickle" if trickle else "silent"
    srv = start_server(args, tmp)
    try:
        sel = selectors.DefaultSelector()
        start = time.monotonic()
        checkpoints = [c for c in (2, 5, 10, 20, 40, 60, 90, 115) if c < args.seconds]
        ctx = mp.get_context("fork")
        out = ctx.Queue()
        probe = ctx.Process(target=checkpoint_probes, args=(srv.query, start, checkpoints, out))
        probe.start()
        lived, refused_at_open, opened = [], 0, 0
        end = start + args.seconds
        header = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 1000

        def open_one():
            nonlocal refused_at_open, opened
            try:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", srv.query))
                sel.register(s, selectors.EVENT_READ, [time.monotonic(), 0])
                opened += 1
            except OSError:
                refused_at_open += 1

        for _ in range(args.hog):
            open_one()
        next_byte = time.monotonic() + 1
        while time.monotonic() < end:
            for key, _ in sel.select(0.2):
                t_open = key.data[0]
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if data:
                    continue
                lived.append(time.monotonic() - t_open)
                sel.unregister(key.fileobj)
                key.fileobj.close()
                if time.monotonic() < end - 1:
                    open_one()
            now = time.monotonic()
            if trickle and now >= next_byte:
                next_byte += 1
                for key in list(sel.get_map().values()):
                    i = key.data[1]
                    if i < len(header):
                        try:
                            key.fileobj.send(header[i:i + 1])
                            key.data[1] = i + 1
                        except OSError:
                            pass
        rows = out.get(timeout=60)
        probe.join(10)
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
        by_timeout = [t for t in lived if t >= 5]
        early = [t for t in lived if t < 5]
        print(f"  {name}: {opened} hog connections opened ({args.hog} at once, reopened as closed), "
              f"{len(lived)} closed by the server: {len(early)} within 5 s of opening (made room for others), "
              f"{len(by_timeout)} later, after s {harness.spread(by_timeout) if by_timeout else '-'}", flush=True)
        for at, health, gql, took in rows:
            print(f"    +{at:>3} s: /health {health}, GraphQL 1 KiB {gql} ({took * 1e3:.0f} ms)", flush=True)
        bad = [r for r in rows if r[0] >= 2 and (r[1] != 200 or r[2] != 200)]
        report.verdict(f"{name}: probes answered at every checkpoint from +2 s", not bad,
                     f"{len(rows) - len(bad)} of {len(rows)} checkpoints")
        # Each probe's connection takes the place of one hog connection (the oldest waiting).
        in_window = [t for t in by_timeout if 19 <= t <= 23]
        outside = len(by_timeout) - len(in_window)
        report.verdict(f"{name}: hog connections closed by the header time-out (19-23 s)",
                     in_window and outside <= 2 * len(rows),
                     f"{len(in_window)} closed after {harness.spread(in_window) if in_window else '-'} s, {outside} others "
                     f"after 5 s (one made room for each of the {2 * len(rows)} probe connections at most)")
    finally:
        srv.stop()


# --- refusal ------------------------------------------------------------------------------

def case_refusal(args, tmp, report):
    srv = start_server(args, tmp)
    try:
        for i in range(10):
            request(srv.upload, upload_head(f"warm{i}", 10, auth=False) + b"x" * 10)
        base = harness.status_kib(srv.pid, "VmRSS")
        sel = selectors.DefaultSelector()
        clients = []
        most = base
        t_start = time.monotonic()
        for i in range(args.refusals):
            s = connect(srv.upload, "127.0.0.1", 10)
            s.sendall(upload_head(f"r{i}", 65536) + b"x" * 60000)
            s.setblocking(False)
            c = {"sock": s, "head": time.monotonic(), "answer": None, "status": None, "closed": None, "sent": 60000,
                 "next": time.monotonic() + 0.9, "got": b""}
            clients.append(c)
            sel.register(s, selectors.EVENT_READ, c)
            if i % 200 == 0:
                most = max(most, harness.status_kib(srv.pid, "VmRSS"))
            for key, _ in sel.select(0):
                refusal_read(key, sel)
        end = time.monotonic() + 30
        while time.monotonic() < end and sel.get_map():
            for key, _ in sel.select(0.1):
                refusal_read(key, sel)
            now = time.monotonic()
            for c in clients:
                if c["closed"] is None and c["sent"] < 65536 and now >= c["next"]:
                    try:
                        c["sock"].send(b"x")
                        c["sent"] += 1
                    except OSError:
                        pass
                    c["next"] += 0.9
            most = max(most, harness.status_kib(srv.pid, "VmRSS"))
        ramp = time.monotonic() - t_start
        for c in clients:
            c["sock"].close()
        answered = [c for c in clients if c["status"] == 401]
        waits = [c["answer"] - c["head"] for c in answered]
        closes = [c["closed"] - c["answer"] for c in answered if c["closed"] is not None]
        statuses = {}
        for c in clients:
            statuses[c["status"]] = statuses.get(c["status"], 0) + 1
        growth = (most - base) / 1024
        bound = 256 + args.refusals * 16 / 1024
        print(f"  refusal: {args.refusals} uploads in {ramp:.1f} s, answers {sorted(statuses.items(), key=str)}; "
              f"401 after its head s {harness.spread(waits, '{:.3f}') if waits else '-'}; closed after its answer s "
              f"{harness.spread(closes, '{:.2f}') if closes else '-'}; RSS +{growth:.0f} MiB at most", flush=True)
        report.verdict("refusal: every one answered 401 within 1 s of its head",
                     len(answered) == args.refusals and max(waits) <= 1.0,
                     f"{len(answered)} of {args.refusals}, slowest {max(waits) if waits else 0:.3f} s")
        report.verdict("refusal: closed within the drain time + 1 s of the answer",
                     len(closes) == len(answered) and (not closes or max(closes) <= 3.0),
                     f"{len(closes)} closed, slowest {max(closes) if closes else 0:.2f} s")
        report.verdict("refusal: RSS within the body budget + 16 KiB a connection", growth <= bound,
                     f"+{growth:.0f} MiB, bound {bound:.0f} MiB")
    finally:
        srv.stop()


def refusal_read(key, sel):
    c = key.data
    data = harness.recv_ready(key.fileobj)
    if data is None:
        return
    now = time.monotonic()
    if data:
        c["got"] += data
        if c["answer"] is None and b"\r\n" in c["got"]:
            c["answer"] = now
            c["status"] = int(c["got"].split(b" ", 2)[1]) if c["got"].startswith(b"HTTP/1.1 ") else "bad"
        return
    c["closed"] = now
    if c["status"] is None:
        c["status"] = "closed"
    sel.unregister(key.fileobj)


# --- parked -------------------------------------------------------------------------------

def whole_upload():
    body = gzip.compress(os.urandom(15000) + b"{}" * 2500)
    return upload_head("whole", len(body), auth=True) + body


def whole_uploads(port, stop, out):
    data = whole_upload()
    rows = []
    while not stop.is_set():
        t0 = time.monotonic()
        rows.append((t0, request(port, data, timeout=10), time.monotonic() - t0))
        time.sleep(max(0, 0.02 - (time.monotonic() - t0)))
    out.put(rows)


def case_parked(args, tmp, report):
    srv = start_server(args, tmp, http={"body_idle_timeout_ms": 10000, "min_body_rate": 0})
    try:
        ctx = mp.get_context("fork")
        stop, out = ctx.Event(), ctx.Queue()
        # The answer with no load, which the probes beside the burst are to get.
        expected = [request(srv.upload, whole_upload(), timeout=10)]
        probe = ctx.Process(target=whole_uploads, args=(srv.upload, stop, out))
        socks = []
        for i in range(args.parked):
            s = connect(srv.upload, "127.0.0.1", 30)
            s.sendall(upload_head(f"p{i}", 1 << 20, auth=True) + GZIP_HEAD + b"x" * 990)
            socks.append(s)
        time.sleep(2)
        steady = harness.status_kib(srv.pid, "Threads")
        most = steady
        sel = selectors.DefaultSelector()
        for s in socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        statuses = {}
        ended_at = []
        probe.start()
        end = time.monotonic() + 30
        while time.monotonic() < end and sel.get_map():
            for key, _ in sel.select(0.01):
                st = status_of_nb(key.fileobj)
                statuses[st] = statuses.get(st, 0) + 1
                ended_at.append(time.monotonic())
                sel.unregister(key.fileobj)
            most = max(most, harness.status_kib(srv.pid, "Threads"))
        time.sleep(1)
        stop.set()
        rows = out.get(timeout=60)
        probe.join(10)
        for s in socks:
            s.close()
        spread = (max(ended_at) - min(ended_at)) if ended_at else 0
        during = [(t, st, took) for t, st, took in rows if ended_at and t >= min(ended_at) - 0.5]
        bad = [st for _, st, _ in during if st != expected[0]]
        took = [x for _, _, x in during]
        print(f"  parked: {args.parked} uploads parked, threads {steady} while parked, at most {most} as they "
              f"ended; answers {sorted(statuses.items(), key=str)}; the 408s spread over {spread:.2f} s", flush=True)
        print(f"  parked: whole 20 KB uploads from 127.0.0.2 while they ended: {len(during)}, answered "
              f"{expected[0]} with no load, otherwise: {len(bad)} {bad[:5]}; ms "
              f"{harness.spread([x * 1e3 for x in took]) if took else '-'}", flush=True)
        report.verdict("parked: whole uploads beside the burst answered as with no load", during and not bad,
                     f"{len(during) - len(bad)} of {len(during)}")
        report.verdict("parked: every one answered 408", statuses.get(408, 0) == args.parked,
                     f"{statuses.get(408, 0)} of {args.parked}")
        report.verdict("parked: threads at most steady + 32", most <= steady + 32, f"{most} (steady {steady})")
    finally:
        srv.stop()


def status_of_nb(sock):
    sock.setblocking(True)
    sock.settimeout(2)
    return status_of(sock)


# --- ramp ---------------------------------------------------------------------------------

def ramp_probes(port, stop, out):
    rows = []
    body = graphql(200_000)
    while not stop.is_set():
        t0 = time.monotonic()
        rows.append((t0, request(port, body, timeout=10)))
        time.sleep(max(0, 0.05 - (time.monotonic() - t0)))
    out.put(rows)


def case_ramp(args, tmp, report):
    srv = start_server(args, tmp)
    try:
        ctx = mp.get_context("fork")
        stop, out = ctx.Event(), ctx.Queue()
        probe = ctx.Process(target=ramp_probes, args=(srv.query, stop, out))
        probe.start()
        time.sleep(1)
        start = time.monotonic()
        socks = []
        head = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 65536\r\n\r\n"
        for _ in range(args.holders):
            try:
                s = connect(srv.query, "127.0.0.1", 10)
                s.sendall(head + b"x" * 30000)
                s.setblocking(False)
                socks.append(s)
            except OSError:
                pass
        opened = time.monotonic() - start
        end = time.monotonic() + 8
        while time.monotonic() < end:
            for s in socks:
                try:
                    s.send(b"x")
                except OSError:
                    pass
            time.sleep(0.9)
        stop.set()
        rows = out.get(timeout=60)
        probe.join(10)
        for s in socks:
            s.close()
        first = [st for t, st in rows if start <= t < start + 1]
        during = [st for t, st in rows if t >= start]
        bad_first = [st for st in first if st != 200]
        bad = [st for st in during if st != 200]
        print(f"  ramp: {len(socks)} holders opened in {opened:.1f} s; 200 KB probes in the first second "
              f"{len(first)}, not 200: {bad_first}; over the ramp and 8 s after {len(during)}, not 200: "
              f"{len(bad)} {bad[:5]}", flush=True)
        report.verdict("ramp: no 200 KB probe refused in the first second", not bad_first,
                     f"{len(bad_first)} of {len(first)} refused")
    finally:
        srv.stop()


# --- edges --------------------------------------------------------------------------------

def sources(n):
    """n distinct loopback addresses, 127.0.1.x and up."""
    return [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(n)]


def drive(socks_plan, seconds):
    """Each entry: (sock, [(at, bytes), ...]) sent at those offsets; returns each socket's
    first status (None: ended without an answer) once all are done or `seconds` passed."""
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    state = []
    for s, steps in socks_plan:
        s.setblocking(False)
        st = {"sock": s, "steps": list(steps), "got": b"", "status": "pending"}
        state.append(st)
        sel.register(s, selectors.EVENT_READ, st)
    end = start + seconds
    while time.monotonic() < end and sel.get_map():
        now = time.monotonic() - start
        for st in state:
            while st["steps"] and st["steps"][0][0] <= now and st["status"] == "pending":
                try:
                    st["sock"].send(st["steps"].pop(0)[1])
                except OSError:
                    st["steps"].clear()
        for key, _ in sel.select(0.02):
            st = key.data
            data = harness.recv_ready(key.fileobj)
            if data is None:
                continue
            if data:
                st["got"] += data
                if b"\r\n" not in st["got"]:
                    continue
                st["status"] = int(st["got"].split(b" ", 2)[1])
            else:
                st["status"] = None
            sel.unregister(key.fileobj)
    sel.close()
    return [st["status"] for st in state]


def case_edges(args, tmp, report):
    n = args.edge
    srv = start_server(args, tmp, http={"read_header_timeout_ms": 3000, "idle_timeout_ms": 3000, "drain_timeout_ms": 1000})
    try:
        req = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 40 + b"\r\n\r\n"
        pieces = [req[i:i + 10] for i in range(0, len(req), 10)]

        def spread_over(secs):
            return [(secs * i / (len(pieces) - 1), p) for i, p in enumerate(pieces)]

        for label, secs, want in (("header in 2.5 s (escapes)", 2.5, 200), ("header in 4.5 s (cut)", 4.5, None)):
            plan = [(connect(srv.query, src), spread_over(secs)) for src in sources(n)]
            got = drive(plan, secs + 3)
            for s, _ in plan:
                s.close()
            ok = sum(1 for g in got if g == want)
            print(f"  edges: {label}: {ok} of {n} as expected ({want}); others {sorted(set(map(str, got)))}", flush=True)
            report.verdict(f"edges: {label}", ok == n, f"{ok} of {n}")
        big = b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"".join(
            b"X-Big-%d: %s\r\n" % (i, b"v" * 60000) for i in range(8)) + b"\r\n"
        m = max(1, n // 10)
        plan = [(connect(srv.query, src), [(0, big)]) for src in sources(m)]
        got = drive(plan, 10)
        for s, _ in plan:
            s.close()
        ok = sum(1 for g in got if g == 200)
        print(f"  edges: {len(big)} B header at once: {ok} of {m} answered 200", flush=True)
        report.verdict("edges: the largest honest header served", ok == m, f"{ok} of {m}")
        # Idle between requests: the first request is answered, then the second after the pause.
        for label, pause, want in (("idle 2 s then a request", 2.0, 200), ("idle 4 s", 4.0, None)):
            socks = [connect(srv.query, src) for src in sources(n)]
            first = drive([(s, [(0, HEALTH)]) for s in socks], 5)
            second = drive([(s, [(pause, HEALTH)]) for s in socks], pause + 3)
            for s in socks:
                s.close()
            ok = sum(1 for a, b in zip(first, second) if a == 200 and b == want)
            print(f"  edges: {label}: {ok} of {n} as expected", flush=True)
            report.verdict(f"edges: {label}", ok == n, f"{ok} of {n}")
        # Refused uploads: the rest in time keeps the connection; never, it closes.
        for label, rest_at, want in (("rest within the drain time", 0.5, 200), ("rest never", None, None)):
            socks = [connect(srv.upload, src) for src in sources(n)]
            first = drive([(s, [(0, upload_head(f"e{i}", 65536) + b"x" * 60000)]) for i, s in enumerate(socks)], 5)
            steps = [(rest_at, b"x" * 5536 + HEALTH)] if rest_at is not None else []
            second = drive([(s, steps) for s in socks], 4)
            for s in socks:
                s.close()
            ok = sum(1 for a, b in zip(first, second) if a == 401 and b == want)
            print(f"  edges: refused upload, {label}: {ok} of {n} as expected (401 then {want})", flush=True)
            report.verdict(f"edges: refused upload, {label}", ok == n, f"{ok} of {n}")
    finally:
        srv.stop()


def main():
    ap = harness.arguments(__doc__, "silent,trickle,refusal,parked,ramp,edges", client_cpus="2-5")
    ap.add_argument("--hog", type=int, default=10050)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--refusals", type=int, default=4200)
    ap.add_argument("--parked", type=int, default=2000)
    ap.add_argument("--holders", type=int, default=4200)
    ap.add_argument("--edge", type=int, default=1000)
    args = ap.parse_args()
    harness.pin_clients(args.server_cpus, args.client_cpus)
    report = harness.Report()
    cases = {"silent": lambda a, t, r: case_hog(a, t, r, False), "trickle": lambda a, t, r: case_hog(a, t, r, True),
             "refusal": case_refusal, "parked": case_parked, "ramp": case_ramp, "edges": case_edges}
    harness.run_cases(cases, args.cases, args, "nta-conn-flows-", report)

if __name__ == "__main__":
    main()
