"""Organizations whose lost-nodes job posts to a receiver that accepts and never answers,
beside another organization: does the other's job still run on time, how many threads does
the server hold, and how soon is everything back once the silent jobs are turned off?

Starts a tenancy database (NTA_TEST_PG_URL), the OIDC issuer stand-in, the search stand-in
behind a proxy that timestamps every search by index, a silent receiver (a socket that
listens and never accepts: the kernel takes the connections, nobody answers) and one that
answers 202 at once, and the built server in SSO mode with jobs on (loopback only). Then:
  1. NTA_BENCH_SILENT organizations (8 by default; run it with 20 as well) each get two
     regions whose lost-nodes job ("@every 1s") posts to the silent receiver; each region's
     fact index holds one host last seen in 2024, so every run has a lost node to post;
     with NTA_BENCH_SILENT_PEER=workflow the silent receiver is the workflow service
     (tessary.api_endpoint) instead, and each of those jobs runs a workflow there in place
     of its post;
  2. the other organization gets a region whose lost-nodes job posts to the answering
     receiver and a region with one user alert ("@every 1s", no webhook);
  3. for NTA_BENCH_SECONDS (60 by default) the answering receiver records the other's posts
     and the proxy its alert's searches, and /proc the server's threads;
  4. the silent jobs are turned off, and the time until the server's threads are back to
     where they were before step 1 and no connection to the silent receiver is left is taken.
Targets: the other organization's posts and alert runs every second (no gap between two of
them over 2.5 s, so each within 1.5 s of its activation, and at least one a second less two);
threads at most 64 job workers + 64 outbound posts + 32; everything back within 5 s.
Prints the figures and exits non-zero when a target is missed.

Needs NTA_BIN (default build/nta), NTA_TEST_PG_URL and NTA_TEST_S3 (scripts/services).
Run: python3 bench/load/job_outbound_load.py; NTA_BENCH_SILENT=20 python3 bench/load/job_outbound_load.py;
NTA_BENCH_SILENT=40 NTA_BENCH_SILENT_PEER=workflow python3 bench/load/job_outbound_load.py"""
import base64
import json
import os
import socket
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import job_share_load as share  # noqa: E402  (the recording proxy and the server set-up)

sso, es_standin, load = share.sso, share.es_standin, share.load
SECONDS = int(os.environ.get("NTA_BENCH_SECONDS", "60"))
SILENT = int(os.environ.get("NTA_BENCH_SILENT", "8"))
THREAD_BOUND = 64 + 64 + 32
S3 = os.environ.get("NTA_TEST_S3", "")
OTHER = "org_other"
PEER = os.environ.get("NTA_BENCH_SILENT_PEER", "webhook")
if PEER not in ("webhook", "workflow"):
    sys.exit("NTA_BENCH_SILENT_PEER is webhook or workflow")


def slug(region):
    return base64.b32encode(uuid.UUID(region).bytes).decode().rstrip("=").lower()


def threads_of(pid):
    return load.status_kib(pid, "Threads")


def connections_to(port):
    """Established connections to the loopback `port`, from /proc/net/tcp."""
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            remote, state = parts[2], parts[3]
            if state == "01" and int(remote.split(":")[1], 16) == port:
                n += 1
    return n


def lost_nodes(destination, on=True):
    """A region configuration whose lost-nodes job runs every second and posts to `destination`."""
    return {"jobs": {"enabled": True, "lost_nodes": {
        "enabled": on, "run_time": "@every 1s", "webhook_destination": destination,
        "missing_threshold": "1h", "percentage_threshold": 0}}}


def lost_nodes_workflow(on=True):
    """A region configuration whose lost-nodes job runs every second and runs a workflow of
    the process's workflow service (no webhook destination)."""
    cfg = lost_nodes("", on)
    cfg["jobs"]["tessary_alerts"] = {"workflow_name": "lost", "slack_enabled": True, "slack_channel": "#ops"}
    return cfg


def silent_job(silent_port, on=True):
    return (lost_nodes_workflow(on) if PEER == "workflow"
            else lost_nodes(f"http://127.0.0.1:{silent_port}/hook", on))


def gaps_of(times):
    return [b - a for a, b in zip(times, times[1:])]


