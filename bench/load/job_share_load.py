"""Ten organizations at every quota's default, every job at "@every 1s", beside another
organization's one alert: does the other still run on time, how fast does the log grow, and
do the searches stay within the organizations' run rates?

Starts a tenancy database (NTA_TEST_PG_URL), the OIDC issuer stand-in, the search stand-in
behind a proxy that timestamps every search by index (and delays each search by
NTA_BENCH_SEARCH_DELAY seconds, 0 by default; run it with 0.2 as well), and the built server
in SSO mode with jobs on and the default quotas (loopback only). Then:
  1. each of the NTA_BENCH_ORGS busy organizations (10 by default) makes its
     regions_per_organization (100) regions; one more is refused 406 naming the quota;
  2. each region is configured with user_alerts_per_region (50) + 1 alerts (refused 406
     naming that quota), then with its share of user_alerts_per_organization (200 / 100 = 2)
     alerts at "@every 1s"; one alert more in any region is refused 406 naming the
     organization's quota; the other organization's region gets one alert;
  3. after NTA_BENCH_SETTLE seconds (20), for NTA_BENCH_SECONDS (30 by default) the proxy
     records the searches. Targets: the runs since the alerts were configured (each finds its anomaly
     and posts once to a receiver that counts) at most the run-rate quotas allow (per
     organization a bucket of job_runs_per_minute, refilled at job_runs_per_minute / 60 a
     second; the searches a second are printed, two a CUSUM run); the other organization's alert started every
     second (largest gap between two of its runs under 2.5 s, so each started within 1.5 s
     of its time); the server's log under 20 KB/s; the other organization's GraphQL queries
     (asked 40 times while idle before, then back to back) keep a median under 2 times the
     idle one.
Prints the figures and exits non-zero when a target is missed.

Needs NTA_BIN (default build/nta) and NTA_TEST_PG_URL (scripts/services).
Run: python3 bench/load/job_share_load.py; NTA_BENCH_SEARCH_DELAY=0.2 python3 bench/load/job_share_load.py"""
import base64
import collections
import json
import os
import shutil
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.setdefault("NTA_BIN", os.path.join(SRC, "build", "nta"))
os.environ.setdefault("NTA_SOURCE_DIR", SRC)
sys.path.insert(0, os.path.join(SRC, "tests", "integration"))
sys.path.insert(0, os.path.join(SRC, "tests", "standins"))
import test_sso as sso  # noqa: E402
import elasticsearch as es_standin  # noqa: E402
# bench/harness.py as a module of the bench package: tests/integration has a harness of its own.
sys.path.append(SRC)
from bench import harness as load  # noqa: E402

QUERY = '{valueTimeseries(filter:{timestamp:{greaterThan:"2024-01-01T00:00:00Z"}}, target:"os.family", type:Facts){name}}'
SECONDS = int(os.environ.get("NTA_BENCH_SECONDS", "30"))
SEARCH_DELAY = float(os.environ.get("NTA_BENCH_SEARCH_DELAY", "0"))
ORGS = int(os.environ.get("NTA_BENCH_ORGS", "10"))
# The quotas' defaults (src/config/config.cpp).
QUOTA = 50
REGIONS = 100
ORG_ALERTS = 200
RUNS_PER_MINUTE = 600
OTHER = "org_other"


class Recorder(load.Forwarder):
    """The search stand-in's proxy: keeps (time, method, path, whether the body names the
    query's time, body length) of every request, and holds a search back SEARCH_DELAY s."""

    def __init__(self, target):
        self.seen = []
        super().__init__(target, no_delay=False)

    def note(self, command, path, headers, body):
        with self.lock:
            self.seen.append((time.monotonic(), command, path, b"2024-01-01T00:00:00" in body, len(body)))
        if SEARCH_DELAY and "_search" in path:
            time.sleep(SEARCH_DELAY)


