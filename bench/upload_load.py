#!/usr/bin/env python3
"""Load on the upload listener of the built server: 2,000 gzip fact sets of ~100 KB posted
from 16 keep-alive clients, only the file backend on, auth off. Reports uploads/s, p50/p99
latency, the server's peak RSS and CPU per upload, and the ratio to a tight loop that
inflates and writes the same documents through the same file backend with 16 threads
(`upload_load_bench --loop`), measured in the same run.

  bench/upload_load.py [--bin build/nta] [--loop-bin build/bench/upload_load_bench]
                       [--uploads 2000] [--clients 16] [--rounds 3] [--client cpp|python]

Loopback only; the written files and the temporary directory are removed at the end.
The clients are separate processes that send pre-built requests over raw sockets, so
that the load generator stays cheap next to the server (its CPU time is reported):
by default the threads of `upload_load_bench --client`, or with --client python separate
Python processes. Each round loads the server, then runs the tight loop at once, so that
both see the same machine; the median ratio of the rounds is the figure.
"""
import argparse
import gzip
import json
import multiprocessing as mp
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def fact_set(seed):
    values = {f"fact_{i}": {"value": f"text {i * seed}", "n": i} for i in range(1500)}
    inventory = [[f"lib{i}", f"1.{i}", "apt"] for i in range(1600)]
    doc = {"certname": f"node{seed}", "values": values, "package_inventory": inventory}
    return json.dumps(doc, separators=(",", ":")).encode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_response(sock, buf):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("server closed the connection")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("server closed the connection")
        rest += chunk
    return status, rest[length:]


