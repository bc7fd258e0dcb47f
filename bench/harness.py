"""What the load and compare scripts (bench/load, bench/compare) share: the built server
started from a configuration dict on free loopback ports, with its log and a clean stop; the
search and GCS stand-ins of the tests; a process's figures from /proc; round summaries
(min/median/max); the upload client (gzip or plain); free ports; pinning to CPUs.

A script imports it with
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import harness
and keeps only what is its own (its cases, clients, targets and verdicts).
The tests of what it decides are bench/harness_test.py (run by `make test`).
"""
import argparse
import base64
import gzip
import http.client
import http.server
import json
import os
import random
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
TICKS = os.sysconf("SC_CLK_TCK")
# An upload of one fact set, as the forwarders send it ({name}: the certname).
UPLOAD_PATH = ("/qmx/cmd/v1?command=replace_facts&version=5&certname={name}"
               "&producer-timestamp=2024-01-02T03:04:05.678Z")


# --- ports and CPUs ---

def ephemeral_range():
    """The ports the kernel hands out to outgoing connections and to binds of port 0."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = (int(x) for x in f.read().split())
        return lo, hi
    except (OSError, ValueError):
        return 32768, 60999


_PORTS = random.Random()


def free_port():
    """A loopback port free at the time of asking, below the ephemeral range: a port from
    that range may be taken by a client's connection (of this script or of anything else on
    the machine) before the server binds it."""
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


def connects(port, host="127.0.0.1"):
    with socket.socket() as s:
        return s.connect_ex((host, port)) == 0


def wait_port(port, proc=None, timeout=20):
    """True once `port` accepts; False when `proc` (if given) exits first or time runs out."""
    end = time.time() + timeout
    while time.time() < end:
        if connects(port):
            return True
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def parse_cpus(text):
    """The CPUs of a taskset list ("0-2,5") as a set."""
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def connect_from(port, source="127.0.0.1", timeout=5):
    """A connection to 127.0.0.1:port from the loopback address `source` (127.0.0.2 and up
    are other flows: every Linux loopback accepts them as a source)."""
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def recv_ready(sock, size=65536):
    """What a non-blocking `sock` has to read: None when nothing yet, b"" once the peer
    closed it or it failed (a reset)."""
    try:
        return sock.recv(size)
    except BlockingIOError:
        return None
    except OSError:
        return b""


def raise_nofile():
    """The soft limit on open files raised to the hard one (a load of thousands of
    connections); the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def pin_clients(server_cpus, client_cpus, disjoint=False):
    """This process (the clients) pinned to `client_cpus`, its open-file limit raised, and
    the line that says where each side runs printed; with `disjoint`, CPUs shared by the two
    sides are refused."""
    if disjoint and parse_cpus(server_cpus) & parse_cpus(client_cpus):
        raise SystemExit("the server and client CPUs must be disjoint")
    os.sched_setaffinity(0, parse_cpus(client_cpus))
    raise_nofile()
    print(f"server on CPUs {server_cpus}, clients on {client_cpus}, load average {load_average()}", flush=True)


def pinned(cpus, command):
    """`command` under taskset on `cpus` (a taskset list), or as it is when cpus is empty."""
    return ["taskset", "-c", str(cpus), *command] if cpus else list(command)


# --- a process's figures from /proc ---

def parse_status(text):
    """The fields of a /proc/PID/status text as numbers: the Vm* and Rss* ones in KiB,
    Threads and the like as counts; fields that are not one number are left out."""
    out = {}
    for line in text.splitlines():
        key, sep, value = line.partition(":")
        parts = value.split()
        if sep and parts and parts[0].isdigit() and (len(parts) == 1 or parts[1] == "kB"):
            out[key] = int(parts[0])
    return out


