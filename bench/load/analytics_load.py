"""Load figures of the analytics queries (hosts, facts, histograms) over loopback.

One driver and one case table for every analytics query family. It starts the search
stand-in, fills it with a fleet (NTA_BENCH_NODES nodes, 1000 by default, three fact sets
of ~20 KB each), and puts a recording proxy between the built server and the stand-in.
Per case it prints:
  (a) per GraphQL request, the HTTP requests sent to the search service (against the
      case's bound) and the searches they carry (every search inside an _msearch counts);
  (b) the server's CPU per request (utime+stime of /proc/<pid>/stat over at least 50
      requests) while the proxy replays the answers recorded in (a), so the stand-in's
      own slowness is not in the figure;
  (c) the same run's bench/micro/analytics_replay_bench loop, which builds the same search
      bodies (the recorded ones, node by node) and writes them with the shared encoder,
      decodes the recorded answers and writes the same GraphQL bytes: the floor of the
      work;
and the stand-in's answering time per request, which the server CPU is held against.
Targets per case: HTTP requests within the bound, server CPU at most the case's multiple
of the loop (2x for the histograms, 3x otherwise; none for {__typename}, which has no
search work) and at most 10% of the stand-in's time. The script exits 1 when one is
missed.

Needs NTA_BIN (default build/nta) and build/bench/analytics_replay_bench; the archive
(acknowledgements) is NTA_TEST_S3, or a moto server the script starts. Every loop is bounded; the processes it starts are stopped on the way out.
Run: python3 bench/load/analytics_load.py. NTA_BENCH_CASES=name,name runs only those cases;
NTA_BENCH_DEBUG=1 lists each case's searches and
replay misses; NTA_BENCH_PERF=<dir> records a perf profile of the server per case."""
import datetime
import http.client
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.setdefault("NTA_BIN", os.path.join(SRC, "build", "nta"))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402
from harness import cpu_seconds, free_port  # noqa: E402

LOOP = os.environ.get("NTA_REPLAY_BENCH", os.path.join(SRC, "build", "bench", "analytics_replay_bench"))
NODES = int(os.environ.get("NTA_BENCH_NODES", "1000"))
SETS = 3
MIN_REQUESTS = 50
MIN_SECONDS = 2.0
MAX_REQUESTS = 2000

START = datetime.datetime(2024, 3, 1, tzinfo=datetime.timezone.utc)
WINDOW = '{timestamp:{greaterThanOrEqualTo:"2024-03-01T00:00:00Z", lessThan:"2024-03-02T00:00:00Z"}}'
PATHS = [f"p{i}" for i in range(18)]

# Most server CPU per request allowed, as a multiple of the loop; other cases: 3x.
LOOP_TARGETS = {"typename": None, "histogram_24_bins": 2.0, "histogram_by_group_10x24": 2.0}
SHARE_TARGET = 0.10


def searches_in(key):
    """Searches one recorded HTTP request carries: each header/body pair of an _msearch."""
    method, path, body = key
    route = path.split("?", 1)[0]
    if route.endswith("/_msearch") or route == "/_msearch":
        lines = [line for line in body.split(b"\n") if line.strip()]
        return len(lines) // 2
    return 1 if route.endswith("/_search") or route.endswith("/_count") else 0


