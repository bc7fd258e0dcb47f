#!/usr/bin/env bash
# Loads two organization API routes of the built server with wrk (16 connections, 4
# threads, BENCH_SECONDS, default 10 s) and, in the same run, pgbench -M extended -c 16
# with the statements each route sends to PostgreSQL, then compares:
#   listing:       GET /organization/org_a/regions (25 of 2,500 regions, basic credentials)
#                  against BEGIN; page; count; ROLLBACK
#   configuration: GET /organization/org_a/region/R/config (SSO multi-tenant: JWT check and
#                  the region-ownership count) against BEGIN; count; ROLLBACK
# The server sends a route's statements in one pipeline (one write, one wait), so the
# reference does too: pgbench sends the script between \startpipeline and \endpipeline
# ("pgbench pipelined", the one the targets are measured against). pgbench sending one
# statement at a time, waiting for each answer ("pgbench one by one"), is printed beside it.
# The server and pgbench (the reference: the same statements sent without the service)
# run pinned to SERVER_CPUS (default 0,1), wrk to LOAD_CPUS (default 2-5); PostgreSQL is
# pinned to PG_CPUS when that is set (its processes are left alone otherwise). Each row
# runs ROUNDS rounds (default 3), the order of the two sides alternating.
# Printed per round and then min/median/max over the rounds: requests (transactions) per
# second, the server's CPU per request (user + system time from /proc over the run) and
# pgbench's own CPU per transaction (getrusage of the child) for both ways of sending, the
# load averages at the end of the round, and the ratios ours/pgbench.
# Targets per row (median ratios, against pgbench pipelined): req/s >= 1.0 of pgbench's
# tps on both rows; server CPU per request at most 1.3x pgbench's per transaction for the
# listing and 1.8x for the configuration. The script exits 1 when one is missed.
# With HANDOFFS=1 it counts instead, per request of one client at a time (HANDOFF_CLIENTS
# at a time when set): the server's and pgbench's (both ways) context switches and futex
# calls (handoffs below; needs strace).
# With CALLGRIND=N it runs the server under callgrind instead and counts its instructions
# per request over N requests sent one after another on one connection (after N/10 of
# warm-up), and those of 1,000 transactions of one pgbench client over the statements,
# both ways (needs valgrind). CALLGRIND_KEEP=DIR keeps the server's profiles there (NAME.cg).
# Usage: bench/compare/org_api.sh PATH/TO/nta   with NTA_TEST_PG_URL set (scripts/services start DIR;
# source DIR/env). Needs wrk and pgbench (scripts/deps.sh --test).
set -euo pipefail
bin=$(realpath "${1:?path to the nta binary}")
secs=${BENCH_SECONDS:-10}
rounds=${ROUNDS:-3}
server_cpus=${SERVER_CPUS:-0,1}
load_cpus=${LOAD_CPUS:-2-5}
pg=${NTA_TEST_PG_URL:?start the test services (scripts/services) and source their env}
here=$(cd "$(dirname "$0")/../.." && pwd)
pgbench=$(command -v pgbench || ls /usr/lib/postgresql/*/bin/pgbench | tail -n 1)
tmp=$(mktemp -d)
db="nta_orgbench_$$"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  psql "$pg" -X -q -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# The harness's free port: below the ephemeral range, where no client connection takes it first.
port() { python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import harness; print(harness.free_port())' "$here/bench"; }
dburl="${pg%/*}/$db"
psql "$pg" -X -q -c "CREATE DATABASE $db" >/dev/null
# "host:port" and user of the URL, for the server's settings.
read -r pghost pgport pguser < <(python3 -c '
import sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1]); print(u.hostname, u.port or 5432, u.username or "postgres")' "$pg")

# start NAME QUERY_AUTH: the server with the query listener's authentication settings.
start() {
  local name=$1 auth=$2
  qport=$(port)
  cat >"$tmp/$name.yaml" <<EOF
admin: {log_level: error, prometheus: {namespace: nta}}
database: {enabled: true, host: "$pghost", port: $pgport, user: "$pguser", password: "", database: "$db"}
auth0: {enabled: true, mock: true, domain: "tenant.example"}
ssl_dir: $tmp/ssl
jobs: {enabled: false}
kv_store: {enabled: true, use_local_kv: true, local_kv_dir: $tmp/kv-$name}
backends: {os: {enabled: false}, elasticsearch: {enabled: false}, redis: {enabled: false},
           nta: {enabled: false}, file: {enabled: false}}
http:
  query: {host: 127.0.0.1, port: "$qport", no_tls: true, enabled: true, $auth}
  metrics: {host: 127.0.0.1, port: "$(port)", no_tls: true, enabled: false}
  admin: {host: 127.0.0.1, port: "$(port)", no_tls: true, enabled: false}
  upload: {host: 127.0.0.1, port: "$(port)", no_tls: true, enabled: false}
EOF
  local wrap=()
  cgout=$tmp/$name.cg
  [[ -n ${CALLGRIND:-} ]] && wrap=(valgrind --tool=callgrind --instr-atstart=no "--callgrind-out-file=$cgout")
  (cd "$tmp" && exec taskset -c "$server_cpus" ${wrap[@]+"${wrap[@]}"} "$bin" --config "$tmp/$name.yaml" >"$tmp/$name.log" 2>&1) &
  server=$!
  pids+=("$server")
  for _ in $(seq 300); do curl -s "http://127.0.0.1:$qport/health" >/dev/null && return; sleep 0.1; done
  echo "server $name did not start:" >&2; cat "$tmp/$name.log" >&2; exit 1
}

cpu() { awk '{print $14+$15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# load NAME URL HEADER...: wrk against the server; sets rps and us (server CPU per request).
load() {
  local name=$1 url=$2; shift 2
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  local status; status=$(curl -s -o "$tmp/probe" -w '%{http_code}' "${args[@]}" "$url")
  [[ $status == 200 ]] || { echo "$name answers $status: $(cat "$tmp/probe")" >&2; exit 1; }
  local t0; t0=$(cpu "$server")
  local out; out=$(taskset -c "$load_cpus" wrk -t4 -c16 -d"${secs}s" "${args[@]}" "$url")
  local t1; t1=$(cpu "$server")
  if echo "$out" | grep -q "Non-2xx"; then echo "$name: non-2xx answers" >&2; echo "$out" >&2; exit 1; fi
  local total; total=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  us=$(python3 -c "print(round(($t1-$t0)/$hz/$total*1e6,1))")
}

# bench SCRIPT: pgbench -M extended -c16 over the script; sets tps and pus (pgbench's CPU
# per transaction).
bench() {
  read -r tps pus < <(python3 - "$pgbench" "$dburl" "$1" "$secs" "$server_cpus" <<'EOF'
import re, resource, subprocess, sys
pgbench, url, script, secs, cpus = sys.argv[1:]
out = subprocess.run(["taskset", "-c", cpus, pgbench, "-n", "-M", "extended", "-c", "16", "-j", "4", "-T", secs,
                      "-f", script, url],
                     capture_output=True, text=True, check=True).stdout
r = resource.getrusage(resource.RUSAGE_CHILDREN)
tps = float(re.search(r"tps = ([0-9.]+)", out).group(1))
done = int(re.search(r"number of transactions actually processed: (\d+)", out).group(1))
print(round(tps), round((r.ru_utime + r.ru_stime) / done * 1e6, 1))
EOF
)
}

# pipelined SCRIPT: the script's statements between \startpipeline and \endpipeline, as
# the server sends them (one write, one wait); prints the new script's path.
pipelined() {
  { echo '\startpipeline'; cat "$1"; echo '\endpipeline'; } >"${1%.sql}.pipelined.sql"
  echo "${1%.sql}.pipelined.sql"
}

# futex_calls FILE: the futex calls of an strace log, as "all waits wakes".
futex_calls() {
  awk '/futex\(/ {n++} /FUTEX_WAIT/ {w++} /FUTEX_WAKE/ {k++} END {print n+0, w+0, k+0}' "$1"
}

# switches PID: "tid voluntary nonvoluntary" for each thread of the process.
switches() {
  local f
  for f in /proc/"$1"/task/*/status; do
    awk -v t="${f//[^0-9]/ }" '/^voluntary_ctxt_switches/ {v=$2} /^nonvoluntary_ctxt_switches/ {n=$2}
      END {split(t, a, " "); print a[2], v, n}' "$f" 2>/dev/null || true
  done
}

