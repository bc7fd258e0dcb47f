#!/usr/bin/env python3
"""Probes the built server from outside for its input bounds and prints the figures:

  bombs    8 concurrent gzip uploads that inflate to 600 MiB each: answers, peak RSS
           (VmHWM) against the in-flight budget, slowest /health answer meanwhile
  token    200 MB posted to /proxy/auth/token: answer and RSS growth
  headers  one 100 KiB header value, then 1,000 of them: answers, error-level lines
  certname a 300-byte certname: answer, files written
  config   the 340-byte malformed configuration: exit status, time, peak RSS
  domain   auth0.domain "http://[::1" with the identity provider on: exit status, error
  access   access_log_level all: the fields of an access-log line
  graphql  { __typename } as JSON and as a multipart form: both answers

  tests/probes/hardening_probe.py [--bin build/nta] [--only bombs,token,...]

Loopback only; everything lives in one temporary directory that is removed at the end.
"""
import argparse
import gzip
import http.client
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

MIB = 1 << 20
FACT_Q = ("command=replace_facts&version=5&certname={c}&producer-timestamp=2024-01-02T03:04:05.678Z"
          "&region=11111111-2222-4333-8444-555555555555")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def request(port, method, path, body=b"", headers=None, timeout=120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    except (ConnectionError, http.client.HTTPException) as e:
        return 0, str(e)
    finally:
        conn.close()


class Server:
    def __init__(self, binary, work, name, budget=256 * MIB, access="admin"):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.upload, self.query, self.metrics = free_port(), free_port(), free_port()
        self.budget = budget
        cfg = f"""
admin: {{log_level: info, access_log_level: {access}, prometheus: {{namespace: nta}}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {self.dir}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {self.dir}/kv}}
backends: {{os: {{enabled: false}}, elasticsearch: {{enabled: false}}, redis: {{enabled: false}},
           nta: {{enabled: false}}, file: {{enabled: true, root_dir: {self.dir}/f}}}}
http:
  query: {{host: 127.0.0.1, port: "{self.query}", no_tls: true, enabled: true}}
  admin: {{enabled: false}}
  metrics: {{host: 127.0.0.1, port: "{self.metrics}", no_tls: true, enabled: true}}
  upload: {{host: 127.0.0.1, port: "{self.upload}", no_tls: true, enabled: true, max_inflated_in_flight_bytes: {budget}}}
"""
        self.cfg = os.path.join(self.dir, "config.yaml")
        with open(self.cfg, "w") as f:
            f.write(cfg)
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.proc = subprocess.Popen([binary, "--config", self.cfg], cwd=self.dir, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        end = time.time() + 20
        while time.time() < end:
            try:
                with socket.create_connection(("127.0.0.1", self.upload), timeout=0.2):
                    with socket.create_connection(("127.0.0.1", self.query), timeout=0.2):
                        return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.1)
        raise RuntimeError("server did not start:\n" + self.text()[-3000:])

    def text(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def rss(self):
        return status_kib(self.proc.pid, "VmRSS")

    def hwm(self):
        return status_kib(self.proc.pid, "VmHWM")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def bomb(inflated_mib):
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    zeros = bytes(MIB)
    parts = [c.compress(zeros) for _ in range(inflated_mib)]
    parts.append(c.flush())
    return b"".join(parts)


def probe_bombs(binary, work):
    srv = Server(binary, work, "bombs")
    try:
        body = bomb(600)
        request(srv.upload, "POST", "/qmx/cmd/v1?" + FACT_Q.format(c="warm"), gzip.compress(b"{}"))
        base = srv.hwm()
        answers, times, stop = [], [], threading.Event()

        def health():
            while not stop.is_set():
                t = time.perf_counter()
                status, _ = request(srv.upload, "GET", "/health", timeout=5)
                times.append(time.perf_counter() - t)
                if status != 200:
                    answers.append(("health", status))
                time.sleep(0.01)

        def upload(i):
            answers.append(request(srv.upload, "POST", "/qmx/cmd/v1?" + FACT_Q.format(c=f"bomb{i}"), body)[0])

        h = threading.Thread(target=health)
        h.start()
        threads = [threading.Thread(target=upload, args=(i,)) for i in range(8)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.perf_counter() - t0
        stop.set()
        h.join()
        hwm = srv.hwm()
        times.sort()
        over = sum(1 for t in times if t > 0.05)
        print(f"bombs: gzip {len(body) / MIB:.2f} MiB each, inflating to 600 MiB; answers {sorted(answers, key=str)} "
              f"in {took:.1f} s; VmHWM {hwm / 1024:.0f} MiB (before {base / 1024:.0f} MiB), budget "
              f"{srv.budget / MIB:.0f} MiB -> {hwm * 1024 / srv.budget:.2f} x budget; /health {len(times)} probes: "
              f"p50 {times[len(times) // 2] * 1000:.1f} ms, p99 {times[len(times) * 99 // 100] * 1000:.1f} ms, "
              f"max {times[-1] * 1000:.1f} ms, over 50 ms {over}; alive {srv.proc.poll() is None}")
    finally:
        srv.stop()


def probe_token(binary, work):
    srv = Server(binary, work, "token")
    try:
        request(srv.query, "POST", "/proxy/auth/token", b"{}", {"Content-Type": "application/json"})
        base = srv.rss()
        conn = http.client.HTTPConnection("127.0.0.1", srv.query, timeout=60)
        size = 200 * 1000 * 1000
        conn.putrequest("POST", "/proxy/auth/token")
        conn.putheader("Content-Type", "application/json")
        conn.putheader("Content-Length", str(size))
        conn.endheaders()
        chunk = b" " * MIB
        sent = 0
        try:
            while sent < size:
                conn.send(chunk[: min(len(chunk), size - sent)])
                sent += min(len(chunk), size - sent)
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            r = conn.getresponse()
            status, body = r.status, r.read().decode()
        except (ConnectionError, http.client.HTTPException) as e:
            status, body = 0, str(e)
        conn.close()
        print(f"token: {status} {body[:100]!r} after {sent / MIB:.0f} MiB sent; RSS growth "
              f"{(srv.rss() - base) / 1024:.1f} MiB")
        # The same without a length: chunked, counted while it is read.
        conn = http.client.HTTPConnection("127.0.0.1", srv.query, timeout=60)
        conn.putrequest("POST", "/proxy/auth/token")
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        sent = 0
        try:
            while sent < size:
                conn.send(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                sent += len(chunk)
            conn.send(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            r = conn.getresponse()
            status, body = r.status, r.read().decode()
        except (ConnectionError, http.client.HTTPException) as e:
            status, body = 0, str(e)
        conn.close()
        print(f"token chunked: {status} {body[:100]!r} after {sent / MIB:.0f} MiB sent; RSS growth "
              f"{(srv.rss() - base) / 1024:.1f} MiB")
    finally:
        srv.stop()


def probe_headers(binary, work):
    srv = Server(binary, work, "headers")
    try:
        big = "x" * (100 * 1024)

        def errors():
            return [l for l in srv.text().splitlines() if l[25:].startswith("ERROR")]

        before = len(errors())
        first = request(srv.upload, "GET", "/health", headers={"X-Big": big})[0]
        statuses = {}
        for _ in range(1000):
            s = request(srv.upload, "GET", "/health", headers={"X-Big": big})[0]
            statuses[s] = statuses.get(s, 0) + 1
        print(f"headers: one 100 KiB value -> {first}; 1,000 of them -> {statuses}; error-level lines they caused "
              f"{len(errors()) - before} (start-up wrote {before})")
    finally:
        srv.stop()


def probe_certname(binary, work):
    srv = Server(binary, work, "certname")
    try:
        cert = "n" * 300
        status, body = request(srv.upload, "POST", "/qmx/cmd/v1?" + FACT_Q.format(c=cert), gzip.compress(b"{}"))
        written = [os.path.join(r, f) for r, _, fs in os.walk(os.path.join(srv.dir, "f")) for f in fs]
        print(f"certname: 300 bytes -> {status} {body!r}; files written {len(written)}")
    finally:
        srv.stop()


def probe_config(binary, work):
    path = os.path.join(work, "bad.yaml")
    with open(path, "wb") as f:
        f.write(b'{"dat' + b"\xff" * 335)
    t0 = time.perf_counter()
    proc = subprocess.Popen([binary, "--config", path], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    took = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    last = out.decode(errors="replace").strip().splitlines()[-1:] or [""]
    print(f"config: 340 bytes -> exit {proc.returncode} in {took:.2f} s, peak RSS of children {peak / 1024:.0f} MiB; "
          f"{last[0][:200]}")


def probe_domain(binary, work):
    d = os.path.join(work, "domain")
    os.makedirs(d)
    results = []
    for domain in ("http://[::1", "%zz", "https://a b.example"):
        cfg = os.path.join(d, "config.yaml")
        with open(cfg, "w") as f:
            f.write(f"""
admin: {{log_level: info}}
database: {{enabled: false}}
auth0: {{enabled: true, mock: false, domain: "{domain}"}}
ssl_dir: {d}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {d}/kv}}
backends: {{os: {{enabled: false}}, elasticsearch: {{enabled: false}}, redis: {{enabled: false}},
           nta: {{enabled: false}}, file: {{enabled: false}}}}
http:
  query: {{host: 127.0.0.1, port: "{free_port()}", no_tls: true, enabled: true, sso: {{issuer: "https://id.example/"}}}}
  admin: {{enabled: false}}
  metrics: {{enabled: false}}
  upload: {{enabled: false}}
""")
        proc = subprocess.run([binary, "--config", cfg], cwd=d, capture_output=True, timeout=30)
        text = (proc.stdout + proc.stderr).decode(errors="replace")
        line = next((l for l in text.splitlines() if "parse " in l), text.strip().splitlines()[-1:] or [""])
        results.append(f"{domain!r} -> exit {proc.returncode}: {line if isinstance(line, str) else line[0]}")
    print("domain:\n  " + "\n  ".join(results))


def probe_access(binary, work):
    srv = Server(binary, work, "access", access="all")
    try:
        status, _ = request(srv.query, "GET", "/nowhere?a=b")
        time.sleep(0.2)
        lines = [l for l in srv.text().splitlines() if "Access log" in l]
        print(f"access: GET /nowhere -> {status}; line: {lines[-1][25:] if lines else None}")
    finally:
        srv.stop()


def probe_graphql(binary, work):
    srv = Server(binary, work, "graphql")
    try:
        query = b'{"query":"{ __typename }"}'
        as_json = request(srv.query, "POST", "/region-1", query, {"Content-Type": "application/json"})
        form = (b'--B\r\nContent-Disposition: form-data; name="operations"\r\n\r\n' + query +
                b'\r\n--B\r\nContent-Disposition: form-data; name="map"\r\n\r\n{}\r\n--B--\r\n')
        as_form = request(srv.query, "POST", "/region-1", form, {"Content-Type": "multipart/form-data; boundary=B"})
        print(f"graphql: JSON -> {as_json}; multipart -> {as_form}; same {as_json == as_form}")
    finally:
        srv.stop()


# The configuration probe first: its peak RSS is the peak of every child so far.
PROBES = {"config": probe_config, "bombs": probe_bombs, "token": probe_token, "headers": probe_headers,
          "certname": probe_certname, "domain": probe_domain, "access": probe_access, "graphql": probe_graphql}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/nta")
    parser.add_argument("--only", default=",".join(PROBES))
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    work = tempfile.mkdtemp(prefix="nta-probe-")
    try:
        for name in args.only.split(","):
            PROBES[name](binary, work)
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    sys.exit(main())
