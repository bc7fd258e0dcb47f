#!/usr/bin/env python3
"""How the core tokens are shared, measured from outside on the built server (loopback
only, every step bounded in time).

  bench/load/cpu_sharing.py [--bin build/nta] [--cells rbac,fair,orgs] [--fair-n 100,300,600]
                            [--fair-seconds 8] [--server-cpus 0-3]

Cells:
  rbac  The upload listener checks access with an RBAC stand-in (in this script) that
        answers in 100 ms; two bursts of 20 uploads at once. Then the stand-in hangs 12 s
        and recovers; a burst of 20 sent as it starts hanging, and one right after it has
        recovered. During each burst a
        `{ __schema { types { name } } }` on the query listener every 200 ms.
        Targets: every upload answered 404 {"message":"ok"}, each within 1 s of its RBAC
        answer; every GraphQL answer within 100 ms.
  fair  The server on one CPU (one token). N connections of one client (127.0.0.2) each
        POST a 15 KB document of 300 aliased `__schema` selections (an answer of about
        2.4 MB) over and over for --fair-seconds; another client (127.0.0.3, another
        process) asks every 100 ms an uncached `{ aK: __typename }` (a new alias each
        time), a cached `{ __typename }` and GET /health. Targets: the other client's
        slowest answer of each within 100 ms; every heavy answer whole.
  orgs  An authenticated upload listener (the RBAC stand-in answering at once); organization
        org_a keeps 200 fact sets of 8 MB in flight for --orgs-seconds (a 503 is retried
        after 200 ms); organization org_b sends 20 KB uploads one after another meanwhile
        (--orgs-from: from 127.0.0.2 and 127.0.0.3, or both from one address). Target: each of org_b's
        answered within 100 ms.

Prints every figure (min/median/max) and a verdict per target; exits 1 when one is missed.
The machine may be loaded by others: each figure is one run.
"""
import argparse
import datetime
import gzip
import json
import multiprocessing
import os
import random
import socket
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402
from harness import ROOT, UPLOAD_PATH  # noqa: E402


def mmm(xs, unit=1000.0):
    return harness.spread(xs, sep="/", scale=unit)


def start_server(args, tmp, cpus, rbac_port=None):
    """The built server on local_config without the file backend, its query and upload
    listeners on every address of the host (the clients come from 127.0.0.2 and .3) and
    the upload's authentication at the RBAC stand-in on `rbac_port` when given."""
    def change(c):
        c["backends"]["file"] = {"enabled": False}
        c["http"]["query"]["host"] = c["http"]["upload"]["host"] = "0.0.0.0"
        c["http"]["upload"]["disable_client_auth"] = True
        if rbac_port:
            c["http"]["upload"]["zr_rbac"] = {"service_location": f"http://127.0.0.1:{rbac_port}"}
    return harness.start_local(args.bin, tmp, cpus=cpus, change=change, start_timeout=30, remove_on_stop=False)


# --- the RBAC stand-in: answers "good" after a delay, or holds every answer until a time ---

