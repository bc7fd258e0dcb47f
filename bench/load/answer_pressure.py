#!/usr/bin/env python3
"""Refusals and answers under pressure, measured from outside on the built server
(loopback only, every case bounded in time).

  bench/load/answer_pressure.py [--bin build/nta] [--cases refusals,still_readers]
                                [--server-env 'K=V ...']

Cases:
  refusals       The server runs as an unprivileged user (a uid of its own, through
                 setpriv) under `prlimit --nproc=N` (24): N uploads at once (80), each a
                 100 KB gzip body of which 2,000 bytes come with the head and the rest 2 s
                 later, each `Connection: close`. Every client must see 404 (the upload's
                 success) or 503 with Retry-After; counted: those, any other answer, a close
                 with no byte, and silence for 15 s.
  still_readers  N clients (300) each send an aliased `__schema` GraphQL query of about
                 15 KB, whose answer is about 2.4 MB, and never read. Meanwhile a reading
                 client (another process) asks GET /health and a small query every 100 ms.
                 Figures: RSS before, most while they hold (--hold-seconds, 20), 3 s after
                 they close; the answers' budget; the reading client's latencies. Then a
                 second round that never closes: when the server has reset each
                 connection, against the write idle time (60 s).
                 Targets: RSS growth while holding <= the answers' budget (128 MiB); after
                 the close within 16 MiB of before; connections gone by the write idle
                 time + 2 s of each one's answer (not before); the reading client's
                 slowest answer <= 100 ms.

--server-env sets environment variables of the server only (MALLOC_ARENA_MAX=2: glibc's
arenas bounded, so that what threads freed is not kept per arena).
Prints every figure and a verdict per target; exits 1 when one is missed.
"""
import gzip
import json
import multiprocessing as mp
import os
import random
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402
from harness import UPLOAD_PATH, fd_count, status_kib  # noqa: E402
ANSWER_BUDGET_MIB = 128  # http::Limits::held_answer_bytes
WRITE_IDLE_SECONDS = 60  # http::Limits::write_idle_timeout



def spread(xs, fmt="{:.1f}"):
    return harness.spread(xs, fmt, sep="/")


def start_server(args, tmp, uid=None, nproc=None):
    """The built server on local_config (as config/local.yaml: file backend, no
    authentication, plain listeners). `uid`: run as that user, under `nproc` processes
    and threads."""
    prefix = []
    if uid is not None:
        prefix += ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
    if nproc is not None:
        prefix += ["prlimit", f"--nproc={nproc}"]
    return harness.start_local(args.bin, tmp, cpus=args.server_cpus, env=args.server_env, prefix=prefix,
                               remove_on_stop=False)