# name, query, most HTTP requests to the search service allowed per GraphQL request
CASES = [
    ("typename", "{__typename}", 0),  # the fixed cost of a GraphQL request: no search
    ("hosts_limit_100", "{hosts(limit:100){hosts{certname latestFactTime firstFactTime facts} after}}", 3),
    ("host_count", "{hostCount}", 2),
    ("hosts_against_threshold_100",
     '{hostsAgainstThreshold(limit:100, since:"2024-03-01T00:00:00Z", target:"memoryfree_mb", value:1200, '
     "comparison:GreaterThan, type:Facts){matchedHosts{hosts{certname} after} unmatchedHosts{hosts{certname} after}}}", 4),
    ("unique_values_10_paths", "{uniqueAttributeValues(factPaths:%s){path values}}" % json.dumps(PATHS[:10]), 1),
    ("histogram_24_bins",
     '{histogram(filter:%s, binSize:"1h", target:"os.family", indexType:Facts){name bins{count}}}' % WINDOW, 1),
    ("top_changed_18_paths",
     '{topChangedFacts(ending:"2024-03-02T00:00:00Z", over:"24h", factPaths:%s){facts{name changed}}}'
     % json.dumps(PATHS), 1),
    ("histogram_by_group_10x24",
     '{histogramByGroup(groupKey:"role", histogram:{filter:%s, binSize:"1h", target:"os.family"})'
     "{name histograms{name bins{count}}}}" % WINDOW, 4),
]

if os.environ.get("NTA_BENCH_CASES"):
    _only = set(os.environ["NTA_BENCH_CASES"].split(","))
    if _only - {c[0] for c in CASES}:
        raise SystemExit(f"unknown cases: {sorted(_only - {c[0] for c in CASES})}")
    CASES = [c for c in CASES if c[0] in _only]


def fact_values(node, fact_set):
    families = ("Debian", "RedHat", "Ubuntu")
    values = {"os": {"family": families[node % 3], "release": {"full": f"{10 + fact_set}.{node % 5}"}},
              "role": f"role{node % 10}", "kernel": "Linux",
              "memoryfree_mb": 1000 + (node * 7 + fact_set * 13) % 500,
              "zr_patch": {"package_update_count": (node + fact_set) % 3}}
    for i, p in enumerate(PATHS):
        values[p] = f"v{(node + fact_set * (i % 3)) % 4}"
    # The bulk of a real fact set: installed packages (one field, as the index's field
    # limit would refuse a field per package).
    values["packages"] = [f"pkg{k:03d}=1.{k}.{(node + fact_set) % 7}-deb{k % 11}" for k in range(800)]
    return values


class StandIn(harness.StandIn):
    """The search stand-in, with a keep-alive client to fill it."""

    def __init__(self):
        super().__init__("elasticsearch.py")
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        self.conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
        r = self.conn.getresponse()
        return r.status, r.read()

    def stop(self):
        self.conn.close()
        super().stop()


class Proxy(http.server.ThreadingHTTPServer):
    """Forwards to the stand-in and records each answer (record mode), or answers from
    the recordings (replay mode). Keys are method, path with query, and body."""
    daemon_threads = True

    def __init__(self, upstream_port):
        super().__init__(("127.0.0.1", 0), ProxyHandler)
        self.upstream_port = upstream_port
        self.replay = False
        self.answers = {}
        self.log = []  # (key, seconds the stand-in took) of record mode
        self.misses = 0
        self.connections = 0
        self.lock = threading.Lock()
        self.local = threading.local()


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body of an answer go out in two writes: with Nagle's algorithm the
    # body waits for the client's delayed acknowledgement of the head (tens of ms), and
    # every request of the server then starts cold after a long sleep.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with self.server.lock:
            self.server.connections += 1

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        # Times taken from the clock ("since" a moment ago) differ per request.
        key = (self.command, self.path, re.sub(rb'"since":\d+', b'"since":0', body))
        srv = self.server
        if srv.replay:
            found = srv.answers.get(key)
            if found is None:
                with srv.lock:
                    srv.misses += 1
                    if os.environ.get("NTA_BENCH_DEBUG") and srv.misses < 3:
                        print("miss:", key[0], key[1], key[2][:300], file=sys.stderr)
                        for k in list(srv.answers)[:40]:
                            if k[1] == key[1]:
                                print("  recorded:", k[2][:300], file=sys.stderr)
                found = (502, "application/json", b'{"error":"not recorded"}')
        else:
            conn = getattr(srv.local, "conn", None)
            if conn is None:
                conn = srv.local.conn = http.client.HTTPConnection("127.0.0.1", srv.upstream_port, timeout=600)
            headers = {k: v for k, v in self.headers.items() if k.lower() in ("content-type", "accept")}
            started = time.perf_counter()
            conn.request(self.command, self.path, body=body or None, headers=headers)
            r = conn.getresponse()
            found = (r.status, r.getheader("Content-Type", "application/json"), r.read())
            with srv.lock:
                srv.log.append((key, time.perf_counter() - started))
                srv.answers[key] = found
        status, ctype, data = found
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


