#!/usr/bin/env python3
"""One load against two builds of the server, alternating in rounds: what a change costs a
single client (loopback only, each round bounded by the load script's own bounds).

  bench/compare/build_vs_build.py --before /path/to/old/nta [--after build/nta] [--rounds 5]
                                  [--clients 16] [--uploads 8000] [--target 0.95]
                                  [--server-env 'K=V ...'] [--server-cpus C] [--client-cpus C]

Each round runs bench/compare/upload_load.py (--rounds 1 --no-loop) once per build, the
order alternating from round to round, and keeps each build's uploads/s. Prints both
builds' uploads/s (min/median/max) and the ratio after/before of the rounds (min/median/
max) against the target (median), and the ratio of server CPU per upload; exits 1 when it is missed or a round failed.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402
from harness import ROOT  # noqa: E402


def one(binary, args):
    cmd = [sys.executable, os.path.join(HERE, "upload_load.py"), "--bin", binary, "--rounds", "1", "--no-loop",
           "--clients", str(args.clients), "--uploads", str(args.uploads), "--warmup", str(args.uploads // 4)]
    if args.server_env:
        cmd += ["--server-env", args.server_env]
    if args.server_cpus:
        cmd += ["--server-cpus", args.server_cpus]
    if args.client_cpus:
        cmd += ["--client-cpus", args.client_cpus]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600).stdout
    m = re.search(r"^ours\s+uploads/s min (\d+).*CPU us/upload min (\d+)", out, re.M)
    if not m or "failures 0" not in out:
        raise RuntimeError("a round failed:\n" + out[-2000:])
    return int(m.group(1)), int(m.group(2))


def mmm(xs, fmt="{:.0f}"):
    return harness.spread_words(xs, fmt)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--before", required=True)
    p.add_argument("--after", default=os.path.join(ROOT, "build", "nta"))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--clients", type=int, default=16)
    p.add_argument("--uploads", type=int, default=8000)
    p.add_argument("--target", type=float, default=0.95)
    # Passed to upload_load.py for both builds: e.g. the search backend on a stand-in
    # ('NTA_BACKENDS_ES_ENABLED=true NTA_BACKENDS_ES_HOST=http://127.0.0.1:PORT').
    p.add_argument("--server-env", default="")
    # Passed to upload_load.py too when given (its own defaults otherwise).
    p.add_argument("--server-cpus", default="")
    p.add_argument("--client-cpus", default="")
    args = p.parse_args()
    before, after, ratios, cpu_ratios = [], [], [], []
    for r in range(args.rounds):
        order = [("before", args.before), ("after", args.after)]
        if r % 2:
            order.reverse()
        got = {}
        for name, binary in order:
            got[name] = one(binary, args)
        (b, b_cpu), (a, a_cpu) = got["before"], got["after"]
        before.append(b)
        after.append(a)
        ratios.append(a / b)
        cpu_ratios.append(a_cpu / b_cpu)
        print(f"round {r + 1} ({order[0][0]} first): before {b} uploads/s {b_cpu} us CPU/upload, after {a} uploads/s "
              f"{a_cpu} us CPU/upload, ratio {ratios[-1]:.3f}", flush=True)
    print(f"{args.clients} clients, {args.uploads} uploads a round")
    print(f"before uploads/s {mmm(before)}")
    print(f"after  uploads/s {mmm(after)}")
    print(f"ratio after/before of server CPU per upload {mmm(cpu_ratios, '{:.3f}')} (shown, no target)")
    ok = statistics.median(ratios) >= args.target
    print(f"ratio after/before {mmm(ratios, '{:.3f}')}; target median >= {args.target}: {'met' if ok else 'MISSED'}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
