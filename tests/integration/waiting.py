"""What the suites about waiting share: a multi-tenant deployment (PostgreSQL tenancy
database, OIDC issuer stand-in, the query and upload listeners authenticated) whose
backends the test chooses, requests that report their latency, and a probe that keeps
asking the listeners that must stay responsive while others wait."""
import gzip
import http.client
import json
import os
import socket
import threading
import time
import uuid

import test_sso as sso
from harness import ServerProcess, free_port

BIN, SRC, PG_URL = sso.BIN, sso.SRC, sso.PG_URL
S3 = os.environ.get("NTA_TEST_S3", "")

# A route that waits behind others answers in seconds, not in a tenth of one; on a machine
# shared with parallel builds and suites a few answers of a responsive route still miss
# 100 ms by scheduling alone. So: no answer past a second, and at most this many past 100 ms.
SCHEDULING_SLACK = 3

FACT_Q = ("/qmx/cmd/v1?command=replace_facts&version=5&certname={certname}"
          "&producer-timestamp=2024-05-01T10:00:00.000Z&region={region}")


def deployment_yaml(workdir, db, issuer, ports, backends, extra=""):
    return f"""
unique_application_id: {uuid.uuid4()}
admin: {{log_level: info, prometheus: {{namespace: nta}}}}
database: {{enabled: true, host: "{db['host']}", port: {db['port']}, user: "{db['user']}",
           password: "{db['password']}", database: "{db['database']}"}}
auth0: {{enabled: true, mock: true, domain: "tenant.example"}}
ssl_dir: {workdir}/ssl
jobs: {{enabled: false}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {workdir}/kv}}
backends: {backends}
http:
  query: {{host: 127.0.0.1, port: "{ports['query']}", no_tls: true, enabled: true, sso: {{issuer: "{issuer}"}}}}
  metrics: {{host: 127.0.0.1, port: "{ports['metrics']}", no_tls: true, enabled: true}}
  admin: {{host: 127.0.0.1, port: "{ports['admin']}", no_tls: true, enabled: false}}
  upload: {{host: 127.0.0.1, port: "{ports['upload']}", no_tls: true, enabled: true, sso: {{issuer: "{issuer}"}}}}
{extra}"""


def archive_backends(endpoint_port):
    """The object-storage archive at a loopback endpoint, every other backend off."""
    return (f'{{os: {{enabled: true, type: s3, endpoint: "http://127.0.0.1:{endpoint_port}", disable_ssl: true, '
            f'force_path_style: true, access_key_id: test, secret_access_key: test, region: us-east-1}}, '
            f'elasticsearch: {{enabled: false}}, redis: {{enabled: false}}, nta: {{enabled: false}}, '
            f'file: {{enabled: false}}}}')


NO_BACKENDS = ('{os: {enabled: false}, elasticsearch: {enabled: false}, redis: {enabled: false}, '
               'nta: {enabled: false}, file: {enabled: false}}')


class Deployment(sso.Deployment):
    """Two organizations with a region each (org_a, org_b; ids in `regions`) in a database of
    their own, made once the first server has brought the schema up."""

    def __init__(self, cleanup, prefix):
        super().__init__(cleanup, prefix)
        self.regions = {"org_a": str(uuid.uuid4()), "org_b": str(uuid.uuid4())}
        self.seeded = False

    def start_with(self, backends, name="server", env=None, command_prefix=(), extra=""):
        ports = {k: free_port() for k in ("query", "metrics", "admin", "upload")}
        text = deployment_yaml(self.work, self.pg.settings(self.db), self.issuer.issuer, ports, backends, extra)
        srv = ServerProcess(self.work, text, name, env, command_prefix=command_prefix)
        self.cleanup(srv.stop)
        for listener in ("query", "upload"):
            if not srv.wait_port(ports[listener], 60):
                raise AssertionError("server did not start:\n" + srv.text()[-4000:])
        if not self.seeded:  # the server has made the schema by now
            for org, region in self.regions.items():
                self.pg.sql(f"INSERT INTO regions (id, name, created, org) VALUES ('{region}', 'r-{org}', 0, '{org}')",
                            self.db)
            self.seeded = True
        return srv, ports

    def _token(self, key, claims):
        # Minted once per test: each mint is a call to the issuer stand-in.
        cache = self.__dict__.setdefault("tokens", {})
        if key not in cache:
            cache[key] = self.issuer.mint(claims)
        return cache[key]

    def upload_token(self, org):
        return self._token(("upload", org), {"aud": self.regions[org], "permissions": ["upload:region"]})

    def query_token(self, org):
        return self._token(("query", org), {"aud": self.regions[org], "org_id": org,
                                            "permissions": ["admin:region", "query:region"], "sub": "user|" + org})


