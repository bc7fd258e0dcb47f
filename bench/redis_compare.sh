#!/usr/bin/env bash
# GET and SET of 24-byte values from 16 threads through our Redis client (kv_bench's
# RedisGet/RedisSet at 16 threads) against redis-benchmark -c 16 -d 24 on the same
# redis-server, rounds alternating. The server and the load run on disjoint cores.
#
#   bench/redis_compare.sh            (ROUNDS=3 SECONDS_PER=5 REQUESTS=1000000 by default)
#
# redis-benchmark is one thread unless REF_THREADS=N gives it N (it then has the two load
# cores as the client's threads do).
#
# Prints per round ops/s and CPU per op of the load process (user+system) and of the
# server, then min/median/max per side and the median ratio ours/reference.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=${KV_BENCH:-$ROOT/build/bench/kv_bench}
ROUNDS=${ROUNDS:-3}
SECONDS_PER=${SECONDS_PER:-5}
REQUESTS=${REQUESTS:-1000000}
LOAD_CPUS=${LOAD_CPUS:-2-3}
SERVER_CPU=${SERVER_CPU:-4}
REF_THREADS=${REF_THREADS:-}

[ -x "$BENCH" ] || { echo "build kv_bench first: ninja -C build kv_bench" >&2; exit 1; }
command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null ||
  { echo "redis-server and redis-benchmark are needed (apt-get install redis-server redis-tools)" >&2; exit 1; }

dir=$(mktemp -d /tmp/redis-compare-XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cleanup() {
  [ -f "$dir/redis.pid" ] && kill "$(cat "$dir/redis.pid")" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
taskset -c "$SERVER_CPU" redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no \
  --daemonize yes --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" --dir "$dir"
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done
while [ ! -s "$dir/redis.pid" ]; do sleep 0.1; done
server_pid=$(cat "$dir/redis.pid")

# CPU ticks (user+system) the server used so far.
server_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
tick=$(getconf CLK_TCK)

results="$dir/results"
: >"$results"

run_ours() {  # op -> "ops/s load_us_per_op server_us_per_op"
  local op=${1,,} before after
  before=$(server_ticks)
  NTA_TEST_REDIS=127.0.0.1:$port /usr/bin/time -f "%U %S" -o "$dir/time" \
    taskset -c "$LOAD_CPUS" "$BENCH" --benchmark_filter="^Redis${op^}/.*threads:16\$" \
    --benchmark_min_time="$SECONDS_PER" --benchmark_format=csv >"$dir/out" 2>/dev/null
  after=$(server_ticks)
  python3 - "$dir/out" "$dir/time" "$before" "$after" "$tick" <<'EOF'
import csv, sys
rows = [r for r in csv.reader(open(sys.argv[1])) if r]
head = next(i for i, r in enumerate(rows) if r[0] == "name")
names = rows[head]
row = dict(zip(names, rows[head + 1]))
if row.get("error_occurred") == "true":
    sys.exit("kv_bench: " + row.get("error_message", ""))
ops = float(row["items_per_second"])
iters = float(row["iterations"])
user, system = map(float, open(sys.argv[2]).read().split()[-2:])
server = (float(sys.argv[4]) - float(sys.argv[3])) / float(sys.argv[5])
print(f"{ops:.0f} {(user + system) / iters * 1e6:.2f} {server / iters * 1e6:.2f}")
EOF
}

run_ref() {  # op -> "ops/s load_us_per_op server_us_per_op"
  local op=$1 before after
  before=$(server_ticks)
  /usr/bin/time -f "%U %S" -o "$dir/time" taskset -c "$LOAD_CPUS" \
    redis-benchmark -h 127.0.0.1 -p "$port" -c 16 -d 24 -n "$REQUESTS" -t "${op,,}" ${REF_THREADS:+--threads "$REF_THREADS"} --csv >"$dir/out" 2>/dev/null
  after=$(server_ticks)
  python3 - "$dir/out" "$dir/time" "$before" "$after" "$tick" "$REQUESTS" <<'EOF'
import csv, sys
rows = [r for r in csv.reader(open(sys.argv[1])) if r and r[0] != "test"]
ops = float(rows[0][1])
n = float(sys.argv[6])
user, system = map(float, open(sys.argv[2]).read().split()[-2:])
server = (float(sys.argv[4]) - float(sys.argv[3])) / float(sys.argv[5])
print(f"{ops:.0f} {(user + system) / n * 1e6:.2f} {server / n * 1e6:.2f}")
EOF
}

for round in $(seq "$ROUNDS"); do
  for op in GET SET; do
    ours=$(run_ours "$op")
    ref=$(run_ref "$op")
    echo "round $round $op: ours $ours | redis-benchmark $ref   (ops/s, load us CPU/op, server us CPU/op)"
    echo "$op ours $ours" >>"$results"
    echo "$op ref $ref" >>"$results"
  done
done

python3 - "$results" <<'EOF'
import statistics, sys
data = {}
for line in open(sys.argv[1]):
    op, side, ops, load, server = line.split()
    data.setdefault((op, side), []).append((float(ops), float(load), float(server)))
for op in ("GET", "SET"):
    med = {}
    for side, label in (("ours", "ours"), ("ref", "redis-benchmark")):
        rows = data[(op, side)]
        ops = [r[0] for r in rows]
        med[side] = statistics.median(ops)
        print(f"{op} {label:15s} ops/s min {min(ops):.0f} median {med[side]:.0f} max {max(ops):.0f}; "
              f"median CPU/op load {statistics.median(r[1] for r in rows):.2f} us, "
              f"server {statistics.median(r[2] for r in rows):.2f} us")
    print(f"{op} median ratio ours/redis-benchmark: {med['ours'] / med['ref']:.2f}")
EOF