def sizes_at_the_quota(call, issuer, rec, server, region, failures):
    """The lists of a region configuration one past their default quotas are refused naming
    them; at the quotas, what one lost-nodes run sends and what the server holds."""
    t = issuer.mint({"aud": region, "org_id": OTHER, "permissions": ["admin:region", "query:region"],
                     "sub": "user|" + OTHER})
    post = lambda body: call("POST", f"/organization/{OTHER}/region/{region}/config", t, body, org=OTHER)
    # 99 OR members and the filter itself: the 100 entries of host_filter_entries, each
    # certname pattern as long as host_filter_bytes (65,536) then allows.
    names = lambda n, width: {"OR": [{"certname": {"regexpMatch": ("h%04d" % i).ljust(width, "x")}}
                                     for i in range(n)]}
    host_filter = lambda f: {"jobs": {"lost_nodes": {"host_filter": f}}}
    paths = lambda n: [("facts.p%05d" % i).ljust(60, "x") for i in range(n)]
    cases = [
        ("host_filter entries", host_filter(names(100, 8)), "quotas.host_filter_entries"),
        ("host_filter bytes", host_filter(names(99, 1000)), "quotas.host_filter_bytes"),
        ("change_alerts.fields", {"filters": {"change_alerts": {"fields": paths(1001)}}}, "quotas.fields_per_filter"),
        ("required_filters.facts.fields", {"required_filters": {"facts": {"fields": paths(1001)}}},
         "quotas.fields_per_filter"),
    ]
    for what, body, quota in cases:
        code, answer = post(body)
        ok = code == 406 and quota in str(answer)
        print(f"{what} one past its quota: {code} {str(answer)[:140]}")
        if not ok:
            failures.append(f"{what} past its quota was not refused naming {quota}")
    # The widest patterns the bytes quota takes, found by asking.
    width = 8
    while post(host_filter(names(99, width + 16)))[0] == 200:
        width += 16
    for body in (host_filter(names(99, width)), {"filters": {"change_alerts": {"fields": paths(1000)}}},
                 {"required_filters": {"facts": {"fields": paths(1000)}}}):
        code, answer = post(body)
        if code != 200:
            failures.append(f"a configuration at the quotas was refused: {code} {str(answer)[:200]}")
    time.sleep(2)
    with rec.lock:
        rec.seen.clear()
    rss = []
    for _ in range(20):
        rss.append(server.rss_kib())
        time.sleep(0.5)
    with rec.lock:
        seen = list(rec.seen)
    mine = [s[4] for s in seen if "_search" in s[2] and s[2].startswith("/" + slug(region))]
    print(f"at the quotas (host_filter of 100 entries, patterns of {width} bytes; 1,000 paths in "
          f"change_alerts and required facts): {len(mine)} lost-nodes searches in 10 s, largest "
          f"{max(mine, default=0) / 1024:.1f} KiB; server RSS {min(rss) / 1024:.0f}-{max(rss) / 1024:.0f} MiB")


class Tenants:
    """The built server in SSO mode with jobs on, over a fresh tenancy database, the issuer
    stand-in, the archive (NTA_TEST_S3) and the search engine at `search_port`; regions are
    made and configured through the organization API. `es_port`, when given, is the search
    stand-in itself, where each new region's fact index gets one host last seen in 2024."""

    def __init__(self, cleanup, search_port, es_port, failures, head=""):
        self.failures, self.es_port = failures, es_port
        self.issuer = sso.Issuer(cleanup)
        archive = ("os: {enabled: true, type: s3, endpoint: \"%s\", disable_ssl: true, force_path_style: true,\n"
                   "                 access_key_id: test, secret_access_key: test, region: us-east-1}" % S3)
        self.server, self.base = share.start_sso_server(cleanup, self.issuer, search_port, "nta-jobs-bench-",
                                                        head=f"\nunique_application_id: {uuid.uuid4()}" + head,
                                                        archive=archive)

    def call(self, method, path, token, body=None, org=None):
        headers = {"Content-Type": "application/json", "Authorization": "Bearer " + token}
        if org:
            headers["NTA-Organization"] = org
        code, _, text = sso.request(self.base + path, None if body is None else json.dumps(body).encode(), headers,
                                    method)
        try:
            return code, json.loads(text)
        except ValueError:
            return code, text

    def region_of(self, org, name):
        admin = self.issuer.mint({"aud": "api://default", "org_id": org, "permissions": ["admin:organization"],
                                  "sub": "user|" + org})
        code, body = self.call("POST", f"/organization/{org}/region", admin, {"name": name})
        if code != 200:
            sys.exit(f"region not made: {code} {body}")
        region = body["id"]
        if self.es_port:
            # One host last seen long ago: every lost-nodes run finds it.
            doc = {"certname": "lost-host", "producer_timestamp": "2024-01-01T00:00:00.000Z", "values": {}}
            put = sso.request(f"http://127.0.0.1:{self.es_port}/{slug(region)}-fact/_doc/lost-host",
                              json.dumps(doc).encode(), {"Content-Type": "application/json"}, "PUT")
            if put[0] not in (200, 201):
                sys.exit(f"could not index the lost host: {put}")
        return region

    def configure(self, org, region, cfg):
        t = self.issuer.mint({"aud": region, "org_id": org, "permissions": ["admin:region", "query:region"],
                              "sub": "user|" + org})
        code, body = self.call("POST", f"/organization/{org}/region/{region}/config", t, cfg, org=org)
        if code != 200:
            self.failures.append(f"configuration refused: {code} {body}")
        return code, body


