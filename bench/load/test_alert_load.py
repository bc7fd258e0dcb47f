"""Test alerts to a receiver that never answers: what they hold, and who is refused.

Starts the built server in basic mode (administration listener only, loopback) and two
receivers: one that accepts connections and never answers, one that answers 202 at once.
Then, in order:
  1. holders: as many test alerts to the silent receiver as the outbound budget lets one
     destination hold (8), each from a client that keeps waiting;
  2. 3,141 test alerts to the silent receiver from 56 clients at once: each must be answered
     at once with 503 and Retry-After (the budget is full for that destination), while the
     server's threads and descriptors are sampled;
  3. 1,000 test alerts to the answering receiver from 8 clients at once (the most one
     destination may hold), while the holders still wait: each must be answered 200 (one
     stuck receiver leaves room for the others);
  4. the holders hang up: the silent receiver must see every held post closed within 1 s.
Prints the figures and exits non-zero when a target is missed: threads under idle + 32 +
the budget, descriptors under idle + 2,000, every answer as said above.

Needs NTA_BIN (default build/nta). Run: python3 bench/load/test_alert_load.py"""
import base64
import http.client
import http.server
import os
import select
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.setdefault("NTA_BIN", os.path.join(SRC, "build", "nta"))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402

AUTH = "Basic " + base64.b64encode(b"operator:op-pass").decode()
PER_DESTINATION = 8  # the outbound budget's share of one destination
REFUSED = 3141
HONEST = 1000
CLIENTS = 56


class Silent:
    """Accepts and holds connections, never answers; counts the ones the peer closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.held, self.closed, self.lock, self.stop = [], 0, threading.Lock(), False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while not self.stop:
            socks = [self.sock] + self.held
            readable, _, _ = select.select(socks, [], [], 0.05)
            for s in readable:
                if s is self.sock:
                    c, _ = self.sock.accept()
                    with self.lock:
                        self.held.append(c)
                    continue
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    with self.lock:
                        self.held.remove(s)
                        self.closed += 1
                    s.close()

    def accepted(self):
        with self.lock:
            return len(self.held) + self.closed


def proc_figures(pid):
    return harness.status_kib(pid, "Threads"), harness.fd_count(pid)


def post(port, destination, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", f"/admin/webhook/change_detection/send?destination={destination}", body=b"{}",
                     headers={"Authorization": AUTH, "Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        return r.status, r.getheader("Retry-After")
    finally:
        conn.close()


def main():
    if not os.path.exists(BIN):
        sys.exit("needs NTA_BIN (the built server)")
    work = tempfile.mkdtemp(prefix="nta-alert-bench-")
    silent = Silent()
    answering = harness.Receiver()  # answers 202 at once
    server = None
    failures = []
    try:
        server = harness.start_basic_admin(BIN, work)
        port, pid = server.port, server.pid
        time.sleep(0.5)
        idle_threads, idle_fds = proc_figures(pid)
        stuck = f"http://127.0.0.1:{silent.port}/hook"
        fine = f"http://127.0.0.1:{answering.port}/hook"

        # 1. Holders: raw sockets, so that hanging up is one close.
        holders = []
        for _ in range(PER_DESTINATION):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall((f"POST /admin/webhook/change_detection/send?destination={stuck} HTTP/1.1\r\n"
                       f"Host: 127.0.0.1\r\nAuthorization: {AUTH}\r\nContent-Type: application/json\r\n"
                       f"Content-Length: 2\r\n\r\n{{}}").encode())
            holders.append(s)
        end = time.time() + 10
        while silent.accepted() < PER_DESTINATION and time.time() < end:
            time.sleep(0.01)
        if silent.accepted() < PER_DESTINATION:
            failures.append(f"only {silent.accepted()} held posts reached the silent receiver")

        # 2. Refused ones, sampled.
        peak = [idle_threads, idle_fds]
        sampling = [True]

        def sample():
            while sampling[0]:
                t, f = proc_figures(pid)
                peak[0], peak[1] = max(peak[0], t), max(peak[1], f)
                time.sleep(0.005)

        sampler = threading.Thread(target=sample)
        sampler.start()

        def run(n, destination, want, clients):
            out = {}
            lock = threading.Lock()
            counter = iter(range(n))

            def worker():
                while True:
                    with lock:
                        if next(counter, None) is None:
                            return
                    try:
                        got = post(port, destination, timeout=10)
                    except OSError as e:
                        got = (type(e).__name__, None)
                    with lock:
                        out[got] = out.get(got, 0) + 1

            t0 = time.perf_counter()
            ts = [threading.Thread(target=worker) for _ in range(clients)]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            took = time.perf_counter() - t0
            wrong = {k: v for k, v in out.items() if k != want}
            return out, wrong, took

        refused, wrong, took = run(REFUSED, stuck, (503, "5"), CLIENTS)
        print(f"{REFUSED} test alerts to the silent receiver: {refused} in {took:.2f} s")
        if wrong:
            failures.append(f"answers other than 503 with Retry-After: {wrong}")
        honest, wrong, took = run(HONEST, fine, (200, None), PER_DESTINATION)
        print(f"{HONEST} test alerts to an answering receiver meanwhile: {honest} in {took:.2f} s")
        if wrong:
            failures.append(f"honest test alerts not answered 200: {wrong}")
        sampling[0] = False
        sampler.join()
        print(f"threads: idle {idle_threads}, peak {peak[0]} (target under {idle_threads + 32 + 64})")
        print(f"descriptors: idle {idle_fds}, peak {peak[1]} (target under {idle_fds + 2000})")
        if peak[0] >= idle_threads + 32 + 64:
            failures.append("threads over the target")
        if peak[1] >= idle_fds + 2000:
            failures.append("descriptors over the target")

        # 4. Hang up.
        closed_before = silent.closed
        t0 = time.perf_counter()
        for s in holders:
            s.close()
        while silent.closed - closed_before < PER_DESTINATION and time.perf_counter() - t0 < 5:
            time.sleep(0.005)
        freed = time.perf_counter() - t0
        print(f"holders hung up: {silent.closed - closed_before} of {PER_DESTINATION} posts closed "
              f"in {freed * 1000:.0f} ms (target 1000 ms)")
        if silent.closed - closed_before < PER_DESTINATION or freed > 1.0:
            failures.append("a hang-up did not free its post within 1 s")
    finally:
        if server:
            server.stop()
        silent.stop = True
        answering.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    harness.finish(failures)


if __name__ == "__main__":
    main()
