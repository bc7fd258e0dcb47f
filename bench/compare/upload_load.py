#!/usr/bin/env python3
"""Load on the upload listener of the built server against a minimal server built from the
same pieces, side by side: gzip fact sets of ~100 KB posted from 16 keep-alive clients,
only the file backend on, auth off.

  bench/compare/upload_load.py [--bin build/nta] [--minimal-bin build/bench/upload_minimal_server]
                       [--client-bin build/bench/upload_load_bench] [--uploads 20000]
                       [--clients 16] [--rounds 3] [--warmup 4000] [--server-cpus 2-5]
                       [--client-cpus 6-7] [--dir DIR] [--no-loop] [--perf PREFIX]
                       [--client cpp|python] [--server-env 'K=V ...'] [--futex]

Both servers run pinned to --server-cpus and the load generator to --client-cpus
(`taskset`), so that they never share a core. A warm-up round of --warmup uploads loads
each server first (not counted: the first uploads fill the page cache, the allocators and
the directory tree). Each round then loads build/nta and the minimal server
(bench/compare/upload_minimal_server.cpp: a thread per connection, libdeflate, an unnamed file
linked into place), the order alternating from round to round, then, unless --no-loop,
the bare inflate+write loop of `upload_load_bench --loop` on the server CPUs. Per server it
prints uploads/s and server CPU per upload (min/median/max over the rounds) and the ratio
ours/minimal of the rounds (min/median/max) against the target: a median of at least 0.9.
With --futex, `perf stat` counts each server's futex calls during the rounds (the thread
hand-offs: a futex wake is one thread waking another, or an unlock that found the lock
marked as contended) and prints them per upload.
A round fails the run when an upload is not answered 404 {"message":"ok"}, when a server
did not write one file per upload, or when a written file differs from the document
sent; a missed target makes the run exit 1 too.

Loopback only; the written files and the temporary directory are removed at the end.
"""
import argparse
import gzip
import json
import multiprocessing as mp
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402
# Also used from here by upload_builds.py and bench/load/upload_backends_load.py.
from harness import ROOT, cpus_busy, free_port, parse_cpus  # noqa: E402,F401

proc_cpu = harness.cpu_seconds


def fact_set(seed):
    values = {f"fact_{i}": {"value": f"text {i * seed}", "n": i} for i in range(1500)}
    inventory = [[f"lib{i}", f"1.{i}", "apt"] for i in range(1600)]
    doc = {"certname": f"node{seed}", "values": values, "package_inventory": inventory}
    return json.dumps(doc, separators=(",", ":")).encode()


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
        status, answer, buf = read_response(sock, buf)
        latencies.append(time.perf_counter() - t0)
        failures += status != 404 or answer != b'{"message":"ok"}'
    sock.close()
    out.put((latencies, failures, time.perf_counter(), time.process_time() - cpu0))


def read_response(sock, buf):
    status, _, body, rest = harness.read_answer(sock, buf)
    return status, body, rest


def status_mib(pid, key):
    return harness.status_kib(pid, key) / 1024


def peak_rss_mib(pid):
    return status_mib(pid, "VmHWM")


def start_ours(args, tmp, port, metrics_port):
    """The built server with the upload and metrics listeners alone, the file backend in
    tmp/ours and no key-value store; (process, log)."""
    config = harness.local_config(tmp, upload=port, metrics=metrics_port)
    del config["unique_application_id"], config["slack"], config["stripe"]
    config["admin"] = {"log_level": "warn"}
    config["kv_store"] = {"enabled": False}
    config["backends"]["file"]["root_dir"] = os.path.join(tmp, "ours")
    srv = harness.Server(args.bin, config, tmp, wait_ports=[port], cpus=args.server_cpus, name="ours",
                         env=harness.parse_env(args.server_env))
    return srv.proc, srv.log


def start_minimal(args, tmp, port):
    """The reference server, writing to tmp/minimal; (process, log)."""
    os.makedirs(os.path.join(tmp, "minimal"), exist_ok=True)
    srv = harness.Server(args.minimal_bin, None, tmp, wait_ports=[port], cpus=args.server_cpus, name="minimal",
                         argv=[str(port), os.path.join(tmp, "minimal")])
    return srv.proc, srv.log