def main():
    if not (sso.PG_URL and S3 and os.path.exists(share.BIN)):
        sys.exit("needs NTA_BIN, NTA_TEST_PG_URL and NTA_TEST_S3 (scripts/services start DIR)")
    cleanups = []
    cleanup = lambda fn, *a: cleanups.append((fn, a))
    failures = []
    es = es_standin.start()
    rec = share.Recorder(es.server_port)
    answering = load.Receiver()  # the other organization's receiver: answers 202 at once
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4096)
    silent_port = silent.getsockname()[1]
    try:
        workflow = f'\ntessary: {{api_endpoint: "http://127.0.0.1:{silent_port}/", token: bench}}'
        t = Tenants(cleanup, rec.port, es.server_port, failures,
                    head=workflow if PEER == "workflow" else "")
        server, pid, call, issuer = t.server, t.server.proc.pid, t.call, t.issuer
        region_of, configure = t.region_of, t.configure

        idle_threads = threads_of(pid)
        silent_regions = [(f"org_silent{o}", region_of(f"org_silent{o}", f"r{r}"))
                          for o in range(SILENT) for r in range(2)]
        other_posts = region_of(OTHER, "posts")
        other_alert = region_of(OTHER, "alert")
        for org, region in silent_regions:
            configure(org, region, silent_job(silent_port))
        time.sleep(5)  # the silent destination's slots and queue fill
        configure(OTHER, other_posts, lost_nodes(f"http://127.0.0.1:{answering.port}/other"))
        configure(OTHER, other_alert, {"jobs": {"enabled": True,
                                                "user_alerts": [{"action": "a", "run_time": "@every 1s"}]}})
        time.sleep(3)
        with rec.lock:
            rec.seen.clear()
        with answering.lock:
            answering.posts.clear()
        peak_threads = 0
        t0 = time.monotonic()
        while time.monotonic() - t0 < SECONDS:
            peak_threads = max(peak_threads, threads_of(pid))
            time.sleep(0.2)
        took = time.monotonic() - t0
        with answering.lock:
            posts = [t for t, path in answering.posts if path == "/other"]
        with rec.lock:
            seen = list(rec.seen)
        alert = [s[0] for s in seen if "_search" in s[2] and s[2].startswith("/" + slug(other_alert))]
        # Two searches a run, a few ms apart: a run starts with a search after a gap of over 0.5 s.
        starts = [alert[0]] + [b for a, b in zip(alert, alert[1:]) if b - a > 0.5] if alert else []
        silent_conns = connections_to(silent_port)
        post_gap = max(gaps_of(posts), default=float("nan"))
        alert_gap = max(gaps_of(starts), default=float("nan"))
        print(f"{SILENT} silent organizations x 2 regions (silent {PEER}); window {took:.1f} s")
        print(f"the other organization's lost-nodes posts: {len(posts)}, largest gap {post_gap:.2f} s; "
              f"its alert's runs: {len(starts)}, largest gap {alert_gap:.2f} s (targets: at least "
              f"{SECONDS - 2}, gaps under 2.5 s)")
        print(f"server threads: idle {idle_threads}, peak {peak_threads} (bound {THREAD_BOUND}); "
              f"connections held by the silent receiver: {silent_conns}")
        if len(posts) < SECONDS - 2 or not post_gap < 2.5:
            failures.append("the other organization's lost-nodes posts were late")
        if len(starts) < SECONDS - 2 or not alert_gap < 2.5:
            failures.append("the other organization's alert was late")
        if peak_threads > THREAD_BOUND:
            failures.append("too many threads")

        for org, region in silent_regions:
            configure(org, region, silent_job(silent_port, on=False))
        off = time.monotonic()
        back = None
        while time.monotonic() - off < 30:
            if connections_to(silent_port) == 0 and threads_of(pid) <= idle_threads + 8:
                back = time.monotonic() - off
                break
            time.sleep(0.1)
        print(f"after the silent jobs were turned off: back in "
              f"{'%.1f s' % back if back is not None else 'more than 30 s'} (threads {threads_of(pid)}, "
              f"silent connections {connections_to(silent_port)}; target 5 s)")
        if back is None or back > 5:
            failures.append("the counts were not back within 5 s")
        sizes_at_the_quota(call, issuer, rec, server, other_posts, failures)
        kinds = share.collections.Counter(" ".join(line.split()[1:6])[:90] for line in server.text().splitlines())
        print("most frequent log lines: " + "; ".join(f"{n} x {k}" for k, n in kinds.most_common(5)))
        if os.environ.get("NTA_BENCH_DEBUG"):
            print("\n".join(l for l in server.text().splitlines() if "ERROR" in l)[:3000])
    finally:
        load.run_cleanups(cleanups)
        rec.shutdown()
        answering.shutdown()
        silent.close()
        es.shutdown()
        es.server_close()
    load.finish(failures)


if __name__ == "__main__":
    main()
