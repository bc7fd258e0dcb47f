#!/usr/bin/env python3
"""How fast the search stand-in runs the count histogram's map script.

Runs the count-histogram scripted metric (init, map over 20,000 fact documents, combine)
through the stand-in's painless interpreter, and a hand-written Python loop that does
the same counting over the same documents, in the same run; prints both times and
their ratio.  Target: the interpreter within 30 times the loop.

    python3 bench/micro/standin_painless.py [--docs N] [--repeat R] [--check]

--check exits 1 when the ratio is above the target (the script and the loop must
also agree on the counts, whatever the flag).
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "standins"))

import elasticsearch as es  # noqa: E402
import painless  # noqa: E402

TARGET = 30.0

INIT = "state.counts = [:]; state.participants = [:]"
MAP = """
def key = params.fact + '.keyword';
if (doc.containsKey(key)) {
  def val = doc[key];
  if (val.size() > 0) {
    String s = String.valueOf(val[0]);
    state.counts[s] = state.counts.getOrDefault(s, 0) + 1;
    if (!state.participants.containsKey(s)) { state.participants[s] = new HashSet(); }
    for (def c : doc['certname.keyword']) { state.participants[s].add(c); }
  }
} else if (doc.containsKey(params.fact)) {
  def val = doc[params.fact];
  if (val.size() > 0) {
    String s = String.valueOf(val[0]);
    state.counts[s] = state.counts.getOrDefault(s, 0) + 1;
    if (!state.participants.containsKey(s)) { state.participants[s] = new HashSet(); }
    for (def c : doc['certname.keyword']) { state.participants[s].add(c); }
  }
}
"""
COMBINE = ("def out = ['seen': [:], 'values': [:]]; "
           "for (def s : state.counts.keySet()) { out.values[s] = state.counts[s]; "
           "out.seen[s] = state.participants[s] } return out")
FAMILIES = ["Debian", "RedHat", "Suse", "Windows", "Darwin"]


def make_index(n):
    idx = es.Index("fact", {}, {}, shards=1)
    for i in range(n):
        doc = {"certname": "node-%05d.example.com" % (i % 2000),
               "producer_timestamp": "2024-01-02T03:%02d:%02dZ" % (i // 60 % 60, i % 60),
               "values": {"os": {"family": FAMILIES[i % len(FAMILIES)], "release": {"major": str(i % 9)}},
                          "memoryfree_mb": i % 4096}}
        idx.put("d%d" % i, doc)
    idx.refresh()
    return idx


def run_script(idx, docs):
    body = {"init_script": INIT,
            "map_script": {"source": MAP, "params": {"fact": "values.os.family"}},
            "combine_script": COMBINE, "reduce_script": "return states"}
    ctx = es.AggContext(idx, 0, es.FieldCache())
    return es.AGGREGATIONS["scripted_metric"].collect(ctx, docs, body, None, "result")


def run_loop(docs):
    """The same counting, written straight in Python over the sources."""
    counts = {}
    participants = {}
    for _, d in docs:
        source = d["source"]
        family = source.get("values", {}).get("os", {}).get("family")
        if family is None:
            continue
        s = family if isinstance(family, str) else str(family)
        counts[s] = counts.get(s, 0) + 1
        participants.setdefault(s, set()).add(source["certname"])
    return {"seen": participants, "values": counts}


def best_of(repeat, fn):
    best = None
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args(argv)

    idx = make_index(args.docs)
    docs = sorted(idx.searchable(), key=lambda item: item[1]["seq_no"])
    painless.compile_script(MAP, es.ScriptedMetric.PHASES[1][1])  # compiled once, as ES caches it

    script_time, script_out = best_of(args.repeat, lambda: run_script(idx, docs))
    loop_time, loop_out = best_of(args.repeat, lambda: run_loop(docs))

    got = painless.to_json(script_out)
    want = {"seen": {k: sorted(v) for k, v in loop_out["seen"].items()}, "values": loop_out["values"]}
    got = {"seen": {k: sorted(v) for k, v in got["seen"].items()}, "values": got["values"]}
    if got != want:
        print("the script and the loop disagree", file=sys.stderr)
        return 2
    ratio = script_time / loop_time
    print("documents: %d" % args.docs)
    print("painless map script: %.1f ms (%.2f us/doc)" % (script_time * 1e3, script_time / args.docs * 1e6))
    print("python loop:         %.1f ms (%.2f us/doc)" % (loop_time * 1e3, loop_time / args.docs * 1e6))
    print("ratio: %.1fx (target <= %.0fx): %s" % (ratio, TARGET, "ok" if ratio <= TARGET else "OVER"))
    if args.check and ratio > TARGET:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
