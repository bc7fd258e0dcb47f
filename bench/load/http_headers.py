#!/usr/bin/env python3
"""Header blocks that are shed, parked or trickled, measured from outside on the built server
(loopback only, every case bounded in time). Uses http_memory.py's server set-up.

  bench/load/http_headers.py [--bin build/nta] [--cases shed,parked,trickle,flood] [--rounds N]
                        [--old-bin DIR/build/nta] [--server-cpus 0,1] [--client-cpus 2-5]

Cases (a fresh server per round):
  shed     Connections streaming header blocks that never end, past the unfinished-header
           budget, so that the oldest are shed while their reads are in flight: each of
           --shed-rounds rounds (20) opens connections that each send a first field of 6,000
           bytes, then bursts of 60 KB of 2 KB fields up to about 1 MB within 1.9 s, and
           closes them after --hold-seconds (2.5; plain victims: --plain-hold-seconds, 6, so
           that a loaded server has read what they sent). Four kinds of round: 100 TLS
           victims on the upload listener; 55 plain connections first filling the budget
           with 900 KB headers, then 40 TLS victims; 60 TLS victims, then 70 plain
           connections sending 900 KB headers, which shed the older TLS ones while they
           stream; 100 plain victims on the query listener. Targets: the server stays up
           and answers GET /health after every round; each shed connection is shed once
           (its debug line "closing the oldest" written once).
  parked   400 connections each sending a 600 KB header block (10 fields of 60,000 bytes)
           for POST / with Expect: 100-continue and a body that never comes, one after the
           other. Targets: VmHWM growth <= 72 MiB; the shed ones are the oldest (at most 1 in
           100 of those closed by the server newer than the oldest left open: the server
           orders them by when it first held their bytes).
  trickle  60 connections each trickling a 900 KB header block (--trickle-piece bytes every
           --trickle-every seconds), then ending it and reading the answer, meanwhile GET
           /health (and a GraphQL POST, an upload) from another process. Measured on --bin
           and, when given, on --old-bin, alternating in the same run. Targets: server CPU
           (user + system) of --bin within 1.2x of --old-bin's (median of the per-round
           ratios); the slowest /health within 100 ms. --perf DIR records each round's server
           profile there (perf record -g).
  flood    --flood (1,200) requests GET /health with --flood-kb (600) KB of header fields
           each (10 fields of 60,000 bytes), sent at once from --flood-senders (8) processes
           on connections of their own, each reading its answer; a 1 KiB GraphQL POST sent
           --flood-probe-after (0.3) s into the flood from another process, then every 0.25 s
           until the flood is answered. Measured on --bin and, when given, --old-bin,
           alternating over --rounds. Targets: every probe answered 200 within 1 s; the
           server's CPU per flood header byte and how long the flood took printed.

Prints every figure and a verdict per target; exits 1 when a target is missed.
"""
import argparse
import multiprocessing as mp
import os
import re
import selectors
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_memory as hm  # noqa: E402

MIB = 1 << 20
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system CPU of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def closed_by_server(sock):
    """Whether the peer ended the stream (what it sent before is read and dropped)."""
    sock.setblocking(False)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except (BlockingIOError, ssl.SSLWantReadError, InterruptedError):
        return False
    except (OSError, ssl.SSLError):
        return True


def health_ok(port):
    try:
        return hm.one_request(port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", timeout=5) == 200
    except OSError:
        return False


# --- shed: unfinished headers shed while their reads are in flight --------------------------

FIRST = b"GET /health HTTP/1.1\r\nHost: x\r\nX-V0: " + b"v" * 6000 + b"\r\n"
BURST = (b"X-V: " + b"v" * 1990 + b"\r\n") * 30  # about 60 KB


def client_ctx():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def victim(port, ctx, stop_at, out, i):
    """One connection streaming a header that never ends until stop_at; out[i]: 'shed' when
    the server closed it first, else 'open'."""
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=5)
        s = ctx.wrap_socket(raw) if ctx else raw
    except (OSError, ssl.SSLError) as e:
        out[i] = f"connect {type(e).__name__}"
        return
    out[i] = "open"
    try:
        s.sendall(FIRST)
        sent, every = len(FIRST), 1.9 / 17
        next_at = time.time()
        while time.time() < stop_at and sent < 1000 * 1000:
            time.sleep(max(0.0, next_at - time.time()))
            s.sendall(BURST)
            sent += len(BURST)
            next_at += every
        while time.time() < stop_at:
            time.sleep(0.05)
        if closed_by_server(s):
            out[i] = "shed"
    except (OSError, ssl.SSLError):
        out[i] = "shed"
    finally:
        try:
            s.close()
        except OSError:
            pass


