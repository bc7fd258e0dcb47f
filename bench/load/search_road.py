#!/usr/bin/env python3
"""What the search road costs the built server, measured from outside: loopback only, the
server on --server-cpus (one core by default), the search stand-in in memory, a fresh
server per case, every case bounded in time.

  bench/load/search_road.py [--bin build/nta] [--cases upload,facts,completed,hostlists,deep]
                            [--server-cpus 0] [--clients 30]

upload: one fact set at a time (and 4 and 8 of 32 MiB at once) posted to the upload
  listener, with the file backend alone and with the search backend beside it: 10 MiB of
  [[],[],...] and 2 / 8 / 32 MiB of ordinary facts (texts, numbers, nested maps). Per row
  the growth of VmHWM over the warmed server and its CPU. Targets: with the search backend
  every single upload within 192 MiB (the request's share) and 4x its bytes; the 32 MiB set
  within 3x the CPU of the file backend alone; 8 at once within the body budget (256 MiB)
  plus 64 MiB; every upload answered 404 {"message":"ok"} and one document in the index
  per upload.
facts: a node's fact set holding a 96 MiB value (under the engine's 100 MB request limit),
  then one query of 5 and one of 20 aliases
  of that host's facts, and 4 clients at once with the 5-alias query. Targets: at most one
  attribute search per query, under 3 s of CPU and +512 MiB each; the 4 clients under 12 s
  of CPU in all; each answered (refused or within the answer cap).
completed: --clients (30) clients at once, each with 900 aliases of
  hosts(limit: 1){hosts{...F}}, F 1,000 aliased fields, while a probe asks hostCount every
  100 ms. Targets: VmHWM growth within the body budget plus 64 MiB; RSS back within 64 MiB
  of idle 5 s after; every probe answered within 1 s.
hostlists: 2,000 hosts in the index and 5 aliases of hosts(limit: 2000){hosts{certname}}:
  refused 422 before any search reaches the stand-in, or answered whole.
deep: fact sets whose "kernel" value is a list nested 505 to 512 levels (the document's
  object and "values" make two more: 510 levels is the upload road's limit), beside a
  shallow one. Targets: each stored and read back whole through hosts{facts} and
  fetchArchivedFacts (the archive), or refused at upload; past 510 levels neither copy
  kept; the tenant's listing answers every stored host with no error.

Prints every figure and a verdict per target; exits 1 when a target is missed.
"""
import argparse
import base64
import gzip
import http.client
import json
import os
import sys
import threading
import time
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import parsed_memory as pm  # noqa: E402  (the server, the posts, the /proc readings)
import harness  # noqa: E402  (on the path parsed_memory put it)

from harness import MIB, cpu_seconds  # noqa: E402

BODY_BUDGET_MIB = 256
CASE_SECONDS = 300


class SearchStandIn(harness.StandIn):
    def __init__(self):
        super().__init__("elasticsearch.py")

    def call(self, method, path, body=None, timeout=120):
        data = body if isinstance(body, bytes) or body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"{self.url}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"{}")

    def requests(self, part):
        return [r for r in self.call("GET", "/_standin/requests")["requests"] if part in r["path"]]


def server(args, tmp, **kw):
    """The server of parsed_memory (started again on new ports when one was taken)."""
    return pm.start_server(args, tmp, **kw)


def ordinary_facts(mib, seed):
    values, size, i = {}, 0, 0
    while size < mib * MIB:
        fact = {"value": f"text of fact {i} on node {seed}", "n": i * 7, "ratio": i / 3,
                "nested": {"name": f"name-{i}", "list": [i, i + 1, f"v{i}"], "flag": i % 2 == 0}}
        values[f"fact_{i}"] = fact
        size += len(json.dumps(fact)) + 12
        i += 1
    return json.dumps({"certname": f"node{seed}", "values": values}, separators=(",", ":")).encode()


def empty_lists(mib):
    n = (mib * MIB - 40) // 3
    return b'{"values":{"x":[' + b",".join([b"[]"] * n) + b"]}}"


