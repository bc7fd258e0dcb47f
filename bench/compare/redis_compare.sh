#!/usr/bin/env bash
# GET and SET of 24-byte values from 16 threads through our Redis client (kv_bench's
# RedisGet/RedisSet at 16 threads) against redis-benchmark -c 16 -d 24 on the same
# redis-server, once with one thread and once with --threads 2 (it then has the two load
# cores, as our client's threads do). The server and the load run on disjoint cores; each
# round runs the three sides in a rotating order.
#
#   bench/compare/redis_compare.sh            (ROUNDS=3 SECONDS_PER=5 REQUESTS=1000000 by default)
#
# Every side's operations are counted on the server (INFO commandstats before and after),
# so CPU per operation divides the load process's whole CPU time (user+system) by every
# command it sent, Google Benchmark's calibration runs included. ops/s is the side's own
# figure of its timed run.
#
# Prints per round ops/s and CPU per op of the load process and of the server, then per
# side min/median/max, and the ratios ours / redis-benchmark --threads 2 (min/median/max
# over the rounds) against the targets: ops/s >= 0.9 of it and load CPU/op <= 1.5x its.
# Exits 1 when a target is missed (median ratio).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BENCH=${KV_BENCH:-$ROOT/build/bench/kv_bench}
ROUNDS=${ROUNDS:-3}
SECONDS_PER=${SECONDS_PER:-5}
REQUESTS=${REQUESTS:-1000000}
LOAD_CPUS=${LOAD_CPUS:-2-3}
SERVER_CPU=${SERVER_CPU:-4}

[ -x "$BENCH" ] || { echo "build kv_bench first: ninja -C build kv_bench" >&2; exit 1; }
command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null ||
  { echo "redis-server and redis-benchmark are needed (apt-get install redis-server redis-tools)" >&2; exit 1; }

dir=$(mktemp -d /tmp/redis-compare-XXXXXX)
# The harness's free port: below the ephemeral range, where no client connection takes it first.
port=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import harness; print(harness.free_port())' "$ROOT/bench")
cleanup() {
  [ -f "$dir/redis.pid" ] && kill "$(cat "$dir/redis.pid")" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
taskset -c "$SERVER_CPU" redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no \
  --daemonize yes --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" --dir "$dir"
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done
for _ in $(seq 100); do [ -s "$dir/redis.pid" ] && break; sleep 0.1; done
[ -s "$dir/redis.pid" ] || { echo "redis-server did not start on port $port:" >&2; cat "$dir/redis.log" >&2; exit 1; }
server_pid=$(cat "$dir/redis.pid")

# CPU ticks (user+system) the server used so far.
server_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
# Commands of one kind the server ran so far (lower case: get, set).
served() {
  redis-cli -p "$port" info commandstats | tr -d '\r' |
    awk -F'[:,=]' -v c="cmdstat_$1" '$1 == c {print $3; found=1} END {if (!found) print 0}'
}
tick=$(getconf CLK_TCK)

results="$dir/results"
: >"$results"

# measure OP OUTPUT_PARSER COMMAND...: runs the load under /usr/bin/time; prints
# "ops/s load_us_per_op server_us_per_op commands".
measure() {
  local op=${1,,} parser=$2; shift 2
  local before after n0 n1
  n0=$(served "$op")
  before=$(server_ticks)
  /usr/bin/time -f "%U %S" -o "$dir/time" taskset -c "$LOAD_CPUS" "$@" >"$dir/out" 2>/dev/null
  after=$(server_ticks)
  n1=$(served "$op")
  python3 - "$parser" "$dir/out" "$dir/time" "$before" "$after" "$tick" "$n0" "$n1" <<'EOF'
import csv, sys
parser, out, timef, before, after, tick, n0, n1 = sys.argv[1:]
rows = [r for r in csv.reader(open(out)) if r]
if parser == "gbench":
    head = next(i for i, r in enumerate(rows) if r[0] == "name")
    row = dict(zip(rows[head], rows[head + 1]))
    if row.get("error_occurred") == "true":
        sys.exit("kv_bench: " + row.get("error_message", ""))
    ops = float(row["items_per_second"])
else:
    ops = float([r for r in rows if r[0] != "test"][0][1])
n = int(n1) - int(n0)
if n <= 0:
    sys.exit("the server counted no commands of this side")
user, system = map(float, open(timef).read().split()[-2:])
server = (float(after) - float(before)) / float(tick)
print(f"{ops:.0f} {(user + system) / n * 1e6:.2f} {server / n * 1e6:.2f} {n}")
EOF
}

run_side() {  # side op
  case $1 in
    ours)
      local lower=${2,,}
      NTA_TEST_REDIS=127.0.0.1:$port measure "$2" gbench "$BENCH" --benchmark_filter="^Redis${lower^}/.*threads:16\$" \
        --benchmark_min_time="$SECONDS_PER" --benchmark_format=csv ;;
    ref1) measure "$2" csv redis-benchmark -h 127.0.0.1 -p "$port" -c 16 -d 24 -n "$REQUESTS" -t "${2,,}" --csv ;;
    ref2) measure "$2" csv redis-benchmark -h 127.0.0.1 -p "$port" -c 16 -d 24 -n "$REQUESTS" -t "${2,,}" \
            --threads 2 --csv ;;
  esac
}

sides=(ours ref1 ref2)
for round in $(seq "$ROUNDS"); do
  for op in GET SET; do
    # The order rotates per round, so that no side always runs on a warmer (or fuller) server.
    line="round $round $op:"
    for k in 0 1 2; do
      side=${sides[$(( (k + round - 1) % 3 ))]}
      r=$(run_side "$side" "$op")
      echo "$op $side $r" >>"$results"
      line="$line $side $r |"
    done
    echo "$line  (ops/s, load us CPU/op, server us CPU/op, commands counted)"
  done
done

python3 - "$results" "$ROOT/bench/compare" <<'EOF'
import statistics, sys
sys.path.insert(0, sys.argv[2])
from targets import finish, verdict
data = {}
for line in open(sys.argv[1]):
    op, side, ops, load, server, n = line.split()
    data.setdefault((op, side), []).append((float(ops), float(load), float(server)))
label = {"ours": "ours", "ref1": "redis-benchmark", "ref2": "redis-benchmark --threads 2"}
def mmm(xs, f="{:.0f}"):
    xs = sorted(xs)
    return f"min {f.format(xs[0])} median {f.format(statistics.median(xs))} max {f.format(xs[-1])}"
missed = []
for op in ("GET", "SET"):
    for side in ("ours", "ref1", "ref2"):
        rows = data[(op, side)]
        print(f"{op} {label[side]:28s} ops/s {mmm([r[0] for r in rows])}; CPU us/op load "
              f"{mmm([r[1] for r in rows], '{:.2f}')}, server {mmm([r[2] for r in rows], '{:.2f}')}")
    for ref in ("ref1", "ref2"):
        ours, other = data[(op, "ours")], data[(op, ref)]
        rate = [o[0] / r[0] for o, r in zip(ours, other)]
        cpu = [o[1] / r[1] for o, r in zip(ours, other)]
        if ref == "ref2":  # the targets are held against the two-thread reference
            verdict(op, label[ref], rate, cpu, 0.9, 1.5, missed, unit="ops/s")
        else:
            print(f"{op} ours/{label[ref]} ops/s {mmm(rate, '{:.2f}')}; load CPU/op {mmm(cpu, '{:.2f}')}")
finish(missed)
EOF
