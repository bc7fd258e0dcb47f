"""What the integration suites share for running the built server: free loopback
ports, port checks, log reading, memory, stopping a process, and one server process
with its configuration file and log."""
import glob
import os
import random
import socket
import subprocess
import time
import unittest

BIN = os.environ.get("NTA_BIN", "")
NOT_WIRED = "The HTTP listeners are not part of this build"
# Set by the sanitizer run (scripts/run-sanitized): the directory where each sanitized
# process writes its reports (ASAN_OPTIONS log_path, one file per process id).
SANITIZER_LOGS = os.environ.get("NTA_SANITIZER_LOGS", "")
# The built binary is the sanitized one: a bound on its memory is widened where the
# sanitizers' allocator costs more, by what was measured, never dropped.
SANITIZED = bool(SANITIZER_LOGS)
# A sanitized server checks for leaks when SIGTERM comes, which takes a while on a large heap.
SANITIZER_STOP_GRACE = 60
# What AddressSanitizer's allocator may hold beyond the ordinary one: the freed blocks it
# keeps back (its quarantine, 256 MiB by default) and its redzones. Bounds on a sanitized
# server's RSS are widened by this much.
RSS_SLACK_KIB = (256 + 32) << 10 if SANITIZER_LOGS else 0
# Printed once by every process that switches stacks, whether or not the switches are
# announced (the fibers announce theirs): a notice, not a finding.
SANITIZER_NOTICE = "ASan doesn't fully support makecontext/swapcontext functions"


_PORTS = random.Random()


def ephemeral_range():
    """The ports the kernel hands out to outgoing connections and to binds of port 0."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = (int(x) for x in f.read().split())
        return lo, hi
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A loopback port free at the time of asking, below the ephemeral range: one from that
    range may be taken by an outgoing connection (a stand-in's, another test's) before the
    server binds it, which on a busy machine ends the server's start."""
    lo, _ = ephemeral_range()
    if lo > 11000:
        for _ in range(50):
            port = _PORTS.randrange(10000, lo)
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_redis(cleanup, workdir):
    """A Redis of its own ("127.0.0.1:port"), for a test that writes what every server on a
    shared Redis reads: the stored configuration overlay is one key and one channel for all
    of them, and its forced organization or time zone, loaded by another test's servers,
    would send their uploads elsewhere. `cleanup` is addCleanup or addClassCleanup."""
    port = free_port()
    proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", workdir], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    cleanup(stop_process, proc, 5)
    end = time.time() + 20
    while not port_open(port):
        if proc.poll() is not None or time.time() > end:
            raise AssertionError("redis-server did not start on port %d" % port)
        time.sleep(0.05)
    return "127.0.0.1:%d" % port


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def read_log(log):
    """The whole text of a log file that a child process writes to."""
    log.flush()
    with open(log.name, errors="replace") as f:
        return f.read()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sanitizer_reports(pid):
    """The text of what the sanitizers reported for process `pid` (empty outside the
    sanitizer run, or when nothing was reported)."""
    if not SANITIZER_LOGS:
        return ""
    text = ""
    for path in sorted(glob.glob(os.path.join(SANITIZER_LOGS, f"*.{pid}"))):
        with open(path, errors="replace") as f:
            text += "".join(line for line in f if SANITIZER_NOTICE not in line)
    return text if text.strip() else ""


def stop_process(proc, grace=10):
    """Ends the process: SIGTERM and up to `grace` seconds (SIGKILL at once when grace is
    0), then SIGKILL. In the sanitizer run always SIGTERM first, with time for the leak
    check it starts, and anything the sanitizers reported for the process fails the caller."""
    if SANITIZER_LOGS:
        grace = max(grace, SANITIZER_STOP_GRACE)
    if proc.poll() is None:
        if grace:
            proc.terminate()
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                proc.kill()
        else:
            proc.kill()
    proc.wait()
    reports = sanitizer_reports(proc.pid)
    if reports:
        raise AssertionError(f"sanitizer report from process {proc.pid} ({proc.args}):\n{reports[-20000:]}")


class ServerProcess:
    """The built server started in `workdir` on `yaml_text`, its output in a log file
    there. `stop_grace` is handed to stop_process; `command_prefix` (say, taskset and its
    arguments) runs the server under another command."""

    def __init__(self, workdir, yaml_text, name="server", env=None, stop_grace=10, command_prefix=()):
        self.dir = workdir
        self.cfg = os.path.join(workdir, name + ".yaml")
        with open(self.cfg, "w") as f:
            f.write(yaml_text)
        self.stop_grace = stop_grace
        self.log = open(os.path.join(workdir, name + ".log"), "w+")
        self.proc = subprocess.Popen([*command_prefix, BIN, "--config", self.cfg], cwd=workdir, stdout=self.log,
                                     stderr=subprocess.STDOUT, env={**os.environ, **(env or {})})

    def text(self):
        return read_log(self.log)

    def wait_port(self, port, timeout=10):
        """True once the port accepts; False when the process exits or time runs out.
        Skips the test when the binary says its listeners are not built."""
        end = time.time() + timeout
        while time.time() < end:
            if NOT_WIRED in self.text():
                raise unittest.SkipTest("listeners are not wired into this binary yet")
            if self.proc.poll() is not None:
                return False
            if port_open(port):
                return True
            time.sleep(0.1)
        return False

    def rss_kib(self):
        return rss_kib(self.proc.pid)

    def stop(self):
        try:
            stop_process(self.proc, self.stop_grace)
        finally:
            if not self.log.closed:
                self.log.close()
