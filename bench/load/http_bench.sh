#!/usr/bin/env bash
# Loads /health over keep-alive with wrk (16 connections, 4 threads, 5 s), plain and TLS,
# against `http_bench --serve`, and reports requests/s and the server's CPU per request
# (user + system time of the server process over the run, divided by the requests).
# /health runs on the I/O threads; the "pool" rows mount it as a blocking route, so they
# show what the hand-off to the worker pool costs. Then the in-process cost of the
# request-metrics middleware per counted request, from the Google benchmarks.
# Usage: bench/load/http_bench.sh PATH/TO/http_bench   (wrk: apt-get install wrk)
# (http_floor_bench beside it gives the floor rows.)
set -euo pipefail
bin=${1:?path to the http_bench binary}
secs=${BENCH_SECONDS:-5}
tmp=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 -subj /CN=127.0.0.1 >/dev/null 2>&1
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# run NAME SCHEME ARGS...: serves with `http_bench --serve PORT ARGS` (or, with FLOOR=1,
# `http_floor_bench PORT ARGS`), loads it with wrk and prints the CPU per request.
run() {
  local name=$1 scheme=$2; shift 2
  local p; p=$(port)
  if [[ "${FLOOR:-0}" == 1 ]]; then "$floor" "$p" "$@" & pid=$!; else "$bin" --serve "$p" "$@" & pid=$!; fi
  for _ in $(seq 50); do curl -sk "$scheme://127.0.0.1:$p/health" >/dev/null && break; sleep 0.1; done
  local t0; t0=$(awk '{print $14+$15}' /proc/$pid/stat)
  local out; out=$(wrk -t4 -c16 -d"${secs}s" "$scheme://127.0.0.1:$p/health")
  local t1; t1=$(awk '{print $14+$15}' /proc/$pid/stat)
  local total; total=$(echo "$out" | awk '/requests in/ {print $1}')
  local rps; rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  local hz; hz=$(getconf CLK_TCK)
  printf '%-34s %10s requests/s %9s requests  server CPU %6s us/request\n' "$name" "$rps" "$total" \
    "$(python3 -c "print(round(($t1-$t0)/$hz/$total*1e6,1))")"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
}

# The floor: a bare epoll server with the same reply, so the rows above it can be read
# as "the listener layer adds ours minus the floor".
floor=$(dirname "$bin")/http_floor_bench
if [[ -x "$floor" ]]; then
  FLOOR=1 run "floor: bare epoll server, 2 loops" http 2
  FLOOR=1 run "floor: bare epoll server, 1 loop" http 1
fi

for io in 2 1; do
  export BENCH_IO=$io
  label="io=$io"
  BENCH_POOL=0 run "plain, inline, $label" http
  BENCH_POOL=0 run "tls, inline, $label" https "$tmp/cert.pem" "$tmp/key.pem"
  BENCH_POOL=1 run "plain, pool, $label" http
  BENCH_POOL=1 run "tls, pool, $label" https "$tmp/cert.pem" "$tmp/key.pem"
done

"$bin" --benchmark_filter='BM_RouterCounted' --benchmark_format=csv 2>/dev/null | python3 -c '
import csv, sys
rows = {r["name"]: float(r["cpu_time"]) for r in csv.DictReader(l for l in sys.stdin if l.startswith(("name", "\"BM_")))}
w, wo = rows["BM_RouterCountedWithMetrics"], rows["BM_RouterCountedWithoutMetrics"]
print(f"request-metrics middleware: {w - wo:.0f} ns per counted request ({w:.0f} ns with, {wo:.0f} ns without)")
'
