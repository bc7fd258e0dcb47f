#!/usr/bin/env python3
"""What trees parsed from bodies cost the built server, measured from outside (loopback
only, every case bounded in time; a fresh server per case).

  bench/load/parsed_memory.py [--bin build/nta] [--cases graphql,upload] [--clients 16]
                              [--server-cpus 0-3] [--uploads 4] [--inflated-mib 100]

graphql: --clients (16) clients at once, each with one GraphQL POST of 8 MiB - 1 KiB, for
  each shape: extensions {"x":[0,0,...]}, an unused variable [[],[],...], a JSONData
  variable [[],[],...] read by hosts(after:), and the same list as a literal of the query.
  Meanwhile another process sends a 1 KiB query every 100 ms. Targets: VmHWM growth over
  the server's start <= the body budget (256 MiB) + 128 MiB; every client answered 200,
  422, 413 or 503 with Retry-After; every probe answered 200 within 1 s.
upload: --uploads (4) fact sets {"values":{"x":[[],[],...]}} of --inflated-mib (100) MiB
  inflated, at once, the search backend on (the in-memory stand-in) and
  http.upload.max_inflated_in_flight_bytes 1 GiB; then the same with fact sets of a tenth
  of the size, whose trees fit one or two at a time. Targets: VmHWM growth <= 1 GiB +
  256 MiB; every upload answered 404, 406 (a tree past the document cap) or 503 with
  Retry-After; the stand-in holds one document per upload answered 404.

Prints every figure and a verdict per target; exits 1 when a target is missed.
"""
import argparse
import gzip
import json
import multiprocessing as mp
import os
import socket
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402
from harness import MIB, ROOT, UPLOAD_PATH, status_kib  # noqa: E402

REGION = "7d0c6a2e-3b1f-4c8e-9a4d-2f6b8e1c5a90"
CASE_SECONDS = 300


def start_server(args, tmp, search_port=None, in_flight=None, gcs_port=None):
    """The built server on local_config, every request of one forced organization and
    region; the search engine on `search_port` when given, the archive on the GCS stand-in
    on `gcs_port` when given, the upload's in-flight bound `in_flight` when given."""
    def change(c):
        c["admin"].update(forced_org="org_bench", forced_region=REGION)
        if search_port:
            c["backends"]["elasticsearch"] = {"enabled": True, "host": f"http://127.0.0.1:{search_port}"}
        if gcs_port:
            c["backends"]["os"] = {"enabled": True, "type": "gcs", "endpoint": f"http://127.0.0.1:{gcs_port}",
                                   "disable_auth": True, "gcp_project_id": "local"}
        if in_flight:
            c["http"]["upload"]["upload"] = {"max_inflated_in_flight_bytes": in_flight}
    # A loaded machine may take a while to start a server: its figures are from after it listens.
    return harness.start_local(args.bin, tmp, cpus=args.server_cpus, change=change, start_timeout=120)


def read_answer(sock):
    """(status, headers, body) of one answer."""
    return harness.read_answer(sock)[:3]


def post(port, path, body, timeout=120, content_type="application/json"):
    head = (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head + body)
        return read_answer(s)


def graphql_bodies(size):
    def fill(prefix, item, suffix):
        n = (size - len(prefix) - len(suffix)) // (len(item) + 1)
        return (prefix + ",".join([item] * n) + suffix).encode()
    return {
        "extensions": fill('{"query":"{ __typename }","extensions":{"x":[', "0", "]}}"),
        "unused variable": fill('{"query":"query($v: JSONData){ __typename }","variables":{"v":[', "[]", "]}}"),
        "JSONData variable": fill('{"query":"query($a: JSONData){ hosts(after: $a) { __typename } }",'
                                  '"variables":{"a":[', "[]", "]}}"),
        "literal": fill('{"query":"{ hosts(after: [', "[]", "]) { __typename } }\"}"),
    }


def probe(port, stop, out):
    body = json.dumps({"query": "{ __typename }" + " " * 1000}).encode()
    while not stop.is_set():
        start = time.time()
        try:
            status = post(port, "/", body, timeout=10)[0]
        except OSError:
            status = 0
        out.append((status, time.time() - start))
        time.sleep(0.1)


Report = harness.Tally


def burst(port, path, body, n):
    """n posts at once; `path` may be a list of n paths (one each)."""
    answers = [None] * n

    def one(i):
        try:
            status, headers, _ = post(port, path[i] if isinstance(path, list) else path, body)
            answers[i] = (status, "retry-after" in headers)
        except OSError as e:
            answers[i] = (0, str(e))
    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(CASE_SECONDS)
    return answers


