#!/usr/bin/env python3
"""Memory and threads of the HTTP layer under idle, unfinished, large and slow clients,
measured from outside on the built server (loopback only, every case bounded in time).

  bench/load/http_memory.py [--bin build/nta] [--cases a,b,c,d,e,f,g] [--rounds 3]
                       [--server-cpus 0,1] [--client-cpus 2-5] [--server-env 'K=V ...']

Cases, each on a fresh server per round (the figures are min / median / max over rounds):
  a  10,000 idle keep-alive connections, each after one GET /health: RSS growth per
     connection, ours against nginx (keep-alive as its users run it: no request limit, a
     long time-out, a worker per pinned core), the sides alternating from round to round.
     Target: ours <= 1.5x nginx's (median of the per-round ratios).
  b  1,000 connections each sending 960 KB of a header block that never ends: VmHWM
     growth. Target <= 64 MiB + 8 MiB.
  c  100 parallel chunked 9 MiB GraphQL bodies to POST /, then (on another server) 100
     parallel bodies of 8 MiB - 1 KiB with Content-Length: VmHWM growth, target <= 256 MiB
     + 32 MiB; meanwhile GET /health on the query listener and an upload on the upload
     listener, from another process, each answered within 100 ms.
  d  1,200 TLS connections that send their ClientHello and never finish the handshake,
     then closed: RSS --settle-seconds (3) after the close against RSS before them.
     Target <= 8 MiB.
  e  2,000 senders at 1 byte/s of body (the server without its minimum body rate; 1,000 uploads on the upload listener, 1,000 POST /
     on the query listener; the bundled configuration has no authentication, so their
     header-phase checks pass): the server's thread count, target < 4 x cores + 32 (cores:
     the machine's), and an upload and a GraphQL query each answered within 100 ms.
  f  pool churn: --churn-cycles (40) cycles of --churn-uploads (200) concurrent uploads (the
     same 200 certnames each cycle) whose
     gzip bodies (over 64 KiB, so each runs its handler on a fiber) come 2,000 bytes first and
     the rest 2 s later, each cycle followed by an idle gap (--churn-gap, 12 s: longer than
     the pool's 10 s idle time, so that the threads the burst started retire). RSS and VmSize
     at each trough (the end of a gap): the last trough against the first, each target
     < +10%.
  g  --parked (10,000) connections parked in handlers waiting for the rest of their upload
     bodies, then closed: VmSize and the count of mappings (/proc/PID/maps) before, while
     held, 3 s after the close and once the threads are back at their count before (the
     handlers unwound and their threads retired after the pool's 10 s idle time; at most
     --parked-settle, 60 s, after the close); target: the last within +10% of before, each.
  h  silent bodies: 4,200 POST / announcing 64 KiB and 24 announcing 8 MiB on the query
     listener, 1,200 uploads announcing 64 KiB and 24 announcing 8 MiB on the upload listener,
     each sending its header and nothing more, held open --silent-seconds (120); meanwhile
     1 KiB GraphQL POSTs and 20 KB uploads from another process. Targets: no probe refused
     (no 503), every silent body answered 408 within 2 s of the body idle time
     (--body-idle-ms, else the server's 60 s) or of the minimum rate's grace (5 s), whichever
     comes first, RSS growth within the 256 MiB body budget.

--server-env sets environment variables of the server only (LD_PRELOAD of an allocator,
GLIBC_TUNABLES): bench/compare/alloc_trial.sh runs the cases with each allocator. Prints every
figure and a verdict per target; exits 1 when a target is missed or a case failed.
"""
import gzip
import multiprocessing as mp
import os
import selectors
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402
# Also used from here by http_headers.py and http_rates.py.
from harness import (MIB, ROOT, UPLOAD_PATH, connects, fd_count, free_port, parse_cpus, spread,  # noqa: E402,F401
                     status_kib, tree_rss_kib)


Report = harness.Report


def Server(args, tmp, tls_dir=None, log_level="warn"):
    """The built server on local_config (query, upload and metrics listeners, the file
    backend, no authentication), the upload listener with TLS when `tls_dir` holds key.pem
    and cert.pem; logging at `log_level`; args.body_idle_ms and args.http_settings ("key:
    value" lines) added to its http settings."""
    def change(c):
        if tls_dir:
            c["http"]["upload"].update(no_tls=False, keyfile=f"{tls_dir}/key.pem", certfile=f"{tls_dir}/cert.pem",
                                       disable_client_auth=True)
        if getattr(args, "body_idle_ms", None):
            c["http"]["body_idle_timeout_ms"] = args.body_idle_ms
        for line in getattr(args, "http_settings", ()):
            key, _, value = line.partition(":")
            value = value.strip()
            c["http"][key.strip()] = int(value) if value.lstrip("-").isdigit() else value
    srv = harness.start_local(args.bin, tmp, cpus=args.server_cpus, env=args.server_env, log_level=log_level,
                              change=change)
    srv.tls = bool(tls_dir)
    return srv