def case_upload(args, tmp, report):
    rows = [("10 MiB [[],...]", lambda: empty_lists(10), 1, False)]
    for mib in (2, 8, 32):
        rows.append((f"{mib} MiB ordinary", lambda mib=mib: ordinary_facts(mib, 1), 1, True))
    rows += [("32 MiB ordinary x4", lambda: ordinary_facts(32, 1), 4, False),
             ("32 MiB ordinary x8", lambda: ordinary_facts(32, 1), 8, False)]
    file_cpu = {}
    for name, make, n, with_file_row in rows:
        raw = make()
        body = gzip.compress(raw, 6)
        for search in ([False, True] if with_file_row else [True]):
            es = SearchStandIn() if search else None
            srv = server(args, tmp, search_port=es.port if es else None)
            try:
                pm.post(srv.upload, pm.UPLOAD_PATH.format(name="warm"), gzip.compress(b'{"values":{"a":1}}'))
                before = pm.search_count(es.port) if es else 0
                base, cpu0 = pm.status_kib(srv.proc.pid, "VmHWM"), cpu_seconds(srv.proc.pid)
                paths = [pm.UPLOAD_PATH.format(name=f"node{i}") for i in range(n)]
                answers = pm.burst(srv.upload, paths, body, n)
                growth = (pm.status_kib(srv.proc.pid, "VmHWM") - base) / 1024
                cpu = cpu_seconds(srv.proc.pid) - cpu0
                stored = pm.search_count(es.port) - before if es else n
                ok = sum(1 for a in answers if a and a[0] == 404)
                side = "search" if search else "file"
                print(f"upload {name} ({len(raw) / MIB:.1f} MiB, {side}): {ok}/{n} ok, VmHWM +{growth:.0f} MiB, "
                      f"{cpu:.2f} s CPU, {stored} documents indexed")
                if not search:
                    file_cpu[name] = cpu
                    continue
                report.check(f"upload {name} answered", ok == n, f"{ok}/{n} answered 404 ok")
                report.check(f"upload {name} indexed", stored == n, f"{stored} of {n}")
                if n == 1:
                    limit = min(192, 4 * len(raw) / MIB)
                    report.check(f"upload {name} peak", growth <= limit, f"+{growth:.0f} MiB (target <= {limit:.0f})")
                else:
                    report.check(f"upload {name} peak", growth <= BODY_BUDGET_MIB + 64,
                                 f"+{growth:.0f} MiB (target <= {BODY_BUDGET_MIB + 64})")
                if name in file_cpu and name.startswith("32"):
                    report.check(f"upload {name} CPU", cpu <= 3 * max(file_cpu[name], 0.01),
                                 f"{cpu:.2f} s vs {file_cpu[name]:.2f} s file alone (target <= 3x)")
            finally:
                srv.stop()
                if es:
                    es.stop()


def query(port, q, timeout=CASE_SECONDS):
    status, _, body = pm.post(port, "/" + pm.REGION, json.dumps({"query": q}).encode(), timeout=timeout)
    return status, body


def aliases(n, field):
    return "{" + " ".join(f"a{i}: {field}" for i in range(n)) + " }"


