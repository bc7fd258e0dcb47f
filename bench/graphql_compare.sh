#!/bin/sh
# Runs bench/graphql_bench and graphql-js (bench/graphql-js) one after the other on the
# same single core and prints how many times faster our engine is in each case.
#   bench/graphql_compare.sh [build dir]     CORE=5 by default
# Needs node and `npm ci` in bench/graphql-js once.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
core=${CORE:-5}
[ -d "$here/graphql-js/node_modules/graphql" ] || { echo "run: (cd bench/graphql-js && npm ci)" >&2; exit 1; }
ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
taskset -c "$core" "$build/bench/graphql_bench" --benchmark_filter='Cold|Cached' \
  --benchmark_min_time=2 --benchmark_format=json >"$ours"
theirs=$(cd "$here/graphql-js" && taskset -c "$core" node bench.js --json)
python3 - "$ours" "$theirs" <<'PY'
import json, sys
ours = {b["name"].removeprefix("BM_"): b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
theirs = json.loads(sys.argv[2])
print(f"{'case':22} {'ours ns':>12} {'graphql-js ns':>14} {'ratio':>7}")
for name, js in theirs.items():
    us = ours[name]
    print(f"{name:22} {us:12.0f} {js:14.0f} {js / us:6.1f}x")
PY
