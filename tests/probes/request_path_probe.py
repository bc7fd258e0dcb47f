#!/usr/bin/env python3
"""Attacks the built server's request path from outside and checks each bound it prints:

  chunkext    a chunk line `1a;e=` followed by 300 MiB of extension: refused, peak RSS
              (VmHWM) growth under 8 MiB
  trailer     a chunked body whose trailer field runs 300 MiB: refused, VmHWM growth under 8 MiB
  nongzip     a 100 MiB upload that is not gzip: refused before 1 MiB was sent
  chunked     a 300 MiB chunked upload: refused before 72 MiB was sent (the cap is 64 MiB)
  unfinished  1,000 connections each sending 960 KB of a header never finished: VmHWM growth
              within the 64 MiB budget plus 16 MiB, and /health answered throughout (every
              50 ms while they send and for 3 s after)

  tests/probes/request_path_probe.py [--bin build/nta] [--only chunkext,trailer,...]

Exits 1 when a bound is missed. Loopback only; one temporary directory, removed at the end.
"""
import argparse
import os
import select
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hardening_probe import FACT_Q, MIB, Server  # noqa: E402


def hwm_mib(srv):
    return srv.hwm() / 1024


def health(port, timeout=5):
    """The status of GET /health and the seconds it took (0 when it failed)."""
    t = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            got = b""
            while True:
                part = s.recv(4096)
                if not part:
                    break
                got += part
        status = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError):
        status = 0
    return status, time.perf_counter() - t


def send_until_answered(port, head, pieces, limit):
    """Sends `head`, then the pieces `pieces()` yields, until the server answers, closes, or
    `limit` bytes were sent. Returns (status line, bytes of body sent)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
    sent = 0
    answer = b""
    try:
        s.sendall(head)
        for piece in pieces():
            r, _, _ = select.select([s], [], [], 0)
            if r:
                break
            try:
                s.sendall(piece)
            except (BrokenPipeError, ConnectionResetError):
                break
            sent += len(piece)
            if sent >= limit:
                break
        s.settimeout(10)
        try:
            answer = s.recv(4096)
        except (OSError, socket.timeout):
            pass
    finally:
        s.close()
    line = answer.split(b"\r\n", 1)[0].decode("latin-1") or "(closed without an answer)"
    return line, sent


def repeat(piece, total):
    def gen():
        n = 0
        while n < total:
            yield piece
            n += len(piece)
    return gen


def check(failures, ok, text):
    print(("ok    " if ok else "MISS  ") + text)
    if not ok:
        failures.append(text)


def probe_chunkext(srv, failures):
    base = hwm_mib(srv)
    head = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1a;e="
    line, sent = send_until_answered(srv.query, head, repeat(b"x" * 65536, 300 * MIB), 300 * MIB)
    growth = hwm_mib(srv) - base
    check(failures, not line.startswith("HTTP/1.1 2") and growth < 8,
          f"chunkext: {line!r} after {sent / MIB:.1f} MiB of extension; VmHWM growth {growth:.1f} MiB (bound 8)")


def probe_trailer(srv, failures):
    base = hwm_mib(srv)
    head = (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"2\r\n{}\r\n0\r\nX-Trailer: ")
    line, sent = send_until_answered(srv.query, head, repeat(b"t" * 65536, 300 * MIB), 300 * MIB)
    growth = hwm_mib(srv) - base
    check(failures, not line.startswith("HTTP/1.1 2") and growth < 8,
          f"trailer: {line!r} after {sent / MIB:.1f} MiB of trailer; VmHWM growth {growth:.1f} MiB (bound 8)")


def probe_nongzip(srv, failures):
    size = 100 * MIB
    head = (f"POST /qmx/cmd/v1?{FACT_Q.format(c='nongzip')} HTTP/1.1\r\nHost: x\r\n"
            f"Content-Type: application/octet-stream\r\nContent-Length: {size}\r\n\r\n").encode()
    line, sent = send_until_answered(srv.upload, head, repeat(b"{" * 65536, size), size)
    check(failures, line.startswith("HTTP/1.1 406") and sent < MIB,
          f"nongzip: {line!r} after {sent / MIB:.2f} MiB of a 100 MiB body sent (bound 1)")


def probe_chunked(srv, failures):
    total = 300 * MIB
    head = (f"POST /qmx/cmd/v1?{FACT_Q.format(c='chunked')} HTTP/1.1\r\nHost: x\r\n"
            "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
    piece = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + b"z" * (65536 - 10)

    def pieces():
        n = 0
        while n < total:
            yield b"%x\r\n" % len(piece) + piece + b"\r\n"
            n += len(piece)
    line, sent = send_until_answered(srv.upload, head, pieces, total + MIB)
    check(failures, line.startswith("HTTP/1.1 4") and sent < 72 * MIB,
          f"chunked: {line!r} after {sent / MIB:.1f} MiB of a 300 MiB chunked body sent (bound 72)")


def probe_unfinished(srv, failures):
    conns, per, budget = 1000, 960 * 1000, 64
    base = hwm_mib(srv)
    stop = threading.Event()
    probes = []

    def prober():
        while not stop.is_set():
            probes.append(health(srv.upload))
            time.sleep(0.05)

    p = threading.Thread(target=prober)
    p.start()
    socks = []
    closed = 0
    t0 = time.perf_counter()
    flood = 0
    piece = b"X-Fill: " + b"f" * (per - 10) + b"\r\n"
    try:
        for i in range(conns):
            try:
                s = socket.create_connection(("127.0.0.1", srv.upload), timeout=5)
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n" + piece)
                socks.append(s)
            except OSError:
                closed += 1
        flood = time.perf_counter() - t0
        # Probed on for a while with the survivors still holding their headers.
        time.sleep(3)
    finally:
        stop.set()
        p.join()
        for s in socks:
            try:
                s.setblocking(False)
                if s.recv(1) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
            s.close()
    growth = hwm_mib(srv) - base
    bad = [st for st, _ in probes if st != 200]
    times = sorted(t for _, t in probes) or [0]
    check(failures, growth <= budget + 16 and len(probes) >= 10 and not bad,
          f"unfinished: {conns} x {per // 1000} KB in {flood:.1f} s; {closed} closed by the server; VmHWM growth "
          f"{growth:.0f} MiB (budget {budget} MiB + 16); /health {len(probes)} probes, {len(bad)} failed, "
          f"p50 {times[len(times) // 2] * 1000:.0f} ms, slowest {times[-1] * 1000:.0f} ms")


PROBES = {"chunkext": probe_chunkext, "trailer": probe_trailer, "nongzip": probe_nongzip, "chunked": probe_chunked,
          "unfinished": probe_unfinished}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/nta")
    parser.add_argument("--only", default=",".join(PROBES))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="nta-reqpath-")
    failures = []
    try:
        for name in args.only.split(","):
            # A server each, so that one probe's peak does not hide another's.
            srv = Server(os.path.abspath(args.bin), work, name)
            try:
                status, _ = health(srv.upload)
                if status != 200:
                    raise RuntimeError("the server does not answer /health")
                PROBES[name](srv, failures)
                check(failures, srv.proc.poll() is None, f"{name}: the server is still running")
            finally:
                srv.stop()
    finally:
        shutil.rmtree(work, True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