def case_facts(args, tmp, report):
    es, gcs = SearchStandIn(), harness.gcs_stand_in()
    srv = server(args, tmp, search_port=es.port, gcs_port=gcs.port)
    try:
        # "kernel" is a path the region's default filter keeps in the index; 96 MiB stays
        # under the search engine's 100 MB request limit and over the 64 MiB answer cap.
        big = json.dumps({"certname": "big", "producer_timestamp": "2024-01-02T03:04:05.678Z",
                          "values": {"kernel": "x" * (96 * MIB)}}).encode()
        status, _, text = pm.post(srv.upload, pm.UPLOAD_PATH.format(name="big"), gzip.compress(big, 1),
                                  timeout=CASE_SECONDS)
        es.call("POST", "/_all/_refresh", b"")
        stored = pm.search_count(es.port)
        print(f"facts: 96 MiB value uploaded: {status} {text[:60]!r}, {stored} documents indexed")
        report.check("facts stored", stored == 1, f"{stored} documents in the index")
        field = 'hosts(filter: {certname: {equalTo: "big"}}) { hosts { certname facts } }'
        for n in (5, 20):
            es.call("DELETE", "/_standin/requests")
            base, cpu0 = pm.status_kib(srv.proc.pid, "VmHWM"), cpu_seconds(srv.proc.pid)
            status, body = query(srv.query, aliases(n, field))
            cpu = cpu_seconds(srv.proc.pid) - cpu0
            growth = (pm.status_kib(srv.proc.pid, "VmHWM") - base) / 1024
            fetches = len(es.requests("_msearch"))
            print(f"facts {n} aliases: {status} {len(body) / MIB:.1f} MiB {body[:120]!r}, {cpu:.2f} s CPU, "
                  f"VmHWM +{growth:.0f} MiB, {fetches} attribute searches")
            report.check(f"facts {n} aliases fetches", fetches <= 1, f"{fetches} (target <= 1)")
            report.check(f"facts {n} aliases CPU", cpu < 3, f"{cpu:.2f} s (target < 3)")
            report.check(f"facts {n} aliases peak", growth <= 512, f"+{growth:.0f} MiB (target <= 512)")
            report.check(f"facts {n} aliases answered", status in (200, 422, 413, 503) and len(body) <= 64 * MIB,
                         f"{status}, {len(body)} bytes")
        cpu0 = cpu_seconds(srv.proc.pid)
        results = [None] * 4

        def one(i):
            results[i] = query(srv.query, aliases(5, field))[0]
        threads = [threading.Thread(target=one, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(CASE_SECONDS)
        cpu = cpu_seconds(srv.proc.pid) - cpu0
        print(f"facts 4 clients x 5 aliases: answers {results}, {cpu:.2f} s CPU")
        report.check("facts 4 clients CPU", cpu < 12, f"{cpu:.2f} s (target < 12)")
    finally:
        srv.stop()
        es.stop()
        gcs.stop()


def put_hosts(es, index, n, start=0):
    conn = http.client.HTTPConnection("127.0.0.1", es.port, timeout=60)
    try:
        for i in range(start, start + n):
            doc = json.dumps({"certname": f"host{i:05d}", "producer_timestamp": "2024-01-02T03:04:05.000Z",
                              "values": {"os": {"family": "Debian"}, "n": i}}).encode()
            conn.request("PUT", f"/{index}/_doc/host{i}", body=doc, headers={"Content-Type": "application/json"})
            conn.getresponse().read()
    finally:
        conn.close()
    es.call("POST", f"/{index}/_refresh", b"")


def fact_index(srv, es):
    # The index the region's uploads go to (the region's slug and "-fact"), made by one upload.
    pm.post(srv.upload, pm.UPLOAD_PATH.format(name="host00000"),
            gzip.compress(b'{"certname":"host00000","producer_timestamp":"2024-01-02T03:04:05.678Z","values":{"n":0}}'))
    es.call("POST", "/_all/_refresh", b"")
    slug = base64.b32encode(uuid.UUID(pm.REGION).bytes).decode().rstrip("=").lower()
    return slug + "-fact"


def case_completed(args, tmp, report):
    es, gcs = SearchStandIn(), harness.gcs_stand_in()
    srv = server(args, tmp, search_port=es.port, gcs_port=gcs.port)
    try:
        fact_index(srv, es)
        f = " ".join(f"c{i}: certname" for i in range(1000))
        q = aliases(900, "hosts(limit: 1) { hosts { ...F } }") + " fragment F on Host { " + f + " }"
        for _ in range(3):
            query(srv.query, "{ hostCount }")
        time.sleep(1)
        idle = pm.status_kib(srv.proc.pid, "VmRSS") / 1024
        base = pm.status_kib(srv.proc.pid, "VmHWM")
        stop, probes = threading.Event(), []

        def probe():
            while not stop.is_set():
                t = time.time()
                try:
                    st = query(srv.query, "{ hostCount }", timeout=30)[0]
                except OSError:
                    st = 0
                probes.append((st, time.time() - t))
                time.sleep(0.1)
        prober = threading.Thread(target=probe)
        prober.start()
        answers = [None] * args.clients
        cpu0 = cpu_seconds(srv.proc.pid)

        def one(i):
            try:
                answers[i] = query(srv.query, q)[0]
            except OSError as e:
                answers[i] = str(e)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(CASE_SECONDS)
        cpu = cpu_seconds(srv.proc.pid) - cpu0
        time.sleep(5)
        stop.set()
        prober.join(60)
        after = pm.status_kib(srv.proc.pid, "VmRSS") / 1024
        growth = (pm.status_kib(srv.proc.pid, "VmHWM") - base) / 1024
        counts = {}
        for a in answers:
            counts[a] = counts.get(a, 0) + 1
        worst = max((p[1] for p in probes), default=0)
        slow = [p for p in probes if p[0] != 200 or p[1] > 1]
        print(f"completed {args.clients} clients: answers {counts}, {cpu:.1f} s CPU, VmHWM +{growth:.0f} MiB, "
              f"RSS idle {idle:.0f} MiB, 5 s after {after:.0f} MiB; {len(probes)} probes, slowest {worst * 1000:.0f} ms")
        report.check("completed peak", growth <= BODY_BUDGET_MIB + 64, f"+{growth:.0f} MiB (target <= 320)")
        report.check("completed back to idle", after - idle <= 64, f"+{after - idle:.0f} MiB 5 s after (target <= 64)")
        report.check("completed probe", probes and not slow, f"{len(slow)} probes not 200 within 1 s")
    finally:
        srv.stop()
        es.stop()
        gcs.stop()


def case_hostlists(args, tmp, report):
    es, gcs = SearchStandIn(), harness.gcs_stand_in()
    srv = server(args, tmp, search_port=es.port, gcs_port=gcs.port)
    try:
        index = fact_index(srv, es)
        put_hosts(es, index, 1999, start=1)
        es.call("DELETE", "/_standin/requests")
        status, body = query(srv.query, aliases(5, "hosts(limit: 2000) { hosts { certname } }"))
        searches = len(es.requests("_search")) + len(es.requests("_msearch"))
        answer = json.loads(body)
        whole = status == 200 and not answer.get("errors") and all(
            len(answer["data"][f"a{i}"]["hosts"]) == 2000 for i in range(5))
        print(f"hostlists: {status} {body[:200]!r}, {searches} search requests reached the stand-in")
        report.check("hostlists", (status == 422 and searches == 0) or whole,
                     f"{status}, {searches} search requests, answered whole: {whole}")
    finally:
        srv.stop()
        es.stop()
        gcs.stop()


# The deepest list value the upload road keeps: the fact set's object and "values" are two
# levels of the 512 its documents may have.
DEEPEST_VALUE = 510


def nested_depth(value):
    depth = 0
    while isinstance(value, list):
        depth += 1
        value = value[0] if value else None
    return depth


def case_deep(args, tmp, report):
    es, gcs = SearchStandIn(), harness.gcs_stand_in()
    srv = server(args, tmp, search_port=es.port, gcs_port=gcs.port)
    try:
        index = fact_index(srv, es)
        levels = list(range(505, 513))
        uploaded = {}
        for n in levels + [0]:
            values = {"kernel": json.loads("[" * n + "]" * n)} if n else {"a": 1}
            body = json.dumps({"certname": f"deep-{n}", "producer_timestamp": "2024-01-02T03:04:05.678Z",
                               "values": values}).encode()
            status, _, text = pm.post(srv.upload, pm.UPLOAD_PATH.format(name=f"deep-{n}"), gzip.compress(body))
            uploaded[n] = (status, text)
            print(f"deep {n} levels: upload {status} {text[:80]!r}")
        es.call("POST", f"/{index}/_refresh", b"")
        status, body = query(srv.query, "{ hosts(limit: 50) { hosts { certname facts } } }")
        answer = json.loads(body)
        listed = {h["certname"]: h["facts"] for h in ((answer.get("data") or {}).get("hosts") or {}).get("hosts", [])}
        print(f"deep listing: {status}, errors {answer.get('errors')}, hosts {sorted(listed)}")
        report.check("deep listing", status == 200 and not answer.get("errors") and "deep-0" in listed,
                     f"{status}, {len(answer.get('errors') or [])} errors, {len(listed)} hosts")
        for n in levels:
            status, text = uploaded[n]
            name = f"deep-{n}"
            if status != 404:
                print(f"deep {n}: refused at upload ({status})")
                report.check(f"deep {n}", name not in listed, f"refused {status} at upload, listed: {name in listed}")
                continue
            _, arch = query(srv.query, '{ fetchArchivedFacts(certnames: ["%s"]) { certname facts } }' % name)
            arch = json.loads(arch)
            archived = ((arch.get("data") or {}).get("fetchArchivedFacts") or [{}])[0].get("facts") or {}
            if n > DEEPEST_VALUE:
                # Past the limit the backends keep nothing and the sender is still told "ok"
                # (the fan-out's rule): neither copy may be half there.
                print(f"deep {n}: past the limit, listed: {name in listed}, archived: {bool(archived)}")
                report.check(f"deep {n}", name not in listed and not archived and not arch.get("errors"),
                             f"past the limit: listed {name in listed}, archived {bool(archived)}")
                continue
            from_index = nested_depth((listed.get(name) or {}).get("kernel"))
            from_archive = nested_depth((archived.get("values") or {}).get("kernel"))
            print(f"deep {n}: index read back {from_index} levels, archive {from_archive} levels, "
                  f"archive errors {arch.get('errors')}")
            report.check(f"deep {n}", from_index == n and from_archive == n and not arch.get("errors"),
                         f"index {from_index}, archive {from_archive} of {n} levels")
    finally:
        srv.stop()
        es.stop()
        gcs.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(pm.ROOT, "build", "nta"))
    ap.add_argument("--cases", default="upload,facts,completed,hostlists,deep")
    ap.add_argument("--server-cpus", default="0")
    ap.add_argument("--clients", type=int, default=30)
    args = ap.parse_args()
    cases = {"upload": case_upload, "facts": case_facts, "completed": case_completed, "hostlists": case_hostlists,
             "deep": case_deep}
    return harness.run_tallied(cases, args.cases, args, "search-road-", harness.Tally())


if __name__ == "__main__":
    sys.exit(main())