# handoffs NAME SQL URL HEADER...: HANDOFF_CLIENTS clients (default 1: each request sent
# after the answer to the one before) against the server (wrk, after a second of warm-up
# so that the threads that serve are there), and pgbench with as many over the same
# statements. Counted per request: the server's context switches, voluntary and not,
# summed over its threads from /proc (a thread that ends during the run is left out: the
# count of those is printed), and pgbench's (getrusage of the child); then, in a second
# run of each under strace, futex calls (all, waits, wakes).
handoffs() {
  local name=$1 sql=$2 url=$3; shift 3
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  local c=${HANDOFF_CLIENTS:-1}
  local t=$(( c < 4 ? c : 4 ))
  local out n
  taskset -c "$load_cpus" wrk -t"$t" -c"$c" -d1s "${args[@]}" "$url" >/dev/null
  switches "$server" >"$tmp/sw0"
  out=$(taskset -c "$load_cpus" wrk -t"$t" -c"$c" -d"${secs}s" "${args[@]}" "$url")
  switches "$server" >"$tmp/sw1"
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  read -r vol invol gone < <(awk 'NR == FNR {v[$1] = $2; i[$1] = $3; next}
    {dv += $2 - v[$1]; di += $3 - i[$1]; seen[$1] = 1}
    END {for (t in v) if (!(t in seen)) g++; print dv, di, g + 0}' "$tmp/sw0" "$tmp/sw1")
  strace -f -qq -e trace=futex -p "$server" -o "$tmp/strace" &
  local st=$!
  sleep 1
  out=$(taskset -c "$load_cpus" wrk -t"$t" -c"$c" -d"${secs}s" "${args[@]}" "$url")
  kill -INT "$st"; wait "$st" || true
  local sn; sn=$(echo "$out" | awk '/requests in/ {print $1}')
  read -r fa fw fk < <(futex_calls "$tmp/strace")
  local refs=() script
  for script in "$(pipelined "$sql")" "$sql"; do
  read -r pn pvol pinvol < <(python3 - "$pgbench" "$dburl" "$script" "$secs" "$server_cpus" "$c" "$t" <<'PY'
import re, resource, subprocess, sys
pgbench, url, script, secs, cpus, c, t = sys.argv[1:]
out = subprocess.run(["taskset", "-c", cpus, pgbench, "-n", "-M", "extended", "-c", c, "-j", t, "-T", secs,
                      "-f", script, url], capture_output=True, text=True, check=True).stdout
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(re.search(r"actually processed: (\d+)", out).group(1), r.ru_nvcsw, r.ru_nivcsw)
PY
)
  local pout
  pout=$(strace -f -qq -e trace=futex -o "$tmp/strace" taskset -c "$server_cpus" "$pgbench" -n -M extended -c "$c" \
    -j "$t" -T "$secs" -f "$script" "$dburl")
  local psn; psn=$(echo "$pout" | awk '/actually processed/ {print $NF}')
  read -r pfa pfw pfk < <(futex_calls "$tmp/strace")
  refs+=("$pn" "$pvol" "$pinvol" "$psn" "$pfa")
  done
  python3 - "$name" "$n" "$vol" "$invol" "$gone" "$sn" "$fa" "$fw" "$fk" "${refs[@]}" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$c" <<'PY'
import sys
name, n, vol, invol, gone, sn, fa, fw, fk = sys.argv[1:10]
refs, (load, c) = sys.argv[10:20], sys.argv[20:]
per = lambda a, b: float(a) / max(float(b), 1)
print(f"{name:14} per request ({c} at a time): server {per(vol, n):.2f} + {per(invol, n):.2f} context switches "
      f"(voluntary + not; {n} requests, {gone} threads ended), futex {per(fa, sn):.2f} (waits {per(fw, sn):.2f}, "
      f"wakes {per(fk, sn):.2f}; {sn} requests under strace) | load {load}")
for way, (pn, pvol, pinvol, psn, pfa) in zip(["pipelined", "one by one"], [refs[:5], refs[5:]]):
    print(f"{'':14} pgbench {way:10}: {per(pvol, pn):.2f} + {per(pinvol, pn):.2f} context switches ({pn} tx), "
          f"futex {per(pfa, psn):.2f}")
PY
}

# sequential URL N HEADER...: N GET requests on one keep-alive connection, each sent after
# the answer to the one before; exits 1 unless every answer is 200.
sequential() {
  python3 - "$@" <<'PY'
import socket, sys, urllib.parse
url, n, headers = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
u = urllib.parse.urlsplit(url)
req = (f"GET {u.path} HTTP/1.1\r\nHost: {u.netloc}\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n").encode()
s = socket.create_connection((u.hostname, u.port))
buf = b""
for _ in range(n):
    s.sendall(req)
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, buf = buf.split(b"\r\n\r\n", 1)
    length = next(int(l.split(b":", 1)[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    while len(buf) < length:
        buf += s.recv(65536)
    buf = buf[length:]
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit(f"answered {head.split(b' ', 2)[1].decode()}")
PY
}

# instructions NAME SQL URL HEADER...: callgrind's count per request of the server over
# CALLGRIND requests, and per transaction of one pgbench client over the statements.
instructions() {
  local name=$1 sql=$2 url=$3; shift 3
  local n=$CALLGRIND
  sequential "$url" $(( n / 10 + 1 )) "$@"
  callgrind_control -i on "$server" >/dev/null
  sequential "$url" "$n" "$@"
  callgrind_control -i off "$server" >/dev/null
  callgrind_control -d "$server" >/dev/null
  for _ in $(seq 100); do compgen -G "$cgout.*" >/dev/null && break; sleep 0.1; done
  sleep 0.5
  local ours; ours=$(callgrind_annotate "$cgout".* | awk '/PROGRAM TOTALS/ && !n++ {gsub(",", "", $1); print $1}')
  [[ -n ${CALLGRIND_KEEP:-} ]] && cat "$cgout".* >"$CALLGRIND_KEEP/$name.cg"
  rm -f "$cgout".*
  # The program itself: /usr/bin/pgbench may be a wrapper script.
  local real; real=$(ls /usr/lib/postgresql/*/bin/pgbench 2>/dev/null | tail -n 1 || true)
  local theirs=() script
  for script in "$(pipelined "$sql")" "$sql"; do
    valgrind --tool=callgrind "--callgrind-out-file=$tmp/pgbench.cg" "${real:-$pgbench}" -n -M extended -c 1 -t 1000 \
      -f "$script" "$dburl" >/dev/null 2>&1
    theirs+=("$(callgrind_annotate "$tmp/pgbench.cg" | awk '/PROGRAM TOTALS/ && !n++ {gsub(",", "", $1); print $1}')")
    rm -f "$tmp/pgbench.cg"
  done
  python3 -c "import sys; o, p, q, n = map(float, sys.argv[1:5]); print(f'{sys.argv[5]:14} instructions per request: server {o / n:,.0f} | pgbench per transaction (start-up included) pipelined {p / 1000:,.0f}, one by one {q / 1000:,.0f} | load {sys.argv[6]}')" \
    "$ours" "${theirs[@]}" "$n" "$name" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# rounds NAME SQL URL HEADER...: ROUNDS rounds of both sides, alternating which goes first;
# each round's figures go to $tmp/rows.
rounds() {
  local name=$1 sql=$2; shift 2
  if [[ -n ${HANDOFFS:-} ]]; then handoffs "$name" "$sql" "$@"; return; fi
  if [[ -n ${CALLGRIND:-} ]]; then instructions "$name" "$sql" "$@"; return; fi
  local r piped ptps ppus stps spus
  piped=$(pipelined "$sql")
  both() { bench "$piped"; ptps=$tps ppus=$pus; bench "$sql"; stps=$tps spus=$pus; }
  for r in $(seq "$rounds"); do
    if (( r % 2 )); then load "$name" "$@"; both; else both; load "$name" "$@"; fi
    tps=$stps pus=$spus
    printf '%-14s round %d: server %8s req/s %7s us CPU/req | pgbench pipelined %8s tps %7s us CPU/tx | one by one %8s tps %7s us CPU/tx | load %s\n' \
      "$name" "$r" "$rps" "$us" "$ptps" "$ppus" "$tps" "$pus" "$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "$name $rps $us $ptps $ppus $tps $pus" >>"$tmp/rows"
  done
}

summary() {
  python3 - "$tmp/rows" "$here/bench/compare" <<'EOF'
import statistics, sys
sys.path.insert(0, sys.argv[2])
from targets import finish, spread, verdict
rows = {}
for line in open(sys.argv[1]):
    name, *v = line.split()
    rows.setdefault(name, []).append([float(x) for x in v])
def mmm(xs, f="{:.0f}"):
    return f"{f.format(min(xs))} / {f.format(statistics.median(xs))} / {f.format(max(xs))}"
# Per row: least ratio of req/s to pgbench's tps, most ratio of CPU per request.
targets = {"listing": (1.0, 1.3), "configuration": (1.0, 1.8)}
missed = []
for name, rs in rows.items():
    least, most = targets[name]
    print(f"{name:14} server req/s {mmm([r[0] for r in rs])}, CPU us/req {mmm([r[1] for r in rs], '{:.1f}')} | "
          f"pgbench pipelined tps {mmm([r[2] for r in rs])}, CPU us/tx {mmm([r[3] for r in rs], '{:.1f}')} | "
          f"one by one tps {mmm([r[4] for r in rs])}, CPU us/tx {mmm([r[5] for r in rs], '{:.1f}')}  "
          "(min / median / max)")
    verdict(f"{name:14}", "pgbench pipelined", [r[0] / r[2] for r in rs], [r[1] / r[3] for r in rs], least, most,
            missed, unit="tps")
    # Beside it, for comparison with the one-by-one reference; not a target.
    print(f"{name:14} ours/pgbench one by one tps {spread([r[0] / r[4] for r in rs])}; "
          f"CPU/op {spread([r[1] / r[5] for r in rs])} (for comparison)")
finish(missed)
EOF
}

if [[ -n ${PG_CPUS:-} ]]; then
  # The postmaster and every backend it forks from now on.
  pgpid=$(psql "$pg" -X -At -c "SELECT pg_backend_pid()")
  pgmaster=$(ps -o ppid= -p "$pgpid" 2>/dev/null | tr -d ' ' || true)
  [[ -n $pgmaster ]] && taskset -a -cp "$PG_CPUS" "$pgmaster" >/dev/null
fi

# Basic credentials: the listing.
start basic 'user: "bench", password: "bench-pass"'
# 100 organizations of 25 regions each; org_a is one of them.
psql "$dburl" -X -q -v ON_ERROR_STOP=1 -c "
INSERT INTO regions (id, name, description, created, org)
SELECT gen_random_uuid()::text, 'region-' || r, 'd', 1700000000 + r,
       CASE WHEN o = 0 THEN 'org_a' ELSE 'org_' || o END
FROM generate_series(0, 99) o, generate_series(1, 25) r" >/dev/null
auth="Authorization: Basic $(printf 'bench:bench-pass' | base64)"
cat >"$tmp/listing.sql" <<'EOF'
BEGIN;
SELECT id, name, description, created FROM regions WHERE org = 'org_a' ORDER BY name ASC LIMIT 20 OFFSET 0;
SELECT count(id) FROM regions WHERE org = 'org_a';
ROLLBACK;
EOF
rounds listing "$tmp/listing.sql" "http://127.0.0.1:$qport/organization/org_a/regions" "$auth"
kill "$server"; wait "$server" 2>/dev/null || true

# SSO multi-tenant: the region configuration behind the JWT and region checks.
python3 "$here/tests/standins/oidc_issuer.py" >"$tmp/issuer.out" &
pids+=($!)
for _ in $(seq 50); do grep -q PORT "$tmp/issuer.out" 2>/dev/null && break; sleep 0.1; done
iport=$(awk '/PORT/ {print $2}' "$tmp/issuer.out")
start sso "sso: {issuer: \"http://127.0.0.1:$iport/\"}"
region=$(psql "$dburl" -X -At -c "SELECT id FROM regions WHERE org = 'org_a' ORDER BY name LIMIT 1")
token=$(curl -s -X POST "http://127.0.0.1:$iport/_mint" -d "{\"claims\": {\"aud\": \"$region\", \"org_id\": \"org_a\",
  \"permissions\": [\"query:region\"], \"sub\": \"user|bench\"}}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
cat >"$tmp/check.sql" <<EOF
BEGIN;
SELECT count(id) FROM regions WHERE id = '$region' AND org = 'org_a';
ROLLBACK;
EOF
rounds configuration "$tmp/check.sql" "http://127.0.0.1:$qport/organization/org_a/region/$region/config" \
  "Authorization: Bearer $token" "NTA-Organization: org_a"
[[ -n ${HANDOFFS:-}${CALLGRIND:-} ]] || summary
