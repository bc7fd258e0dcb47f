#!/usr/bin/env python3
"""The upload road of several builds of the server side by side, in one run: gzip fact sets
of ~100 KB (bench/compare/upload_load.py's) posted by `upload_load_bench --client` at each
client count, only the file backend on, auth off.

  bench/compare/upload_builds.py --side new=build/nta --side old=../old/build/nta
        [--side NAME=BIN ...] [--env NAME='K=V ...'] [--target new] [--reference old]
        [--clients 1,16,256] [--uploads 6000] [--rounds 5] [--warmup 2000]
        [--server-cpus 13] [--client-cpus 14-15] [--syscalls] [--dir DIR]

Each side is one server, started once and kept for the run. Each round loads every side at
every client count, the order of the sides rotating from round to round, so that no side
always runs first or on the same machine; a warm-up of --warmup uploads per side and count
comes first (not counted). Per side and count: uploads/s, server CPU per upload, page
faults per upload (minor and major, from /proc/PID/stat: counted by the kernel, firmer
than the times on a shared machine), p50 latency, and what else ran on the server's CPUs.
Then the ratios target/reference of each round (min / median / max), against the targets:
  uploads/s >= 0.97 (median), CPU per upload <= 1.03 (median), at every count;
  page faults per upload at the largest count <= 1.2 (median).
With --syscalls, after the timed rounds one more round per side and count runs under
`perf stat` (not timed) and prints system calls per upload: all of them, and madvise, brk,
mmap and munmap, the allocator's own.

A round fails the run when an upload is not answered 404 {"message":"ok"}, when a server did
not write one file per upload, or when a written file differs from the document sent; a
missed target makes the run exit 1 too. Loopback only; the written files and the
temporary directory are removed at the end.
"""
import argparse
import gzip
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import upload_load as ul

SYSCALLS = ["raw_syscalls:sys_enter", "syscalls:sys_enter_madvise", "syscalls:sys_enter_brk",
            "syscalls:sys_enter_mmap", "syscalls:sys_enter_munmap"]


