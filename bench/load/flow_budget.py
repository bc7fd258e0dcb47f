#!/usr/bin/env python3
"""One flow holding a budget against every other client, measured from outside on the
built server (server on one core through taskset, loopback only, every case bounded in
count and time). The holders come from 127.0.0.1, every other client from 127.0.0.2: two
flows, as two hosts would be.

  bench/load/flow_budget.py [--bin build/nta] [--cases trickle,steady,upload,reconnect,orgs,answers]
                            [--seconds 150] [--holders 4700]

Cases (a fresh server each):
  trickle    --holders POST / on the query listener, no credentials, announcing 65,536
             bytes, sending 30,000 at once and then a byte every 0.9 s; each reopened when
             it ends, for --seconds.
  steady     The same sending 300 bytes a second after the first 30,000 (just above the
             minimum body rate of 240 B/s: the client just fast enough to escape the rate).
  upload     The trickle's holders on the upload listener, with Basic credentials.
  reconnect  --holders connections that each send a 30,000-byte part of a 65,536-byte
             body and are closed and reopened every 0.9 s (never a second old).
  orgs       --org-holders (4,000) slow holders on the upload listener with Basic
             credentials, each naming its own organization; meanwhile the victim
             organization's 4 uploads of 6 MiB from the other address, each sent 1 MiB at a
             time with a pause of 1.5 s between (paused: slow for a while, not for ever).
             Target: 4 of 4 answered by the route (not 503, 408 or closed). The most
             demanding honest upload beside them: --victims 1 --victim-mib 60 (inside the
             64 MiB cap, a quarter of the body budget) --orgs-seconds 150.
  In each of the five, from the other address, a checkpoint every second: one 1 KiB and one
  200 KB GraphQL POST on the query listener and one 20 KB and one 157 KB upload on the
  upload listener (with the credentials when it asks for them). Target: every probe at
  every checkpoint answered as before the load (none 503, none closed).
  answers    --readers (300) clients asking a GraphQL answer of about 2.4 MB each (720 MB
             against the 128 MiB answer budget), reading 1,460 bytes a second (six times the
             minimum answer rate), for --answer-seconds (40). Targets: no reader whose answer
             began is cut while it reads; every answer beyond the budget refused 503 with
             Retry-After before any byte of it (the first bytes are a 503 head); the others
             begun (200). The honest client it may pick by mistake: the reader of a begun
             answer that is quiet for a second (its kernel's queue moves only now and then).

Prints every figure and a verdict per target; exits 1 when a target is missed.
"""
import gzip
import json
import multiprocessing as mp
import os
import random
import selectors
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402

HOLDER_ADDR, OTHER_ADDR = "127.0.0.1", "127.0.0.2"
USER, PASSWORD = "flow", "budget-test-password"
BASIC = harness.basic_auth(USER, PASSWORD)
UPLOAD_PATH = harness.UPLOAD_PATH


def start_server(args, tmp, basic=False):
    """The built server on free loopback ports, as http_memory's, the upload listener with
    Basic credentials when `basic` (.basic)."""
    srv = harness.start_local(args.bin, tmp, cpus=args.server_cpus,
                              change=harness.with_upload_credentials(USER, PASSWORD) if basic else None)
    srv.basic = basic
    return srv


def connect(port, addr, timeout=10):
    return harness.connect_from(port, addr, timeout)


def exchange(port, data, addr=OTHER_ADDR, timeout=15):
    with connect(port, addr, timeout) as s:
        s.sendall(data)
        status, _, body, _ = harness.read_answer(s)
        return status, body


# --- what the other clients send -------------------------------------------------------------

QUERY_HEAD = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"