def parse_stat_cpu(text):
    """User plus system CPU seconds of a /proc/PID/stat text (the name in parentheses may
    itself hold spaces and parentheses)."""
    fields = text.rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def proc_status(pid):
    """/proc/PID/status as parse_status reads it; empty once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return parse_status(f.read())
    except (FileNotFoundError, ProcessLookupError):
        return {}


def status_kib(pid, key):
    """One field of /proc/PID/status (KiB for the Vm* ones, a count for Threads); 0 once
    the process is gone."""
    return proc_status(pid).get(key, 0)


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except FileNotFoundError:
        return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        return parse_stat_cpu(f.read())


def parse_cpus_busy(text, cpus):
    """Busy seconds so far of `cpus` (all processes, the kernel included: idle and iowait
    left out) from a /proc/stat text."""
    busy = 0
    for line in text.splitlines():
        name = line.split(None, 1)[0] if line.strip() else ""
        if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
            v = [int(x) for x in line.split()[1:]]
            busy += sum(v) - v[3] - v[4]
    return busy / TICKS


def cpus_busy(cpus):
    with open("/proc/stat") as f:
        return parse_cpus_busy(f.read(), cpus)


def tree_rss_kib(pid):
    """RSS of a process and its children (a server with worker processes)."""
    total = status_kib(pid, "VmRSS")
    try:
        kids = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    except OSError:
        kids = []
    return total + sum(status_kib(int(k), "VmRSS") for k in kids)


# --- round summaries ---

def summary(xs):
    """(min, median, max) of the rounds' figures; None for no rounds."""
    xs = sorted(xs)
    if not xs:
        return None
    return xs[0], statistics.median(xs), xs[-1]


def spread(xs, fmt="{:.1f}", sep=" / ", scale=1):
    """min / median / max as text, each figure times `scale` in `fmt`; "none" for no rounds."""
    s = summary(xs)
    if s is None:
        return "none"
    return sep.join(fmt.format(v * scale) for v in s)


class Report:
    """The verdicts of a script's cases: `lines` to print, `missed` the labels of the
    targets missed."""

    def __init__(self, over="median"):
        self.lines, self.missed = [], []
        self.over = over

    def verdict(self, label, ok, text):
        """A condition whose verdict is printed either way ("label: text: met")."""
        self.lines.append(f"{label}: {text}: {'met' if ok else 'MISSED'}")
        if not ok:
            self.missed.append(label)

    def row(self, label, text, value, most, over=None):
        """A target: `value` (the rounds' median, or what `over` names) at most `most`."""
        ok = value <= most
        self.lines.append(f"{label}: {text}; target {over or self.over} <= {most}: {'met' if ok else 'MISSED'}")
        if not ok:
            self.missed.append(label)

    def check(self, label, ok, text):
        if not ok:
            self.lines.append(f"{label}: FAILED ({text})")
            self.missed.append(label)


def run_cases(cases, chosen, args, tmp_prefix, report, when_all_met=None):
    """Runs the cases named in `chosen` ("a,b") in a temporary directory of their own, each
    as cases[name](args, tmp, report) (a case that cannot run, RuntimeError or OSError, is a
    target missed); prints the report and exits 1 when a target was missed."""
    tmp = tempfile.mkdtemp(prefix=tmp_prefix)
    os.chmod(tmp, 0o755)
    try:
        for c in chosen.split(","):
            try:
                cases[c](args, tmp, report)
            except (RuntimeError, OSError) as e:
                report.check(f"case {c}", False, str(e)[-500:])
    finally:
        shutil.rmtree(tmp, True)
    text = "\n".join(report.lines)
    print(text or (when_all_met or ""))
    if report.missed:
        print("missed: " + ", ".join(report.missed))
        sys.exit(1)


class Tally:
    """The verdicts of a script that prints each as it comes ("ok   what: detail", or
    "MISS what: detail"); `missed` counts the targets missed."""

    def __init__(self):
        self.missed = 0

    def check(self, what, ok, detail):
        print(f"  {'ok  ' if ok else 'MISS'} {what}: {detail}")
        if not ok:
            self.missed += 1


def run_tallied(cases, chosen, args, tmp_prefix, report):
    """The cases named in `chosen` ("a,b") run in turn, as cases[name](args, tmp, report),
    in a temporary directory of their own, `report` a Tally; says whether every target was
    met and returns the exit status (1 when one was missed)."""
    tmp = tempfile.mkdtemp(prefix=tmp_prefix)
    try:
        for case in chosen.split(","):
            cases[case](args, tmp, report)
    finally:
        shutil.rmtree(tmp, True)
    print("all targets met" if not report.missed else f"{report.missed} targets missed")
    return 1 if report.missed else 0


def finish(failures):
    """The verdict of a script that lists what it missed: exits 1 naming them, else says so."""
    if failures:
        print("MISSED: " + "; ".join(failures))
        sys.exit(1)
    print("all targets met")