def python_clients(args, port, bodies):
    ctx = mp.get_context("fork")
    start, out = ctx.Event(), ctx.Queue()
    shares = [list(range(c, args.uploads, args.clients)) for c in range(args.clients)]
    workers = [ctx.Process(target=client, args=(port, s, bodies, start, out)) for s in shares]
    for w in workers:
        w.start()
        # The load generator's cores, as for the C++ client.
        os.sched_setaffinity(w.pid, parse_cpus(args.client_cpus))
    time.sleep(0.5)  # every client connected and its requests built
    t0 = time.perf_counter()
    start.set()
    results = [out.get(timeout=600) for _ in workers]
    elapsed = max(r[2] for r in results) - t0
    for w in workers:
        w.join()
    return elapsed, sum(r[3] for r in results), sum(r[1] for r in results), [l for r in results for l in r[0]]


def cpp_clients(args, port, tmp):
    out = subprocess.run(["taskset", "-c", args.client_cpus, args.client_bin, "--client", str(port), tmp,
                          str(args.uploads), str(args.clients)],
                         capture_output=True, text=True, check=True, timeout=900).stdout.split()
    return float(out[0]), float(out[1]), int(out[2]), [float(x) / 1e3 for x in out[3:]]


def check_files(root, uploads, raw):
    """Counts the files a server wrote and compares a sample with the documents sent."""
    written, wrong = 0, 0
    for dirpath, _, files in os.walk(root):
        for name in files:
            written += 1
            if written % 997 == 1:  # a sample: reading every file would dominate the round
                certname = name.rsplit("_", 1)[1][: -len(".json")]
                with open(os.path.join(dirpath, name), "rb") as f:
                    wrong += f.read() != raw[int(certname[len("node"):]) % len(raw)]
    return written, wrong


# Futex operations that wake (FUTEX_WAKE, _REQUEUE, _CMP_REQUEUE, _WAKE_OP, _WAKE_BITSET), with
# and without FUTEX_PRIVATE_FLAG.
FUTEX_WAKES = " || ".join(f"op == {op | private}" for op in (1, 3, 4, 5, 10) for private in (0, 128))