def read_answer(sock, deadline):
    """Status and head of one answer, or "closed" (no byte), or "silent" (nothing by the deadline)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        left = deadline - time.time()
        if left <= 0:
            return ("silent" if not buf else "partial"), buf
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            chunk = b""
        if not chunk:
            return ("closed" if not buf else "partial"), buf
        buf += chunk
    head = buf.split(b"\r\n\r\n", 1)[0]
    return int(head.split(b" ", 2)[1]), head


# --- refusals: no thread for a request -------------------------------------------------------

def upload_body(name):
    rnd = random.Random(name)
    # Random text, so that the gzip body stays about 100 KB.
    values = {f"fact{i}": "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(64))
              for i in range(1800)}
    raw = json.dumps({"certname": name, "values": values, "package_inventory": []}).encode()
    return gzip.compress(raw)


def two_part_upload(port, name, body, out, i):
    head = (f"POST {UPLOAD_PATH.format(name=name)} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError as e:
        out[i] = ("connect failed", str(e).encode(), 0.0)
        return
    try:
        t0 = time.time()
        s.sendall(head + body[:2000])
        time.sleep(2)
        try:
            s.sendall(body[2000:])
        except OSError:
            pass  # answered and closed already: the answer is still to be read
        status, head_bytes = read_answer(s, time.time() + 15)
        out[i] = (status, head_bytes, time.time() - t0)
    finally:
        s.close()


def case_refusals(args, tmp, report):
    n = args.uploads
    print(f"refusals: {n} two-part uploads, server as uid {args.uid} under prlimit --nproc={args.nproc}", flush=True)
    srv = start_server(args, tmp, uid=args.uid, nproc=args.nproc)
    try:
        body = upload_body("refusal")
        out = [None] * n
        threads = [threading.Thread(target=two_part_upload, args=(srv.upload, f"node{i}", body, out, i))
                   for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        counts = {}
        late = [round(secs, 1) for _, _, secs in out if secs > 5]
        for status, head, _ in out:
            if status == 503:
                key = "503 with Retry-After" if b"\r\nretry-after:" in head.lower() else "503 without Retry-After"
            else:
                key = str(status)
            counts[key] = counts.get(key, 0) + 1
        log = srv.log_text()
        no_thread = log.count("no thread for a request")
        threads_now = status_kib(srv.pid, "Threads")
        print(f"refusals: {counts}; log lines naming 'no thread for a request': {no_thread}; server threads "
              f"{threads_now}; answered after s {spread([secs for _, _, secs in out])}, over 5 s: {late}", flush=True)
        if counts.get("404", 0) + counts.get("503 with Retry-After", 0) != n:
            other = [ln for ln in log.splitlines() if "no thread for a request" not in ln]
            print("refusals: the server's log, other lines:\n  " + "\n  ".join(other[-20:]), flush=True)
        good = counts.get("404", 0) + counts.get("503 with Retry-After", 0)
        report.check("refusals: every client answered 404 or 503 with Retry-After", good == n,
                     f"{good} of {n}: {counts}")
        report.check("refusals: every client answered within 5 s", not late, f"{len(late)} later: {late}")
        report.lines.append(f"refusals: {good} of {n} answered 404 or 503 with Retry-After ({counts})")
    finally:
        srv.stop()


# --- still readers: answers waiting for clients that never read ---------------------------------

def schema_query(aliases):
    fields = " ".join(f"a{i}:__schema{{types{{name fields{{name type{{name}}}}}}}}" for i in range(aliases))
    return json.dumps({"query": "{" + fields + "}"}).encode()


def graphql_request(body):
    return (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n" + body)


def answer_size(port, body):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(graphql_request(body))
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        head, rest = buf.split(b"\r\n\r\n", 1)
        length = int([ln for ln in head.split(b"\r\n") if ln.lower().startswith(b"content-length:")][0].split(b":")[1])
        while len(rest) < length:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            rest += chunk
        return int(head.split(b" ", 2)[1]), length


def probe_loop(port, stop, out):
    lat = {"health": [], "graphql": []}
    errors = []
    small = graphql_request(b'{"query":"{ __typename }"}')
    while not stop.is_set():
        for kind, data in (("health", b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                           ("graphql", small)):
            t0 = time.perf_counter()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.sendall(data)
                    status, _ = read_answer(s, time.time() + 5)
                    if status != 200:
                        errors.append(f"{kind} {status}")
            except OSError as e:
                errors.append(f"{kind} {e}")
            lat[kind].append((time.perf_counter() - t0) * 1e3)
        time.sleep(0.1)
    out.put((lat, errors))


def open_still_readers(port, request, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        socks.append(s)
    return socks


def case_still_readers(args, tmp, report):
    n = args.readers
    srv = start_server(args, tmp)
    try:
        # About 2.4 MB of answer from about 13 KB of query.
        aliases = 8
        status, size = answer_size(srv.query, schema_query(aliases))
        if status != 200:
            raise RuntimeError(f"the __schema query was answered {status}")
        aliases = max(1, round(aliases * 2.4e6 / size))
        body = schema_query(aliases)
        status, size = answer_size(srv.query, body)
        print(f"still_readers: {aliases} aliases, query {len(body)} bytes, answer {size} bytes", flush=True)
        request = graphql_request(body)
        for _ in range(3):
            answer_size(srv.query, body)
        time.sleep(1)
        base = status_kib(srv.pid, "VmRSS")
        base_fds = fd_count(srv.pid)

        ctx = mp.get_context("fork")
        stop, out = ctx.Event(), ctx.Queue()
        probe = ctx.Process(target=probe_loop, args=(srv.query, stop, out))
        probe.start()
        t0 = time.time()
        socks = open_still_readers(srv.query, request, n)
        top = base
        while time.time() - t0 < args.hold_seconds:
            top = max(top, status_kib(srv.pid, "VmRSS"))
            time.sleep(0.2)
        held_fds = fd_count(srv.pid)
        for s in socks:
            s.close()
        time.sleep(3)
        after = status_kib(srv.pid, "VmRSS")
        stop.set()
        lat, errors = out.get(timeout=30)
        probe.join(10)
        grow = (top - base) / 1024
        back = (after - base) / 1024
        print(f"still_readers: RSS before {base / 1024:.1f} MiB, most while {n} hold {top / 1024:.1f} MiB "
              f"({grow:+.1f}), 3 s after they close {after / 1024:.1f} MiB ({back:+.1f}); server descriptors "
              f"{base_fds} before, {held_fds} while holding", flush=True)
        print(f"still_readers: reading client ms min/median/max health {spread(lat['health'])}, graphql "
              f"{spread(lat['graphql'])}; {len(errors)} errors {errors[:3]}", flush=True)
        report.row("still_readers: RSS growth while holding", f"{grow:+.1f} MiB", grow, ANSWER_BUDGET_MIB)
        report.row("still_readers: RSS after close", f"{back:+.1f} MiB", back, 16)
        worst = max(lat["health"] + lat["graphql"] or [0])
        report.row("still_readers: reading client slowest", f"{worst:.1f} ms", worst, 100)
        report.check("still_readers: reading client answered", not errors, f"{errors[:3]}")

        if args.idle_round:
            # Never closed by the clients: the server lets go of each at the write idle
            # time after its answer stopped going out. Seen from each client without
            # reading: its answer's first bytes (a peek), then the reset (TCP_INFO's state).
            socks = open_still_readers(srv.query, request, n)
            for s in socks:
                s.setblocking(False)  # a peek with a time-out set waits for bytes first
            t0 = time.time()
            first, closed = [None] * n, [None] * n
            # Their answers are made one core token at a time: the last may begin late.
            while time.time() - t0 < WRITE_IDLE_SECONDS + 60 and None in closed:
                now = time.time()
                for i, s in enumerate(socks):
                    if closed[i] is not None:
                        continue
                    if first[i] is None:
                        try:
                            if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                                first[i] = now
                        except BlockingIOError:
                            pass
                        except OSError:
                            first[i] = now
                    state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
                    if state not in (1, 8):  # neither established nor closing by the server's FIN
                        closed[i] = now
                time.sleep(0.25)
            after = [c - f for c, f in zip(closed, first) if c is not None and f is not None]
            left_open = sum(c is None for c in closed)
            fds_after = fd_count(srv.pid)
            for s in socks:
                s.close()
            text = (f"reset {spread(after)} s (min/median/max) after their answer began; {left_open} left open; "
                    f"server descriptors {fds_after} after (before {base_fds})")
            print(f"still_readers: {text}", flush=True)
            report.row("still_readers: connections let go", text, max(after) if after and not left_open else 1e9,
                       WRITE_IDLE_SECONDS + 2, "max")
            report.check("still_readers: not let go before the write idle time", not after or
                         min(after) >= WRITE_IDLE_SECONDS - 1, f"earliest after {min(after or [0]):.1f} s")
    finally:
        srv.stop()


def main():
    ap = harness.arguments(__doc__, "refusals,still_readers", server_cpus="0,1")
    ap.add_argument("--uploads", type=int, default=80)
    ap.add_argument("--nproc", type=int, default=24)
    ap.add_argument("--uid", type=int, default=64237, help="a uid that runs nothing else (RLIMIT_NPROC counts them all)")
    ap.add_argument("--readers", type=int, default=300)
    ap.add_argument("--hold-seconds", type=float, default=20)
    ap.add_argument("--no-idle-round", dest="idle_round", action="store_false")
    ap.add_argument("--server-env", default="", help="'K=V K=V': environment of the server only")
    args = ap.parse_args()
    args.server_env = harness.parse_env(args.server_env)
    print(f"server env {args.server_env or 'none'}", flush=True)
    cases = {"refusals": case_refusals, "still_readers": case_still_readers}
    harness.run_cases(cases, args.cases, args, "nta-answer-pressure-", harness.Report(over="value"))


if __name__ == "__main__":
    main()