def arguments(doc, cases, server_cpus="0", client_cpus=None):
    """The options every script of named cases has: --bin (NTA_BIN, or build/nta), --cases
    (`cases` by default), --server-cpus and, when `client_cpus` is given, --client-cpus;
    the script's docstring as its --help. The script adds its own."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("NTA_BIN", os.path.join(ROOT, "build", "nta")))
    ap.add_argument("--cases", default=cases)
    ap.add_argument("--server-cpus", default=server_cpus)
    if client_cpus is not None:
        ap.add_argument("--client-cpus", default=client_cpus)
    return ap


def parse_env(text):
    """'K=V K=V' (a --server-env) as a dict."""
    return dict(kv.split("=", 1) for kv in text.split())


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def spread_words(xs, fmt="{:.1f}"):
    """"min a median b max c" of the rounds."""
    low, mid, high = summary(xs)
    return f"min {fmt.format(low)} median {fmt.format(mid)} max {fmt.format(high)}"


# --- the server ---

def yaml_text(config):
    """A configuration dict as the server reads it (JSON is YAML)."""
    return json.dumps(config, indent=1) + "\n"


def local_config(work, query=None, upload=None, metrics=None, log_level="warn"):
    """The configuration of config/local.yaml for a server of the scripts: the file backend
    and the local key-value files below `work`, no authentication, no database or jobs, and
    plain listeners on the ports given (a listener whose port is None stays off). A script
    changes what is its own in the dict it gets."""
    listeners = {"admin": {"enabled": False}}
    for name, port in (("query", query), ("upload", upload), ("metrics", metrics)):
        if port is None:
            listeners[name] = {"enabled": False}
            continue
        listeners[name] = {"host": "127.0.0.1", "port": str(port), "no_tls": True, "enabled": True}
    if query is not None:
        listeners["query"]["disable_client_auth"] = True
    return {
        "unique_application_id": "3f0c2a6e-8d1b-4c7a-9e55-0b6d2f4a7c11",
        "admin": {"log_level": log_level, "access_log_level": "none"},
        "database": {"enabled": False},
        "auth0": {"enabled": False, "mock": True},
        "slack": {"enabled": False},
        "stripe": {"enabled": False},
        "ssl_dir": os.path.join(work, "ssl"),
        "jobs": {"enabled": False},
        "kv_store": {"enabled": True, "use_local_kv": True, "local_kv_dir": os.path.join(work, "kv")},
        "backends": {"os": {"enabled": False}, "elasticsearch": {"enabled": False}, "redis": {"enabled": False},
                     "nta": {"enabled": False}, "file": {"enabled": True, "root_dir": os.path.join(work, "files")}},
        "http": listeners,
    }


def stop_process(proc, grace=10):
    """SIGTERM and up to `grace` seconds, then SIGKILL; waits for the end either way."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
    proc.wait()


def basic_admin_config(work, port, user="operator", password="op-pass", log_level="warn"):
    """A server in basic mode with the administration listener alone, on `port` behind
    `user`/`password`, the local key-value files below `work`, every backend off."""
    return {
        "unique_application_id": "3f0c2a6e-8d1b-4c7a-9e55-0b6d2f4a7c11",
        "admin": {"log_level": log_level, "prometheus": {"namespace": "nta"}},
        "database": {"enabled": False},
        "auth0": {"enabled": False, "mock": True},
        "ssl_dir": os.path.join(work, "ssl"),
        "jobs": {"enabled": False},
        "kv_store": {"enabled": True, "use_local_kv": True, "local_kv_dir": os.path.join(work, "kv")},
        "backends": {"os": {"enabled": False}, "elasticsearch": {"enabled": False}, "nta": {"enabled": False},
                     "redis": {"enabled": False}, "file": {"enabled": False}},
        "http": {"query": {"enabled": False}, "metrics": {"enabled": False}, "upload": {"enabled": False},
                 "admin": {"host": "127.0.0.1", "port": str(port), "no_tls": True, "enabled": True, "user": user,
                           "password": password}},
    }


def start_basic_admin(binary, work, start_timeout=60):
    """A server on basic_admin_config in `work`, on a free port (.port) once it accepts."""
    port = free_port()
    srv = Server(binary, basic_admin_config(work, port), work, wait_ports=[port], start_timeout=start_timeout)
    srv.port = port
    return srv


