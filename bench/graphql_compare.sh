#!/bin/sh
# Runs bench/graphql_bench and graphql-js (bench/graphql-js) on the same single core,
# ROUNDS times, case by case: within a round each case runs on one side and then at once
# on the other, the side that goes first alternating from round to round, so that a ratio
# compares two runs seconds apart, not a whole suite apart. Prints per case the median ns
# of each and how many times faster our engine is (min/median/max over the rounds, each
# round's ratio taken within the round), against the target: a median ratio of at least
# 22x for every case, cold and cached; exits 1 when a case misses it.
#   bench/graphql_compare.sh [build dir]     CORE=6 ROUNDS=5 SECONDS_PER_CASE=1 by default
# Needs node and `npm ci` in bench/graphql-js once.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
core=${CORE:-6}
rounds=${ROUNDS:-5}
secs=${SECONDS_PER_CASE:-1}
[ -d "$here/graphql-js/node_modules/graphql" ] || { echo "run: (cd bench/graphql-js && npm ci)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cases=$(python3 -c 'import json,sys; [print(c["name"] + k) for c in json.load(open(sys.argv[1]))["cases"] for k in ("Cold", "Cached")]' \
  "$here/graphql-js/queries.json")
ours() {
  taskset -c "$core" "$build/bench/graphql_bench" --benchmark_filter="^BM_$2\$" \
    --benchmark_min_time="$secs" --benchmark_format=json >"$out/ours.$1.$2"
}
theirs() {
  (cd "$here/graphql-js" && BENCH_CASE="$2" BENCH_SECONDS="$secs" taskset -c "$core" node bench.js --json) \
    >"$out/theirs.$1.$2"
}
i=1
while [ "$i" -le "$rounds" ]; do
  for c in $cases; do
    if [ $((i % 2)) -eq 1 ]; then ours "$i" "$c"; theirs "$i" "$c"; else theirs "$i" "$c"; ours "$i" "$c"; fi
  done
  i=$((i + 1))
done
# shellcheck disable=SC2086
python3 - "$out" "$rounds" $cases <<'PY'
import glob, json, statistics, sys
TARGET = 22.0
out, rounds, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
ours, theirs = [], []
for i in range(1, rounds + 1):
    o, t = {}, {}
    for path in sorted(glob.glob(f"{out}/ours.{i}.*")):
        o.update({b["name"].removeprefix("BM_"): b["real_time"] for b in json.load(open(path))["benchmarks"]})
    for path in sorted(glob.glob(f"{out}/theirs.{i}.*")):
        t.update(json.load(open(path)))
    ours.append(o)
    theirs.append(t)
print(f"rounds: {rounds}, both on one core")
print(f"{'case':22} {'ours ns':>10} {'graphql-js ns':>14} {'ratio min':>10} {'median':>7} {'max':>7}")
missed = []
for name in names:
    us = [o[name] for o in ours]
    js = [t[name] for t in theirs]
    ratios = sorted(j / u for j, u in zip(js, us))
    if statistics.median(ratios) < TARGET:
        missed.append(name)
    print(f"{name:22} {statistics.median(us):10.0f} {statistics.median(js):14.0f} "
          f"{ratios[0]:9.1f}x {statistics.median(ratios):6.1f}x {ratios[-1]:6.1f}x")
print(f"target: median ratio >= {TARGET:.0f}x for every case: " + ("met" if not missed else "MISSED by " + ", ".join(missed)))
sys.exit(1 if missed else 0)
PY