def faults(pid):
    """Minor and major page faults of the process so far, its threads (gone ones included)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[7]) + int(fields[9])


def one_round(args, side, clients, uploads, tmp, raw):
    proc, port, root = side["proc"], side["port"], side["root"]
    load = argparse.Namespace(**{**vars(args), "uploads": uploads, "clients": clients})
    cpus = ul.parse_cpus(args.server_cpus)
    cpu0, busy0, f0, t0 = ul.proc_cpu(proc.pid), ul.cpus_busy(cpus), faults(proc.pid), time.perf_counter()
    elapsed, _, failures, latencies = ul.cpp_clients(load, port, tmp)
    cpu1, busy1, f1, t1 = ul.proc_cpu(proc.pid), ul.cpus_busy(cpus), faults(proc.pid), time.perf_counter()
    foreign = max(0.0, (busy1 - busy0) - (cpu1 - cpu0)) / ((t1 - t0) * len(cpus))
    written, wrong = ul.check_files(root, uploads, raw)
    shutil.rmtree(root, True)
    os.makedirs(root, exist_ok=True)
    latencies.sort()
    bad = failures > 0 or written != uploads or wrong > 0
    return dict(rate=uploads / elapsed, cpu=(cpu1 - cpu0) / uploads * 1e6, faults=(f1 - f0) / uploads,
                p50=latencies[len(latencies) // 2] * 1e3, foreign=foreign, bad=bad,
                what=f"{failures} failures, {written} files, {wrong} wrong")


def syscall_round(args, side, clients, uploads, tmp, raw):
    out = os.path.join(tmp, "perf.txt")
    cmd = ["perf", "stat", "-x,", "-o", out, "-p", str(side["proc"].pid)]
    for e in SYSCALLS:
        cmd += ["-e", e]
    counter = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    got = one_round(args, side, clients, uploads, tmp, raw)
    counter.send_signal(signal.SIGINT)
    counter.wait(60)
    counts = {}
    for line in open(out):
        parts = line.strip().split(",")
        if len(parts) > 2 and parts[2] in SYSCALLS and parts[0].isdigit():
            counts[parts[2]] = int(parts[0]) / uploads
    if len(counts) != len(SYSCALLS):
        raise SystemExit(f"perf stat gave no system call counts (tracepoints readable?): {open(out).read()[-500:]}")
    return got, counts


def spread(values, fmt):
    values = sorted(values)
    return "/".join(fmt.format(v) for v in (values[0], statistics.median(values), values[-1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--side", action="append", required=True, metavar="NAME=BIN", help="a build to load")
    ap.add_argument("--env", action="append", default=[], metavar="NAME='K=V ...'",
                    help="environment of one side's server (GLIBC_TUNABLES, LD_PRELOAD of an allocator)")
    ap.add_argument("--target", help="the side judged (default: the first)")
    ap.add_argument("--reference", help="the side it is judged against (default: the second)")
    ap.add_argument("--client-bin", default=os.path.join(ul.ROOT, "build", "bench", "upload_load_bench"))
    ap.add_argument("--clients", default="1,16,256")
    ap.add_argument("--uploads", type=int, default=6000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=2000)
    ap.add_argument("--server-cpus", default="13")
    ap.add_argument("--client-cpus", default="14-15")
    ap.add_argument("--syscalls", action="store_true", help="one more round per side and count under perf stat")
    ap.add_argument("--dir", help="where the servers write (default: the system's temporary directory)")
    args = ap.parse_args()
    if ul.parse_cpus(args.server_cpus) & ul.parse_cpus(args.client_cpus):
        raise SystemExit("the server and client CPUs must be disjoint")
    sides = {}
    for s in args.side:
        name, _, path = s.partition("=")
        sides[name] = {"bin": os.path.abspath(path), "env": ""}
    for e in args.env:
        name, _, env = e.partition("=")
        sides[name]["env"] = env
    names = list(sides)
    target = args.target or names[0]
    reference = args.reference or (names[1] if len(names) > 1 else None)
    counts = [int(c) for c in args.clients.split(",")]

    tmp = tempfile.mkdtemp(prefix="nta-upload-builds-", dir=args.dir)
    try:
        raw = [ul.fact_set(i + 1) for i in range(16)]
        for n, r in enumerate(raw):
            with open(os.path.join(tmp, f"body{n}.gz"), "wb") as f:
                f.write(gzip.compress(r, 6))
        with open("/proc/loadavg") as f:
            print(f"load average {' '.join(f.read().split()[:3])} at start; servers on CPUs {args.server_cpus}, "
                  f"clients on {args.client_cpus}; {args.uploads} uploads a round", flush=True)
        for name in names:
            s = sides[name]
            s["tmp"] = os.path.join(tmp, name)
            os.makedirs(s["tmp"])
            s["root"] = os.path.join(s["tmp"], "ours")
            os.makedirs(s["root"])
            s["port"], metrics = ul.free_port(), ul.free_port()
            opts = argparse.Namespace(bin=s["bin"], server_cpus=args.server_cpus, server_env=s["env"])
            s["proc"], s["log"] = ul.start_ours(opts, s["tmp"], s["port"], metrics)
        bad = []
        rows = {(n, c): [] for n in names for c in counts}
        if args.warmup > 0:
            for name in names:
                for c in counts:
                    w = one_round(args, sides[name], c, args.warmup, tmp, raw)
                    if w["bad"]:
                        bad.append(f"{name} warm-up at {c}: {w['what']}")
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for c in counts:
                for name in order:
                    got = one_round(args, sides[name], c, args.uploads, tmp, raw)
                    rows[(name, c)].append(got)
                    if got["bad"]:
                        bad.append(f"{name} round {r + 1} at {c}: {got['what']}")
            line = f"round {r + 1} ({' '.join(order)}):"
            for c in counts:
                line += f" {c}:" + ",".join(f" {n} {rows[(n, c)][-1]['rate']:.0f}/s {rows[(n, c)][-1]['faults']:.2f}f"
                                            for n in names)
            print(line, flush=True)
        with open("/proc/loadavg") as f:
            print(f"load average {' '.join(f.read().split()[:3])} at end", flush=True)

        print("\nper side (min/median/max over rounds)")
        print(f"{'side':12} {'clients':>7} {'uploads/s':>18} {'CPU us/upload':>16} {'faults/upload':>16} "
              f"{'p50 ms':>18} {'others on CPUs %':>17}")
        for c in counts:
            for n in names:
                xs = rows[(n, c)]
                print(f"{n:12} {c:>7} {spread([x['rate'] for x in xs], '{:.0f}'):>18} "
                      f"{spread([x['cpu'] for x in xs], '{:.0f}'):>16} {spread([x['faults'] for x in xs], '{:.2f}'):>16} "
                      f"{spread([x['p50'] for x in xs], '{:.2f}'):>18} "
                      f"{spread([100 * x['foreign'] for x in xs], '{:.0f}'):>17}")
        missed = []
        if reference:
            for other in [n for n in names if n != target]:
                print(f"\n{target} / {other}, per round (min/median/max)")
                for c in counts:
                    t, o = rows[(target, c)], rows[(other, c)]
                    rate = [a["rate"] / b["rate"] for a, b in zip(t, o)]
                    cpu = [a["cpu"] / b["cpu"] for a, b in zip(t, o)]
                    flt = [a["faults"] / max(b["faults"], 1e-3) for a, b in zip(t, o)]
                    line = (f"{c:>4} clients: uploads/s {spread(rate, '{:.2f}')}, CPU/upload {spread(cpu, '{:.2f}')}, "
                            f"faults/upload {spread(flt, '{:.2f}')}")
                    if other == reference:
                        verdicts = [("uploads/s >= 0.97", statistics.median(rate) >= 0.97),
                                    ("CPU/upload <= 1.03", statistics.median(cpu) <= 1.03)]
                        if c == max(counts):
                            verdicts.append(("faults/upload <= 1.2", statistics.median(flt) <= 1.2))
                        line += "; " + ", ".join(f"{v} {'met' if ok else 'MISSED'}" for v, ok in verdicts)
                        missed += [f"{v} at {c} clients" for v, ok in verdicts if not ok]
                    print(line)
        if args.syscalls:
            print("\nsystem calls per upload (perf stat, one round each, not timed): all / madvise / brk / mmap / munmap")
            for c in counts:
                for n in names:
                    got, calls = syscall_round(args, sides[n], c, args.uploads, tmp, raw)
                    if got["bad"]:
                        bad.append(f"{n} syscall round at {c}: {got['what']}")
                    print(f"{n:12} {c:>7} " + " / ".join(f"{calls[e]:.2f}" for e in SYSCALLS), flush=True)
        for n in names:
            print(f"{n}: VmHWM {ul.status_mib(sides[n]['proc'].pid, 'VmHWM'):.1f} MiB, "
                  f"RSS after {ul.status_mib(sides[n]['proc'].pid, 'VmRSS'):.1f} MiB")
        if bad:
            print("FAILED: " + "; ".join(bad))
            sys.exit(1)
        if missed:
            print("targets MISSED: " + "; ".join(missed))
            sys.exit(1)
        if reference:
            print("targets met")
    finally:
        for s in sides.values():
            if s.get("proc"):
                ul.harness.stop_process(s["proc"])
            if s.get("log"):
                s["log"].close()
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
