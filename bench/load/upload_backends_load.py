#!/usr/bin/env python3
"""The upload road with every backend on: the built server takes gzip fact sets of ~100 KB
from keep-alive clients and hands each to the archive (S3 on the moto server), the search
index (the Elasticsearch stand-in), the file backend and the Redis seen paths (a Redis
server of its own), against the loop of `upload_load_bench --backends-loop`, which
inflates and parses each fact set once and builds the same backend bodies (the search
document, the HSET command, the archive's gzipped difference, the file write) without a
server or peers.

  bench/load/upload_backends_load.py [--bin build/nta] [--client-bin build/bench/upload_load_bench]
                                [--uploads 1000] [--clients 16] [--nodes 64] [--rounds 3]
                                [--warmup 256] [--server-cpus 2-5] [--client-cpus 6-7]
                                [--peer-cpus 0-1] [--target 1.5]

The server runs pinned to --server-cpus, the load generator to --client-cpus and the peers
(moto, the stand-in, Redis) to --peer-cpus, so that the server's CPU is its own. Uploads go
to --nodes nodes in turn, each node always with the same fact set, so that after the
warm-up round (which writes every node's keystone and creates the indices and buckets) the
archive stores differences, as it does for a fleet. Each round runs the server's load and
the loop, the order alternating from round to round, and takes the server's CPU per upload
from /proc and the loop's from its own count. Per round it checks the work: every upload
answered 404 {"message":"ok"}, and the server's backend_time counters grew by one per
upload for each of the four backends with no backend_errors (so no backend skipped a
document). It prints the CPU per upload of both sides and the ratio server/loop
(min/median/max over the rounds) against the target, a median of at most --target, and
exits 1 when the target is missed or the work was not done.

Loopback only; every process it started is stopped and its temporary directory removed.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.request
import gzip

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "compare"))
import harness  # noqa: E402
from harness import ROOT  # noqa: E402
from targets import spread  # noqa: E402
import upload_load  # noqa: E402  (the fact sets and the CPU readings of the file-backend row)

BACKENDS = ("s3", "elasticsearch", "file", "redis")
REGION = "7d0c6a2e-3b1f-4c8e-9a4d-2f6b8e1c5a90"


def start(cmd, cpus, tmp, name, port):
    """`cmd` pinned to `cpus`, its log tmp/<name>.log, once `port` accepts; (process, log)."""
    srv = harness.Server(cmd[0], None, tmp, wait_ports=[port], cpus=cpus, name=name, argv=cmd[1:], start_timeout=60)
    return srv.proc, srv.log


def server_yaml(tmp, ports):
    return f"""
unique_application_id: 9f0c4f0e-9d8e-4c55-8f8e-5d2f7c3a1b20
admin: {{log_level: warn, prometheus: {{namespace: nta}}, forced_org: org_bench, forced_region: {REGION}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {tmp}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: false, host: "127.0.0.1:{ports['redis']}"}}
backends:
  os: {{enabled: true, type: s3, endpoint: "http://127.0.0.1:{ports['moto']}", disable_ssl: true,
        force_path_style: true, access_key_id: test, secret_access_key: test, region: us-east-1}}
  elasticsearch: {{enabled: true, host: "http://127.0.0.1:{ports['es']}"}}
  nta: {{enabled: false}}
  redis: {{enabled: true}}
  file: {{enabled: true, root_dir: {tmp}/files}}
http:
  query: {{enabled: false}}
  admin: {{enabled: false}}
  metrics: {{host: 127.0.0.1, port: "{ports['metrics']}", no_tls: true, enabled: true}}
  upload: {{host: 127.0.0.1, port: "{ports['upload']}", no_tls: true, enabled: true}}
"""


def backend_counts(metrics_port):
    """Per backend: (documents taken, errors) from the server's metrics."""
    text = urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=30).read().decode()
    taken, errors = {}, {}
    for m in re.finditer(r'^nta_http_backend_time_count\{backend="([^"]+)"\} (\S+)$', text, re.M):
        taken[m.group(1)] = float(m.group(2))
    for m in re.finditer(r'^nta_http_backend_errors\{backend="([^"]+)"\} (\S+)$', text, re.M):
        errors[m.group(1)] = float(m.group(2))
    return taken, errors


def server_round(args, proc, port, metrics_port, tmp, uploads):
    taken0, errors0 = backend_counts(metrics_port)
    cpu0 = upload_load.proc_cpu(proc.pid)
    out = subprocess.run(["taskset", "-c", args.client_cpus, args.client_bin, "--client", str(port), tmp,
                          str(uploads), str(args.clients), str(args.nodes)],
                         capture_output=True, text=True, check=True, timeout=3600).stdout.split()
    cpu1 = upload_load.proc_cpu(proc.pid)
    secs, failures = float(out[0]), int(out[2])
    taken1, errors1 = backend_counts(metrics_port)
    problems = []
    if failures:
        problems.append(f"{failures} uploads not answered 404 ok")
    for b in BACKENDS:
        got = taken1.get(b, 0) - taken0.get(b, 0)
        bad = errors1.get(b, 0) - errors0.get(b, 0)
        if got != uploads or bad:
            problems.append(f"backend {b} took {got:.0f} of {uploads} documents, {bad:.0f} errors")
    return dict(rate=uploads / secs, cpu=(cpu1 - cpu0) / uploads * 1e6, problems=problems)


