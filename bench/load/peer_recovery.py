#!/usr/bin/env python3
"""Descriptors and threads of the built server before a peer stalls and after it
recovers (loopback only, every step bounded in time).

  bench/load/peer_recovery.py [--bin build/nta] [--cells s3,search,gcs,rbac,redis] [--rounds 1]
                              [--requests 20] [--stall 5] [--after 3,12]

Cells, each on a fresh server with one peer behind a relay (tests/integration/valve.py):
  s3      the S3 archive (moto, NTA_TEST_S3) stops answering; uploads wait on it
  search  the search engine (tests/standins/elasticsearch.py) stops answering; uploads wait
  gcs     the GCS archive (tests/standins/gcs.py) stops answering; uploads wait
  rbac    the RBAC service (tests/standins/rbac_service.py) of the upload listener stops
          answering; every upload's header-phase check waits on it
  redis   Redis (NTA_TEST_REDIS) refuses connections (the relay stops listening and drops
          the connections it relayed, as a restarting server does); uploads write their
          seen paths to it (the Redis backend)

Each cell: a few uploads while the peer answers (a pooled connection, a warm thread), the
server's descriptors and threads ("before"); the peer stalls and --requests uploads at
once wait on it until their clients give up after --stall seconds; the peer recovers and
--requests uploads at once go through; then descriptors and threads --after seconds after
that burst. Target: at the last of them (past the idle bound the README states: 10 s idle,
swept every half second) both are back at or below "before".

Needs the test services (scripts/services start build/test-services; source its env).
Prints every figure and a verdict per cell; exits 1 when one is missed or a cell failed.
"""
import argparse
import gzip
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402
from harness import ROOT, UPLOAD_PATH, fd_count as fds, free_port  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from valve import Valve  # noqa: E402


def threads(pid):
    return harness.status_kib(pid, "Threads")


def start_standin(script, *extra):
    s = harness.StandIn(script, *extra)
    return s.proc, s.port


class Refuser:
    """A relay to a peer that can refuse connections: while refusing, nothing listens on
    its port (a dial is refused) and the connections it relayed are dropped."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.port = free_port()
        self.lock = threading.Lock()
        self.pairs = []
        self.listener = None
        self.stopping = False
        self.accept()

    def accept(self):
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", self.port))
        ls.listen(256)
        self.listener = ls
        threading.Thread(target=self._accept, args=(ls,), daemon=True).start()

    def refuse(self):
        ls, self.listener = self.listener, None
        ls.close()
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for a, b in pairs:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        self.stopping = True
        if self.listener:
            self.refuse()

    def _accept(self, ls):
        while not self.stopping:
            try:
                client, _ = ls.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.pairs.append((client, upstream))
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.close()
            except OSError:
                pass


def config_text(work, ports, backends, upload_auth=""):
    return f"""
unique_application_id: 3f0c2a6e-8d1b-4c7a-9e55-0b6d2f4a7c11
admin: {{log_level: warn, access_log_level: none}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
slack: {{enabled: false}}
stripe: {{enabled: false}}
ssl_dir: {work}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {work}/kv{backends.get("kv", "")}}}
backends: {{os: {backends.get("os", "{enabled: false}")}, elasticsearch: {backends.get("es", "{enabled: false}")},
           redis: {backends.get("redis", "{enabled: false}")}, nta: {{enabled: false}}, file: {{enabled: false}}}}
http:
  query: {{host: 127.0.0.1, port: "{ports['query']}", no_tls: true, disable_client_auth: true, enabled: true}}
  admin: {{enabled: false}}
  metrics: {{host: 127.0.0.1, port: "{ports['metrics']}", no_tls: true, enabled: true}}
  upload: {{host: 127.0.0.1, port: "{ports['upload']}", no_tls: true, disable_client_auth: true, enabled: true{upload_auth}}}
"""


def start_server(args, tmp, backends, upload_auth=""):
    """The built server on config_text in a directory of its own, once its upload listener
    accepts; .ports holds its listeners' ports."""
    work = tempfile.mkdtemp(prefix="srv-", dir=tmp)
    ports = {k: harness.free_port() for k in ("query", "metrics", "upload")}
    srv = harness.Server(args.bin, config_text(work, ports, backends, upload_auth), work, wait_ports=[ports["upload"]],
                         cpus=args.server_cpus, start_timeout=30)
    srv.ports = ports
    return srv


def upload(port, name, timeout, headers=""):
    """The status of one upload, or the name of the error that ended it (a client that gave
    up after `timeout` seconds: "timeout")."""
    body = gzip.compress(json.dumps({"certname": name, "values": {"os": {"family": "Debian"}, "n": name},
                                     "package_inventory": []}).encode())
    head = (f"POST {UPLOAD_PATH.format(name=name)} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n{headers}\r\n").encode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(head + body)
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    return "closed"
                data += chunk
            return int(data.split(b" ", 2)[1])
    except socket.timeout:
        return "timeout"
    except OSError as e:
        return type(e).__name__


def burst(port, n, tag, timeout, headers=""):
    out = [None] * n

    def one(i):
        out[i] = upload(port, f"{tag}-{i}", timeout, headers)

    ts = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout + 30)
    counts = {}
    for st in out:
        counts[str(st)] = counts.get(str(st), 0) + 1
    return counts


