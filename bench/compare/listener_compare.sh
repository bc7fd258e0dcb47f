#!/usr/bin/env bash
# The listener rows, measured on the built server against nginx in the same run:
#   GET /health              vs nginx `return 200` of the same JSON
#   POST / { __typename }    vs nginx returning the same JSON
# Each round runs wrk (16 keep-alive connections) against build/nta and against nginx,
# the order alternating from round to round, with the servers pinned to SERVER_CPUS and
# wrk to WRK_CPUS (disjoint). nginx is tuned as one would run it: a worker per pinned
# core, reuseport, no access log, and keep-alive connections that are never closed for
# their number of requests (1.22 closes one after 1,000 by default).
# Prints, per row, requests/s and server CPU per request for each side (min/median/max
# over the rounds) and the per-round ratios ours/nginx of both (min/median/max), against
# the targets:
#   GET /health   req/s >= 1.1 of nginx's, CPU/request <= 1.0x (ahead of nginx)
#   POST /        req/s >= 0.9 of nginx's, CPU/request <= 1.2x
# and exits 1 when a median ratio misses its target.
#   bench/compare/listener_compare.sh [build dir]
#   ROUNDS=3 SECONDS_PER_ROUND=5 SERVER_CPUS=0,1 WRK_CPUS=2-5
#   SERVER_ENV='LD_PRELOAD=...': environment of build/nta only (bench/compare/alloc_trial.sh)
#   BEFORE=<build dir>: that build's nta runs as a third side on the same CPUs, in the same
#   rotation, and per row the ratios ours/before are printed against their own targets:
#   CPU/request <= 0.97x the build before's, req/s >= 1.0 of its (the change costs nothing)
# Also prints our server's VmHWM and its RSS after the load.
# Needs wrk and nginx (Debian: wrk, nginx-light).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-$here/../../build}")
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_ROUND:-5}
server_cpus=${SERVER_CPUS:-0,1}
server_env=${SERVER_ENV:-}
before_build=${BEFORE:+$(realpath "$BEFORE")}
wrk_cpus=${WRK_CPUS:-2-5}
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || { echo "needs nginx (apt-get install nginx-light)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# The harness's free port: below the ephemeral range, where no client connection takes it first.
free_port() { python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import harness; print(harness.free_port())' "$here/.."; }

ours_port=$(free_port)
nginx_port=$(free_port)
before_port=$(free_port)

# The bundled local configuration with quieter logs and free ports; the other listeners
# get ports of their own so that nothing collides with a running instance. The archive and
# search stand-ins that `make run` starts are not part of this road: their backends are off.
sed -e "s/log_level: debug/log_level: info/" \
    -e "/^  os:/,/^  elasticsearch:/ s/enabled: true/enabled: false/" \
    -e "/^  elasticsearch:/,/^  redis:/ s/enabled: true/enabled: false/" \
    -e "s/port: 8080/port: $ours_port/" -e "s/port: 9091/port: $(free_port)/" \
    -e "s/port: 8081/port: $(free_port)/" -e "s/port: 8082/port: $(free_port)/" \
    -e "s#\./local-data#$tmp/data#g" "$here/../../config/local.yaml" >"$tmp/nta.yaml"
if [[ -n $before_build ]]; then
  sed -e "s/log_level: debug/log_level: info/" \
      -e "/^  os:/,/^  elasticsearch:/ s/enabled: true/enabled: false/" \
      -e "/^  elasticsearch:/,/^  redis:/ s/enabled: true/enabled: false/" \
      -e "s/port: 8080/port: $before_port/" -e "s/port: 9091/port: $(free_port)/" \
      -e "s/port: 8081/port: $(free_port)/" -e "s/port: 8082/port: $(free_port)/" \
      -e "s#\./local-data#$tmp/before-data#g" "$here/../../config/local.yaml" >"$tmp/before.yaml"
fi

# One nginx worker per core the servers are pinned to.
workers=$(python3 -c '
import sys
n = 0
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    n += int(hi or lo) - int(lo) + 1
print(n)' "$server_cpus")
cat >"$tmp/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $tmp/body;
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    location = /health { default_type application/json; return 200 '{"message":"ok"}'; }
    location = / { default_type application/json; return 200 '{"data":{"__typename":"Query"}}'; }
  }
}
EOF
cat >"$tmp/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"query":"{ __typename }"}'
wrk.headers["Content-Type"] = "application/json"
EOF

# shellcheck disable=SC2086
(cd "$tmp" && NTA_JOB_DIRECTORY="$here/../../jobs" exec env $server_env taskset -c "$server_cpus" "$build/nta" --config "$tmp/nta.yaml" \
  >"$tmp/nta.log" 2>&1) &
pids+=($!)
taskset -c "$server_cpus" "$nginx_bin" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" >/dev/null 2>&1 &
pids+=($!)
ports=("$ours_port" "$nginx_port")
if [[ -n $before_build ]]; then
  # shellcheck disable=SC2086
  (cd "$tmp" && NTA_JOB_DIRECTORY="$here/../../jobs" exec env $server_env taskset -c "$server_cpus" "$before_build/nta" \
    --config "$tmp/before.yaml" >"$tmp/before.log" 2>&1) &
  pids+=($!)
  ports+=("$before_port")
fi
for port in "${ports[@]}"; do
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
  curl -sf "http://127.0.0.1:$port/health" >/dev/null || { echo "server on $port did not start" >&2; cat "$tmp/nta.log" >&2; exit 1; }
done
# Check both answer the GraphQL row alike before timing it.
ours_answer=$(curl -s -H 'Content-Type: application/json' -d '{"query":"{ __typename }"}' "http://127.0.0.1:$ours_port/")
[[ "$ours_answer" == '{"data":{"__typename":"Query"}}' ]] || { echo "unexpected answer: $ours_answer" >&2; exit 1; }

# CPU ticks (user + system) of a process and its children (nginx's workers).
ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1"); do
    [[ -r /proc/$p/stat ]] && total=$((total + $(awk '{print $14+$15}' "/proc/$p/stat")))
  done
  echo "$total"
}
nginx_master() { cat "$tmp/nginx.pid"; }