def read_answer(sock, buf=b""):
    """Status, body and what followed of one HTTP/1.1 answer with Content-Length."""
    status, _, body, rest = harness.read_answer(sock, buf)
    return status, body, rest


def trimmed_rss_kib(pid):
    """RSS after glibc's malloc_trim(0) is called in the server (through gdb): what a trim
    after a burst would give back. None when it could not be called."""
    try:
        out = subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-ex", "call (int)malloc_trim(0)"],
                             capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if "$1 = " not in out.stdout:
        return None
    return settle(pid, 1)


def settle(pid, seconds=1.0):
    time.sleep(seconds)
    return status_kib(pid, "VmRSS")


def warm(srv):
    """A few answered requests of each kind, so that what the first request sets up once
    is in the baseline."""
    body = gzip.compress(b'{"certname":"warm","values":{"a":1},"package_inventory":[]}')
    for i in range(20):
        one_request(srv.query, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        one_request(srv.query, graphql_request())
        if not srv.tls:
            one_request(srv.upload, upload_request(f"warm{i}", body))


def graphql_request():
    body = b'{"query":"{ __typename }"}'
    return (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n" + body)


def upload_request(name, body):
    return (f"POST {UPLOAD_PATH.format(name=name)} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n"
            ).encode() + body


def one_request(port, data, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_answer(s)[0]


# --- probes: another process, so that the load's threads never delay its clock ----------

def probe_loop(query_port, upload_port, stop, out, tls_upload=False):
    body = gzip.compress(b'{"certname":"probe","values":{"a":1},"package_inventory":[]}')
    lat = {"health": [], "graphql": [], "upload": []}
    errors = []
    n = 0
    while not stop.is_set():
        for kind in ("health", "graphql", "upload"):
            if kind == "health":
                port, data, want = query_port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200
            elif kind == "graphql":
                port, data, want = query_port, graphql_request(), 200
            else:
                port, data, want = upload_port, upload_request(f"probe{n}", body), 404
            t0 = time.perf_counter()
            try:
                status = one_request(port, data, timeout=5)
                if status != want:
                    errors.append(f"{kind} {status}")
            except OSError as e:
                errors.append(f"{kind} {e}")
            lat[kind].append((time.perf_counter() - t0) * 1e3)
        n += 1
        time.sleep(0.02)
    out.put((lat, errors))


class Probes:
    def __init__(self, srv):
        ctx = mp.get_context("fork")
        self.stop_ev, self.out = ctx.Event(), ctx.Queue()
        self.proc = ctx.Process(target=probe_loop, args=(srv.query, srv.upload, self.stop_ev, self.out))
        self.proc.start()

    def finish(self):
        self.stop_ev.set()
        lat, errors = self.out.get(timeout=30)
        self.proc.join(10)
        return lat, errors


raise_nofile = harness.raise_nofile


def trim_note(args, pid, base_kib):
    if not args.trim_probe:
        return ""
    kib = trimmed_rss_kib(pid)
    return ", after malloc_trim(0) " + (f"{(kib - base_kib) / 1024:+.1f} MiB" if kib is not None else "not called")


def open_connections(port, n, deadline):
    socks = []
    for _ in range(n):
        if time.time() > deadline:
            break
        s = socket.socket()
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        socks.append(s)
    return socks


# --- a: idle keep-alive connections -------------------------------------------------------

def start_nginx(args, tmp, port):
    workers = len(parse_cpus(args.server_cpus))
    d = tempfile.mkdtemp(prefix="nginx-", dir=tmp)
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(f"""
worker_processes {workers};
worker_rlimit_nofile 30000;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path {d}/body;
  server {{
    listen 127.0.0.1:{port} reuseport;
    location = /health {{ default_type application/json; return 200 '{{"message":"ok"}}'; }}
  }}
}}
""")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen(["taskset", "-c", args.server_cpus, nginx, "-c", f"{d}/nginx.conf", "-e",
                             f"{d}/error.log"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.time() + 10
    while not connects(port):
        if time.time() > end or proc.poll() is not None:
            raise RuntimeError("nginx did not start: " + open(f"{d}/error.log").read()[-1000:])
        time.sleep(0.05)
    return proc


def idle_round(pid_rss, port, n):
    """Opens n connections, one GET /health answered on each, and leaves them idle: RSS
    growth in bytes per connection."""
    for _ in range(5):
        one_request(port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(1)
    before = pid_rss()
    socks = open_connections(port, n, time.time() + 60)
    req = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
    for s in socks:
        s.sendall(req)
    bad = 0
    for s in socks:
        try:
            status, _, _ = read_answer(s)
            bad += status != 200
        except OSError:
            bad += 1
    time.sleep(2)
    after = pid_rss()
    for s in socks:
        s.close()
    if len(socks) != n or bad:
        raise RuntimeError(f"{len(socks)} of {n} connected, {bad} not answered 200")
    return (after - before) * 1024 / n


def case_a(args, tmp, report):
    n = args.idle_connections
    ours, theirs = [], []
    for r in range(args.rounds):
        order = ("ours", "nginx") if r % 2 == 0 else ("nginx", "ours")
        for side in order:
            if side == "ours":
                srv = Server(args, tmp)
                try:
                    warm(srv)
                    ours.append(idle_round(lambda: status_kib(srv.pid, "VmRSS"), srv.query, n))
                finally:
                    srv.stop()
            else:
                port = free_port()
                ng = start_nginx(args, tmp, port)
                try:
                    theirs.append(idle_round(lambda: tree_rss_kib(ng.pid), port, n))
                finally:
                    ng.terminate()
                    ng.wait(10)
        print(f"  a round {r + 1}: ours {ours[-1]:.0f} B/conn, nginx {theirs[-1]:.0f} B/conn", flush=True)
    ratios = [o / t for o, t in zip(ours, theirs)]
    report.row("a idle keep-alive", f"{n} conns: ours B/conn {spread(ours, '{:.0f}')}, nginx B/conn "
               f"{spread(theirs, '{:.0f}')}, ratio {spread(ratios, '{:.2f}')}", statistics.median(ratios), 1.5)


# --- b: unfinished headers ----------------------------------------------------------------

def case_b(args, tmp, report):
    growth, after_close, closed_by_server = [], [], []
    n, per = args.unfinished_connections, 960 * 1000
    field = b"X-Fill: " + b"a" * 8000 + b"\r\n"
    block = b"GET /health HTTP/1.1\r\nHost: x\r\n" + field * (per // len(field))
    for r in range(args.rounds):
        srv = Server(args, tmp)
        try:
            warm(srv)
            base_rss = settle(srv.pid)
            base = status_kib(srv.pid, "VmHWM")
            socks = open_connections(srv.query, n, time.time() + 60)
            for s in socks:
                s.setblocking(False)
            sent = [0] * len(socks)
            dead = set()
            sel = selectors.DefaultSelector()
            for i, s in enumerate(socks):
                sel.register(s, selectors.EVENT_WRITE, i)
            end = time.time() + args.case_seconds
            while len(dead) + sum(1 for i in range(len(socks)) if sent[i] >= len(block)) < len(socks) \
                    and time.time() < end:
                for key, _ in sel.select(0.2):
                    i = key.data
                    try:
                        sent[i] += socks[i].send(block[sent[i]:sent[i] + 262144])
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        dead.add(i)
                    if i in dead or sent[i] >= len(block):
                        sel.unregister(socks[i])
            time.sleep(2)  # what the kernel still holds reaches the server
            # Connections the server closed to keep its budget: a read sees their end.
            for i, s in enumerate(socks):
                if i in dead:
                    continue
                try:
                    if s.recv(1) == b"":
                        dead.add(i)
                except BlockingIOError:
                    pass
                except OSError:
                    dead.add(i)
            hwm = status_kib(srv.pid, "VmHWM")
            growth.append((hwm - base) / 1024)
            closed_by_server.append(len(dead))
            sel.close()
            for s in socks:
                s.close()
            after_close.append((settle(srv.pid, args.settle_seconds) - base_rss) / 1024)
            print(f"  b round {r + 1}: VmHWM +{growth[-1]:.1f} MiB, {sum(sent) / MIB:.0f} MiB sent, "
                  f"{len(dead)} of {len(socks)} closed by the server, RSS {args.settle_seconds:g} s after close "
                  f"{after_close[-1]:+.1f} MiB" + trim_note(args, srv.pid, base_rss), flush=True)
        finally:
            srv.stop()
    report.row("b unfinished headers", f"{n} x 960 KB: VmHWM growth MiB {spread(growth)}, RSS after close MiB "
               f"{spread(after_close)}, closed by server {spread(closed_by_server, '{:.0f}')}",
               statistics.median(growth), 64 + 8)


# --- c: large bodies under the budget -------------------------------------------------------

def big_sender(port, chunked, size, results, i):
    pad = b'{"query":"{ __typename }","variables":{"p":"'
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            if chunked:
                s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n")
                piece = 64 * 1024
                chunk = f"{piece:x}\r\n".encode() + pad[:0] + b"a" * piece + b"\r\n"
                first = f"{len(pad):x}\r\n".encode() + pad + b"\r\n"
                s.sendall(first)
                left = size - len(pad)
                while left > 0:
                    s.sendall(chunk)
                    left -= piece
                s.sendall(b"0\r\n\r\n")
            else:
                body = pad + b"a" * (size - len(pad) - 3) + b'"}}'
                s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
                          + str(len(body)).encode() + b"\r\n\r\n" + body)
            status, _, _ = read_answer(s)
            results[i] = status
    except OSError as e:
        # A refused body may be answered before it is all sent, and the connection closed.
        results[i] = type(e).__name__


def case_c(args, tmp, report):
    for label, chunked, size in (("c 100 x 9 MiB chunked", True, 9 * MIB),
                                 ("c 100 x (8 MiB - 1 KiB) Content-Length", False, 8 * MIB - 1024)):
        growth, worst = [], {"health": [], "graphql": [], "upload": []}
        errors_all = []
        for r in range(args.rounds):
            srv = Server(args, tmp)
            try:
                warm(srv)
                base = status_kib(srv.pid, "VmHWM")
                probes = Probes(srv)
                time.sleep(0.3)
                results = [None] * args.bodies
                threads = [threading.Thread(target=big_sender, args=(srv.query, chunked, size, results, i))
                           for i in range(args.bodies)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(120)
                time.sleep(0.3)
                lat, errors = probes.finish()
                growth.append((status_kib(srv.pid, "VmHWM") - base) / 1024)
                for k in worst:
                    worst[k].append(max(lat[k]) if lat[k] else float("inf"))
                errors_all += errors
                statuses = {}
                for s in results:
                    statuses[str(s)] = statuses.get(str(s), 0) + 1
                print(f"  {label} round {r + 1}: VmHWM +{growth[-1]:.0f} MiB, answers "
                      f"{sorted(statuses.items())}, slowest probe ms "
                      + ", ".join(f"{k} {worst[k][-1]:.1f} ({len(lat[k])})" for k in worst)
                      + (f", probe errors {errors[:3]}" if errors else ""), flush=True)
            finally:
                srv.stop()
        report.row(label, f"VmHWM growth MiB {spread(growth, '{:.0f}')}", statistics.median(growth), 256 + 32)
        for k in worst:
            report.row(f"{label}: slowest {k}", f"ms {spread(worst[k])}", max(worst[k]), 100, "max")
        report.check(f"{label}: probes answered", not errors_all, f"{len(errors_all)} probe errors {errors_all[:3]}")


# --- d: pending TLS handshakes --------------------------------------------------------------

def make_cert(tmp):
    d = os.path.join(tmp, "tls")
    os.makedirs(d, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", f"{d}/key.pem", "-out",
                    f"{d}/cert.pem"], check=True, capture_output=True)
    return d


def case_d(args, tmp, report):
    tls_dir = make_cert(tmp)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    back, held, peak = [], [], []
    n = args.handshakes
    for r in range(args.rounds):
        srv = Server(args, tmp, tls_dir)
        try:
            warm(srv)
            for _ in range(5):  # full handshakes first: what OpenSSL sets up once is in the baseline
                with ctx.wrap_socket(socket.create_connection(("127.0.0.1", srv.upload), timeout=5)) as t:
                    t.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                    read_answer(t)
            base = settle(srv.pid)
            base_hwm, base_fds = status_kib(srv.pid, "VmHWM"), fd_count(srv.pid)
            socks = []
            for _ in range(n):
                raw = socket.create_connection(("127.0.0.1", srv.upload), timeout=5)
                raw.setblocking(False)
                t = ctx.wrap_socket(raw, do_handshake_on_connect=False)
                try:
                    t.do_handshake()  # sends the ClientHello; the rest never comes
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                socks.append(t)
            time.sleep(0.5)
            held.append((status_kib(srv.pid, "VmRSS") - base) / 1024)
            held_fds = fd_count(srv.pid)
            for t in socks:
                t.close()
            back.append((settle(srv.pid, args.settle_seconds) - base) / 1024)
            peak.append((status_kib(srv.pid, "VmHWM") - base_hwm) / 1024)
            print(f"  d round {r + 1}: RSS before {base / 1024:.1f} MiB, held {held[-1]:+.1f} MiB, "
                  f"VmHWM {peak[-1]:+.1f} MiB, {args.settle_seconds:g} s after close {back[-1]:+.1f} MiB; server fds "
                  f"{base_fds} -> {held_fds} held -> {fd_count(srv.pid)} after" + trim_note(args, srv.pid, base),
                  flush=True)
        finally:
            srv.stop()
    report.row("d pending TLS handshakes", f"{n}: RSS growth held MiB {spread(held)}, VmHWM growth MiB "
               f"{spread(peak)}, RSS after close MiB {spread(back)}", statistics.median(back), 8)


# --- e: slow senders -------------------------------------------------------------------------

def case_e(args, tmp, report):
    cores = os.cpu_count()
    limit = 4 * cores + 32
    upload_body = gzip.compress(b'{"certname":"slow","values":{' + b'"a":1,' * 4000 + b'"b":2},"package_inventory":[]}')
    query_body = b'{"query":"{ __typename }","variables":{"p":"' + b"a" * 2000 + b'"}}'
    top, worst = [], {"health": [], "graphql": [], "upload": []}
    errors_all = []
    n = args.slow_senders // 2
    for r in range(args.rounds):
        # Without the minimum body rate, which ends senders this slow at 5 s: the case counts
        # the threads they hold while connected.
        args.http_settings = ["min_body_rate: 0"]
        srv = Server(args, tmp)
        args.http_settings = []
        try:
            warm(srv)
            base_threads = status_kib(srv.pid, "Threads")
            conns = []  # (socket, body, sent)
            for i in range(n):
                s = socket.create_connection(("127.0.0.1", srv.upload), timeout=5)
                s.sendall(f"POST {UPLOAD_PATH.format(name=f'slow{i}')} HTTP/1.1\r\nHost: x\r\n"
                          f"Content-Length: {len(upload_body)}\r\n\r\n".encode())
                conns.append([s, upload_body, 0])
                s = socket.create_connection(("127.0.0.1", srv.query), timeout=5)
                s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
                          + str(len(query_body)).encode() + b"\r\n\r\n")
                conns.append([s, query_body, 0])
            for c in conns:
                c[0].setblocking(False)
            probes = Probes(srv)
            most, failed = base_threads, 0
            end = time.time() + args.case_seconds
            next_byte = time.time()
            while time.time() < end:
                if time.time() >= next_byte:
                    for c in conns:
                        if c[2] < len(c[1]) - 1:  # never the last byte: each stays a sender
                            try:
                                c[2] += c[0].send(c[1][c[2]:c[2] + 1])
                            except BlockingIOError:
                                pass
                            except OSError:
                                c[2] = len(c[1])
                                failed += 1
                    next_byte += 1.0
                most = max(most, status_kib(srv.pid, "Threads"))
                time.sleep(0.1)
            lat, errors = probes.finish()
            top.append(most)
            for k in worst:
                worst[k].append(max(lat[k]) if lat[k] else float("inf"))
            errors_all += errors
            for c in conns:
                c[0].close()
            print(f"  e round {r + 1}: threads {base_threads} -> at most {most} (limit < {limit}), {failed} of "
                  f"{len(conns)} senders cut off, slowest probe ms "
                  + ", ".join(f"{k} {worst[k][-1]:.1f} ({len(lat[k])})" for k in worst)
                  + (f", probe errors {errors[:3]}" if errors else ""), flush=True)
        finally:
            srv.stop()
    report.row("e slow senders: threads", f"{2 * n} senders, {cores} cores: most threads {spread(top, '{:.0f}')}",
               max(top), limit - 1, "max")
    for k in worst:
        report.row(f"e slow senders: slowest {k}", f"ms {spread(worst[k])}", max(worst[k]), 100, "max")
    report.check("e slow senders: probes answered", not errors_all, f"{len(errors_all)} probe errors {errors_all[:3]}")


# --- f: pool churn -------------------------------------------------------------------------

def two_part_body(name):
    """A gzip fact set of about 100 KB: random values barely compress, so the body is over
    the 64 KiB read with the header and the handler waits for it on a fiber."""
    values = ",".join(f'"f{i}":"{os.urandom(24).hex()}"' for i in range(1800))
    return gzip.compress(('{"certname":"%s","values":{%s},"package_inventory":[]}' % (name, values)).encode())


def two_part_uploads(port, bodies, first_bytes, wait, tag):
    """An upload of each body at once, each sending its header and `first_bytes` of its body,
    the rest `wait` seconds later: the statuses answered (or the error of each that failed)."""
    socks, statuses = [], []
    for i, body in enumerate(bodies):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(f"POST {UPLOAD_PATH.format(name=f'{tag}-{i}')} HTTP/1.1\r\nHost: x\r\n"
                  f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body[:first_bytes])
        socks.append(s)
    time.sleep(wait)
    for s, body in zip(socks, bodies):
        try:
            s.sendall(body[first_bytes:])
        except OSError as e:
            statuses.append(type(e).__name__)
    for s in socks:
        try:
            statuses.append(read_answer(s)[0])
        except OSError as e:
            statuses.append(type(e).__name__)
        s.close()
    return statuses


def case_f(args, tmp, report):
    rss_growth, vm_growth = [], []
    for r in range(args.rounds):
        srv = Server(args, tmp)
        try:
            warm(srv)
            bodies = [two_part_body(f"churn-{i}") for i in range(args.churn_uploads)]
            troughs = []  # (RSS kB, VmSize kB, threads)
            bad = 0
            for cycle in range(args.churn_cycles):
                # The same 200 nodes every cycle, as a fleet uploads: new certnames would
                # grow the key-value store (a last-upload time per node) by design.
                statuses = two_part_uploads(srv.upload, bodies, 2000, 2.0, "churn")
                bad += sum(1 for st in statuses if st != 404)
                most = status_kib(srv.pid, "Threads")
                time.sleep(args.churn_gap)
                troughs.append((status_kib(srv.pid, "VmRSS"), status_kib(srv.pid, "VmSize"),
                                status_kib(srv.pid, "Threads")))
                if cycle in (0, 1) or (cycle + 1) % 10 == 0:
                    print(f"  f round {r + 1} cycle {cycle + 1}: trough RSS {troughs[-1][0] / 1024:.1f} MiB, VmSize "
                          f"{troughs[-1][1] / 1024:.0f} MiB, threads {most} after the burst, {troughs[-1][2]} "
                          f"at the trough, {bad} not answered 404 so far", flush=True)
            first, last = troughs[0], troughs[-1]
            rss_growth.append(100.0 * (last[0] - first[0]) / first[0])
            vm_growth.append(100.0 * (last[1] - first[1]) / first[1])
            print(f"  f round {r + 1}: troughs RSS {first[0] / 1024:.1f} -> {last[0] / 1024:.1f} MiB "
                  f"({rss_growth[-1]:+.1f}%), VmSize {first[1] / 1024:.0f} -> {last[1] / 1024:.0f} MiB "
                  f"({vm_growth[-1]:+.1f}%), highest trough RSS {max(t[0] for t in troughs) / 1024:.1f} MiB; every "
                  f"trough's RSS MiB: " + " ".join(f"{t[0] / 1024:.1f}" for t in troughs), flush=True)
            report.check(f"f pool churn round {r + 1}: uploads answered 404", bad == 0, f"{bad} were not")
        finally:
            srv.stop()
    label = f"f pool churn ({args.churn_cycles} x {args.churn_uploads})"
    report.row(f"{label}: trough RSS", f"last against first % {spread(rss_growth)}", statistics.median(rss_growth),
               10)
    report.row(f"{label}: trough VmSize", f"last against first % {spread(vm_growth)}", statistics.median(vm_growth),
               10)


# --- g: parked handlers ------------------------------------------------------------------------

def maps_count(pid):
    try:
        with open(f"/proc/{pid}/maps") as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def case_g(args, tmp, report):
    n = args.parked
    body = two_part_body("parked")
    vm_after, maps_after = [], []
    for r in range(args.rounds):
        srv = Server(args, tmp)
        try:
            warm(srv)
            two_part_uploads(srv.upload, [body] * 20, 2000, 0.2, "gwarm")  # fibers and pool threads once
            time.sleep(args.parked_settle)
            base = (status_kib(srv.pid, "VmSize"), maps_count(srv.pid), status_kib(srv.pid, "VmRSS"))
            base_threads = status_kib(srv.pid, "Threads")
            socks = []
            end = time.time() + 120
            for i in range(n):
                if time.time() > end:
                    break
                s = socket.create_connection(("127.0.0.1", srv.upload), timeout=30)
                s.sendall(f"POST {UPLOAD_PATH.format(name=f'parked{i}')} HTTP/1.1\r\nHost: x\r\n"
                          f"Content-Length: {len(body)}\r\n\r\n".encode() + body[:2000])
                socks.append(s)
            time.sleep(3)
            held = (status_kib(srv.pid, "VmSize"), maps_count(srv.pid), status_kib(srv.pid, "VmRSS"))
            held_threads = status_kib(srv.pid, "Threads")
            for s in socks:
                s.close()
            closed_at = time.time()
            time.sleep(3)
            soon = (status_kib(srv.pid, "VmSize"), maps_count(srv.pid), status_kib(srv.pid, "VmRSS"))
            soon_threads = status_kib(srv.pid, "Threads")
            # The handlers unwind as the loop sees their connections close, which on a busy
            # machine takes seconds; their threads retire the pool's idle time after that.
            # Looked at once the threads are back at their count before (or at the bound).
            while time.time() < closed_at + args.parked_settle and status_kib(srv.pid, "Threads") > base_threads:
                time.sleep(0.5)
            settled_after = time.time() - closed_at
            time.sleep(1)
            late = (status_kib(srv.pid, "VmSize"), maps_count(srv.pid), status_kib(srv.pid, "VmRSS"))
            late_threads = status_kib(srv.pid, "Threads")
            vm_after.append(100.0 * (late[0] - base[0]) / base[0])
            maps_after.append(100.0 * (late[1] - base[1]) / base[1])

            def fmt(t):
                return f"VmSize {t[0] / 1024:.0f} MiB, {t[1]} maps, RSS {t[2] / 1024:.1f} MiB"
            print(f"  g round {r + 1}: {len(socks)} parked; before {fmt(base)}; held {fmt(held)}, {held_threads} "
                  f"threads; 3 s after close {fmt(soon)}, {soon_threads} threads; threads back to {base_threads} "
                  f"{settled_after:.0f} s after the close, then {fmt(late)}, {late_threads} threads (VmSize "
                  f"{vm_after[-1]:+.1f}%, maps {maps_after[-1]:+.1f}%)",
                  flush=True)
            report.check(f"g parked round {r + 1}: all connected", len(socks) == n, f"{len(socks)} of {n}")
        finally:
            srv.stop()
    report.row(f"g {n} parked handlers closed: VmSize", f"once the threads retired, against before % "
               f"{spread(vm_after)}", statistics.median(vm_after), 10)
    report.row(f"g {n} parked handlers closed: mappings", f"once the threads retired, against before % "
               f"{spread(maps_after)}", statistics.median(maps_after), 10)


# --- h: silent bodies ------------------------------------------------------------------------

def silent_probe_loop(query_port, upload_port, stop, out):
    query = b'{"query":"{ __typename }","variables":{"p":"' + b"q" * 980 + b'"}}'
    facts = b'{"certname":"probe","values":{' + b",".join(
        b'"f%d":"%s"' % (i, os.urandom(12).hex().encode()) for i in range(1100)) + b'},"package_inventory":[]}'
    upload = gzip.compress(facts)
    graphql = (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
               + str(len(query)).encode() + b"\r\n\r\n" + query)
    lat = {"graphql": [], "upload": []}
    errors = []
    n = 0
    while not stop.is_set():
        for kind, port, data, want in (("graphql", query_port, graphql, 200),
                                       ("upload", upload_port, upload_request(f"probe{n}", upload), 404)):
            t0 = time.perf_counter()
            try:
                status = one_request(port, data, timeout=10)
                if status != want:
                    errors.append(f"{kind} {status}")
            except OSError as e:
                errors.append(f"{kind} {e}")
            lat[kind].append((time.perf_counter() - t0) * 1e3)
        n += 1
        time.sleep(0.05)
    out.put((lat, errors, len(upload)))


def case_h(args, tmp, report):
    # A body that brings nothing is below the minimum body rate once its grace (5 s) has
    # passed, before its idle time.
    idle = min((args.body_idle_ms or 60000) / 1000, 5)
    for r in range(args.silent_rounds):
        srv = Server(args, tmp)
        try:
            warm(srv)
            base = status_kib(srv.pid, "VmRSS")
            sel = selectors.DefaultSelector()
            opened = 0
            upload_head = f"POST {UPLOAD_PATH.format(name='silent')} HTTP/1.1\r\nHost: x\r\n"
            plans = ((srv.query, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", 64 * 1024, 4200),
                     (srv.query, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", 8 * MIB, 24),
                     (srv.upload, upload_head, 64 * 1024, 1200),
                     (srv.upload, upload_head, 8 * MIB, 24))
            for port, head, length, count in plans:
                for _ in range(count):
                    s = socket.create_connection(("127.0.0.1", port), timeout=10)
                    s.sendall(f"{head}Content-Length: {length}\r\n\r\n".encode())
                    s.setblocking(False)
                    sel.register(s, selectors.EVENT_READ, [time.monotonic(), b"", length])
                    opened += 1
            ctx = mp.get_context("fork")
            stop_ev, out = ctx.Event(), ctx.Queue()
            probe = ctx.Process(target=silent_probe_loop, args=(srv.query, srv.upload, stop_ev, out))
            probe.start()
            answers, most_rss = [], base
            end = time.monotonic() + args.silent_seconds
            while time.monotonic() < end:
                for key, _ in sel.select(0.5):
                    t_open, got, length = key.data
                    try:
                        data = key.fileobj.recv(4096)
                    except (ConnectionResetError, BlockingIOError):
                        data = b""
                    got += data
                    if data and b"\r\n" not in got:
                        key.data[1] = got
                        continue
                    status = got.split(b" ", 2)[1].decode() if got.startswith(b"HTTP/1.1 ") else "closed"
                    answers.append((status, time.monotonic() - t_open, length))
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                most_rss = max(most_rss, status_kib(srv.pid, "VmRSS"))
            stop_ev.set()
            lat, errors, upload_bytes = out.get(timeout=30)
            probe.join(10)
            left = len(sel.get_map())
            for key in list(sel.get_map().values()):
                key.fileobj.close()
            statuses = {}
            for st, _, _ in answers:
                statuses[st] = statuses.get(st, 0) + 1
            times = sorted(t for st, t, _ in answers if st == "408")
            on_time = [t for t in times if idle - 0.5 <= t <= idle + 2]
            growth = (most_rss - base) / 1024
            print(f"  h round {r + 1}: {opened} silent bodies, answers {sorted(statuses.items())}, {left} still open; "
                  f"408 after s {spread(times) if times else '-'}; RSS +{growth:.0f} MiB at most; probes "
                  + ", ".join(f"{k} {len(v)} slowest {max(v) if v else 0:.1f} ms" for k, v in lat.items())
                  + f" (upload {upload_bytes} B)" + (f", probe errors {errors[:3]}" if errors else ""), flush=True)
            report.row("h silent bodies: RSS growth", f"MiB {growth:.0f}", growth, 256, "max")
            report.check("h silent bodies: probes answered", not errors, f"{len(errors)} probe errors {errors[:3]}")
            report.check("h silent bodies: 408 at the body idle time", len(on_time) == opened,
                         f"{len(on_time)} of {opened} answered 408 within [{idle - 0.5}, {idle + 2}] s")
        finally:
            srv.stop()


def main():
    ap = harness.arguments(__doc__, "a,b,c,d,e", server_cpus="0,1", client_cpus="2-5")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--server-env", default="", help="'K=V K=V': environment of the server only")
    ap.add_argument("--idle-connections", type=int, default=10000)
    ap.add_argument("--unfinished-connections", type=int, default=1000)
    ap.add_argument("--bodies", type=int, default=100)
    ap.add_argument("--handshakes", type=int, default=1200)
    ap.add_argument("--slow-senders", type=int, default=2000)
    ap.add_argument("--settle-seconds", type=float, default=3, help="wait after closing, cases b and d")
    ap.add_argument("--trim-probe", action="store_true",
                    help="cases b and d: also call malloc_trim(0) in the server through gdb (glibc only) and print "
                         "the RSS it leaves; a diagnostic, not a target")
    ap.add_argument("--case-seconds", type=float, default=15, help="length of cases b and e")
    ap.add_argument("--churn-cycles", type=int, default=40)
    ap.add_argument("--churn-uploads", type=int, default=200)
    ap.add_argument("--churn-gap", type=float, default=12, help="idle seconds after each burst, case f")
    ap.add_argument("--parked", type=int, default=10000)
    ap.add_argument("--parked-settle", type=float, default=60,
                    help="case g: at most this long after the close for the threads to retire")
    ap.add_argument("--silent-seconds", type=float, default=120, help="length of case h")
    ap.add_argument("--silent-rounds", type=int, default=1, help="rounds of case h")
    ap.add_argument("--body-idle-ms", type=int, default=0, help="case h: the server's body idle time (0: its default)")
    args = ap.parse_args()
    args.server_env = harness.parse_env(args.server_env)
    if parse_cpus(args.server_cpus) & parse_cpus(args.client_cpus):
        raise SystemExit("the server and client CPUs must be disjoint")
    os.sched_setaffinity(0, parse_cpus(args.client_cpus))
    hard = raise_nofile()
    if hard < 2 * args.idle_connections // 2 + 1000 and "a" in args.cases:
        raise SystemExit(f"RLIMIT_NOFILE hard limit {hard} is too low for {args.idle_connections} connections")
    if hard < args.parked + 1000 and "g" in args.cases:
        raise SystemExit(f"RLIMIT_NOFILE hard limit {hard} is too low for {args.parked} connections")
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"server on CPUs {args.server_cpus}, clients on {args.client_cpus}, {args.rounds} rounds, load average "
          f"{load}, server env {args.server_env or 'none'}", flush=True)
    cases = {"a": case_a, "b": case_b, "c": case_c, "d": case_d, "e": case_e, "f": case_f, "g": case_g, "h": case_h}
    harness.run_cases(cases, args.cases, args, "nta-http-memory-", Report())


if __name__ == "__main__":
    main()
