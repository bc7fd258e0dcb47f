"""Tracked paths at the quota: what one more track call costs, and how large the
configuration answer is.

Starts the built server in basic mode (administration listener only, loopback, the local
key-value file) and fills the administration scope's fact paths up to the quota
(quotas.tracked_paths_per_attribute, 5,000 by default) in calls of 500 paths; each of the
four attributes is filled, so the answer holds four lists at the quota. Then:
  - one more path: refused 406 naming the setting, and the stored configuration unchanged;
  - NTA_BENCH_ROUNDS (20) rounds, each alternating a track call that changes nothing (a
    path held already) and one that removes and adds back a path, measuring the server's
    CPU time per call (from /proc/PID/stat, utime + stime);
  - GET /admin/config/region: its size.
Prints min/median/max of the CPU per call and exits non-zero when a call's median is over
50 ms of CPU or the answer over 2 MB.

Needs NTA_BIN (default build/nta). Run: python3 bench/load/tracked_paths_load.py"""
import base64
import http.client
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.setdefault("NTA_BIN", os.path.join(SRC, "build", "nta"))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402

AUTH = {"Authorization": "Basic " + base64.b64encode(b"operator:op-pass").decode(),
        "Content-Type": "application/json"}
QUOTA = 5000
ROUNDS = int(os.environ.get("NTA_BENCH_ROUNDS", "20"))
def main():
    if not os.path.exists(BIN):
        sys.exit("needs NTA_BIN (the built server)")
    work = tempfile.mkdtemp(prefix="nta-paths-bench-")
    server = None
    failures = []
    try:
        server = harness.start_basic_admin(BIN, work)
        port, pid = server.port, server.pid
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

        def call(method, path, body=None):
            conn.request(method, path, body=None if body is None else json.dumps(body).encode(), headers=AUTH)
            r = conn.getresponse()
            return r.status, r.read()

        path = lambda attr, i: f"{attr}.some.longer.path.name.{i:06d}"
        for attr in ("facts", "reports", "packages", "fact_archive"):
            for start in range(0, QUOTA, 500):
                code, body = call("POST", f"/admin/config/track/{attr}", [path(attr, i) for i in range(start, start + 500)])
                if code != 200:
                    sys.exit(f"filling {attr} failed: {code} {body[:200]!r}")
        _, before = call("GET", "/admin/config/region")
        code, body = call("POST", "/admin/config/track/facts", [path("facts", QUOTA)])
        print(f"one path past the quota: {code} {body.decode()}")
        _, after = call("GET", "/admin/config/region")
        if code != 406 or b"quotas.tracked_paths_per_attribute" not in body or after != before:
            failures.append("a path past the quota was not refused, or something was stored")

        noop, change = [], []
        for _ in range(ROUNDS):
            t0 = harness.cpu_seconds(pid)
            if call("POST", "/admin/config/track/facts", [path("facts", 7)])[0] != 200:
                failures.append("a call at the quota failed")
            noop.append(harness.cpu_seconds(pid) - t0)
            t0 = harness.cpu_seconds(pid)
            ok = call("POST", "/admin/config/untrack/facts", [path("facts", 7)])[0] == 200
            ok &= call("POST", "/admin/config/track/facts", [path("facts", 7)])[0] == 200
            change.append((harness.cpu_seconds(pid) - t0) / 2)
            if not ok:
                failures.append("a change at the quota failed")
        code, answer = call("GET", "/admin/config/region")
        fig = lambda ts: sorted(ts)
        for name, ts in (("track, nothing new", noop), ("untrack or track, one path", change)):
            s = fig(ts)
            print(f"{name}: CPU per call min {s[0] * 1000:.0f} / median {s[len(s) // 2] * 1000:.0f} / "
                  f"max {s[-1] * 1000:.0f} ms (target: median under 50 ms; clock tick {1000 / harness.TICKS:.0f} ms)")
            if s[len(s) // 2] > 0.050:
                failures.append(f"{name}: over 50 ms of CPU")
        print(f"GET /admin/config/region with 4 x {QUOTA} paths: {len(answer) / 1e6:.2f} MB (target under 2 MB)")
        if code != 200 or len(answer) > 2e6:
            failures.append("the configuration answer is over 2 MB")
    finally:
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    harness.finish(sorted(set(failures)))


if __name__ == "__main__":
    main()
