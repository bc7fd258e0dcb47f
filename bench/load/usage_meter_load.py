"""Wall time of the usage meter over 200 regions against the search stand-in.

Starts the search stand-in behind a recording proxy, a tenancy database (NTA_TEST_PG_URL)
holding one organization with 200 regions (half of them with a host this month), and the
built server in basic mode. It asks GET /billing/org/<id> (recording the search requests
the meter makes), then sends the same recorded search requests back to back from a tight
keep-alive client loop to the stand-in (through the same proxy), and prints both wall times (best of
NTA_BENCH_ROUNDS, 5 by default) and their ratio against the bound 1.2.

Needs NTA_BIN (default build/nta), NTA_TEST_PG_URL and NTA_TEST_S3 (scripts/services).
Run: python3 bench/load/usage_meter_load.py"""
import base64
import datetime
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.setdefault("NTA_BIN", os.path.join(SRC, "build", "nta"))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "standins"))
import harness  # noqa: E402
from harness import free_port  # noqa: E402
import elasticsearch as es_standin  # noqa: E402

REGIONS = 200
ROUNDS = int(os.environ.get("NTA_BENCH_ROUNDS", "5"))
ORG = "org_ABCDEF0123456789"
AUTH = {"Authorization": "Basic " + base64.b64encode(b"operator:op-pass").decode()}


class Recorder(harness.Forwarder):
    """The search stand-in's proxy: keeps (method, path, body, content type) of each request
    while `recording` is set."""

    def __init__(self, target):
        self.recording, self.seen = False, []
        super().__init__(target)

    def note(self, command, path, headers, body):
        if self.recording:
            with self.lock:
                self.seen.append((command, path, body, headers.get("Content-Type", "")))


def psql(url, sql):
    subprocess.run(["psql", url, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-c", sql], check=True, capture_output=True)


def slug(region):
    return base64.b32encode(uuid.UUID(region).bytes).decode().rstrip("=").lower()


def main():
    pg, s3 = os.environ.get("NTA_TEST_PG_URL"), os.environ.get("NTA_TEST_S3")
    if not (pg and s3 and os.path.exists(BIN)):
        sys.exit("needs NTA_BIN, NTA_TEST_PG_URL and NTA_TEST_S3 (scripts/services start DIR)")
    db = "nta_meter_" + uuid.uuid4().hex[:10]
    psql(pg, f'CREATE DATABASE "{db}"')
    u = urllib.parse.urlsplit(pg)
    db_url = urllib.parse.urlunsplit((u.scheme, u.netloc, "/" + db, "", ""))
    work = tempfile.mkdtemp(prefix="nta-meter-bench-")
    es = es_standin.start()
    rec = Recorder(es.server_port)
    server = None
    try:
        port = free_port()
        config = harness.basic_admin_config(work, port)
        config["database"] = {"enabled": True, "host": u.hostname, "port": u.port or 5432,
                              "user": urllib.parse.unquote(u.username or ""),
                              "password": urllib.parse.unquote(u.password or ""), "database": db}
        config["backends"]["os"] = {"enabled": True, "type": "s3", "endpoint": s3, "disable_ssl": True,
                                    "force_path_style": True, "access_key_id": "test", "secret_access_key": "test",
                                    "region": "us-east-1"}
        config["backends"]["elasticsearch"] = {"enabled": True, "host": f"http://127.0.0.1:{rec.port}"}
        server = harness.Server(BIN, config, work, wait_ports=[port], start_timeout=60)
        now = datetime.datetime.now(datetime.timezone.utc)
        stamp = now.replace(day=1, hour=1).strftime("%Y-%m-%dT%H:%M:%S.000Z")
        regions = [str(uuid.uuid4()) for _ in range(REGIONS)]
        rows = ",".join(f"('{r}', 'r{i:03d}', 0, '{ORG}')" for i, r in enumerate(regions))
        psql(db_url, f"INSERT INTO organizations (id, name, description, slack_redirect_uri, slack_oauth_token, "
                     f"slack_authorized_status, created, stripe_customer_id) "
                     f"VALUES ('{ORG}', 'bench', '', '', '', '', 0, 'cus_bench')")
        psql(db_url, f"INSERT INTO regions (id, name, created, org) VALUES {rows}")
        direct = http.client.HTTPConnection("127.0.0.1", es.server_port, timeout=60)
        for i, r in enumerate(regions[::2]):
            index = slug(r) + "-fact"
            direct.request("PUT", f"/{index}/_doc/n{i}", json.dumps(
                {"certname": f"n{i}", "producer_timestamp": stamp, "values": {"os": {"family": "Debian"}}}),
                {"Content-Type": "application/json"})
            direct.getresponse().read()
            direct.request("POST", f"/{index}/_refresh", b"{}", {"Content-Type": "application/json"})
            direct.getresponse().read()

        meter = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        via = http.client.HTTPConnection("127.0.0.1", rec.port, timeout=60)

        def ask():
            meter.request("GET", f"/billing/org/{ORG}", headers=AUTH)
            r = meter.getresponse()
            body = r.read()
            if r.status != 200:
                sys.exit(f"meter answered {r.status}: {body[:300]!r}")
            return json.loads(body)

        ask()  # warm-up: connections, the archive's acknowledgements
        meter_times, loop_times = [], []
        for _ in range(ROUNDS):
            rec.seen, rec.recording = [], True
            t0 = time.perf_counter()
            reply = ask()
            meter_times.append(time.perf_counter() - t0)
            rec.recording = False
            assert len(reply["regions"]) == REGIONS, len(reply["regions"])
            assert sum(v["nodes"] for v in reply["regions"].values()) == REGIONS // 2
            seen = list(rec.seen)
            t0 = time.perf_counter()
            for method, path, body, ctype in seen:
                # Through the same proxy, so that both figures pay its hop.
                via.request(method, path, body=body or None, headers={"Content-Type": ctype or "application/json"})
                via.getresponse().read()
            loop_times.append(time.perf_counter() - t0)
        m, l = min(meter_times), min(loop_times)
        print(f"search requests per meter request: {len(seen)} ({len(seen) / REGIONS:.2f} per region)")
        print(f"meter over {REGIONS} regions: best {m * 1000:.1f} ms (rounds: "
              + ", ".join(f"{t * 1000:.1f}" for t in meter_times) + ")")
        print(f"same search requests, tight loop: best {l * 1000:.1f} ms")
        met = m <= 1.2 * l
        print(f"ratio {m / l:.2f} (bound 1.2): {'ok' if met else 'OVER'}")
    finally:
        if server:
            server.stop()
        rec.shutdown()
        es.shutdown()
        es.server_close()
        shutil.rmtree(work, ignore_errors=True)
        psql(pg, f'DROP DATABASE IF EXISTS "{db}" WITH (FORCE)')
    if not met:
        sys.exit(1)


if __name__ == "__main__":
    main()
