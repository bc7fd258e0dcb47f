#!/usr/bin/env python3
"""How a listener's I/O loops are shared by organizations, measured from outside on the built
server (loopback only, every round bounded in time). Uses cpu_sharing.py's server set-up (an
authenticated upload listener, the RBAC stand-in answering at once).

  bench/load/loop_share.py [--bin build/nta] [--old-bin DIR/build/nta] [--rounds 3]
                           [--parallel 200] [--seconds 6] [--server-cpu 0] [--client-cpus 1-5]

Each round, on a fresh server pinned to one CPU: organization org_a keeps --parallel fact
sets of 8 MB (6.1 MiB gzip) in flight on the upload listener for --seconds, from 127.0.0.2
(a 503 is retried after 200 ms); meanwhile, from 127.0.0.3 and processes of their own,
organization org_b sends a 20 KB upload every 0.25 s and GET /health is asked on the upload
listener every 0.25 s. With --old-bin the rounds alternate between the two builds.

Targets: org_b's uploads and /health within 100 ms at the 99th percentile (over all rounds of
--bin), every one answered; org_a's throughput (bytes of uploads answered 404 per second)
at least 0.95 of --old-bin's (median of the per-round-pair ratios, min/median/max printed).
Exits 1 when a target is missed.
"""
import argparse
import multiprocessing as mp
import os
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import cpu_sharing as cs  # noqa: E402
import harness  # noqa: E402


