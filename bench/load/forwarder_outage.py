#!/usr/bin/env python3
"""The forwarder through an upstream outage: N uploads to a downstream instance while its
upstream is down, the downstream killed with SIGKILL after half of them (and started
again for the rest), then the upstream (the scripted stand-in) comes up. Prints how
many uploads were answered "ok", how many distinct documents reached the upstream, and
how many arrived more than once.

  bench/load/forwarder_outage.py [--bin build/nta] [--uploads 2000] [--kill-during upload|delivery]

Loopback only; everything lives in one temporary directory that is removed at the end.
"""
import argparse
import gzip
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from harness import ROOT, free_port, wait_port  # noqa: E402
TIME = "2024-01-02T03:04:05.678Z"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/nta")
    parser.add_argument("--uploads", type=int, default=2000)
    parser.add_argument("--kill-during", choices=["upload", "delivery"], default="upload")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    work = tempfile.mkdtemp(prefix="nta-outage-")
    procs = []
    try:
        up_port, down_port = free_port(), free_port()
        queue = os.path.join(work, "queue")
        cfg = os.path.join(work, "down.yaml")
        with open(cfg, "w") as f:
            f.write(f"""
admin: {{log_level: info, prometheus: {{namespace: nta}}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {work}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {work}/kv}}
backends: {{os: {{enabled: false}}, elasticsearch: {{enabled: false}}, redis: {{enabled: false}}, file: {{enabled: false}},
           nta: {{enabled: true, address: "http://127.0.0.1:{up_port}", queue_path: {queue}, queue_workers: 4}}}}
http:
  query: {{enabled: false}}
  admin: {{enabled: false}}
  metrics: {{enabled: false}}
  upload: {{host: 127.0.0.1, port: "{down_port}", no_tls: true, enabled: true}}
""")
        log = open(os.path.join(work, "down.log"), "w")

        def start_down():
            p = subprocess.Popen([binary, "--config", cfg], cwd=work, stdout=log, stderr=subprocess.STDOUT)
            procs.append(p)
            if not wait_port(down_port, p):
                raise RuntimeError("downstream did not start")
            return p

        def upload(i, conn):
            body = gzip.compress(json.dumps({"certname": f"node{i}", "values": {"i": i}}).encode())
            conn.request("POST", f"/qmx/cmd/v1?command=replace_facts&certname=node{i}&version=5"
                                 f"&producer-timestamp={TIME}", body=body)
            r = conn.getresponse()
            return r.status, r.read()

        down = start_down()
        ok = 0
        half = args.uploads // 2
        conn = http.client.HTTPConnection("127.0.0.1", down_port, timeout=30)
        for i in range(args.uploads):
            if i == half and args.kill_during == "upload":
                down.send_signal(signal.SIGKILL)
                down.wait()
                down = start_down()
                conn = http.client.HTTPConnection("127.0.0.1", down_port, timeout=30)
            status, body = upload(i, conn)
            ok += status == 404 and body == b'{"message":"ok"}'
        queued = len([n for n in os.listdir(queue) if n.startswith("1-")])
        stand = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/standins/status_upstream.py"),
                                  "--port", str(up_port)], stdout=subprocess.PIPE, text=True)
        procs.append(stand)
        stand.stdout.readline()
        t0 = time.time()
        killed = False
        while time.time() - t0 < 120:
            left = len([n for n in os.listdir(queue) if n.startswith("1-")])
            if args.kill_during == "delivery" and not killed and left < queued // 2:
                down.send_signal(signal.SIGKILL)
                down.wait()
                down = start_down()
                killed = True
            if left == 0:
                break
            time.sleep(0.05)
        drained = time.time() - t0
        time.sleep(1)
        c = http.client.HTTPConnection("127.0.0.1", up_port, timeout=30)
        c.request("GET", "/_requests")
        reqs = json.loads(c.getresponse().read())
        seen = {}
        for r in reqs:
            seen[r["query"]["certname"]] = seen.get(r["query"]["certname"], 0) + 1
        twice = sum(1 for n in seen.values() if n > 1)
        print(f"uploads {args.uploads}: answered ok {ok}; queued on disk before the upstream came up {queued}; "
              f"delivered distinct {len(seen)} in {drained:.1f} s; requests {len(reqs)}; delivered more than once "
              f"{twice}; kill -9 during {args.kill_during}; left in queue "
              f"{len([n for n in os.listdir(queue) if n.startswith('1-')])}")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(work, True)


if __name__ == "__main__":
    sys.exit(main())
