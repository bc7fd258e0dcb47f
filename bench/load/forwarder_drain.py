#!/usr/bin/env python3
"""Drain rate of the forwarder: documents per second from N queued files to a local
upstream instance (the same binary, file backend on), loopback only.

Writes N ready queue files (fact sets of about 2 kB) into the downstream's queue
directory, starts the upstream, then the downstream, and times from the downstream's
start until the queue directory is empty and the upstream holds N files. Everything it
creates lives in one temporary directory that is removed at the end.

Usage: forwarder_drain.py [--bin build/nta] [--files 1000] [--workers 4] [--runs 3]
                          [--upstream-kv local|none]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import free_port, wait_port as port_ready  # noqa: E402

TIME = "2024-01-02T03:04:05.678Z"


def wait_port(port, proc, timeout=15):
    if not port_ready(port, proc, timeout):
        raise RuntimeError("server exited" if proc.poll() is not None else "server did not listen")


def write_config(path, upload_port, backends, kv_dir, kv_enabled=True):
    with open(path, "w") as f:
        f.write(f"""
admin: {{log_level: warn, prometheus: {{namespace: nta}}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {os.path.dirname(path)}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: {'true' if kv_enabled else 'false'}, use_local_kv: true, local_kv_dir: {kv_dir}}}
backends: {backends}
http:
  query: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  metrics: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  admin: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: false}}
  upload: {{host: 127.0.0.1, port: "{upload_port}", enabled: true, no_tls: true, disable_client_auth: true}}
""")


def count_files(root):
    n = 0
    for _, _, files in os.walk(root):
        n += len(files)
    return n


def run_once(binary, n, workers, upstream_kv):
    work = tempfile.mkdtemp(prefix="nta-drain-")
    procs = []
    try:
        up_dir, down_dir = os.path.join(work, "up"), os.path.join(work, "down")
        files, queue = os.path.join(up_dir, "files"), os.path.join(down_dir, "queue")
        os.makedirs(up_dir)
        os.makedirs(queue)
        body = json.dumps({"certname": "x", "values": {"k%03d" % i: "value %d" % i for i in range(100)}})
        for i in range(n):
            with open(os.path.join(queue, "1-node%05d_fact_5_%s" % (i, TIME)), "w") as f:
                f.write(body)
        up_port, down_port = free_port(), free_port()
        write_config(os.path.join(up_dir, "config.yaml"), up_port,
                     "{os: {enabled: false}, elasticsearch: {enabled: false}, redis: {enabled: false}, "
                     "nta: {enabled: false}, file: {enabled: true, root_dir: %s}}" % files, up_dir + "/kv",
                     upstream_kv == "local")
        write_config(os.path.join(down_dir, "config.yaml"), down_port,
                     "{os: {enabled: false}, elasticsearch: {enabled: false}, redis: {enabled: false}, "
                     "file: {enabled: false}, nta: {enabled: true, address: 'http://127.0.0.1:%d', queue_path: %s, "
                     "queue_workers: %d}}" % (up_port, queue, workers), down_dir + "/kv")
        logs = [open(os.path.join(work, name), "w") for name in ("up.log", "down.log")]
        up = subprocess.Popen([binary, "--config", os.path.join(up_dir, "config.yaml")], cwd=up_dir,
                              stdout=logs[0], stderr=subprocess.STDOUT)
        procs.append(up)
        wait_port(up_port, up)
        start = time.monotonic()
        down = subprocess.Popen([binary, "--config", os.path.join(down_dir, "config.yaml")], cwd=down_dir,
                                stdout=logs[1], stderr=subprocess.STDOUT)
        procs.append(down)
        deadline = start + 120
        while time.monotonic() < deadline:
            if not os.listdir(queue) and count_files(files) >= n:
                break
            time.sleep(0.005)
        elapsed = time.monotonic() - start
        got = count_files(files)
        for log in logs:
            log.close()
        if got < n:
            raise RuntimeError("only %d of %d delivered in %.0f s" % (got, n, elapsed))
        return elapsed
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.environ.get("NTA_BIN", "build/nta"))
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--runs", type=int, default=3)
    # The upstream's key-value store keeps every node's last fact time; the local file
    # store rewrites and syncs its whole file on each of them, which dominates a drain.
    parser.add_argument("--upstream-kv", choices=("local", "none"), default="local")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    rates = []
    for i in range(args.runs):
        elapsed = run_once(args.bin, args.files, args.workers, args.upstream_kv)
        rates.append(args.files / elapsed)
        print("run %d: %d documents in %.3f s (start-up included) = %.0f documents/s"
              % (i + 1, args.files, elapsed, rates[-1]), flush=True)
    rates.sort()
    print("median drain rate: %.0f documents/s (%d files, %d workers, upstream kv store: %s)"
          % (rates[len(rates) // 2], args.files, args.workers, args.upstream_kv))


if __name__ == "__main__":
    sys.exit(main())