def flood(port, threads, until, source, big, queue):
    """org_a's uploads from `threads` threads until `until`; (answered bytes, statuses)."""
    status, lock, done = {}, threading.Lock(), [0]

    def one(i):
        while time.time() < until:
            st, _, _ = cs.ask(port, "POST", cs.UPLOAD_PATH.format(name=f"big-{os.getpid()}-{i}"), big,
                              "Authorization: Bearer good\r\nNTA-Organization: org_a\r\n", source,
                              timeout=max(5, until - time.time() + 30))
            with lock:
                status[str(st)] = status.get(str(st), 0) + 1
                if st == 404 and time.time() <= until + 0.05:
                    done[0] += len(big)
            if st == 503:
                time.sleep(0.2)  # its Retry-After, shortened

    ts = [threading.Thread(target=one, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    queue.put((done[0], status))


def probe(port, kind, until, source, queue):
    """Every 0.25 s until `until`: org_b's 20 KB upload, or GET /health; (latencies, failures)."""
    lat, bad, i = [], [], 0
    small = cs.fact_body("small", 20 << 10)
    while time.time() < until:
        t0 = time.time()
        if kind == "upload":
            st, secs, _ = cs.ask(port, "POST", cs.UPLOAD_PATH.format(name=f"small-{i}"), small,
                                 "Authorization: Bearer good\r\nNTA-Organization: org_b\r\n", source, timeout=30)
            ok = st == 404
        else:
            st, secs, _ = cs.ask(port, "GET", "/health", b"", "", source, timeout=30)
            ok = st == 200
        (lat if ok else bad).append(secs if ok else st)
        i += 1
        time.sleep(max(0.0, t0 + 0.25 - time.time()))
    queue.put((kind, lat, bad))


def one_round(args, tmp, binary, big):
    rbac = cs.Rbac(0)
    try:
        # (start_local tries other ports when one free when asked is taken before the bind.)
        srv = cs.start_server(argparse.Namespace(bin=binary), tmp, str(args.server_cpu), rbac.port)
    except RuntimeError:
        rbac.stop()
        raise
    try:
        # Warm: one upload of each organization.
        for org in ("org_a", "org_b"):
            cs.ask(srv.upload, "POST", cs.UPLOAD_PATH.format(name="warm"), cs.fact_body("warm"),
                   f"Authorization: Bearer good\r\nNTA-Organization: {org}\r\n", timeout=30)
        ctx = mp.get_context("fork")
        start = time.time() + 0.5
        until = start + args.seconds
        fq, pq = ctx.Queue(), ctx.Queue()
        procs = []
        per = args.parallel // args.flood_procs
        for k in range(args.flood_procs):
            n = per + (1 if k < args.parallel % args.flood_procs else 0)
            procs.append(ctx.Process(target=flood, args=(srv.upload, n, until, "127.0.0.2", big, fq)))
        for p in procs:
            p.start()
        # The probes start once the flood has filled the loops.
        time.sleep(max(0.0, start + 1.0 - time.time()))
        probes = [ctx.Process(target=probe, args=(srv.upload, kind, until, "127.0.0.3", pq))
                  for kind in ("upload", "health")]
        for p in probes:
            p.start()
        results = [pq.get(timeout=args.seconds + 120) for _ in probes]
        floods = [fq.get(timeout=args.seconds + 300) for _ in procs]
        for p in procs + probes:
            p.join(30)
        return floods, {kind: (xs, fails) for kind, xs, fails in results}
    finally:
        srv.stop()
        rbac.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(harness.ROOT, "build", "nta"))
    ap.add_argument("--old-bin", default="")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--parallel", type=int, default=200)
    ap.add_argument("--flood-procs", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=6)
    ap.add_argument("--server-cpu", type=int, default=0)
    ap.add_argument("--client-cpus", default="1-5")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    if args.old_bin:
        args.old_bin = os.path.abspath(args.old_bin)
    harness.pin_clients(str(args.server_cpu), args.client_cpus, disjoint=True)
    big = big_body()
    print(f"org_a's fact set: {len(big)} bytes gzip", flush=True)
    builds = [("ours", args.bin)] + ([("old", args.old_bin)] if args.old_bin else [])
    rate = {b: [] for b, _ in builds}
    lat = {b: {"upload": [], "health": []} for b, _ in builds}
    bad = {b: [] for b, _ in builds}
    with tempfile.TemporaryDirectory(prefix="loop-share-") as tmp:
        for r in range(args.rounds):
            for name, binary in (builds if r % 2 == 0 else builds[::-1]):
                floods, results = one_round(args, tmp, binary, big)
                done = sum(d for d, _ in floods)
                statuses = {}
                for _, st in floods:
                    for k, v in st.items():
                        statuses[k] = statuses.get(k, 0) + v
                rate[name].append(done / args.seconds / 1e6)
                for kind, (xs, fails) in results.items():
                    lat[name][kind].extend(xs)
                    bad[name].extend(f"{kind} {f}" for f in fails)
                print(f"  {name} round {r + 1}: org_a {rate[name][-1]:.1f} MB/s answered, statuses {statuses}; "
                      + "; ".join(f"{k} ms min/med/max {cs.mmm(xs)} p99 {p99(xs) * 1e3:.1f} ({len(xs)})"
                                  + (f" failed {fails[:3]}" if fails else "") for k, (xs, fails) in results.items()),
                      flush=True)
    missed = []
    for kind in ("upload", "health"):
        xs = lat["ours"][kind]
        v = p99(xs)
        ok = bool(xs) and v <= 0.1
        print(f"{'org_b upload' if kind == 'upload' else '/health'} on the upload listener: p99 {v * 1e3:.1f} ms "
              f"over {len(xs)}, max {max(xs) * 1e3 if xs else 0:.1f} ms; target p99 <= 100 ms: {'met' if ok else 'MISSED'}")
        if not ok:
            missed.append(kind)
    if bad["ours"]:
        print(f"failed probes: {bad['ours'][:10]}: MISSED")
        missed.append("failures")
    print(f"org_a MB/s ours {spread(rate['ours'])}" + (f", old {spread(rate['old'])}" if args.old_bin else ""))
    if args.old_bin:
        ratios = [o / max(p, 1e-9) for o, p in zip(rate["ours"], rate["old"])]
        med = statistics.median(ratios)
        ok = med >= 0.95
        print(f"org_a throughput ours / old: min/median/max {spread(ratios, '{:.3f}')}; target median >= 0.95: "
              f"{'met' if ok else 'MISSED'}")
        if not ok:
            missed.append("throughput")
    if missed:
        print("missed: " + ", ".join(missed))
        sys.exit(1)


def big_body():
    """A fact set of 8 MB whose padding compresses as real facts barely do: 6.1 MiB gzip."""
    import base64
    import gzip
    import json
    import random
    rnd = random.Random(7)
    pad = [base64.b64encode(rnd.randbytes(48)).decode() for _ in range(int(8.27 * (1 << 20)) // 70)]
    doc = {"certname": "big", "values": {"os": {"family": "Debian"}, "pad": pad}, "package_inventory": []}
    return gzip.compress(json.dumps(doc).encode(), 1)


def p99(xs):
    if not xs:
        return float("inf")
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(0.99 * (len(xs) - 1))))]


spread = harness.spread


if __name__ == "__main__":
    main()
