#!/bin/sh
# Runs bench/micro/graphql_bench, graphql-js and graphql-jit (bench/compare/graphql-js/bench.js) on the
# same single core, ROUNDS times, case by case: within a round each case runs on every side
# at once one after the other, the side that goes first rotating from round to round, so
# that a ratio compares runs seconds apart, not a whole suite apart. Prints per case the
# median ns of each side and how many times faster our engine is than each reference
# (min/median/max over the rounds, each round's ratio taken within the round), against the
# targets: a median ratio of at least 22x graphql-js for every case, cold and cached, and
# of at least 4x graphql-jit for every cached case that graphql-jit compiles. graphql-jit
# cannot compile some documents within its memory (it is given JIT_MEMORY_MB, 1024 by
# default, and JIT_SECONDS, 60): such a case is shown as "does not compile" and has no jit
# target. Exits 1 when a target is missed.
#   bench/compare/graphql_compare.sh [build dir]     CORE=6 ROUNDS=5 SECONDS_PER_CASE=1 by default
#   SERVER_ENV='LD_PRELOAD=...': environment of our engine's bench only (bench/compare/alloc_trial.sh)
#   BEFORE=<build dir>: that build's graphql_bench runs as a fourth side, in the same rotation, and
#   each case's median ratio against it (its ns over ours) must be at least 0.97 (BEFORE_TARGET):
#   a change costs no case more than 3%.
# The npm packages (bench/compare/graphql-js/package-lock.json) are installed once under the build
# directory, never in the source tree.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
core=${CORE:-6}
rounds=${ROUNDS:-5}
secs=${SECONDS_PER_CASE:-1}
server_env=${SERVER_ENV:-}
before_build=${BEFORE:+$(cd "$BEFORE" && pwd)}
export BEFORE_TARGET=${BEFORE_TARGET:-0.97}
jit_mb=${JIT_MEMORY_MB:-1024}
jit_secs=${JIT_SECONDS:-60}
npm_dir=$build/graphql-js-npm
if ! cmp -s "$here/graphql-js/package-lock.json" "$npm_dir/package-lock.json" 2>/dev/null ||
   [ ! -d "$npm_dir/node_modules/graphql-jit" ]; then
  mkdir -p "$npm_dir"
  cp "$here/graphql-js/package.json" "$here/graphql-js/package-lock.json" "$npm_dir/"
  (cd "$npm_dir" && npm ci --no-audit --no-fund >/dev/null)
fi
export NODE_PATH="$npm_dir/node_modules"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cases=$(python3 -c 'import json,sys; [print(c["name"] + k) for c in json.load(open(sys.argv[1]))["cases"] for k in ("Cold", "Cached")]' \
  "$here/graphql-js/queries.json")
ours() {
  # shellcheck disable=SC2086
  env $server_env taskset -c "$core" "$build/bench/graphql_bench" --benchmark_filter="^BM_$2\$" \
    --benchmark_min_time="$secs" --benchmark_format=json >"$out/ours.$1.$2"
}
before() {
  [ -n "$before_build" ] || return 0
  # shellcheck disable=SC2086
  env $server_env taskset -c "$core" "$before_build/bench/graphql_bench" --benchmark_filter="^BM_$2\$" \
    --benchmark_min_time="$secs" --benchmark_format=json >"$out/before.$1.$2"
}
js() {
  (cd "$here/graphql-js" && BENCH_CASE="$2" BENCH_SECONDS="$secs" taskset -c "$core" node bench.js --json) \
    >"$out/js.$1.$2"
}
# A case graphql-jit failed on once (out of memory, out of time) is not tried again.
jit() {
  [ -e "$out/jitfail.$2" ] && return 0
  if ! (cd "$here/graphql-js" && BENCH_ENGINE=jit BENCH_CASE="$2" BENCH_SECONDS="$secs" \
        timeout "$jit_secs" taskset -c "$core" node --max-old-space-size="$jit_mb" bench.js --json) \
        >"$out/jit.$1.$2" 2>"$out/jiterr.$2"; then
    rm -f "$out/jit.$1.$2"
    : >"$out/jitfail.$2"
  fi
}
i=1
while [ "$i" -le "$rounds" ]; do
  for c in $cases; do
    case $((i % 3)) in
      1) ours "$i" "$c"; before "$i" "$c"; js "$i" "$c"; jit "$i" "$c" ;;
      2) jit "$i" "$c"; before "$i" "$c"; ours "$i" "$c"; js "$i" "$c" ;;
      0) before "$i" "$c"; js "$i" "$c"; jit "$i" "$c"; ours "$i" "$c" ;;
    esac
  done
  i=$((i + 1))