def graphql(body):
    return (QUERY_HEAD + f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def gz_facts(size):
    """A gzip upload body of about `size` bytes (facts of random values)."""
    rnd = random.Random(size)
    facts, n = [], 64
    while True:
        while len(facts) < n:
            facts.append(b'"f%d":"%s"' % (len(facts), rnd.randbytes(12).hex().encode()))
        body = gzip.compress(b'{"certname":"probe","values":{' + b",".join(facts) + b'},"package_inventory":[]}')
        if len(body) >= size:
            return body
        n = int(n * size / max(1, len(body))) + 16


def upload(name, body, basic, org=None, length=None):
    head = f"POST {UPLOAD_PATH.format(name=name)} HTTP/1.1\r\nHost: x\r\nContent-Length: {length or len(body)}\r\n"
    if basic:
        head += f"Authorization: {BASIC}\r\nNTA-Organization: {org or 'org_victim'}\r\n"
    return (head + "\r\n").encode() + body


def probe_kinds(srv):
    small = b'{"query":"{ __typename }","variables":{"p":"' + b"q" * 980 + b'"}}'
    large = b'{"query":"{ __typename }","variables":{"p":"' + b"q" * 200000 + b'"}}'
    return [("graphql 1 KiB", srv.query, lambda n: graphql(small)),
            ("graphql 200 KB", srv.query, lambda n: graphql(large)),
            ("upload 20 KB", srv.upload, lambda n, b=gz_facts(20000): upload(f"probe{n}", b, srv.basic)),
            ("upload 157 KB", srv.upload, lambda n, b=gz_facts(157000): upload(f"probe{n}", b, srv.basic))]


def expected(srv):
    """Each probe's answer with no load: what it must stay."""
    out = {}
    for kind, port, make in probe_kinds(srv):
        out[kind] = exchange(port, make(0))[0]
    return out


def probe_loop(srv, want, stop, out, every=1.0):
    rows, start, n = [], time.monotonic(), 0
    while not stop.is_set():
        t = time.monotonic()
        row = {"at": t - start}
        for kind, port, make in probe_kinds(srv):
            t0 = time.perf_counter()
            try:
                status, body = exchange(port, make(n))
                row[kind] = (status, (time.perf_counter() - t0) * 1e3, body[:120] if status != want[kind] else b"")
            except OSError as e:
                row[kind] = (f"{type(e).__name__}", (time.perf_counter() - t0) * 1e3, b"")
        rows.append(row)
        n += 1
        stop.wait(max(0.0, every - (time.monotonic() - t)))
    out.put(rows)


class Probes:
    def __init__(self, srv, want):
        ctx = mp.get_context("fork")
        self.stop_ev, self.out = ctx.Event(), ctx.Queue()
        self.proc = ctx.Process(target=probe_loop, args=(srv, want, self.stop_ev, self.out))
        self.proc.start()

    def finish(self):
        self.stop_ev.set()
        rows = self.out.get(timeout=60)
        self.proc.join(10)
        return rows


# --- the holders: one flow, many connections, on a schedule ---------------------------------

class Holder:
    """A request whose body goes out on a schedule: `first` bytes, then `piece` every
    `every` s; with `lifetime`, closed and reopened that long after it opened."""

    def __init__(self, eng, i):
        self.eng, self.i, self.sock = eng, i, None
        self.open()

    def open(self):
        e = self.eng
        self.sock = None
        try:
            s = connect(e.port, HOLDER_ADDR, 5)
            s.sendall(e.head(self.i) + e.payload[:e.first])
            s.setblocking(False)
        except OSError:
            e.failed_opens += 1
            self.retry = time.monotonic() + 0.5
            return
        self.sock, self.sent, self.got = s, e.first, b""
        self.opened = time.monotonic()
        self.next = self.opened + e.every
        e.opens += 1
        e.sel.register(s, selectors.EVENT_READ, self)

    def close(self):
        if self.sock:
            self.eng.sel.unregister(self.sock)
            self.sock.close()
            self.sock = None
            self.retry = time.monotonic()

    def tick(self, now):
        e = self.eng
        if self.sock is None:
            if e.reopen and now >= self.retry:
                self.open()
            return
        if e.lifetime and now - self.opened >= e.lifetime:
            e.cycled += 1
            self.close()
            return
        if now < self.next or self.sent >= e.length:
            return
        n = min(e.piece, e.length - self.sent)
        try:
            self.sock.send(e.payload[self.sent:self.sent + n])
            self.sent += n
        except (BlockingIOError, BrokenPipeError, ConnectionResetError):
            pass
        self.next += e.every

    def readable(self):
        data = harness.recv_ready(self.sock)
        if data is None:
            return
        self.got += data
        if data and b"\r\n\r\n" not in self.got:
            return
        status = int(self.got.split(b" ", 2)[1]) if self.got.startswith(b"HTTP/1.1 ") else "closed"
        self.eng.ends[status] = self.eng.ends.get(status, 0) + 1
        self.close()


class Engine:
    def __init__(self, port, head, n, length=65536, first=30000, piece=1, every=0.9, lifetime=0, reopen=True,
                 payload=None):
        self.port, self.head, self.length, self.first = port, head, length, first
        # An upload's holders send what reads as gzip, so that nothing refuses them from
        # their first bytes.
        self.payload = (payload or b"x" * length)[:length].ljust(length, b"x")
        self.piece, self.every, self.lifetime, self.reopen = piece, every, lifetime, reopen
        self.sel = selectors.DefaultSelector()
        self.opens = self.failed_opens = self.cycled = 0
        self.ends = {}
        self.holders = []
        self.n = n

    def run(self, seconds, later=None):
        """For `seconds`; `later` = (delay, f): f() once, `delay` s in."""
        start = time.monotonic()
        end = start + seconds
        while time.monotonic() < end:
            if later and time.monotonic() - start >= later[0]:
                later[1]()
                later = None
            # Opened a few hundred a turn, so that the schedule goes on while they open.
            while len(self.holders) < self.n and len(self.holders) % 200 != 199:
                self.holders.append(Holder(self, len(self.holders)))
            if len(self.holders) < self.n:
                self.holders.append(Holder(self, len(self.holders)))
            for key, _ in self.sel.select(0.02) if self.sel.get_map() else []:
                if key.data.sock is not None:
                    key.data.readable()
            now = time.monotonic()
            for h in self.holders:
                h.tick(now)
        for h in self.holders:
            h.close()
        self.sel.close()

    def held(self):
        return sum(1 for h in self.holders if h.sock is not None)


def query_head(i):
    return (QUERY_HEAD + "Content-Length: 65536\r\n\r\n").encode()


# 65,536 bytes that begin as gzip does.
GZ_PAYLOAD = gzip.compress(random.Random(7).randbytes(65000), 1)


def upload_head(i, org="org_holders"):
    return (f"POST {UPLOAD_PATH.format(name=f'h{i}')} HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n"
            f"Authorization: {BASIC}\r\nNTA-Organization: {org}\r\n\r\n").encode()


def judge_probes(label, rows, want, report, skip_first=0.0):
    bad = []
    lat = {}
    for row in rows:
        for kind, w in want.items():
            status, ms, body = row[kind]
            lat.setdefault(kind, []).append(ms)
            if row["at"] >= skip_first and status != w:
                bad.append(f"{kind} {status} at +{row['at']:.0f}s {body!r}")
    for kind, xs in lat.items():
        print(f"  {label}: {kind} answered {want[kind]} expected; ms {harness.spread(xs)}", flush=True)
    print(f"  {label}: {len(rows)} checkpoints, {len(bad)} probes not answered as before", flush=True)
    for b in bad[:8]:
        print(f"    {b}", flush=True)
    report.check(f"{label}: every probe answered at every checkpoint", not bad and rows,
                 f"{len(bad)} of {len(rows) * len(want)}")


def holder_case(args, tmp, report, label, basic, make_engine):
    srv = start_server(args, tmp, basic=basic)
    try:
        want = expected(srv)
        print(f"{label}: answers with no load {want}", flush=True)
        eng = make_engine(srv)
        probes = Probes(srv, want)
        t0 = time.monotonic()
        eng.run(args.seconds)
        rows = probes.finish()
        print(f"  {label}: {eng.n} holders, {eng.opens} opened ({eng.failed_opens} failed, {eng.cycled} cycled) in "
              f"{time.monotonic() - t0:.0f} s; ended {sorted(eng.ends.items(), key=str)}", flush=True)
        judge_probes(label, rows, want, report)
    finally:
        srv.stop()


def case_trickle(args, tmp, report):
    holder_case(args, tmp, report, "trickle", False,
                lambda srv: Engine(srv.query, query_head, args.holders))


def case_steady(args, tmp, report):
    # 300 B/s: 150 bytes every half second.
    holder_case(args, tmp, report, "steady", False,
                lambda srv: Engine(srv.query, query_head, args.holders, piece=150, every=0.5))


def case_upload(args, tmp, report):
    holder_case(args, tmp, report, "upload", True,
                lambda srv: Engine(srv.upload, upload_head, args.holders, payload=GZ_PAYLOAD))


def case_reconnect(args, tmp, report):
    holder_case(args, tmp, report, "reconnect", False,
                lambda srv: Engine(srv.query, query_head, args.holders, lifetime=0.9))


def victim_upload(port, i, mib, out):
    body = gzip.compress(os.urandom(int(mib * (1 << 20))), 1)
    data = upload(f"victim{i}", body, True, "org_victim")
    t0 = time.monotonic()
    try:
        with connect(port, OTHER_ADDR, 60) as s:
            for at in range(0, len(data), 1 << 20):
                s.sendall(data[at:at + (1 << 20)])
                time.sleep(1.5)
            status, _, body, _ = harness.read_answer(s)
            out.put((i, status, body[:100], time.monotonic() - t0))
    except OSError as e:
        out.put((i, type(e).__name__, b"", time.monotonic() - t0))


def case_orgs(args, tmp, report):
    srv = start_server(args, tmp, basic=True)
    try:
        want = expected(srv)
        print(f"orgs: answers with no load {want}", flush=True)
        eng = Engine(srv.upload, lambda i: upload_head(i, f"org_h{i}"), args.org_holders, payload=GZ_PAYLOAD)
        probes = Probes(srv, {k: v for k, v in want.items()})
        ctx = mp.get_context("fork")
        out = ctx.Queue()
        # The victims start once the holders are all open and holding.
        victims = []

        def start_victims():
            for i in range(args.victims):
                p = ctx.Process(target=victim_upload, args=(srv.upload, i, args.victim_mib, out))
                p.start()
                victims.append(p)

        eng.run(args.orgs_seconds, later=(15, start_victims))
        results = [out.get(timeout=300) for _ in range(args.victims)]
        for p in victims:
            p.join(10)
        rows = probes.finish()
        print(f"  orgs: {eng.n} holders, {eng.opens} opened; ended {sorted(eng.ends.items(), key=str)}", flush=True)
        print(f"  orgs: the victim's uploads {[(i, s, round(t, 1)) for i, s, _, t in sorted(results)]}", flush=True)
        answered = [r for r in results if isinstance(r[1], int) and r[1] not in (408, 413, 503)]
        report.check(f"orgs: the victim organization's {args.victims} uploads answered", len(answered) == args.victims,
                     f"{len(answered)} of {args.victims}: {[(s, b) for _, s, b, _ in results]}")
        judge_probes("orgs", rows, want, report)
    finally:
        srv.stop()


# --- answers: readers at six times the floor -------------------------------------------------

def schema_query(aliases):
    fields = " ".join(f"a{i}:__schema{{types{{name fields{{name type{{name}}}}}}}}" for i in range(aliases))
    return json.dumps({"query": "{" + fields + "}"}).encode()


def case_answers(args, tmp, report):
    srv = start_server(args, tmp)
    try:
        status, body = exchange(srv.query, graphql(schema_query(8)))
        aliases = max(1, round(8 * 2.4e6 / len(body)))
        request = graphql(schema_query(aliases))
        status, body = exchange(srv.query, request)
        print(f"answers: {aliases} aliases, answer {len(body)} bytes ({status})", flush=True)
        sel = selectors.DefaultSelector()
        readers = []
        for i in range(args.readers):
            s = socket.socket()
            # A small receive buffer, so that the reader's pace is what the server sees.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.bind((HOLDER_ADDR, 0))
            s.settimeout(10)
            s.connect(("127.0.0.1", srv.query))
            s.sendall(request)
            s.setblocking(False)
            r = {"sock": s, "got": b"", "status": None, "cut": None, "start": time.monotonic(), "read": 0}
            readers.append(r)
            sel.register(s, selectors.EVENT_READ, r)
        rate, end = args.answer_rate, time.monotonic() + args.answer_seconds
        while time.monotonic() < end:
            for key, _ in sel.select(0.05):
                r = key.data
                now = time.monotonic()
                # Never ahead of `rate` bytes a second since it asked (a 503 is read whole).
                allowed = int(rate * (now - r["start"])) + 1460 - r["read"]
                if r["status"] is None:
                    allowed = max(allowed, 4096)
                if allowed <= 0:
                    continue
                try:
                    data = r["sock"].recv(min(allowed, 65536))
                except BlockingIOError:
                    continue
                except OSError as e:
                    data, r["cut"] = b"", type(e).__name__
                if not data:
                    r["cut"] = r["cut"] or "closed"
                    r["cut_at"] = now - r["start"]
                    sel.unregister(r["sock"])
                    continue
                r["read"] += len(data)
                if r["status"] is None:
                    r["got"] += data
                    if b"\r\n\r\n" in r["got"]:
                        r["status"] = int(r["got"].split(b" ", 2)[1])
                        r["retry"] = b"Retry-After:" in r["got"].split(b"\r\n\r\n")[0]
                        if r["status"] != 200:
                            sel.unregister(r["sock"])
            # Readers whose turn has not come are not polled: sleep a little.
            time.sleep(0.01)
        begun = [r for r in readers if r["status"] == 200]
        refused = [r for r in readers if r["status"] == 503]
        cut = [r for r in begun if r["cut"]]
        other = [r for r in readers if r["status"] not in (200, 503)]
        no_retry = [r for r in refused if not r["retry"]]
        rates = [r["read"] / args.answer_seconds for r in begun]
        print(f"  answers: {len(begun)} begun (read {harness.spread(rates, '{:.0f}')} B/s), {len(refused)} refused 503, "
              f"{len(cut)} begun and cut {[(r['cut'], round(r['cut_at'], 1)) for r in cut[:5]]}, "
              f"{len(other)} other {[(r['status'], r['cut']) for r in other[:5]]}", flush=True)
        for r in readers:
            r["sock"].close()
        sel.close()
        report.check("answers: no reader of a begun answer cut", not cut and begun, f"{len(cut)} of {len(begun)}")
        report.check("answers: the rest refused 503 with Retry-After before a byte of them", not other and not no_retry,
                     f"{len(other)} neither begun nor refused, {len(no_retry)} 503 without Retry-After")
    finally:
        srv.stop()


def main():
    ap = harness.arguments(__doc__, "trickle,steady,upload,reconnect,orgs,answers", client_cpus="2-5")
    ap.add_argument("--seconds", type=float, default=150)
    ap.add_argument("--holders", type=int, default=4700)
    ap.add_argument("--org-holders", type=int, default=4000)
    ap.add_argument("--victims", type=int, default=4, help="case orgs: the victim organization's uploads")
    ap.add_argument("--victim-mib", type=float, default=6, help="case orgs: each of them, MiB before gzip")
    ap.add_argument("--orgs-seconds", type=float, default=60, help="length of case orgs (victims from +15 s)")
    ap.add_argument("--readers", type=int, default=300)
    ap.add_argument("--answer-rate", type=float, default=1460)
    ap.add_argument("--answer-seconds", type=float, default=40)
    args = ap.parse_args()
    harness.pin_clients(args.server_cpus, args.client_cpus, disjoint=True)
    cases = {"trickle": case_trickle, "steady": case_steady, "upload": case_upload, "reconnect": case_reconnect,
             "orgs": case_orgs, "answers": case_answers}
    harness.run_cases(cases, args.cases, args, "nta-flow-budget-", harness.Report(), when_all_met="every target met")

if __name__ == "__main__":
    main()