class Server:
    """The built server (`binary`) on `config` (a dict, or YAML text) in `work`, its output
    in `work`/`name`.log, started under `prefix` (setpriv, prlimit, ...) and pinned to
    `cpus`; ready once every port of `wait_ports` accepts. A start that fails raises
    RuntimeError with the log's end (the server stopped). `env` adds to the environment;
    with remove_on_stop, stop() removes `work` too. Another program (a reference server)
    is started the same way with `argv` for its arguments and no configuration."""

    def __init__(self, binary, config, work, wait_ports=(), cpus=None, env=None, prefix=(), name="nta",
                 start_timeout=20, stop_grace=10, remove_on_stop=False, argv=None):
        self.dir = work
        self.remove_on_stop = remove_on_stop
        os.makedirs(work, exist_ok=True)
        self.stop_grace = stop_grace
        self.cfg = None
        if argv is None:
            self.cfg = os.path.join(work, name + ".yaml")
            with open(self.cfg, "w") as f:
                f.write(config if isinstance(config, str) else yaml_text(config))
            argv = ["--config", self.cfg]
        self.log_path = os.path.join(work, name + ".log")
        self.log = open(self.log_path, "w")
        full_env = dict(os.environ)
        full_env.setdefault("NTA_JOB_DIRECTORY", os.path.join(ROOT, "jobs"))
        full_env.update(env or {})
        self.proc = subprocess.Popen(pinned(cpus, [*prefix, binary, *argv]), cwd=work,
                                     stdout=self.log, stderr=subprocess.STDOUT, env=full_env)
        end = time.time() + start_timeout
        while True:
            if self.proc.poll() is not None:
                self.log.close()
                raise RuntimeError(f"server exited ({self.proc.returncode}):\n" + self.log_text()[-2000:])
            if all(connects(p) for p in wait_ports):
                return
            if time.time() > end:
                self.stop()
                raise RuntimeError(f"server did not listen on {list(wait_ports)} in {start_timeout} s:\n"
                                   + self.log_text()[-2000:])
            time.sleep(0.1)

    @property
    def pid(self):
        """The server itself: taskset and the prefix commands exec the next."""
        return self.proc.pid

    def log_text(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        """SIGTERM and up to stop_grace seconds, then SIGKILL; the exit status."""
        stop_process(self.proc, self.stop_grace)
        if not self.log.closed:
            self.log.close()
        if self.remove_on_stop:
            shutil.rmtree(self.dir, True)
        return self.proc.returncode


def start_local(binary, tmp, cpus=None, env=None, prefix=(), log_level="warn", change=None, upload=True,
                metrics=True, start_timeout=20, remove_on_stop=True):
    """A server on local_config in a directory of its own below `tmp` (removed by stop()
    unless remove_on_stop is False), waited for on its query and upload ports;
    `change(config)` edits the dict first. The server has .query, .upload and .metrics
    (ports, or None) beside Server's own."""
    work = tempfile.mkdtemp(prefix="srv-", dir=tmp)
    os.chmod(work, 0o777)  # for a server run as another user
    # A port free when asked may be taken by another program before the server binds it (a
    # busy machine): the start is tried again on new ports, a few times.
    for attempt in range(3):
        ports = {"query": free_port(), "upload": free_port() if upload else None,
                 "metrics": free_port() if metrics else None}
        config = local_config(work, log_level=log_level, **ports)
        if change:
            change(config)
        try:
            srv = Server(binary, config, work, wait_ports=[p for k, p in ports.items() if p and k != "metrics"],
                         cpus=cpus, env=env, prefix=prefix, start_timeout=start_timeout, remove_on_stop=remove_on_stop)
            break
        except RuntimeError as e:
            if attempt == 2 or "Address already in use" not in str(e):
                raise
    srv.query, srv.upload, srv.metrics = ports["query"], ports["upload"], ports["metrics"]
    return srv


# --- the stand-ins of the tests ---

class StandIn:
    """One of the tests' stand-ins (tests/standins/<script>), started on a free port that
    it announces ("PORT n" on its first line); stopped with stop()."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "standins", script), "--port", "0",
                                      *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError(f"{script} did not start: {line!r}")
        self.port = int(line.split()[-1])
        self.url = f"http://127.0.0.1:{self.port}"
        # What it prints later is read and dropped: a full pipe would stop it.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def search_stand_in(*args):
    """The in-memory search engine of the tests."""
    return StandIn("elasticsearch.py", *args)


def gcs_stand_in(*args):
    """The in-memory GCS archive of the tests."""
    return StandIn("gcs.py", *args)


# --- webhook receivers ---

class Receiver(http.server.ThreadingHTTPServer):
    """A webhook receiver on a free loopback port (.port), served from a thread of its own
    until shutdown(): every POST is read whole, recorded in .posts as (monotonic time, path)
    under .lock, and answered `status` with `body` (202 and nothing: one that accepts; 500:
    one that refuses)."""
    daemon_threads = True

    def __init__(self, status=202, body=b""):
        self.status, self.body = status, body
        self.posts, self.lock = [], threading.Lock()
        super().__init__(("127.0.0.1", 0), _Receive)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def count(self):
        with self.lock:
            return len(self.posts)


class _Receive(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        srv = self.server
        with srv.lock:
            srv.posts.append((time.monotonic(), self.path))
        self.send_response(srv.status)
        self.send_header("Content-Length", str(len(srv.body)))
        self.end_headers()
        self.wfile.write(srv.body)


class Forwarder(http.server.ThreadingHTTPServer):
    """A loopback proxy in front of a stand-in on `target` (a port), on a free port (.port),
    served from a thread of its own until shutdown(): every request goes on over one
    keep-alive connection per thread, its Content-Type alone, and its answer comes back as
    the stand-in gave it. A script that records what passes overrides note(), which sees each
    request before it goes on (under no lock: take .lock); a note() that returns False drops
    that request, closing its connection with no answer (a peer that is down). `no_delay`
    sends the answer's head and body without waiting on Nagle's algorithm."""
    daemon_threads = True

    def __init__(self, target, no_delay=True):
        self.target, self.no_delay = target, no_delay
        self.lock, self.local = threading.Lock(), threading.local()
        super().__init__(("127.0.0.1", 0), _Forward)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def note(self, command, path, headers, body):
        pass


class _Forward(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.disable_nagle_algorithm = self.server.no_delay
        super().setup()

    def log_message(self, *args):
        pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        srv = self.server
        if srv.note(self.command, self.path, self.headers, body) is False:
            self.close_connection = True
            return
        conn = getattr(srv.local, "conn", None)
        if conn is None:
            conn = srv.local.conn = http.client.HTTPConnection("127.0.0.1", srv.target, timeout=60)
        conn.request(self.command, self.path, body=body or None,
                     headers={"Content-Type": self.headers.get("Content-Type", "application/json")})
        r = conn.getresponse()
        data = r.read()
        self.send_response(r.status)
        self.send_header("Content-Type", r.getheader("Content-Type", "application/json"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


def run_cleanups(cleanups):
    """Every (fn, args) of `cleanups`, the last first; one that fails is printed and the
    rest still run."""
    for fn, a in reversed(cleanups):
        try:
            fn(*a)
        except Exception as e:  # noqa: BLE001 - every clean-up runs
            print("cleanup:", e)


# --- the upload client ---

def read_answer(sock, buf=b""):
    """One HTTP/1.1 answer with a Content-Length (none: an empty body) read from `sock`
    after `buf`: (status, headers with lower-case names, body, what followed it).
    ConnectionError when the server closes before its end."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the head" if not buf else "closed in the head")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("closed in the body")
        rest += chunk
    return status, headers, rest[:length], rest[length:]


def post(port, path, body, gzip_body=False, headers=None, timeout=30, content_type="application/json"):
    """POSTs `body` (bytes or text) to 127.0.0.1:port, gzip-compressed when gzip_body;
    (status, answer bytes), an HTTP error's status included."""
    data = body.encode() if isinstance(body, str) else body
    h = {"Content-Type": content_type, **(headers or {})}
    if gzip_body:
        data = gzip.compress(data)
        h["Content-Encoding"] = "gzip"
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method="POST", headers=h)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def basic_auth(user, password):
    """The value of an Authorization header with Basic credentials."""
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def with_upload_credentials(user, password, http=None):
    """A `change` for start_local: the upload listener behind Basic credentials, and the
    settings of `http` (limits, time-outs) added to the http section."""
    def change(config):
        config["http"]["upload"].update(user=user, password=password)
        config["http"].update(http or {})
    return change


def upload_facts(port, name, values, gzip_body=True, timeout=30, headers=None):
    """Uploads one fact set of `values` for certname `name`; (status, answer bytes)."""
    body = json.dumps({"certname": name, "values": values})
    return post(port, UPLOAD_PATH.format(name=name), body, gzip_body=gzip_body, headers=headers, timeout=timeout)