def case_graphql(args, tmp, report):
    bodies = graphql_bodies(8 * MIB - 1024)
    manager = mp.Manager()
    for shape, body in bodies.items():
        srv = start_server(args, tmp)
        try:
            for _ in range(5):
                post(srv.query, "/", b'{"query":"{ __typename }"}')
            base = status_kib(srv.proc.pid, "VmHWM")
            stop, probes = manager.Event(), manager.list()
            prober = mp.Process(target=probe, args=(srv.query, stop, probes))
            prober.start()
            answers = burst(srv.query, "/", body, args.clients)
            time.sleep(0.3)
            stop.set()
            prober.join(30)
            probes = list(probes)
            growth = (status_kib(srv.proc.pid, "VmHWM") - base) / 1024
            counts = {}
            for a in answers:
                counts[a[0]] = counts.get(a[0], 0) + 1
            print(f"graphql {shape}: {args.clients} x {len(body) / MIB:.1f} MiB, answers {counts}, "
                  f"VmHWM +{growth:.0f} MiB")
            report.check(f"graphql {shape} peak", growth <= 256 + 128, f"+{growth:.0f} MiB (target <= 384)")
            bad = [a for a in answers if a is None or a[0] not in (200, 422, 413, 503) or (a[0] == 503 and not a[1])]
            report.check(f"graphql {shape} answers", not bad, f"{len(bad)} not 200/422/413/503+Retry-After")
            worst = max((p[1] for p in probes), default=0)
            failed = [p for p in probes if p[0] != 200 or p[1] > 1]
            report.check(f"graphql {shape} probe", probes and not failed,
                         f"{len(probes)} probes, {len(failed)} not 200 within 1 s, slowest {worst * 1000:.0f} ms")
        finally:
            srv.stop()


def search_count(port):
    # What was indexed becomes searchable at a refresh.
    urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/_all/_refresh", data=b"",
                                                  method="POST"), timeout=30).read()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/_all/_search", data=b'{"size":0}',
                                 headers={"Content-Type": "application/json"})
    hits = json.loads(urllib.request.urlopen(req, timeout=30).read())["hits"]["total"]
    return hits["value"] if isinstance(hits, dict) else hits


def case_upload(args, tmp, report):
    for mib in (args.inflated_mib, max(1, args.inflated_mib // 10)):
        n = (mib * MIB - 40) // 3
        raw = b'{"values":{"x":[' + b",".join([b"[]"] * n) + b"]}}"
        body = gzip.compress(raw, 6)
        es = harness.search_stand_in()
        search_port = es.port
        try:
            srv = start_server(args, tmp, search_port=search_port, in_flight=1 << 30)
            try:
                warm = gzip.compress(b'{"certname":"warm","values":{"a":1}}')
                post(srv.upload, UPLOAD_PATH.format(name="warm"), warm)
                base_count = search_count(search_port)
                base = status_kib(srv.proc.pid, "VmHWM")
                started = time.time()
                answers = [None] * args.uploads

                def one(i):
                    try:
                        status, headers, _ = post(srv.upload, UPLOAD_PATH.format(name=f"node{i}"), body, timeout=CASE_SECONDS)
                        answers[i] = (status, "retry-after" in headers)
                    except OSError as e:
                        answers[i] = (0, str(e))
                threads = [threading.Thread(target=one, args=(i,)) for i in range(args.uploads)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(CASE_SECONDS)
                secs = time.time() - started
                growth = (status_kib(srv.proc.pid, "VmHWM") - base) / 1024
                counts = {}
                for a in answers:
                    counts[a[0]] = counts.get(a[0], 0) + 1
                stored = search_count(search_port) - base_count
                print(f"upload {mib} MiB inflated ({len(body) / 1024:.0f} KiB gzip) x {args.uploads}: answers {counts} "
                      f"in {secs:.1f} s, VmHWM +{growth:.0f} MiB, {stored} new documents in the search stand-in")
                report.check(f"upload {mib} MiB peak", growth <= 1024 + 256, f"+{growth:.0f} MiB (target <= 1280)")
                bad = [a for a in answers if a is None or a[0] not in (404, 406, 503) or (a[0] == 503 and not a[1])]
                report.check(f"upload {mib} MiB answers", not bad, f"{len(bad)} not 404/406/503+Retry-After")
                accepted = counts.get(404, 0)
                report.check(f"upload {mib} MiB stored", stored == accepted,
                             f"{stored} stored for {accepted} answered 404")
            finally:
                srv.stop()
        finally:
            es.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "nta"))
    ap.add_argument("--cases", default="graphql,upload")
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--uploads", type=int, default=4)
    ap.add_argument("--inflated-mib", type=int, default=100)
    ap.add_argument("--server-cpus", default="0-3")
    args = ap.parse_args()
    return harness.run_tallied({"graphql": case_graphql, "upload": case_upload}, args.cases, args,
                               "parsed-memory-", Report())


if __name__ == "__main__":
    sys.exit(main())
