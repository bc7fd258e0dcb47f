#!/bin/sh
# Runs bench/graphql_bench and graphql-js (bench/graphql-js) one after the other on the
# same single core, ROUNDS times, the side that goes first alternating from round to
# round, and prints per case the median ns of each and how many times faster our engine
# is (min/median/max over the rounds, each round's ratio taken within the round), against
# the target: a median ratio of at least 22x for every case, cold and cached; exits 1 when
# a case misses it.
#   bench/graphql_compare.sh [build dir]     CORE=6 ROUNDS=3 SECONDS_PER_CASE=1 by default
# Needs node and `npm ci` in bench/graphql-js once.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
core=${CORE:-6}
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_CASE:-1}
[ -d "$here/graphql-js/node_modules/graphql" ] || { echo "run: (cd bench/graphql-js && npm ci)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
i=1
ours() {
  taskset -c "$core" "$build/bench/graphql_bench" --benchmark_filter='Cold|Cached' \
    --benchmark_min_time="$secs" --benchmark_format=json >"$out/ours.$1"
}
theirs() {
  (cd "$here/graphql-js" && BENCH_SECONDS="$secs" taskset -c "$core" node bench.js --json) >"$out/theirs.$1"
}
while [ "$i" -le "$rounds" ]; do
  if [ $((i % 2)) -eq 1 ]; then ours "$i"; theirs "$i"; else theirs "$i"; ours "$i"; fi
  i=$((i + 1))
done
python3 - "$out" "$rounds" <<'PY'
import json, statistics, sys
TARGET = 22.0
out, rounds = sys.argv[1], int(sys.argv[2])
ours, theirs = [], []
for i in range(1, rounds + 1):
    ours.append({b["name"].removeprefix("BM_"): b["real_time"] for b in json.load(open(f"{out}/ours.{i}"))["benchmarks"]})
    theirs.append(json.load(open(f"{out}/theirs.{i}")))
print(f"rounds: {rounds}, both on one core")
print(f"{'case':22} {'ours ns':>10} {'graphql-js ns':>14} {'ratio min':>10} {'median':>7} {'max':>7}")
missed = []
for name in theirs[0]:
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