def cell_setup(name, args, tmp, stack):
    """The cell's server and the relay that stalls its peer: (server, stall, recover,
    upload headers)."""
    if name in ("s3", "redis") and not (os.environ.get("NTA_TEST_S3") and os.environ.get("NTA_TEST_REDIS")):
        raise RuntimeError("NTA_TEST_S3 / NTA_TEST_REDIS unset: start the test services and source their env")
    if name == "s3":
        s3_port = int(os.environ["NTA_TEST_S3"].rsplit(":", 1)[1].rstrip("/"))
        valve = Valve(s3_port)
        stack.append(valve.stop)
        os_cfg = (f'{{enabled: true, type: s3, endpoint: "http://127.0.0.1:{valve.port}", disable_ssl: true, '
                  f'force_path_style: true, access_key_id: test, secret_access_key: test, region: us-east-1}}')
        srv = start_server(args, tmp, {"os": os_cfg})
        return srv, valve.shut, valve.open, ""
    if name == "search":
        proc, port = start_standin("elasticsearch.py")
        stack.append(proc.kill)
        valve = Valve(port)
        stack.append(valve.stop)
        srv = start_server(args, tmp, {"es": f'{{enabled: true, host: "http://127.0.0.1:{valve.port}/"}}'})
        return srv, valve.shut, valve.open, ""
    if name == "gcs":
        proc, port = start_standin("gcs.py")
        stack.append(proc.kill)
        valve = Valve(port)
        stack.append(valve.stop)
        os_cfg = (f'{{enabled: true, type: gcs, endpoint: "http://127.0.0.1:{valve.port}", disable_auth: true, '
                  f'gcp_project_id: local}}')
        srv = start_server(args, tmp, {"os": os_cfg})
        return srv, valve.shut, valve.open, ""
    if name == "rbac":
        proc, port = start_standin("rbac_service.py")
        stack.append(proc.kill)
        valve = Valve(port)
        stack.append(valve.stop)
        # Uploads are written nowhere: the outbound call is the RBAC check alone.
        srv = start_server(args, tmp, {}, f', zr_rbac: {{service_location: "http://127.0.0.1:{valve.port}"}}')
        return srv, valve.shut, valve.open, "Authorization: Bearer good\r\n"
    if name == "redis":
        redis_port = int(os.environ["NTA_TEST_REDIS"].rsplit(":", 1)[1])
        relay = Refuser(redis_port)
        stack.append(relay.stop)
        srv = start_server(args, tmp, {"redis": "{enabled: true}", "kv": f', host: "127.0.0.1:{relay.port}"'})
        return srv, relay.refuse, relay.accept, ""
    raise RuntimeError(f"unknown cell {name}")


def run_cell(name, args, tmp):
    stack = []
    srv = None
    try:
        srv, stall, recover, headers = cell_setup(name, args, tmp, stack)
        port = srv.ports["upload"]
        warm = [upload(port, f"warm{i}", 30, headers) for i in range(3)]
        time.sleep(1)
        before = (fds(srv.pid), threads(srv.pid))
        stall()
        stalled = burst(port, args.requests, "stalled", args.stall, headers)
        peak = (fds(srv.pid), threads(srv.pid))
        recover()
        recovered = burst(port, args.requests, "recovered", 60, headers)
        end = time.monotonic()
        seen = []
        for at in args.after:
            time.sleep(max(0.0, end + at - time.monotonic()))
            seen.append((at, fds(srv.pid), threads(srv.pid)))
        print(f"  {name}: warm {warm}; before fds {before[0]} threads {before[1]}; stalled {stalled} -> fds {peak[0]} "
              f"threads {peak[1]}; recovered {recovered}; "
              + "; ".join(f"{at:g} s after: fds {f} threads {t}" for at, f, t in seen), flush=True)
        _, last_fds, last_threads = seen[-1]
        ok = last_fds <= before[0] and last_threads <= before[1]
        return (f"{name}: fds {before[0]} -> " + " / ".join(f"{f} ({at:g} s)" for at, f, _ in seen)
                + f", threads {before[1]} -> " + " / ".join(f"{t} ({at:g} s)" for at, _, t in seen)), ok
    finally:
        if srv:
            srv.stop()
        for f in reversed(stack):
            try:
                f()
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("NTA_BIN", os.path.join(ROOT, "build", "nta")))
    ap.add_argument("--cells", default="s3,search,gcs,rbac,redis")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--requests", type=int, default=20)
    ap.add_argument("--stall", type=float, default=5, help="seconds the stalled uploads' clients wait")
    ap.add_argument("--after", default="3,12", help="seconds after the recovery burst to look, the last judged")
    ap.add_argument("--server-cpus", default="0,1")
    args = ap.parse_args()
    args.after = [float(x) for x in args.after.split(",")]
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"server on CPUs {args.server_cpus}, {args.rounds} rounds, load average {load}", flush=True)
    tmp = tempfile.mkdtemp(prefix="nta-peer-recovery-")
    lines, missed = [], []
    try:
        for r in range(args.rounds):
            for name in args.cells.split(","):
                try:
                    text, ok = run_cell(name, args, tmp)
                except (RuntimeError, OSError) as e:
                    text, ok = f"{name}: FAILED ({str(e)[-300:]})", False
                lines.append(f"round {r + 1} {text}; target back to before at {args.after[-1]:g} s: "
                             f"{'met' if ok else 'MISSED'}")
                if not ok:
                    missed.append(f"round {r + 1} {name}")
    finally:
        shutil.rmtree(tmp, True)
    print("\n".join(lines))
    if missed:
        print("missed: " + ", ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    main()