def start_sso_server(cleanup, issuer, search_port, prefix, head="", archive="os: {enabled: false}"):
    """The built server in SSO mode with jobs on, over a fresh tenancy database
    (NTA_TEST_PG_URL), behind `issuer` (the issuer stand-in), the search engine at
    `search_port` and the archive as `archive` (the os backend's settings) says; `head`
    goes first in its configuration. Exits when it does not start. (server, query URL)."""
    pg = sso.Postgres(sso.PG_URL)
    db = pg.create_database(cleanup)
    work = tempfile.mkdtemp(prefix=prefix)
    cleanup(shutil.rmtree, work, True)
    ports = {k: load.free_port() for k in ("query", "metrics", "admin", "upload")}
    d = pg.settings(db)
    server = sso.Server(cleanup, work, head + f"""
admin: {{log_level: info, prometheus: {{namespace: nta}}}}
database: {{enabled: true, host: "{d['host']}", port: {d['port']}, user: "{d['user']}",
           password: "{d['password']}", database: "{d['database']}"}}
auth0: {{enabled: true, mock: true, domain: "tenant.example"}}
ssl_dir: {work}/ssl
jobs: {{enabled: true}}
kv_store: {{enabled: true, use_local_kv: true, local_kv_dir: {work}/kv}}
backends: {{{archive},
           elasticsearch: {{enabled: true, host: "http://127.0.0.1:{search_port}"}},
           redis: {{enabled: false}}, nta: {{enabled: false}}, file: {{enabled: false}}}}
http:
  query: {{host: 127.0.0.1, port: "{ports['query']}", no_tls: true, enabled: true, sso: {{issuer: "{issuer.issuer}"}}}}
  metrics: {{host: 127.0.0.1, port: "{ports['metrics']}", no_tls: true, enabled: false}}
  admin: {{host: 127.0.0.1, port: "{ports['admin']}", no_tls: true, enabled: false}}
  upload: {{host: 127.0.0.1, port: "{ports['upload']}", no_tls: true, enabled: false}}
""")
    if not server.wait_port(ports["query"]):
        sys.exit("server did not start:\n" + server.text())
    return server, "http://127.0.0.1:%d" % ports["query"]


