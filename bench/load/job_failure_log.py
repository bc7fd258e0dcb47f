"""A job's failure reaches the log at every run, whatever the run logged before it.

Two runs of the built server in SSO mode with jobs on and the job-log gate as it ships
(4 info and 4 warning or error lines a job a minute, the first error of every run passing):
  1. change detection ("@every 1s") against a search engine that is down (once the server
     has started, a proxy in front of it closes every connection without an answer, counting
     them): each run retries its search and
     logs each retry, then fails with "Could not run job - ES needs to be repaired";
  2. the lost-nodes job ("@every 1s", one lost host in the search stand-in) posting to a
     receiver that answers 500 to everything (counting the posts): each run logs its
     refusals, then fails with "Failed to post webhook - Dropped".
For NTA_BENCH_SECONDS (20 by default) each, the runs are counted from outside (a run is a
burst of connections to the search engine, or three posts) and held against the error lines
in the server's log. Target: one error line per run, every run (at most one run short, the
one still going when the window ends). Prints the figures and exits non-zero when missed.

Needs NTA_BIN (default build/nta), NTA_TEST_PG_URL and NTA_TEST_S3 (scripts/services).
Run: python3 bench/load/job_failure_log.py"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import job_outbound_load as outbound  # noqa: E402

load = outbound.load

SECONDS = int(os.environ.get("NTA_BENCH_SECONDS", "20"))
ORG = "org_failing"


class Downable(outbound.share.Recorder):
    """The search stand-in behind a proxy that, once `down` is set, closes every connection
    without an answer (a search engine that is down), counting the requests it drops. The
    server needs the search engine up while it starts."""

    def __init__(self, target):
        self.down, self.dropped = False, []
        super().__init__(target)

    def note(self, command, path, headers, body):
        if not self.down:
            return super().note(command, path, headers, body)
        self.dropped.append(time.monotonic())
        return False


def window(server, text):
    """The lines holding `text` written during the next SECONDS."""
    before = server.text().count(text)
    time.sleep(SECONDS)
    return server.text().count(text) - before


def main():
    if not (outbound.sso.PG_URL and outbound.S3 and os.path.exists(outbound.share.BIN)):
        sys.exit("needs NTA_BIN, NTA_TEST_PG_URL and NTA_TEST_S3 (scripts/services start DIR)")
    failures = []
    cleanups = []
    cleanup = lambda fn, *a: cleanups.append((fn, a))
    es = outbound.es_standin.start()
    search = Downable(es.server_port)
    refusing = load.Receiver(500, b"receiver refuses")
    try:
        t = outbound.Tenants(cleanup, search.port, None, failures)
        region = t.region_of(ORG, "r")
        search.down = True
        t.configure(ORG, region, {"jobs": {"enabled": True, "change_detection": {
            "enabled": True, "run_time": "@every 1s", "scan_size": 10, "target_index": "fact",
            "max_duration": "30s"}}})
        time.sleep(2)
        start = time.monotonic()
        lines = window(t.server, "Could not run job - ES needs to be repaired")
        hits = [a for a in search.dropped if a >= start]
        runs = len([b for a, b in zip(hits, hits[1:]) if b - a > 0.5]) + (1 if hits else 0)
        print(f"change detection against a search engine that is down, {SECONDS} s: {runs} runs "
              f"({len(hits)} connections), {lines} lines \"Could not run job - ES needs to be repaired\"")
        if runs < SECONDS // 2 or lines < runs - 1:
            failures.append("a change-detection run's failure was not logged")
        for fn, a in reversed(cleanups):
            fn(*a)
        cleanups.clear()

        t = outbound.Tenants(cleanup, es.server_port, es.server_port, failures)
        region = t.region_of(ORG, "r")
        t.configure(ORG, region, outbound.lost_nodes(f"http://127.0.0.1:{refusing.server_address[1]}/hook"))
        time.sleep(3)
        with refusing.lock:
            refusing.posts.clear()
        lines = window(t.server, "Failed to post webhook - Dropped")
        with refusing.lock:
            posts = len(refusing.posts)
        runs = posts // 3
        print(f"lost nodes posting to a receiver answering 500, {SECONDS} s: {posts} posts ({runs} runs of "
              f"three attempts), {lines} lines \"Failed to post webhook - Dropped\"")
        if runs < SECONDS // 4 or lines < runs - 1:
            failures.append("a lost-nodes run's failure was not logged")
        kinds = outbound.share.collections.Counter(" ".join(l.split()[1:6])[:90] for l in t.server.text().splitlines())
        print("most frequent log lines: " + "; ".join(f"{n} x {k}" for k, n in kinds.most_common(4)))
    finally:
        load.run_cleanups(cleanups)
        search.shutdown()
        refusing.shutdown()
        es.shutdown()
        es.server_close()
    load.finish(failures)


if __name__ == "__main__":
    main()
