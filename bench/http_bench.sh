#!/usr/bin/env bash
# Loads /health over keep-alive with wrk (16 connections, 4 threads, 5 s), plain and TLS,
# against `http_bench --serve`, and reports requests/s and the server's CPU per request.
# Usage: bench/http_bench.sh PATH/TO/http_bench
set -euo pipefail
bin=${1:?path to the http_bench binary}
tmp=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 -subj /CN=127.0.0.1 >/dev/null 2>&1
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

run() {
  local name=$1 scheme=$2; shift 2
  local p; p=$(port)
  "$bin" --serve "$p" "$@" & pid=$!
  for _ in $(seq 50); do curl -sk "$scheme://127.0.0.1:$p/health" >/dev/null && break; sleep 0.1; done
  local t0; t0=$(awk '{print $14+$15}' /proc/$pid/stat)
  local out; out=$(wrk -t4 -c16 -d5s "$scheme://127.0.0.1:$p/health")
  local t1; t1=$(awk '{print $14+$15}' /proc/$pid/stat)
  local total; total=$(echo "$out" | awk '/requests in/ {print $1}')
  local rps; rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  local hz; hz=$(getconf CLK_TCK)
  echo "$name: $rps requests/s, $total requests, server CPU $(python3 -c "print(round(($t1-$t0)/$hz/$total*1e6,1))") us/request"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
}

run plain http
run tls https "$tmp/cert.pem" "$tmp/key.pem"