done
# shellcheck disable=SC2086
python3 - "$out" "$rounds" $cases <<'PY'
import glob, json, os, statistics, sys
JS_TARGET, JIT_TARGET, BEFORE_TARGET = 22.0, 4.0, float(os.environ["BEFORE_TARGET"])
out, rounds, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def side(prefix, i):
    got = {}
    for path in sorted(glob.glob(f"{out}/{prefix}.{i}.*")):
        data = json.load(open(path))
        if prefix in ("ours", "before"):
            got.update({b["name"].removeprefix("BM_"): b["real_time"] for b in data["benchmarks"]})
        else:
            got.update(data)
    return got
ours = [side("ours", i) for i in range(1, rounds + 1)]
js = [side("js", i) for i in range(1, rounds + 1)]
jit = [side("jit", i) for i in range(1, rounds + 1)]
before = [side("before", i) for i in range(1, rounds + 1)]
print(f"rounds: {rounds}, all sides on one core")
print(f"{'case':20} {'ours ns':>9} {'js ns':>10} {'vs js min':>9} {'median':>7} {'max':>7}"
      f" {'jit ns':>10} {'vs jit min':>10} {'median':>7} {'max':>7}")
missed = []
for name in names:
    us = [o[name] for o in ours]
    ratios = sorted(t[name] / o[name] for o, t in zip(ours, js))
    if statistics.median(ratios) < JS_TARGET:
        missed.append(name + " (graphql-js)")
    line = (f"{name:20} {statistics.median(us):9.0f} {statistics.median([t[name] for t in js]):10.0f} "
            f"{ratios[0]:8.1f}x {statistics.median(ratios):6.1f}x {ratios[-1]:6.1f}x")
    jr = sorted(t[name] / o[name] for o, t in zip(ours, jit) if name in t)
    if os.path.exists(f"{out}/jitfail.{name}"):
        err = open(f"{out}/jiterr.{name}").read()
        why = "out of memory" if "heap out of memory" in err else "failed or out of time"
        line += f" {'does not compile (' + why + ')':>37}"
    elif len(jr) == rounds:
        line += (f" {statistics.median([t[name] for t in jit]):10.0f} {jr[0]:9.1f}x {statistics.median(jr):6.1f}x"
                 f" {jr[-1]:6.1f}x")
        if name.endswith("Cached") and statistics.median(jr) < JIT_TARGET:
            missed.append(name + " (graphql-jit)")
    print(line)
if all(before):
    print(f"\n{'case':20} {'ours ns':>9} {'before ns':>10} {'vs before min':>13} {'median':>7} {'max':>7}")
    for name in names:
        br = sorted(b[name] / o[name] for o, b in zip(ours, before))
        if statistics.median(br) < BEFORE_TARGET:
            missed.append(name + " (the build before)")
        print(f"{name:20} {statistics.median([o[name] for o in ours]):9.0f} "
              f"{statistics.median([b[name] for b in before]):10.0f} {br[0]:12.3f}x {statistics.median(br):6.3f}x "
              f"{br[-1]:6.3f}x")
    print(f"target: median ratio >= {BEFORE_TARGET} against the build before for every case")
print(f"targets: median ratio >= {JS_TARGET:.0f}x graphql-js for every case, >= {JIT_TARGET:.0f}x graphql-jit "
      "for every cached case it compiles: " + ("met" if not missed else "MISSED by " + ", ".join(missed)))
sys.exit(1 if missed else 0)
PY