class Rbac:
    def __init__(self, delay):
        self.delay = delay
        self.hold_until = 0.0
        self.answered = {}  # token body -> when answered
        outer = self

        class Handler(BaseHTTPRequestHandler):
            disable_nagle_algorithm = True
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(n)
                wait = max(outer.delay, outer.hold_until - time.time())
                if wait > 0:
                    time.sleep(wait)
                exp = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)).strftime(
                    "%Y-%m-%dT%H:%M:%S.%fZ")
                body = json.dumps({"user_id": "u-good", "display_name": "Good", "email": "good@example.test",
                                   "login": "good", "is_revoked": False, "is_superuser": False,
                                   "expiration": exp, "role_ids": [1, 2]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()


def connect(port, source, timeout):
    s = socket.socket()
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def ask(port, method, path, body=b"", headers="", source=None, timeout=30):
    """(status, seconds, body) of one request on a fresh connection; status is an error name on failure."""
    t0 = time.time()
    try:
        with connect(port, source, timeout) as s:
            s.sendall((f"{method} {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
                       f"Connection: close\r\n{headers}\r\n").encode() + body)
            st, _, b, _ = harness.read_answer(s)
            return st, time.time() - t0, b
    except socket.timeout:
        return "timeout", time.time() - t0, b""
    except OSError as e:
        return type(e).__name__, time.time() - t0, b""


def fact_body(name, pad=0):
    values = {"os": {"family": "Debian"}, "n": name}
    if pad:
        rnd = random.Random(name)
        values["pad"] = ["".join(rnd.choice("abcdefghijklmnop") for _ in range(64)) for _ in range(pad // 70)]
    return gzip.compress(json.dumps({"certname": name, "values": values, "package_inventory": []}).encode(), 1)


class Report:
    def __init__(self):
        self.lines, self.missed = [], []

    def target(self, ok, text):
        self.lines.append(("ok     " if ok else "MISSED ") + text)
        if not ok:
            self.missed.append(text)


# --- rbac --------------------------------------------------------------------------------

def graphql_probe(port, stop, out, every=0.2):
    body = json.dumps({"query": "{ __schema { types { name } } }"}).encode()
    while not stop.is_set():
        st, secs, _ = ask(port, "POST", "/", body, "Content-Type: application/json\r\n", timeout=30)
        out.append((st, secs))
        stop.wait(every)


def upload_burst(port, n, tag, headers, timeout):
    out = [None] * n

    def one(i):
        out[i] = ask(port, "POST", UPLOAD_PATH.format(name=f"{tag}-{i}"), fact_body(f"{tag}-{i}"), headers,
                     timeout=timeout)

    ts = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout + 10)
    return out


def cell_rbac(args, tmp, report):
    rbac = Rbac(0.1)
    srv = start_server(args, tmp, args.server_cpus, rbac.port)
    headers = "Authorization: Bearer good\r\n"
    try:
        for label, hold in (("100 ms, burst 1", 0), ("100 ms, burst 2", 0), ("hangs 12 s", 12.0),
                            ("100 ms, right after the hang", 0)):
            stop, probes = threading.Event(), []
            probe = threading.Thread(target=graphql_probe, args=(srv.query, stop, probes))
            probe.start()
            rbac.hold_until = time.time() + hold if hold else 0
            answers = upload_burst(srv.upload, 20, label.replace(" ", "_").replace(",", ""), headers, 75)
            stop.set()
            probe.join(40)
            wanted = hold + 0.1 + 1.0  # the RBAC answer, plus 1 s
            good = sum(1 for st, secs, b in answers if st == 404 and b"ok" in b and secs <= wanted)
            statuses = sorted({str(a[0]) for a in answers})
            report.lines.append(f"rbac {label}: uploads {good}/20 within {wanted:.1f} s, statuses {statuses}, "
                                f"latency ms min/med/max {mmm([a[1] for a in answers])}")
            report.target(good == 20, f"rbac {label}: every upload answered ok within 1 s of its RBAC answer")
            gq = [secs for st, secs in probes if st == 200]
            report.lines.append(f"rbac {label}: graphql {len(gq)}/{len(probes)} answered 200, "
                                f"ms min/med/max {mmm(gq)}")
            report.target(len(gq) == len(probes) and gq and max(gq) <= 0.1,
                          f"rbac {label}: every GraphQL answer within 100 ms")
    finally:
        srv.stop()
        rbac.stop()


# --- fair --------------------------------------------------------------------------------

def schema_query(aliases):
    fields = " ".join(f"a{i}:__schema{{types{{name fields{{name type{{name}}}}}}}}" for i in range(aliases))
    return json.dumps({"query": "{" + fields + "}"}).encode()


def heavy_client(port, conns, seconds, source, result):
    body = schema_query(300)
    req = (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
           + str(len(body)).encode() + b"\r\n\r\n" + body)
    whole, broken, sizes = [0], [0], set()
    lock = threading.Lock()
    end = time.time() + seconds

    def one():
        try:
            s = connect(port, source, 120)
        except OSError:
            with lock:
                broken[0] += 1
            return
        with s:
            while time.time() < end:
                try:
                    s.sendall(req)
                    st, _, b, _ = harness.read_answer(s)
                except OSError:
                    with lock:
                        broken[0] += 1
                    return
                with lock:
                    if st == 200:
                        whole[0] += 1
                        sizes.add(len(b))
                    else:
                        broken[0] += 1

    ts = [threading.Thread(target=one) for _ in range(conns)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(seconds + 150)
    result.update(whole=whole[0], broken=broken[0], sizes=sorted(sizes))


def other_client(port, seconds, source, queue):
    out = {"uncached": [], "cached": [], "health": [], "failed": []}
    cached = json.dumps({"query": "{ __typename }"}).encode()
    end, k = time.time() + seconds, 0
    while time.time() < end:
        k += 1
        uncached = json.dumps({"query": "{ a%d: __typename }" % k}).encode()
        for name, method, path, body in (("uncached", "POST", "/", uncached), ("cached", "POST", "/", cached),
                                         ("health", "GET", "/health", b"")):
            st, secs, _ = ask(port, method, path, body, "Content-Type: application/json\r\n", source, timeout=30)
            (out[name] if st == 200 else out["failed"]).append(secs if st == 200 else f"{name}:{st}")
        time.sleep(0.1)
    queue.put(out)


def cell_fair(args, tmp, report):
    cpu = args.server_cpus.split(",")[0].split("-")[0]
    for n in args.fair_n:
        srv = start_server(args, tmp, cpu)
        try:
            time.sleep(0.5)
            q = multiprocessing.Queue()
            other = multiprocessing.Process(target=other_client, args=(srv.query, args.fair_seconds, "127.0.0.3", q))
            result = {}
            heavy = threading.Thread(target=heavy_client,
                                     args=(srv.query, n, args.fair_seconds, "127.0.0.2", result))
            heavy.start()
            time.sleep(1.0)  # the heavy queue fills first
            other.start()
            out = q.get(timeout=args.fair_seconds + 120)
            other.join(30)
            heavy.join(args.fair_seconds + 200)
            for name in ("uncached", "cached", "health"):
                xs = out[name]
                report.lines.append(f"fair N={n}: other client's {name} ms min/med/max {mmm(xs)} ({len(xs)} answers)")
                report.target(bool(xs) and max(xs) <= 0.1, f"fair N={n}: other client's {name} within 100 ms")
            report.target(not out["failed"], f"fair N={n}: other client's answers all 200 {out['failed'][:5]}")
            report.lines.append(f"fair N={n}: heavy answers whole {result.get('whole')}, broken {result.get('broken')}, "
                                f"sizes {result.get('sizes')}")
            report.target(result.get("broken") == 0 and len(result.get("sizes", [])) == 1,
                          f"fair N={n}: every heavy answer whole")
        finally:
            srv.stop()


# --- orgs --------------------------------------------------------------------------------

def small_uploads(port, n, source, queue):
    lat, bad = [], []
    small = [fact_body(f"small-{i}", 20 << 10) for i in range(n)]
    for i, body in enumerate(small):
        st, secs, _ = ask(port, "POST", UPLOAD_PATH.format(name=f"small-{i}"), body,
                          "Authorization: Bearer good\r\nNTA-Organization: org_b\r\n", source, timeout=60)
        (lat if st == 404 else bad).append(secs if st == 404 else st)
        time.sleep(0.05)
    queue.put((lat, bad))


def heavy_uploads(port, parallel, seconds, source, big, queue):
    """org_a's fact sets, kept in flight from a process of their own: their sending threads
    share no interpreter with the RBAC stand-in that answers org_b's checks."""
    status, lock = {}, threading.Lock()
    until = time.time() + seconds

    def heavy(i):
        while time.time() < until:
            st, secs, _ = ask(port, "POST", UPLOAD_PATH.format(name=f"big-{i}"), big,
                              "Authorization: Bearer good\r\nNTA-Organization: org_a\r\n", source, timeout=120)
            with lock:
                status[str(st)] = status.get(str(st), 0) + 1
            if st == 503:
                time.sleep(0.2)  # its Retry-After, shortened

    ts = [threading.Thread(target=heavy, args=(i,)) for i in range(parallel)]
    for t in ts:
        t.start()
    busy = []
    while any(t.is_alive() for t in ts):
        busy.append(sum(1 for t in ts if t.is_alive()))
        time.sleep(0.5)
    queue.put((status, busy))


def cell_orgs(args, tmp, report):
    rbac = Rbac(0)
    srv = start_server(args, tmp, args.server_cpus, rbac.port)
    try:
        big = fact_body("big", 8 << 20)
        report.lines.append(f"orgs: org_a's fact set {len(big)} bytes gzip")
        hq = multiprocessing.Queue()
        heavy = multiprocessing.Process(target=heavy_uploads, args=(srv.upload, args.orgs_parallel,
                                                                     args.orgs_seconds, args.orgs_from[0], big, hq))
        heavy.start()
        time.sleep(0.5)
        q = multiprocessing.Queue()
        light = multiprocessing.Process(target=small_uploads,
                                        args=(srv.upload, int(args.orgs_seconds * 10), args.orgs_from[1], q))
        light.start()  # another process again: neither client's interpreter delays the other
        lat, bad = q.get(timeout=120)
        light.join(30)
        heavy_status, busy = hq.get(timeout=300)
        heavy.join(30)
        report.lines.append(f"orgs: org_b's uploads ms min/med/max {mmm(lat)} ({len(lat)} answered, others {bad}); "
                            f"org_a's answers {heavy_status}; org_a's uploads in flight every 0.5 s: {busy}")
        slow = [(i, round(x * 1000)) for i, x in enumerate(lat) if x > 0.1]
        report.lines.append(f"orgs: org_b's uploads over 100 ms (index, ms): {slow}")
        report.target(not bad and lat and max(lat) <= 0.1, "orgs: each of org_b's uploads within 100 ms")
    finally:
        srv.stop()
        rbac.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "nta"))
    p.add_argument("--cells", default="rbac,fair,orgs")
    p.add_argument("--fair-n", default="100,300,600", type=lambda s: [int(x) for x in s.split(",")])
    p.add_argument("--fair-seconds", type=float, default=8)
    p.add_argument("--orgs-seconds", type=float, default=8)
    p.add_argument("--orgs-parallel", type=int, default=200)
    p.add_argument("--orgs-from", default="127.0.0.2,127.0.0.3", type=lambda s: s.split(","),
                   help="the addresses org_a and org_b connect from (the same one twice: one address flow)")
    p.add_argument("--server-cpus", default="0-3")
    args = p.parse_args()
    report = Report()
    cells = {"rbac": cell_rbac, "fair": cell_fair, "orgs": cell_orgs}
    with tempfile.TemporaryDirectory(prefix="cpu-sharing-") as tmp:
        for name in args.cells.split(","):
            try:
                cells[name](args, tmp, report)
            except Exception as e:  # a cell that could not run is a missed target
                report.target(False, f"{name}: failed to run: {e}")
            for line in report.lines:
                print(line, flush=True)
            report.lines.clear()
    print("missed: " + "; ".join(report.missed) if report.missed else "all targets met")
    sys.exit(1 if report.missed else 0)


if __name__ == "__main__":
    main()