def start_moto():
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.time() + 60
    while time.time() < end:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/moto-api/")
            c.getresponse().read()
            c.close()
            return proc, f"http://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.2)
    proc.kill()
    raise RuntimeError("moto did not start")


def server_yaml(root, port, es_port, s3):
    return f"""
unique_application_id: {uuid.uuid4()}
admin: {{log_level: warn, prometheus: {{namespace: nta}}}}
database: {{enabled: false}}
auth0: {{enabled: false, mock: true}}
ssl_dir: {root}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {root}/kv}}
backends:
  os: {{enabled: true, type: s3, endpoint: "{s3}", disable_ssl: true, force_path_style: true,
        access_key_id: test, secret_access_key: test, region: us-east-1}}
  elasticsearch: {{enabled: true, host: "http://127.0.0.1:{es_port}"}}
  nta: {{enabled: false}}
  redis: {{enabled: false}}
  file: {{enabled: false}}
http:
  query: {{host: 127.0.0.1, port: "{port}", no_tls: true, enabled: true}}
  admin: {{enabled: false}}
  metrics: {{enabled: false}}
  upload: {{enabled: false}}
"""


def main():
    if not os.path.exists(BIN) or not os.path.exists(LOOP):
        sys.exit(f"build first: {BIN} and {LOOP} are needed")
    work = tempfile.mkdtemp(prefix="nta-analytics-load-")
    es = StandIn()
    proxy = Proxy(es.port)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    server = None
    moto, s3 = None, os.environ.get("NTA_TEST_S3", "")
    try:
        if not s3:
            moto, s3 = start_moto()
        started = time.perf_counter()
        for node in range(NODES):
            for s in range(SETS):
                when = START + datetime.timedelta(hours=8 * s, seconds=node)
                doc = {"certname": f"node{node:04d}", "producer_timestamp": when.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
                       "values": fact_values(node, s)}
                status, body = es.call("PUT", f"/fact/_doc/{node}-{s}", doc)
                if status not in (200, 201):
                    raise RuntimeError(f"indexing failed: {status} {body[:200]}")
        es.call("POST", "/fact/_refresh", {})
        size = len(json.dumps(fact_values(0, 0)))
        print(f"fleet: {NODES} nodes x {SETS} fact sets of {size / 1024:.1f} KiB, "
              f"indexed in {time.perf_counter() - started:.1f} s")

        port = free_port()
        server = harness.Server(BIN, server_yaml(work, port, proxy.server_address[1], s3), work, wait_ports=[port],
                                start_timeout=30, name="server")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

        def gql(query):
            conn.request("POST", "/", body=json.dumps({"query": query}).encode(),
                         headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            return r.status, r.read()

        # Start-up work (index checks, acknowledgement migration) is not any case's.
        gql("{__typename}")
        replay_dir = os.path.join(work, "replay")
        os.makedirs(replay_dir)
        recorded = {}
        for name, query, bound in CASES:
            proxy.replay = False
            with proxy.lock:
                first = len(proxy.log)
            status, body = gql(query)
            answer = json.loads(body)
            if status != 200 or "errors" in answer:
                raise RuntimeError(f"{name}: {status} {body[:500]!r}")
            with proxy.lock:
                calls = proxy.log[first:]
            requests = len(calls)
            searches = sum(searches_in(k) for k, _ in calls)
            if os.environ.get("NTA_BENCH_DEBUG"):
                print(name, [(k[0], k[1], len(k[2])) for k, _ in calls], file=sys.stderr)
            standin_s = sum(t for _, t in calls)
            with open(os.path.join(replay_dir, name + ".json"), "w") as f:
                json.dump({"answers": [proxy.answers[k][2].decode() for k, _ in calls],
                           "requests": [k[2].decode() for k, _ in calls],
                           "response": body.decode()}, f)
            recorded[name] = (requests, searches, bound, standin_s)

        proxy.replay = True
        cpu = {}
        for name, query, _ in CASES:
            status, body = gql(query)  # warm
            if status != 200 or json.loads(body).get("errors"):
                raise RuntimeError(f"{name}: replayed request failed: {status} {body[:300]!r}")
            misses = proxy.misses
            perf = None
            if os.environ.get("NTA_BENCH_PERF"):  # a directory: one profile of the server per case
                perf = subprocess.Popen(["perf", "record", "-q", "-g", "-p", str(server.proc.pid), "-o",
                                         os.path.join(os.environ["NTA_BENCH_PERF"], name + ".data")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
            n, t0, c0 = 0, time.perf_counter(), cpu_seconds(server.proc.pid)
            while n < MAX_REQUESTS and (n < MIN_REQUESTS or time.perf_counter() - t0 < MIN_SECONDS):
                status, _ = gql(query)
                if status != 200:
                    raise RuntimeError(f"{name}: replayed request answered {status}")
                n += 1
            cpu[name] = (cpu_seconds(server.proc.pid) - c0) / n
            if os.environ.get("NTA_BENCH_DEBUG"):
                print(f"{name}: {n} requests, {proxy.connections} search connections so far", file=sys.stderr)
            if perf:
                perf.send_signal(2)
                perf.wait(60)
            if proxy.misses != misses:
                print(f"warning: {name}: {proxy.misses - misses} search(es) differed from the recorded ones")

        out = subprocess.run([LOOP, "--benchmark_format=json", "--benchmark_min_time=0.2"],
                             env={**os.environ, "NTA_ANALYTICS_REPLAY": replay_dir},
                             capture_output=True, text=True, timeout=600, check=True)
        loop = {}
        for b in json.loads(out.stdout)["benchmarks"]:
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
            loop[b["name"]] = b["cpu_time"] * scale

        print(f"{'case':30} {'HTTP':>5} {'bound':>5} {'searches':>8} {'server CPU':>11} {'loop':>9} {'ratio':>6} "
              f"{'target':>6} {'stand-in':>9} {'share':>6}")
        failed = []
        for name, _, _ in CASES:
            requests, searches, bound, standin_s = recorded[name]
            ratio = cpu[name] / loop[name] if loop.get(name) else float("inf")
            share = cpu[name] / standin_s if standin_s else None
            most = LOOP_TARGETS.get(name, 3.0)
            print(f"{name:30} {requests:5d} {bound:5d} {searches:8d} {cpu[name] * 1e6:9.0f}us "
                  f"{loop.get(name, 0) * 1e6:7.0f}us {ratio:6.2f} {(f'{most:.0f}x' if most else '-'):>6} "
                  f"{standin_s * 1e3:7.1f}ms {(f'{share * 100:5.1f}%' if share is not None else '-'):>6}")
            if requests > bound:
                failed.append(f"{name}: {requests} HTTP requests (at most {bound})")
            if most and ratio > most:
                failed.append(f"{name}: server CPU {ratio:.2f}x the loop (at most {most:.0f}x)")
            if share is not None and share > SHARE_TARGET:
                failed.append(f"{name}: server CPU {share * 100:.1f}% of the stand-in's time (at most 10%)")
        print("targets: HTTP requests within bound; server CPU <= the target multiple of the loop and <= 10% of "
              "the stand-in's time")
        if failed:
            print("missed: " + "; ".join(failed))
            return 1
        return 0
    finally:
        if server:
            server.stop()
        proxy.shutdown()
        proxy.server_close()
        es.stop()
        if moto:
            moto.kill()
            moto.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