def filler_connections(port, n, per=900 * 1000):
    field = b"X-Fill: " + b"f" * 8000 + b"\r\n"
    block = b"GET /health HTTP/1.1\r\nHost: x\r\n" + field * (per // len(field))
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        try:
            s.sendall(block)
        except OSError:
            pass
        socks.append(s)
    return socks


def shed_round(args, srv, kind, n_victims):
    """One round: (shed victims, shed fillers, victims)."""
    fillers = []
    if kind == "tls+plain":
        base = hm.status_kib(srv.pid, "VmRSS")
        fillers = filler_connections(srv.query, 55)
        # Until the server holds them (a loaded machine reads them slowly).
        end = time.time() + 10
        while hm.status_kib(srv.pid, "VmRSS") - base < 55 * 800 and time.time() < end:
            time.sleep(0.1)
    tls = kind in ("tls", "tls+plain", "plain-after-tls")
    port = srv.upload if tls else srv.query
    ctx = client_ctx() if tls else None
    out = [None] * n_victims
    # Each streams from its connection on, within the TLS listener's header time-out (2 s).
    stop = time.time() + (args.hold_seconds if tls else args.plain_hold_seconds)
    threads = [threading.Thread(target=victim, args=(port, ctx, stop, out, i)) for i in range(n_victims)]
    for t in threads:
        t.start()
    if kind == "plain-after-tls":
        # Younger plain headers, read faster, overflow the budget while the older TLS ones
        # still stream: those are shed with their reads in flight.
        time.sleep(0.5)
        fillers = filler_connections(srv.query, 70)
    for t in threads:
        t.join(30)
    shed_fillers = sum(1 for s in fillers if closed_by_server(s))
    for s in fillers:
        s.close()
    return sum(1 for o in out if o == "shed"), shed_fillers, out


def shed_lines(log_path):
    """How many times the log says each connection (by its address) was shed."""
    per = {}
    pat = re.compile(r"closing the oldest, from (\S+?)[\"\s,]")
    with open(log_path, errors="replace") as f:
        for line in f:
            m = pat.search(line)
            if m:
                per[m.group(1)] = per.get(m.group(1), 0) + 1
    return per


def case_shed(args, tmp, report):
    tls_dir = hm.make_cert(tmp)
    for kind, n in (("tls", args.victims), ("tls+plain", 40), ("plain-after-tls", 60), ("plain", args.victims)):
        srv = hm.Server(args, tmp, tls_dir, log_level="debug")
        up, rounds, shed, twice, fillers_shed, logged, before = True, 0, 0, 0, 0, 0, {}
        try:
            hm.warm(srv)
            for r in range(args.shed_rounds):
                v, f, out = shed_round(args, srv, kind, n)
                rounds += 1
                shed += v
                fillers_shed += f
                time.sleep(0.3)
                # This round's lines (client ports are reused from round to round).
                now = shed_lines(srv.log.name)
                round_ = {k: c - before.get(k, 0) for k, c in now.items() if c > before.get(k, 0)}
                before = now
                logged += len(round_)
                twice += sum(1 for c in round_.values() if c > 1)
                if srv.proc.poll() is not None or not health_ok(srv.query):
                    up = False
                    print(f"  shed {kind} round {r + 1}: the server is down (exit {srv.proc.poll()})", flush=True)
                    break
            print(f"  shed {kind}: {rounds} rounds, server up: {up}, {shed} victims and {fillers_shed} fillers "
                  f"closed by the server, {logged} shed in the log, {twice} of them more than once, RSS "
                  f"{hm.status_kib(srv.pid, 'VmRSS') / 1024:.0f} MiB", flush=True)
        finally:
            srv.stop()
        report.check(f"shed {kind}: server up {args.shed_rounds} rounds", up and rounds == args.shed_rounds,
                     f"down after round {rounds}")
        report.check(f"shed {kind}: some shed", shed + fillers_shed > 0, "nothing was shed: the case tests nothing")
        report.check(f"shed {kind}: each shed once", twice == 0, f"{twice} shed more than once")
        report.lines.append(f"shed {kind}: {rounds} rounds, up {up}, {shed} victims + {fillers_shed} fillers "
                            f"closed by the server, {twice} shed twice")


# --- parked: finished headers waiting for a body that never comes --------------------------

def parked_block():
    fields = b"".join(f"X-P{i}: ".encode() + b"p" * 60000 + b"\r\n" for i in range(10))
    return (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
            b"Expect: 100-continue\r\n" + fields + b"\r\n")


def settle_parked(socks, deadline):
    """Per socket: True once the server closed it, False once it sent 100 Continue (or at
    the deadline)."""
    state = [None] * len(socks)
    got = [b""] * len(socks)
    sel = selectors.DefaultSelector()
    for i, s in enumerate(socks):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
    while any(x is None for x in state) and time.time() < deadline:
        for key, _ in sel.select(0.5):
            i = key.data
            try:
                data = socks[i].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                state[i] = True
            else:
                got[i] += data
                if b"100 Continue" in got[i]:
                    state[i] = False
            if state[i] is not None:
                sel.unregister(socks[i])
    sel.close()
    return [bool(x) for x in state]


def case_parked(args, tmp, report):
    block = parked_block()
    growth, kept, order_ok = [], [], True
    for r in range(args.rounds):
        srv = hm.Server(args, tmp)
        try:
            hm.warm(srv)
            hm.settle(srv.pid)
            base = hm.status_kib(srv.pid, "VmHWM")
            socks = []
            for _ in range(args.parked):
                s = socket.create_connection(("127.0.0.1", srv.query), timeout=10)
                try:
                    s.sendall(block)
                except OSError:
                    pass
                socks.append(s)
            # Until the server has taken every one up: its handler asked for the body (100
            # Continue) or it was shed (the end of the stream).
            closed = settle_parked(socks, time.time() + args.parked_seconds)
            # Those parked first and shed by newer ones since.
            time.sleep(1)
            closed = [c or closed_by_server(s) for c, s in zip(closed, socks)]
            hwm = hm.status_kib(srv.pid, "VmHWM")
            growth.append((hwm - base) / 1024)
            shed = [i for i, c in enumerate(closed) if c]
            open_ = [i for i, c in enumerate(closed) if not c]
            # Shed ones newer than the oldest kept: the server orders headers by when it first
            # held their bytes, which may differ from the order sent by a few near the edge.
            newer = sum(1 for i in shed if open_ and i > min(open_))
            order_ok = order_ok and newer <= max(1, len(shed) // 100)
            kept.append(len(open_))
            print(f"  parked round {r + 1}: VmHWM +{growth[-1]:.1f} MiB, RSS "
                  f"{hm.status_kib(srv.pid, 'VmRSS') / 1024:.0f} MiB, {len(shed)} shed, {len(open_)} kept; newest "
                  f"shed #{max(shed) if shed else '-'}, oldest kept #{min(open_) if open_ else '-'}, {newer} shed "
                  "newer than the oldest kept", flush=True)
            for s in socks:
                s.close()
            if not health_ok(srv.query):
                report.check("parked: server answers after", False, "GET /health failed")
        finally:
            srv.stop()
    report.row("parked headers", f"{args.parked} x 600 KB: VmHWM growth MiB {spread(growth)}, kept "
               f"{spread(kept, '{:.0f}')}", statistics.median(growth), 72)
    report.check("parked headers: the oldest are shed first", order_ok, "a newer one was shed before an older one")


# --- trickle: server CPU of slowly arriving large headers -----------------------------------

def trickle_round(args, srv):
    per = 900 * 1000
    field = b"X-T: " + b"t" * 1990 + b"\r\n"
    block = b"GET /health HTTP/1.1\r\nHost: x\r\n" + field * (per // len(field))
    socks = [socket.create_connection(("127.0.0.1", srv.query), timeout=10) for _ in range(args.trickled)]
    probes = hm.Probes(srv)
    perf = None
    if args.perf:
        perf = subprocess.Popen(["perf", "record", "-q", "-g", "-p", str(srv.pid), "-o",
                                 os.path.join(args.perf, f"trickle-{os.path.basename(args.bin)}-{srv.pid}.data")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    cpu0 = cpu_seconds(srv.pid)
    t0 = time.time()
    sent = 0
    piece, every = args.trickle_piece, args.trickle_every
    next_at = time.time()
    while sent < len(block):
        time.sleep(max(0.0, next_at - time.time()))
        part = block[sent:sent + piece]
        for s in socks:
            s.sendall(part)
        sent += len(part)
        next_at += every
    statuses = []
    for s in socks:
        s.sendall(b"\r\n")
    for s in socks:
        try:
            statuses.append(hm.read_answer(s)[0])
        except OSError as e:
            statuses.append(type(e).__name__)
        s.close()
    cpu = cpu_seconds(srv.pid) - cpu0
    took = time.time() - t0
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait(30)
    lat, errors = probes.finish()
    return cpu, took, lat, errors, statuses


def case_trickle(args, tmp, report):
    builds = [("ours", args.bin)] + ([("old", args.old_bin)] if args.old_bin else [])
    cpu = {b: [] for b, _ in builds}
    health = {b: [] for b, _ in builds}
    for r in range(args.rounds):
        for name, binary in (builds if r % 2 == 0 else builds[::-1]):
            args_b = argparse.Namespace(**vars(args))
            args_b.bin = binary
            srv = hm.Server(args_b, tmp)
            try:
                hm.warm(srv)
                c, took, lat, errors, statuses = trickle_round(args_b, srv)
                cpu[name].append(c)
                health[name].append(max(lat["health"]) if lat["health"] else float("inf"))
                answered = sum(1 for s in statuses if s == 200)
                print(f"  trickle {name} round {r + 1}: server CPU {c:.2f} s over {took:.1f} s, {answered} of "
                      f"{len(statuses)} answered 200, slowest probe ms "
                      + ", ".join(f"{k} {max(v) if v else float('inf'):.1f} ({len(v)})" for k, v in lat.items())
                      + (f", probe errors {errors[:3]}" if errors else ""), flush=True)
            finally:
                srv.stop()
    report.row("trickle: slowest /health (ours)", f"ms {spread(health['ours'])}", max(health["ours"]), 100, "max")
    if args.old_bin:
        ratios = [o / max(p, 0.01) for o, p in zip(cpu["ours"], cpu["old"])]
        report.row("trickle: server CPU ours / old", f"ours s {spread(cpu['ours'], '{:.2f}')}, old s "
                   f"{spread(cpu['old'], '{:.2f}')}, old's slowest /health ms {spread(health['old'])}, ratio "
                   f"{spread(ratios, '{:.2f}')}", statistics.median(ratios), 1.2)
    else:
        report.lines.append(f"trickle: server CPU s {spread(cpu['ours'], '{:.2f}')} (no --old-bin to compare)")


# --- flood: many large header blocks at once, beside a small request ------------------------

def flood_block(kb):
    fields = b"".join(f"X-F{i}: ".encode() + b"f" * 60000 + b"\r\n" for i in range(max(1, kb * 1000 // 60000)))
    return b"GET /health HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n"


def flood_sender(port, n, block, out):
    """`n` requests at once, each on its own connection; then their answers. (statuses, s)."""
    socks, statuses = [], {}
    t0 = time.time()
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        socks.append(s)
    # Every block is written before any answer is read: the server holds them all.
    for s in socks:
        s.setblocking(False)
    pending = {s: memoryview(block) for s in socks}
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_WRITE)
    while pending and time.time() - t0 < 60:
        for key, _ in sel.select(0.5):
            s = key.fileobj
            try:
                k = s.send(pending[s])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                k = len(pending[s])
            pending[s] = pending[s][k:]
            if not pending[s]:
                del pending[s]
                sel.unregister(s)
    sel.close()
    sent = time.time() - t0
    for s in socks:
        s.setblocking(True)
        s.settimeout(60)
        try:
            st = hm.read_answer(s)[0]
        except OSError as e:
            st = type(e).__name__
        statuses[st] = statuses.get(st, 0) + 1
        s.close()
    out.put((statuses, sent, time.time() - t0))


def flood_probe(port, start_at, stop, out):
    body = b'{"query":"{ __typename }","variables":{"p":"' + b"q" * 970 + b'"}}'
    req = (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
           + str(len(body)).encode() + b"\r\n\r\n" + body)
    time.sleep(max(0.0, start_at - time.time()))
    lat, bad = [], []
    while not stop.is_set():
        t0 = time.time()
        try:
            st = hm.one_request(port, req, timeout=30)
        except OSError as e:
            st = type(e).__name__
        (lat if st == 200 else bad).append(time.time() - t0 if st == 200 else st)
        time.sleep(max(0.0, t0 + 0.25 - time.time()))
    out.put((lat, bad))


def case_flood(args, tmp, report):
    builds = [("ours", args.bin)] + ([("old", args.old_bin)] if args.old_bin else [])
    block = flood_block(args.flood_kb)
    worst = {b: [] for b, _ in builds}
    for r in range(args.rounds):
        for name, binary in (builds if r % 2 == 0 else builds[::-1]):
            args_b = argparse.Namespace(**vars(args))
            args_b.bin = binary
            srv = hm.Server(args_b, tmp)
            try:
                hm.warm(srv)
                ctx = mp.get_context("fork")
                out, pout, stop = ctx.Queue(), ctx.Queue(), ctx.Event()
                per = args.flood // args.flood_senders
                senders = [ctx.Process(target=flood_sender, args=(srv.query, per, block, out))
                           for _ in range(args.flood_senders)]
                cpu0 = cpu_seconds(srv.pid)
                t0 = time.time()
                prober = ctx.Process(target=flood_probe, args=(srv.query, t0 + args.flood_probe_after, stop, pout))
                prober.start()
                for p in senders:
                    p.start()
                results = [out.get(timeout=300) for _ in senders]
                took = time.time() - t0
                stop.set()
                lat, bad = pout.get(timeout=60)
                for p in senders + [prober]:
                    p.join(10)
                cpu = cpu_seconds(srv.pid) - cpu0
                statuses = {}
                for st, _, _ in results:
                    for k, v in st.items():
                        statuses[k] = statuses.get(k, 0) + v
                mb = per * args.flood_senders * len(block) / 1e6
                worst[name].append(max(lat) if lat else float("inf"))
                print(f"  flood {name} round {r + 1}: {per * args.flood_senders} x {len(block)} bytes sent in "
                      f"{max(x[1] for x in results):.1f} s, answered {statuses} within {took:.1f} s; server CPU "
                      f"{cpu:.2f} s ({mb / max(cpu, 0.01):.0f} MB of header per CPU second); probes ms min/med/max "
                      f"{spread([x * 1e3 for x in lat]) if lat else 'none'} ({len(lat)})"
                      + (f", failed {bad[:3]}" if bad else ""), flush=True)
                if bad:
                    report.check(f"flood {name}: every probe answered", False, str(bad[:5]))
            finally:
                srv.stop()
    report.row("flood: slowest 1 KiB POST during the flood (ours)", f"s {spread(worst['ours'], '{:.2f}')}",
               max(worst["ours"]), 1.0, "max")


def spread(xs, fmt="{:.1f}"):
    return hm.spread(xs, fmt)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("NTA_BIN", os.path.join(hm.ROOT, "build", "nta")))
    ap.add_argument("--old-bin", default="", help="trickle: the build to compare with")
    ap.add_argument("--cases", default="shed,parked,trickle")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--shed-rounds", type=int, default=20)
    ap.add_argument("--victims", type=int, default=100)
    ap.add_argument("--hold-seconds", type=float, default=2.5, help="shed: length of a TLS round")
    ap.add_argument("--plain-hold-seconds", type=float, default=6,
                    help="shed: length of a plain round (long enough for the server to read what was sent)")
    ap.add_argument("--parked", type=int, default=400)
    ap.add_argument("--parked-seconds", type=float, default=90, help="parked: longest wait for the server to settle")
    ap.add_argument("--trickled", type=int, default=60)
    ap.add_argument("--trickle-piece", type=int, default=2000)
    ap.add_argument("--trickle-every", type=float, default=0.01)
    ap.add_argument("--flood", type=int, default=1200)
    ap.add_argument("--flood-kb", type=int, default=600)
    ap.add_argument("--flood-senders", type=int, default=8)
    ap.add_argument("--flood-probe-after", type=float, default=0.3)
    ap.add_argument("--perf", default="", help="trickle: record each round's server profile (perf) into this directory")
    ap.add_argument("--server-cpus", default="0,1")
    ap.add_argument("--client-cpus", default="2-5")
    ap.add_argument("--server-env", default="", help="'K=V K=V': environment of the server only")
    args = ap.parse_args()
    args.server_env = dict(kv.split("=", 1) for kv in args.server_env.split())
    args.bin = os.path.abspath(args.bin)  # the server runs in a directory of its own
    if args.old_bin:
        args.old_bin = os.path.abspath(args.old_bin)
    if hm.parse_cpus(args.server_cpus) & hm.parse_cpus(args.client_cpus):
        raise SystemExit("the server and client CPUs must be disjoint")
    os.sched_setaffinity(0, hm.parse_cpus(args.client_cpus))
    hm.raise_nofile()
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"server on CPUs {args.server_cpus}, clients on {args.client_cpus}, load average {load}", flush=True)
    cases = {"shed": case_shed, "parked": case_parked, "trickle": case_trickle, "flood": case_flood}
    hm.harness.run_cases(cases, args.cases, args, "nta-http-headers-", hm.Report())


if __name__ == "__main__":
    mp.set_start_method("fork")
    main()