def main():
    if not (sso.PG_URL and os.path.exists(BIN)):
        sys.exit("needs NTA_BIN and NTA_TEST_PG_URL (scripts/services start DIR)")
    cleanups = []
    cleanup = lambda fn, *a: cleanups.append((fn, a))
    failures = []
    es = es_standin.start()
    rec = Recorder(es.server_port)
    receiver = load.Receiver()  # the alerts' webhook receiver: answers 202 at once
    hook = f"http://127.0.0.1:{receiver.port}/alert"
    try:
        issuer = sso.Issuer(cleanup)
        server, base = start_sso_server(cleanup, issuer, rec.port, "nta-jobshare-bench-")

        def call(method, path, token, body=None, org=None):
            headers = {"Content-Type": "application/json", "Authorization": "Bearer " + token}
            if org:
                headers["NTA-Organization"] = org
            code, _, text = sso.request(base + path, None if body is None else json.dumps(body).encode(), headers,
                                        method)
            try:
                return code, json.loads(text)
            except ValueError:
                return code, text

        def region_of(org, name):
            admin = issuer.mint({"aud": "api://default", "org_id": org, "permissions": ["admin:organization"],
                                 "sub": "user|" + org})
            code, body = call("POST", f"/organization/{org}/region", admin, {"name": name})
            if code != 200:
                sys.exit(f"region not made: {code} {body}")
            # One host whose fact the alerts (CUSUM) read, so that their runs find an index.
            region = body["id"]
            slug = base64.b32encode(uuid.UUID(region).bytes).decode().rstrip("=").lower()
            doc = {"certname": "h", "producer_timestamp": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime()),
                   "values": {"memoryfree_mb": 1000}}
            put = sso.request(f"http://127.0.0.1:{es.server_port}/{slug}-fact/_doc/h", json.dumps(doc).encode(),
                              {"Content-Type": "application/json"}, "PUT")
            if put[0] not in (200, 201):
                sys.exit(f"could not index the host: {put}")
            return region

        def configure(org, region, n):
            t = issuer.mint({"aud": region, "org_id": org, "permissions": ["admin:region", "query:region"],
                             "sub": "user|" + org})
            alerts = [{"action": "a%d" % i, "run_time": "@every 1s"} for i in range(n)]
            # An alert that finds an anomaly posts to the change-detection destination.
            return call("POST", f"/organization/{org}/region/{region}/config", t,
                        {"jobs": {"enabled": True, "user_alerts": alerts,
                                  "change_detection": {"webhook_destination": hook}}}, org=org)

        other = region_of(OTHER, "r")
        other_token = issuer.mint({"aud": other, "org_id": OTHER, "permissions": ["admin:region", "query:region"],
                                   "sub": "user|" + OTHER})

        def query_times(n):
            times = []
            for _ in range(n):
                t0 = time.perf_counter()
                code, _, text = sso.request(f"{base}/{other}", json.dumps({"query": QUERY}).encode(),
                                            {"Content-Type": "application/json", "NTA-Organization": OTHER,
                                             "Authorization": "Bearer " + other_token}, "POST")
                times.append(time.perf_counter() - t0)
                # The region holds no data: the answer is the search's refusal, after a round trip
                # to the search engine all the same.
                if code != 200 or "data" not in json.loads(text):
                    raise SystemExit(f"the other organization's query failed: {code} {text[:200]}")
                time.sleep(0.05)
            return sorted(times)

        idle = query_times(40)
        busy_orgs = [f"org_busy{o}" for o in range(ORGS)]
        busy = {org: [region_of(org, f"r{i}") for i in range(REGIONS)] for org in busy_orgs}
        admin = issuer.mint({"aud": "api://default", "org_id": busy_orgs[0], "permissions": ["admin:organization"],
                             "sub": "user|" + busy_orgs[0]})
        extra = call("POST", f"/organization/{busy_orgs[0]}/region", admin, {"name": "one-more"})
        want = (406, {"msg": f"{REGIONS + 1} regions exceeds the quota quotas.regions_per_organization ({REGIONS})"})
        print(f"region {REGIONS + 1} of an organization: {extra[0]} {extra[1]}")
        if extra != want:
            failures.append(f"a region past the quota was not refused as said: {extra}")
        first = busy[busy_orgs[0]]
        refusals = [configure(busy_orgs[0], r, QUOTA + 1) for r in first]
        want = (406, {"msg": f"{QUOTA + 1} user alerts exceeds the quota quotas.user_alerts_per_region ({QUOTA})"})
        print(f"{len(first)} regions past the region's quota: {sum(r == want for r in refusals)} refused 406 naming it")
        if any(r != want for r in refusals):
            failures.append(f"a configuration past the quota was not refused as said: {refusals[0]}")
        share = ORG_ALERTS // REGIONS
        for org, regions in busy.items():
            for r in regions:
                if configure(org, r, share)[0] != 200:
                    failures.append("a configuration at the quota was refused")
        past = configure(busy_orgs[0], first[0], share + 1)
        want = (406, {"msg": f"{ORG_ALERTS + 1} user alerts in the organization exceeds the quota "
                             f"quotas.user_alerts_per_organization ({ORG_ALERTS})"})
        print(f"one alert past the organization's quota: {past[0]} {past[1]}")
        if past != want:
            failures.append(f"an alert past the organization's quota was not refused as said: {past}")
        if configure(OTHER, other, 1)[0] != 200:
            failures.append("the other organization's configuration was refused")
        configured = time.monotonic()
        with receiver.lock:
            receiver.posts.clear()

        # The lists are rebuilt and the first runs started.
        time.sleep(float(os.environ.get("NTA_BENCH_SETTLE", "20")))
        with rec.lock:
            rec.seen.clear()
        posts_before = receiver.count()
        log_start = os.path.getsize(server.log.name)
        t0 = time.monotonic()
        loaded = []
        while time.monotonic() - t0 < SECONDS:
            loaded += query_times(10)
        loaded.sort()
        took = time.monotonic() - t0
        log_rate = (os.path.getsize(server.log.name) - log_start) / took
        with rec.lock:
            seen = list(rec.seen)
        searches = [s for s in seen if "_search" in s[2]]
        # The searches of a run name its region's index; the other organization's are those
        # naming none of the busy regions' indices.
        def names(path, region):
            slug = base64.b32encode(uuid.UUID(region).bytes).decode().rstrip("=").lower()
            return path.startswith("/" + slug)
        sample = searches[0][2] if searches else ""
        # The bench's own queries name a fixed date; the alert's searches do not.
        mine = [s[0] for s in searches if names(s[2], other) and not s[3]]
        gaps = [b - a for a, b in zip(mine, mine[1:])]
        # Two searches a run, a few ms apart: a run's start is a search after a gap of over 0.5 s.
        starts = [mine[0]] + [b for a, b in zip(mine, mine[1:]) if b - a > 0.5] if mine else []
        start_gaps = [b - a for a, b in zip(starts, starts[1:])]
        job_searches = [s for s in searches if not s[3]]
        # What one run searches, from the other organization's alert (one run a second).
        per_run = len(mine) / max(1, len(starts))
        rate = len(job_searches) / took
        # Every run finds its anomaly and posts once: the posts count the runs. Since the
        # alerts were configured each busy organization may have run its bucket (a minute's
        # runs) and the bucket's refill; the other organization one run a second.
        elapsed = time.monotonic() - configured
        posts = receiver.count()
        runs_bound = ORGS * (RUNS_PER_MINUTE + RUNS_PER_MINUTE / 60 * elapsed) + elapsed + 1
        print(f"window {took:.1f} s, searches delayed {SEARCH_DELAY:.1f} s: {len(searches)} searches in all, "
              f"the jobs' {rate:.0f}/s ({per_run:.1f} a run), {(posts - posts_before) / took:.0f} runs/s "
              f"(the quotas' steady sum: {ORGS * RUNS_PER_MINUTE // 60 + 1}/s); since the alerts were configured "
              f"{elapsed:.0f} s ago: {posts} runs (target at most {runs_bound:.0f}: {ORGS} organizations x "
              f"({RUNS_PER_MINUTE} + {RUNS_PER_MINUTE // 60}/s) + the other's 1/s); sample path {sample!r}")
        print(f"other organization's runs: {len(starts)}; largest gap between starts "
              f"{max(start_gaps) if start_gaps else float('nan'):.2f} s (target under 2.5 s)")
        if posts > runs_bound:
            failures.append("the jobs ran more than the run-rate quotas allow")
        print(f"server log: {log_rate / 1024:.1f} KB/s (target under 20 KB/s)")
        fig = lambda ts: f"min {ts[0] * 1000:.1f} / median {ts[len(ts) // 2] * 1000:.1f} / max {ts[-1] * 1000:.1f} ms"
        ratio = loaded[len(loaded) // 2] / idle[len(idle) // 2]
        print(f"the other organization's {QUERY}: idle {fig(idle)}; loaded {fig(loaded)}; "
              f"median ratio {ratio:.2f} (target under 2), min ratio {loaded[0] / idle[0]:.2f}, "
              f"max ratio {loaded[-1] / idle[-1]:.2f}")
        if ratio >= 2.0:
            failures.append("the other organization's queries slowed down")
        lines = server.text().splitlines()
        kinds = collections.Counter(" ".join(line.split()[1:4])[:70] for line in lines)
        print("most frequent log lines: " + "; ".join(f"{n} x {k}" for k, n in kinds.most_common(4)))
        errors = [line for line in lines if " ERROR " in line]
        if errors:
            print(f"one of the {len(errors)} error lines: {errors[len(errors) // 2][:400]}")
        if len(starts) < SECONDS * 0.8 or not start_gaps or max(start_gaps) >= 2.5:
            failures.append("the other organization's alert did not run every second")
        if log_rate >= 20 * 1024:
            failures.append("the log grew too fast")
    finally:
        load.run_cleanups(cleanups)
        rec.shutdown()
        receiver.shutdown()
        es.shutdown()
        es.server_close()
    load.finish(failures)


if __name__ == "__main__":
    main()