def timed(port, method, path, body=b"", headers=None, timeout=120):
    """(status, seconds, body text) of one request on a fresh connection."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        text = r.read().decode(errors="replace")
        return r.status, time.monotonic() - start, text
    finally:
        conn.close()


def fact_body(certname):
    return gzip.compress(json.dumps({"name": certname, "values": {"os": {"family": "Debian"}}}).encode())


def upload(d, ports, org, certname, timeout=120):
    headers = {"Authorization": "Bearer " + d.upload_token(org), "NTA-Organization": org,
               "Content-Type": "application/octet-stream"}
    return timed(ports["upload"], "POST", FACT_Q.format(certname=certname, region=d.regions[org]),
                 fact_body(certname), headers, timeout)


def graphql(d, ports, org, query="{ __typename }", token=None, timeout=120):
    headers = {"Authorization": "Bearer " + (token or d.query_token(org)), "NTA-Organization": org,
               "Content-Type": "application/json"}
    return timed(ports["query"], "POST", "/" + d.regions[org], json.dumps({"query": query}).encode(), headers,
                 timeout)


def org_region(d, ports, org, token=None):
    headers = {"Authorization": "Bearer " + (token or d.query_token(org))}
    return timed(ports["query"], "GET", f"/organization/{org}/region/{d.regions[org]}", b"", headers)


class Probe:
    """Asks each named request every `every` seconds on a thread of its own until stopped;
    keeps each answer's status and latency."""

    def __init__(self, requests, every=0.5):
        self.requests = requests  # name -> callable returning (status, seconds, text)
        self.every = every
        self.samples = {name: [] for name in requests}
        self.errors = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(30)

    def _run(self):
        while not self.stopping.is_set():
            for name, call in self.requests.items():
                try:
                    status, seconds, text = call()
                    self.samples[name].append((status, seconds, text[:200]))
                except (OSError, http.client.HTTPException) as e:
                    self.errors.append(f"{name}: {e!r}")
            self.stopping.wait(self.every)

    def worst(self, name):
        return max((s for _, s, _ in self.samples[name]), default=None)

    def over(self, name, seconds):
        return sum(1 for _, s, _ in self.samples[name] if s >= seconds)


    def summary(self):
        return {name: {"count": len(v), "worst_ms": round(1000 * max((s for _, s, _ in v), default=0), 1),
                       "over_100ms": self.over(name, 0.1), "statuses": sorted({st for st, _, _ in v})}
                for name, v in self.samples.items()}


def slow_sender(port, head, stop, content_length, interval=1.0):
    """Sends the head at once and then one byte of body per `interval` until `stop` is set
    or the server closes; returns the socket's end as text."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        sock.sendall(head.replace(b"{length}", str(content_length).encode()))
        sent = 0
        while not stop.wait(interval) and sent < content_length:
            sock.sendall(b" ")
            sent += 1
        return "stopped"
    except OSError as e:
        return repr(e)
    finally:
        sock.close()


def accepted_connections(pid, ports):
    """How many connections to the given local ports the process `pid` has accepted, as the
    kernel reports them: an established socket on one of the ports whose descriptor the
    process holds (one still in the listen backlog has no descriptor yet)."""
    held = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            held.add(target[len("socket:["):-1])
    wanted = {int(p) for p in ports}
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            local_port = int(cols[1].rsplit(":", 1)[1], 16)
            if cols[3] == "01" and local_port in wanted and cols[9] in held:  # 01: ESTABLISHED
                count += 1
    return count


def wait_until(pred, timeout, step=0.05):
    """True as soon as pred() holds, False when `timeout` seconds pass first."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()