# load NAME PORT PID [wrk args]: one wrk round; prints "rps us_per_request".
load() {
  local port=$1 pid=$2 path=$3; shift 3
  local t0 t1 out total rps
  t0=$(ticks "$pid")
  out=$(taskset -c "$wrk_cpus" wrk -t4 -c16 -d"${secs}s" "$@" "http://127.0.0.1:$port$path")
  t1=$(ticks "$pid")
  total=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  python3 -c "print($rps, round(($t1-$t0)/$(getconf CLK_TCK)/$total*1e6, 2))"
}

ours_pid=$(pgrep -f "$tmp/nta.yaml" | head -1)
before_pid=$([[ -n $before_build ]] && pgrep -f "$tmp/before.yaml" | head -1 || true)
results=$tmp/results
for round in $(seq "$rounds"); do
  for row in health graphql; do
    if [[ $row == health ]]; then path=/health; extra=(); else path=/; extra=(-s "$tmp/post.lua"); fi
    # Alternating, so that neither side always runs on the machine the other warmed.
    if [[ -n $before_build ]]; then
      case $((round % 3)) in
        1) order=(ours before nginx) ;; 2) order=(before nginx ours) ;; 0) order=(nginx ours before) ;;
      esac
    elif (( round % 2 )); then order=(ours nginx); else order=(nginx ours); fi
    for side in "${order[@]}"; do
      if [[ $side == ours ]]; then
        echo "$round $row ours $(load "$ours_port" "$ours_pid" "$path" "${extra[@]}")" >>"$results"
      elif [[ $side == before ]]; then
        echo "$round $row before $(load "$before_port" "$before_pid" "$path" "${extra[@]}")" >>"$results"
      else
        echo "$round $row nginx $(load "$nginx_port" "$(nginx_master)" "$path" "${extra[@]}")" >>"$results"
      fi
    done
  done
done

sleep 1
echo "ours: VmHWM $(awk '/VmHWM/ {print $2}' "/proc/$ours_pid/status") kB, RSS after load $(awk '/VmRSS/ {print $2}' "/proc/$ours_pid/status") kB"

python3 - "$results" "$here" <<'PY'
import statistics, sys
sys.path.insert(0, sys.argv[2])
from targets import finish, verdict
rows = {}
for line in open(sys.argv[1]):
    rnd, row, side, rps, cpu = line.split()
    rows.setdefault(row, {}).setdefault(side, {})[rnd] = (float(rps), float(cpu))
# row: (least req/s ratio, most CPU/request ratio)
targets = {"health": (1.1, 1.0), "graphql": (0.9, 1.2)}
def mmm(xs, f=None):
    f = f or ("{:.0f}" if max(xs) > 100 else "{:.1f}")
    return f"{f.format(min(xs))} / {f.format(statistics.median(xs))} / {f.format(max(xs))}"
print(f"{'row':8} {'side':6} {'req/s min/med/max':>28} {'CPU us/req min/med/max':>26}")
missed = []
for row, sides in rows.items():
    for side, by_round in sides.items():
        xs = list(by_round.values())
        print(f"{row:8} {side:6} {mmm([x[0] for x in xs]):>28} {mmm([x[1] for x in xs]):>26}")
    paired = [(sides["ours"][r], sides["nginx"][r]) for r in sides["ours"] if r in sides["nginx"]]
    rate = [o[0] / n[0] for o, n in paired]
    cpu = [o[1] / n[1] for o, n in paired]
    verdict(f"{row:8}", "nginx", rate, cpu, *targets[row], missed)
    if "before" in sides:
        paired = [(sides["ours"][r], sides["before"][r]) for r in sides["ours"] if r in sides["before"]]
        verdict(f"{row:8}", "before", [o[0] / b[0] for o, b in paired], [o[1] / b[1] for o, b in paired], 1.0, 0.97,
                missed)
finish(missed)
PY
