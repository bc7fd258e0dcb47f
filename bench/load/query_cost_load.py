"""What one small query costs the built server, measured from outside over loopback.

Needs NTA_BIN, NTA_SOURCE_DIR, NTA_TEST_REDIS and NTA_TEST_S3 (scripts/services start).
Uploads HOSTS small fact sets and one host with a BIG_MIB MiB `kernel` value (kept by the
default index filter, so it is in the index and the archive), then sends each request of
the table below from one client and prints the server's CPU (utime + stime of its
process), its peak RSS over the value before the request (sampled every 10 ms), the
searches the stand-in received and the answer's status and size. Then a client that
closes mid-query: the server's CPU in the second after the first second past the close,
and its RSS 5 s after the close against before. Then the limits' pairs: REPEAT requests
whose cost is just under the limit (answered), just over it (refused) and of a dashboard.
Exits 1 when a target it prints is missed. Every loop is bounded; the processes it starts
are stopped by the test harness."""
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "integration"))

import test_fact_analytics as t  # noqa: E402

HOSTS = int(os.environ.get("HOSTS", "2000"))
BIG_MIB = int(os.environ.get("BIG_MIB", "100"))
REPEAT = int(os.environ.get("REPEAT", "1000"))
CPU_TARGET = 3.0
RSS_TARGET_MIB = 512
SEARCH_TARGET = 10000
TICK = os.sysconf("SC_CLK_TCK")
# Over RE2's program size (1 MiB) once compiled: twenty repeats of a large class.
BIG_PATTERN = "\\\\pL{1000}" * 20


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Peak:
    """The largest RSS of pid while it runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.done = pid, rss_mib(pid), False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done:
            try:
                self.peak = max(self.peak, rss_mib(self.pid))
            except OSError:  # the server is gone
                return
            time.sleep(0.01)

    def stop(self):
        self.done = True
        self.thread.join()
        return self.peak


class Bench(t.FactServerCase):
    def post(self, q, variables=None, timeout=120):
        body = {"query": q}
        if variables is not None:
            body["variables"] = variables
        status, text = self.request(self.ports["query"], "POST", "/" + self.region, json.dumps(body).encode(),
                                    {"Content-Type": "application/json"})
        return status, text

    def searches(self):
        count = 0
        for r in self.es.requests():
            if "_msearch" in r["path"]:
                count += sum(1 for line in (r["body"] or "").splitlines() if line.strip()) // 2
            elif "_search" in r["path"]:
                count += 1
        return count

    def measure(self, name, q, variables=None):
        pid = self.srv.proc.pid
        time.sleep(0.3)
        rss0, cpu0, s0 = rss_mib(pid), cpu_seconds(pid), self.searches()
        peak = Peak(pid)
        start = time.perf_counter()
        status, text = self.post(q, variables)
        wall = time.perf_counter() - start
        time.sleep(0.2)
        top = peak.stop()
        cpu = cpu_seconds(pid) - cpu0
        sent = self.searches() - s0
        message = ""
        if status != 200:
            try:
                message = json.loads(text)["errors"][0]["message"]
            except (ValueError, KeyError, IndexError):
                message = text[:80]
        print(f"{name:58} {status} {len(text):>11} B  cpu {cpu:6.2f} s  rss +{top - rss0:7.1f} MiB  "
              f"searches {sent:>6}  wall {wall:6.2f} s  {message[:70]}")
        ok = cpu <= CPU_TARGET and top - rss0 <= RSS_TARGET_MIB and sent <= SEARCH_TARGET
        if not ok:
            print(f"  MISSED: cpu <= {CPU_TARGET} s, rss <= +{RSS_TARGET_MIB} MiB, searches <= {SEARCH_TARGET}")
        return ok

    def close_midway(self, name, q, after):
        pid = self.srv.proc.pid
        time.sleep(0.3)
        rss0 = rss_mib(pid)
        body = json.dumps({"query": q}).encode()
        head = (f"POST /{self.region} HTTP/1.1\r\nHost: 127.0.0.1\r\nNTA-Organization: {t.ORG}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        s = socket.create_connection(("127.0.0.1", self.ports["query"]), timeout=10)
        sent_at = cpu_seconds(pid)
        s.sendall(head + body)
        time.sleep(after)
        s.setblocking(False)
        try:
            early = s.recv(200)
        except BlockingIOError:
            early = b""
        s.close()
        at_close = cpu_seconds(pid)
        time.sleep(1.0)
        after_1s = cpu_seconds(pid)
        time.sleep(1.0)
        after_2s = cpu_seconds(pid)
        time.sleep(3.0)
        rss5 = rss_mib(pid)
        late = after_2s - after_1s
        if early:
            print(f"  answered before the close: {early[:120]!r}")
        print(f"{name:58} close at {after:.1f} s (cpu before it {at_close - sent_at:5.2f} s): "
              f"cpu in the first second {after_1s - at_close:5.2f} s, "
              f"in the next {late:5.2f} s; rss 5 s after {rss5 - rss0:+7.1f} MiB")
        ok = late <= 0.1 and rss5 - rss0 <= 64
        if not ok:
            print("  MISSED: cpu stops within 1 s (<= 0.1 s in the second after), rss within 64 MiB in 5 s")
        return ok

    def pairs(self):
        """The cost limit's clients: just under (answered: what it costs is bounded by the limit,
        here ten hosts), just over (refused), and dashboards (answered)."""
        limit = 2_000_000
        # hosts(limit: L){hosts{certname}} costs 1 + 2L nodes and one search (10): L just
        # under and just over the limit.
        under = (limit - 11) // 2
        over = under + 1
        kinds = {
            "just under the cost limit": '{hosts(limit:%d,filter:{certname:{regexpMatch:"node000[0-9]"}}){hosts{certname}}}'
                                         % under,
            "just over the cost limit": '{hosts(limit:%d,filter:{certname:{regexpMatch:"node000[0-9]"}}){hosts{certname}}}'
                                        % over,
            "dashboard (hosts, counts, paths, histogram)":
                '{hosts(limit:100,filter:{certname:{regexpMatch:"node.*"}}){hosts{certname latestFactTime}} hostCount'
                ' factPaths{factPaths}'
                ' lostHostCount(since:"2024-01-01T00:00:00Z")}',
        }
        ok = True
        for name, q in kinds.items():
            statuses = {}
            start = time.perf_counter()
            for _ in range(REPEAT):
                status, text = self.post(q)
                statuses[status] = statuses.get(status, 0) + 1
            took = time.perf_counter() - start
            print(f"{REPEAT} x {name:50} statuses {statuses}  {took:6.1f} s")
            want = 422 if "over" in name else 200
            if statuses.get(want, 0) != REPEAT:
                print(f"  MISSED: every one answered {want}")
                ok = False
        return ok

    def runTest(self):
        index = f"{self.slug}-fact"
        for i in range(HOSTS):
            self.upload(f"node{i:04d}", "2024-01-02T03:04:05.000Z", {"os": {"family": "Debian"}, "n": i})
        self.upload("big-0000", "2024-01-02T03:04:06.000Z", {"kernel": "k" * (BIG_MIB << 20)})
        self.es.call("POST", f"/{index}/_refresh")
        big = '{hosts(filter:{certname:{equalTo:"big-0000"}}){hosts{%s}}}'
        f240 = " fragment F on Host {%s}" % " ".join(f"f{i}:facts" for i in range(240))
        f30 = " fragment F on Host {%s}" % " ".join(f"f{i}:facts" for i in range(30))
        reqs = [{"filter": {"timestamp": {"greaterThanOrEqualTo": "2024-01-01T00:00:00Z",
                                          "lessThan": "2024-01-01T02:46:40Z"}},
                 "binSize": "1s", "target": "os.family"}] * 2
        rows = [
            ("big host's facts x20", big % " ".join(f"a{i}:facts" for i in range(20)), None),
            ("hosts(limit:2^31-1){hosts{...F}}, F = 240 facts", "{hosts(limit:2147483647){hosts{...F}}}" + f240, None),
            ("80 x hosts(limit:2^31-1){hosts{certname facts}}",
             "{%s}" % " ".join(f"a{i}:hosts(limit:2147483647){{hosts{{certname facts}}}}" for i in range(80)), None),
            ("200 x hosts(limit:2^31-1){hosts{certname facts}}",
             "{%s}" % " ".join(f"a{i}:hosts(limit:2147483647){{hosts{{certname facts}}}}" for i in range(200)), None),
            ("60 x histograms(2 x 10,000 bins)",
             "query($r:[HistogramRequest]!){%s}" % " ".join(f"a{i}:histograms(requests:$r){{bins{{count}}}}"
                                                           for i in range(60)), {"r": reqs}),
            ("1 x histograms(2 x 10,000 bins)", "query($r:[HistogramRequest]!){histograms(requests:$r){bins{count}}}",
             {"r": reqs}),
            ("fetchArchivedFacts(big x 12){certname}",
             '{fetchArchivedFacts(certnames:%s){certname}}' % json.dumps(["big-0000"] * 12), None),
            ("fetchArchivedFacts(big x 12){certname facts}",
             '{fetchArchivedFacts(certnames:%s){certname facts}}' % json.dumps(["big-0000"] * 12), None),
            ("230 x activePaths(regexpMatch over RE2's size)",
             "{%s}" % " ".join(f'a{i}:activePaths(filter:{{regexpMatch:"{BIG_PATTERN}"}}){{name}}'
                               for i in range(230)), None),
            ("150 x activePaths(regexpMatch over RE2's size)",
             "{%s}" % " ".join(f'a{i}:activePaths(filter:{{regexpMatch:"{BIG_PATTERN}"}}){{name}}'
                               for i in range(150)), None),
            ("big host's hosts{...F}, F = 30 facts", big % "...F" + f30, None),
            # Every host, the large one among them, without their facts: no fact set is fetched.
            ("hosts(limit:2500){hosts{certname latestFactTime}}",
             "{hosts(limit:2500){hosts{certname latestFactTime}}}", None),
        ]
        print(f"{HOSTS} hosts and one with a {BIG_MIB} MiB kernel value; load average {os.getloadavg()}")
        ok = True
        for name, q, v in rows:
            ok = self.measure(name, q, v) and ok
        # Closed while the search is answered (the fetch is cancelled), and later while the
        # answer is being read and completed.
        for at in [float(x) for x in os.environ.get("CLOSE_AT", "0.5,1.5,2.5").split(",")]:
            ok = self.close_midway("big host's hosts{...F}, F = 30 facts; client closes", big % "...F" + f30,
                                   at) and ok
        self.es.call("POST", "/_standin/fail", {"path_regex": "_search", "delay_ms": 4000, "times": 1})
        ok = self.close_midway("hostCount while its search waits; client closes", "{hostCount}", 1.0) and ok
        self.es.call("DELETE", "/_standin/fail")
        ok = self.pairs() and ok
        print("all targets met" if ok else "TARGETS MISSED")
        self.assertTrue(ok)


if __name__ == "__main__":
    import unittest
    result = unittest.TextTestRunner(verbosity=0).run(Bench())
    sys.exit(0 if result.wasSuccessful() else 1)