def loop_round(args, tmp):
    out = subprocess.run(["taskset", "-c", args.server_cpus, args.client_bin, "--backends-loop", tmp,
                          str(args.uploads), str(args.clients), str(args.nodes)],
                         capture_output=True, text=True, check=True, timeout=3600).stdout.split()
    secs, cpu, work = float(out[0]), float(out[1]), int(out[2])
    problems = [] if work > 0 else ["the loop built no bodies"]
    return dict(rate=args.uploads / secs, cpu=cpu / args.uploads * 1e6, problems=problems)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("NTA_BIN", os.path.join(ROOT, "build", "nta")))
    ap.add_argument("--client-bin", default=os.path.join(ROOT, "build", "bench", "upload_load_bench"))
    ap.add_argument("--uploads", type=int, default=1000)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--nodes", type=int, default=64, help="nodes the uploads go to (a multiple of 16)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--warmup", type=int, default=256)
    ap.add_argument("--server-cpus", default="2-5")
    ap.add_argument("--client-cpus", default="6-7")
    ap.add_argument("--peer-cpus", default="0-1")
    ap.add_argument("--target", type=float, default=1.5, help="server CPU per upload at most this times the loop's")
    args = ap.parse_args()
    cpus = [upload_load.parse_cpus(c) for c in (args.server_cpus, args.client_cpus, args.peer_cpus)]
    if cpus[0] & cpus[1] or cpus[0] & cpus[2]:
        raise SystemExit("the server's CPUs must be its own")
    if args.nodes % 16:
        raise SystemExit("--nodes must be a multiple of 16 (each node keeps one of the 16 fact sets)")

    tmp = tempfile.mkdtemp(prefix="nta-upload-backends-")
    procs = []
    try:
        for n in range(16):
            with open(os.path.join(tmp, f"body{n}.gz"), "wb") as f:
                f.write(gzip.compress(upload_load.fact_set(n + 1), 6))
        ports = {k: harness.free_port() for k in ("redis", "moto", "es", "upload", "metrics")}
        procs.append(start(["redis-server", "--port", str(ports["redis"]), "--bind", "127.0.0.1", "--save", "",
                            "--appendonly", "no"], args.peer_cpus, tmp, "redis", ports["redis"]))
        procs.append(start([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(ports["moto"])],
                           args.peer_cpus, tmp, "moto", ports["moto"]))
        procs.append(start([sys.executable, os.path.join(ROOT, "tests", "standins", "elasticsearch.py"), "--port",
                            str(ports["es"])], args.peer_cpus, tmp, "elasticsearch", ports["es"]))
        srv = harness.Server(args.bin, server_yaml(tmp, ports), tmp, wait_ports=[ports["upload"], ports["metrics"]],
                             cpus=args.server_cpus, name="server", start_timeout=60)
        server = (srv.proc, srv.log)
        procs.append(server)

        bad = []
        if args.warmup > 0:
            w = server_round(args, server[0], ports["upload"], ports["metrics"], tmp, args.warmup)
            print(f"warm-up: {w['rate']:.0f} uploads/s, {w['cpu']:.0f} us CPU/upload", flush=True)
            bad += w["problems"]
        rows = {"server": [], "loop": []}
        for n in range(1, args.rounds + 1):
            sides = ["server", "loop"] if n % 2 else ["loop", "server"]
            got = {}
            for side in sides:
                if side == "server":
                    got[side] = server_round(args, server[0], ports["upload"], ports["metrics"], tmp, args.uploads)
                else:
                    got[side] = loop_round(args, tmp)
                bad += got[side]["problems"]
                rows[side].append(got[side])
            s, lp = got["server"], got["loop"]
            print(f"round {n} ({sides[0]} first): server {s['rate']:.0f} uploads/s, {s['cpu']:.0f} us CPU/upload; "
                  f"loop {lp['rate']:.0f} uploads/s, {lp['cpu']:.0f} us CPU/upload; "
                  f"ratio {s['cpu'] / lp['cpu']:.2f}", flush=True)

        print(f"{args.uploads} uploads per round to {args.nodes} nodes from {args.clients} clients; server on CPUs "
              f"{args.server_cpus}, clients on {args.client_cpus}, peers on {args.peer_cpus}; {args.rounds} rounds; "
              f"load average {os.getloadavg()[0]:.1f}")
        for side in ("server", "loop"):
            print(f"{side:6s} CPU us/upload {spread([x['cpu'] for x in rows[side]], '{:.0f}')}; "
                  f"uploads/s {spread([x['rate'] for x in rows[side]], '{:.0f}')}")
        ratios = [s["cpu"] / lp["cpu"] for s, lp in zip(rows["server"], rows["loop"])]
        met = statistics.median(ratios) <= args.target
        print(f"upload road, every backend on: server CPU/upload over the loop's {spread(ratios)} "
              f"(target median <= {args.target}x: {'met' if met else 'MISSED'})")
        if bad:
            print("FAILED: " + "; ".join(bad))
            sys.exit(1)
        if not met:
            sys.exit(1)
    finally:
        for proc, log in reversed(procs):
            harness.stop_process(proc)
            log.close()
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