def client(port, indices, bodies, start, out):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    requests = []
    for i in indices:
        body = bodies[i % len(bodies)]
        head = (f"POST /qmx/cmd/v1?command=replace_facts&version=5&certname=node{i}"
                f"&producer-timestamp=2024-01-02T03:04:05.678Z HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        requests.append(head + body)
    start.wait()
    cpu0 = time.process_time()
    latencies, failures, buf = [], 0, b""
    for req in requests:
        t0 = time.perf_counter()
        sock.sendall(req)
        status, buf = read_response(sock, buf)
        latencies.append(time.perf_counter() - t0)
        failures += status != 404
    sock.close()
    out.put((latencies, failures, time.perf_counter(), time.process_time() - cpu0))


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def start_server(binary, tmp, port, metrics_port):
    cfg = os.path.join(tmp, "config.yaml")
    with open(cfg, "w") as f:
        f.write(f"""
admin: {{log_level: warn}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {tmp}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: false}}
backends: {{os: {{enabled: false}}, elasticsearch: {{enabled: false}}, redis: {{enabled: false}},
           nta: {{enabled: false}}, file: {{enabled: true, root_dir: {tmp}/server}}}}
http:
  query: {{enabled: false}}
  admin: {{enabled: false}}
  metrics: {{host: 127.0.0.1, port: "{metrics_port}", no_tls: true, enabled: true}}
  upload: {{host: 127.0.0.1, port: "{port}", no_tls: true, enabled: true}}
""")
    log = open(os.path.join(tmp, "server.log"), "w")
    proc = subprocess.Popen([binary, "--config", cfg], cwd=tmp, stdout=log, stderr=subprocess.STDOUT)
    end = time.time() + 20
    while time.time() < end:
        if proc.poll() is not None:
            raise SystemExit("server exited; see its log:\n" + open(log.name).read()[-2000:])
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return proc, log
        time.sleep(0.1)
    proc.kill()
    raise SystemExit("server did not listen")


def python_clients(args, port, bodies):
    ctx = mp.get_context("fork")
    start, out = ctx.Event(), ctx.Queue()
    shares = [list(range(c, args.uploads, args.clients)) for c in range(args.clients)]
    workers = [ctx.Process(target=client, args=(port, s, bodies, start, out)) for s in shares]
    for w in workers:
        w.start()
    time.sleep(0.5)  # every client connected and its requests built
    t0 = time.perf_counter()
    start.set()
    results = [out.get(timeout=300) for _ in workers]
    elapsed = max(r[2] for r in results) - t0
    for w in workers:
        w.join()
    return elapsed, sum(r[3] for r in results), sum(r[1] for r in results), [l for r in results for l in r[0]]


def cpp_clients(args, port, tmp):
    out = subprocess.run([args.loop_bin, "--client", str(port), tmp, str(args.uploads), str(args.clients)],
                         capture_output=True, text=True, check=True, timeout=600).stdout.split()
    return float(out[0]), float(out[1]), int(out[2]), [float(x) / 1e3 for x in out[3:]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("NTA_BIN", os.path.join(ROOT, "build", "nta")))
    ap.add_argument("--loop-bin", default=os.path.join(ROOT, "build", "bench", "upload_load_bench"))
    ap.add_argument("--uploads", type=int, default=2000)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--client", choices=["cpp", "python"], default="cpp",
                    help="load generator: threads of upload_load_bench --client, or Python processes")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="nta-upload-load-")
    proc = log = None
    try:
        raw = [fact_set(i + 1) for i in range(16)]
        bodies = [gzip.compress(r, 6) for r in raw]
        for n, b in enumerate(bodies):
            with open(os.path.join(tmp, f"body{n}.gz"), "wb") as f:
                f.write(b)

        port, metrics_port = free_port(), free_port()
        proc, log = start_server(args.bin, tmp, port, metrics_port)
        rows = []
        for _ in range(args.rounds):
            cpu0 = proc_cpu(proc.pid)
            if args.client == "cpp":
                elapsed, clients_cpu, failures, latencies = cpp_clients(args, port, tmp)
            else:
                elapsed, clients_cpu, failures, latencies = python_clients(args, port, bodies)
            cpu1 = proc_cpu(proc.pid)
            written = sum(len(files) for _, _, files in os.walk(os.path.join(tmp, "server")))
            shutil.rmtree(os.path.join(tmp, "server", "fact"), True)
            # The tight loop right after, so that both see the same machine.
            loop = subprocess.run([args.loop_bin, "--loop", tmp, str(args.uploads), str(args.clients)],
                                  capture_output=True, text=True, check=True)
            loop_secs = float(loop.stdout.split()[0])
            latencies.sort()
            rows.append(dict(rate=args.uploads / elapsed, loop=args.uploads / loop_secs,
                             p50=latencies[len(latencies) // 2] * 1e3,
                             p99=latencies[len(latencies) * 99 // 100] * 1e3,
                             cpu=(cpu1 - cpu0) / args.uploads * 1e6, clients=clients_cpu / args.uploads * 1e6,
                             failures=failures, written=written))
        rss = peak_rss_mib(proc.pid)
        proc.terminate()
        proc.wait(10)

        print(f"fact set {len(raw[0]) / 1000:.0f} kB raw, {len(bodies[0]) / 1000:.0f} kB gzip; "
              f"{args.uploads} uploads from {args.clients} {args.client} clients, {args.rounds} rounds")
        bad = False
        for n, r in enumerate(rows, 1):
            print(f"round {n}: server {r['rate']:.0f} uploads/s, p50 {r['p50']:.2f} ms, p99 {r['p99']:.2f} ms, "
                  f"server CPU {r['cpu']:.0f} us/upload, clients CPU {r['clients']:.0f} us/upload, "
                  f"files {r['written']}, failures {r['failures']}; tight loop {r['loop']:.0f} uploads/s; "
                  f"ratio {r['rate'] / r['loop']:.2f}")
            bad |= r["failures"] > 0 or r["written"] != args.uploads
        ratios = sorted(r["rate"] / r["loop"] for r in rows)
        print(f"server peak RSS {rss:.0f} MiB; median ratio server/loop {ratios[len(ratios) // 2]:.2f}")
        if bad:
            sys.exit(1)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        if log:
            log.close()
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