def start_futex_count(pid, out):
    """perf stat on the server's threads (those started later included): all futex calls, then the wakes."""
    return subprocess.Popen(["perf", "stat", "-x,", "-o", out, "-e", "syscalls:sys_enter_futex", "-e",
                             "syscalls:sys_enter_futex", "--filter", FUTEX_WAKES, "-p", str(pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_futex_count(counter, out):
    counter.send_signal(signal.SIGINT)
    counter.wait(60)
    counts = [int(line.split(",", 1)[0]) for line in open(out) if "sys_enter_futex" in line]
    if len(counts) != 2:
        raise SystemExit(f"perf stat gave no futex counts (tracepoints readable?): {open(out).read()[-500:]}")
    return counts


def load_round(args, name, proc, port, root, tmp, bodies, raw, perf_out=None):
    perf = None
    counter = None
    if args.futex:
        counter = start_futex_count(proc.pid, os.path.join(tmp, "futex.txt"))
        time.sleep(0.5)
    if perf_out:
        # Call graphs of the server under this round's load (perf report -i FILE).
        perf = subprocess.Popen(["perf", "record", "-g", "-q", "-o", perf_out, "-p", str(proc.pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    cpu0, busy0, t0 = proc_cpu(proc.pid), cpus_busy(parse_cpus(args.server_cpus)), time.perf_counter()
    if args.client == "cpp":
        elapsed, clients_cpu, failures, latencies = cpp_clients(args, port, tmp)
    else:
        elapsed, clients_cpu, failures, latencies = python_clients(args, port, bodies)
    cpu1, busy1, t1 = proc_cpu(proc.pid), cpus_busy(parse_cpus(args.server_cpus)), time.perf_counter()
    # What else ran on the server's CPUs meanwhile (other processes, the kernel's own
    # threads): a round with much of it measured a shared machine, not the server.
    foreign = max(0.0, (busy1 - busy0) - (cpu1 - cpu0)) / ((t1 - t0) * len(parse_cpus(args.server_cpus)))
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait(60)
    futex, wakes = stop_futex_count(counter, os.path.join(tmp, "futex.txt")) if counter else (None, None)
    written, wrong = check_files(root, args.uploads, raw)
    shutil.rmtree(root, True)
    os.makedirs(root, exist_ok=True)
    latencies.sort()
    return dict(name=name, rate=args.uploads / elapsed, cpu=(cpu1 - cpu0) / args.uploads * 1e6,
                clients=clients_cpu / args.uploads * 1e6, p50=latencies[len(latencies) // 2] * 1e3,
                p99=latencies[len(latencies) * 99 // 100] * 1e3, failures=failures, written=written, wrong=wrong,
                foreign=foreign, futex=futex and futex / args.uploads, wakes=wakes and wakes / args.uploads)


def loop_round(args, tmp):
    loop = subprocess.run(["taskset", "-c", args.server_cpus, args.client_bin, "--loop", tmp, str(args.uploads),
                           str(args.clients)], capture_output=True, text=True, check=True, timeout=900)
    secs, cpu = (float(x) for x in loop.stdout.split()[:2])
    return dict(name="loop", rate=args.uploads / secs, cpu=cpu / args.uploads * 1e6)


spread = harness.spread_words


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.environ.get("NTA_BIN", os.path.join(ROOT, "build", "nta")))
    ap.add_argument("--minimal-bin", default=os.path.join(ROOT, "build", "bench", "upload_minimal_server"))
    ap.add_argument("--client-bin", "--loop-bin", dest="client_bin",
                    default=os.path.join(ROOT, "build", "bench", "upload_load_bench"))
    ap.add_argument("--uploads", type=int, default=20000)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--warmup", type=int, default=4000, help="uploads of the uncounted first round (0: none)")
    ap.add_argument("--server-cpus", default="2-5")
    ap.add_argument("--client-cpus", default="6-7")
    ap.add_argument("--dir", help="where the servers write (default: the system's temporary directory); on a "
                                  "tmpfs such as /dev/shm the file system's own allocator drops out of the figures")
    ap.add_argument("--no-loop", action="store_true", help="skip the bare inflate+write loop")
    ap.add_argument("--perf", metavar="PREFIX",
                    help="record call graphs of both servers in the first round to PREFIX.ours and PREFIX.minimal "
                         "(the figures of that round include perf's cost)")
    ap.add_argument("--client", choices=["cpp", "python"], default="cpp",
                    help="load generator: threads of upload_load_bench --client, or Python processes")
    ap.add_argument("--server-env", default="", help="'K=V K=V': environment of build/nta only (LD_PRELOAD of an "
                                                      "allocator; bench/compare/alloc_trial.sh)")
    ap.add_argument("--futex", action="store_true",
                    help="count each server's futex calls and wakes per upload with perf stat (the rounds' "
                         "figures include perf's cost)")
    args = ap.parse_args()
    if parse_cpus(args.server_cpus) & parse_cpus(args.client_cpus):
        raise SystemExit("the server and client CPUs must be disjoint")

    tmp = tempfile.mkdtemp(prefix="nta-upload-load-", dir=args.dir)
    servers = []
    try:
        raw = [fact_set(i + 1) for i in range(16)]
        bodies = [gzip.compress(r, 6) for r in raw]
        for n, b in enumerate(bodies):
            with open(os.path.join(tmp, f"body{n}.gz"), "wb") as f:
                f.write(b)

        port, metrics_port, minimal_port = free_port(), free_port(), free_port()
        ours, ours_log = start_ours(args, tmp, port, metrics_port)
        servers.append((ours, ours_log))
        minimal, minimal_log = start_minimal(args, tmp, minimal_port)
        servers.append((minimal, minimal_log))
        os.makedirs(os.path.join(tmp, "ours"), exist_ok=True)

        rows = {"ours": [], "minimal": [], "loop": []}
        bad = []
        if args.warmup > 0:
            warm = argparse.Namespace(**{**vars(args), "uploads": args.warmup, "futex": False})
            for name, proc, p in (("ours", ours, port), ("minimal", minimal, minimal_port)):
                w = load_round(warm, name, proc, p, os.path.join(tmp, name), tmp, bodies, raw)
                print(f"warm-up {name}: {w['rate']:.0f} uploads/s, files {w['written']}, failures {w['failures']}",
                      flush=True)
                if w["failures"] > 0 or w["written"] != warm.uploads or w["wrong"] > 0:
                    bad.append(w)
        for n in range(1, args.rounds + 1):
            # Both see the same machine, and neither always runs second.
            perf = n == 1 and args.perf
            sides = [("ours", ours, port), ("minimal", minimal, minimal_port)]
            if n % 2 == 0:
                sides.reverse()
            got = {}
            for name, proc, p in sides:
                got[name] = load_round(args, name, proc, p, os.path.join(tmp, name), tmp, bodies, raw,
                                       perf and f"{args.perf}.{name}")
            r, m = got["ours"], got["minimal"]
            rows["ours"].append(r)
            rows["minimal"].append(m)
            line = f"round {n} ({sides[0][0]} first):"
            for x in (r, m):
                line += (f" {x['name']} {x['rate']:.0f} uploads/s, {x['cpu']:.0f} us CPU/upload, "
                         f"p50 {x['p50']:.2f} ms, p99 {x['p99']:.2f} ms, files {x['written']}, "
                         f"wrong {x['wrong']}, failures {x['failures']}, others on its CPUs "
                         f"{100 * x['foreign']:.0f}%;")
                if args.futex:
                    line = line[:-1] + f", futex calls/upload {x['futex']:.2f} (wakes {x['wakes']:.2f});"
            if not args.no_loop:
                lp = loop_round(args, tmp)
                rows["loop"].append(lp)
                line += f" loop {lp['rate']:.0f} uploads/s, {lp['cpu']:.0f} us CPU/upload;"
            line += f" ratio ours/minimal {r['rate'] / m['rate']:.2f}"
            print(line, flush=True)

        rss = peak_rss_mib(ours.pid)
        time.sleep(1)
        print(f"ours: VmHWM {rss:.1f} MiB, RSS after load {status_mib(ours.pid, 'VmRSS'):.1f} MiB")
        print(f"fact set {len(raw[0]) / 1000:.0f} kB raw, {len(bodies[0]) / 1000:.0f} kB gzip; {args.uploads} uploads "
              f"from {args.clients} {args.client} clients on CPUs {args.client_cpus}, servers on CPUs "
              f"{args.server_cpus}, {args.rounds} rounds; our peak RSS {rss:.0f} MiB")
        for name in ("ours", "minimal", "loop"):
            if not rows[name]:
                continue
            print(f"{name:8s} uploads/s {spread([x['rate'] for x in rows[name]], '{:.0f}')}; "
                  f"CPU us/upload {spread([x['cpu'] for x in rows[name]], '{:.0f}')}")
            if args.futex and name != "loop":
                print(f"{name:8s} futex calls/upload {spread([x['futex'] for x in rows[name]], '{:.2f}')}; "
                      f"futex wakes/upload {spread([x['wakes'] for x in rows[name]], '{:.2f}')}")
        ratios = [r["rate"] / m["rate"] for r, m in zip(rows["ours"], rows["minimal"])]
        met = statistics.median(ratios) >= 0.9
        print(f"ratio ours/minimal uploads/s {spread(ratios, '{:.2f}')} (rounds: "
              + " ".join(f"{x:.2f}" for x in ratios) + f"); target median >= 0.9: {'met' if met else 'MISSED'}")
        cpus = [r["cpu"] / m["cpu"] for r, m in zip(rows["ours"], rows["minimal"])]
        print(f"ratio ours/minimal CPU/upload {spread(cpus, '{:.2f}')}")
        if rows["loop"]:
            loops = [r["rate"] / lp["rate"] for r, lp in zip(rows["ours"], rows["loop"])]
            print(f"median ratio ours/loop {statistics.median(loops):.2f}")
        bad += [x for x in rows["ours"] + rows["minimal"]
                if x["failures"] > 0 or x["written"] != args.uploads or x["wrong"] > 0]
        if bad:
            print("FAILED: " + "; ".join(f"{x['name']}: {x['failures']} failures, {x['written']} files, "
                                          f"{x['wrong']} wrong" for x in bad))
            sys.exit(1)
        if not met:
            sys.exit(1)
    finally:
        for proc, log in servers:
            harness.stop_process(proc)
            log.close()
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
