#!/usr/bin/env bash
# The allocator trial: the built server (and our GraphQL engine's bench) under glibc's
# malloc, jemalloc and mimalloc by LD_PRELOAD, and glibc with fixed mmap and trim
# thresholds (GLIBC_TUNABLES), on
#   bench/compare/listener_compare.sh   GET /health and POST / {__typename}: req/s, CPU us/request
#   bench/compare/upload_load.py        uploads (file backend): uploads/s, CPU us/upload
#   bench/compare/graphql_compare.sh    our engine's ns per case (geometric mean over the cases)
#   bench/load/http_memory.py b, d   VmHWM growth of 1,000 x 960 KB unfinished headers; RSS after
#                               1,200 pending TLS handshakes are closed
# and VmHWM and RSS after the listener and upload loads. Each round runs every allocator,
# the order rotating from round to round, each bench for one of its own rounds; the table
# gives min / median / max over the rounds. An allocator is adopted only when its median
# is better than glibc's on every speed row (req/s up, CPU down, ns down) and no worse on
# every memory row; the script prints the choice.
#   bench/compare/alloc_trial.sh [build dir]     ROUNDS=3 SERVER_CPUS=0,1 CLIENT_CPUS=2-5
# Exits 1 when a bench of a round produced no figures (a failed run, not a missed target:
# the benches' own targets are theirs to print).
# Needs libjemalloc2 and libmimalloc2.0 (scripts/deps.sh --bench), and what the four
# benches need.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
rounds=${ROUNDS:-3}
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2-5}
lib=/usr/lib/x86_64-linux-gnu
declare -A env_of=(
  [glibc]=""
  # background_thread: decay of unused pages without waiting for the next allocation, as
  # jemalloc's users run it in servers.
  [jemalloc]="LD_PRELOAD=$lib/libjemalloc.so.2 MALLOC_CONF=background_thread:true"
  [mimalloc]="LD_PRELOAD=$lib/libmimalloc.so.2"
  # Fixed thresholds: buffers of 128 KiB and more are mapped and unmapped at free, and the
  # heap's top is trimmed past 128 KiB (glibc raises both as it goes by default).
  [glibc-tuned]="GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072"
)
sides=(glibc jemalloc mimalloc glibc-tuned)
for f in "$lib/libjemalloc.so.2" "$lib/libmimalloc.so.2"; do
  [[ -r $f ]] || { echo "needs $f (scripts/deps.sh --bench)" >&2; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at start; server CPUs $server_cpus, clients $client_cpus"

for round in $(seq "$rounds"); do
  # Rotate the order, so that no allocator always runs first or on the same warm machine.
  order=("${sides[@]:$(((round - 1) % ${#sides[@]}))}" "${sides[@]:0:$(((round - 1) % ${#sides[@]}))}")
  for side in "${order[@]}"; do
    e=${env_of[$side]}
    log=$out/$side.$round
    echo "round $round: $side ($(cut -d' ' -f1 /proc/loadavg))"
    ROUNDS=1 SERVER_CPUS=$server_cpus WRK_CPUS=$client_cpus SERVER_ENV=$e \
      "$here/listener_compare.sh" "$build" >"$log.listener" 2>&1 || true
    python3 "$here/upload_load.py" --bin "$build/nta" --minimal-bin "$build/bench/upload_minimal_server" \
      --client-bin "$build/bench/upload_load_bench" --rounds 1 --no-loop --server-cpus "$server_cpus" \
      --client-cpus "$client_cpus" --server-env "$e" >"$log.upload" 2>&1 || true
    CORE=${server_cpus%%[,-]*} ROUNDS=1 SERVER_ENV=$e "$here/graphql_compare.sh" "$build" >"$log.graphql" 2>&1 || true
    python3 "$here/../load/http_memory.py" --bin "$build/nta" --cases b,d --rounds 1 --server-cpus "$server_cpus" \
      --client-cpus "$client_cpus" --server-env "$e" >"$log.memory" 2>&1 || true
  done
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at end"

python3 - "$out" "$rounds" "${sides[@]}" <<'PY'
import math, os, re, statistics, sys
out, rounds, sides = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
# row: (file, pattern of one figure, better: +1 larger, -1 smaller, 0 memory: smaller or
# equal within 1 MiB, None: not judged)
rows = [
    # Absolute figures drift with the shared machine's load: shown, not judged (None).
    ("health req/s", "listener", r"^health\s+ours\s+([\d.]+) /", None),
    ("health CPU us/req", "listener", r"^health\s+ours\s+\S+ / \S+ / \S+\s+([\d.]+) /", None),
    ("graphql req/s", "listener", r"^graphql\s+ours\s+([\d.]+) /", None),
    ("graphql CPU us/req", "listener", r"^graphql\s+ours\s+\S+ / \S+ / \S+\s+([\d.]+) /", None),
    ("upload uploads/s", "upload", r"^ours\s+uploads/s min ([\d.]+)", None),
    ("upload CPU us/upload", "upload", r"^ours\s+uploads/s.*CPU us/upload min ([\d.]+)", None),
    ("engine ns (geomean)", "graphql", "ns", None),
    # Each against its reference in the same round: what the choice is made on.
    ("health /nginx req/s", "listener", r"^health\s+ours/nginx req/s ([\d.]+) /", 1),
    ("health /nginx CPU/req", "listener", r"^health\s+ours/nginx req/s .*CPU/op ([\d.]+) /", -1),
    ("graphql /nginx req/s", "listener", r"^graphql\s+ours/nginx req/s ([\d.]+) /", 1),
    ("graphql /nginx CPU/req", "listener", r"^graphql\s+ours/nginx req/s .*CPU/op ([\d.]+) /", -1),
    ("upload /minimal uploads/s", "upload", r"^ratio ours/minimal uploads/s min ([\d.]+)", 1),
    ("upload /minimal CPU/upload", "upload", r"^ratio ours/minimal CPU/upload min ([\d.]+)", -1),
    ("engine x graphql-js (geomean)", "graphql", "ratio", 1),
    ("listener VmHWM MiB", "listener", r"^ours: VmHWM (\d+) kB", 0),
    ("listener RSS after MiB", "listener", r"RSS after load (\d+) kB", 0),
    ("upload VmHWM MiB", "upload", r"^ours: VmHWM ([\d.]+) MiB", 0),
    ("upload RSS after MiB", "upload", r"^ours: VmHWM.*RSS after load ([\d.]+) MiB", 0),
    ("unfinished hdr VmHWM +MiB", "memory", r"^b unfinished headers: .*VmHWM growth MiB ([-\d.]+) /", 0),
    ("unfinished hdr RSS after +MiB", "memory", r"^b unfinished headers: .*RSS after close MiB ([-\d.]+) /", 0),
    ("TLS pending RSS held +MiB", "memory", r"^d pending TLS handshakes: .*RSS growth held MiB ([-\d.]+) /", 0),
    ("TLS pending RSS after +MiB", "memory", r"^d pending TLS handshakes: .*RSS after close MiB ([-\d.]+) /", 0),
]
case_line = re.compile(r"^(\w+(?:Cold|Cached))\s+(\d+)\s+\d+\s+([\d.]+)x")
def figure(text, pattern, name):
    if pattern in ("ns", "ratio"):
        got = [float(m.group(2 if pattern == "ns" else 3)) for m in map(case_line.match, text.splitlines()) if m]
        return math.exp(sum(map(math.log, got)) / len(got)) if got else None
    m = re.search(pattern, text, re.M)
    if not m:
        return None
    v = float(m.group(1))
    return v / 1024 if "kB" in pattern else v
table, failed = {}, []
for side in sides:
    for r in range(1, rounds + 1):
        for name, f, pattern, _ in rows:
            path = os.path.join(out, f"{side}.{r}.{f}")
            v = figure(open(path, errors="replace").read(), pattern, name) if os.path.exists(path) else None
            if v is None:
                failed.append(f"{side} round {r} {name}")
                if os.path.exists(path):
                    print(f"--- {side} round {r} {f} (no figure for {name}):\n" + open(path).read()[-1500:])
            else:
                table.setdefault(name, {}).setdefault(side, []).append(v)
def mmm(xs):
    top = max(abs(x) for x in xs)
    f = "{:.0f}" if top >= 100 else "{:.1f}" if top >= 10 else "{:.2f}"
    return "/".join(f.format(x) for x in (min(xs), statistics.median(xs), max(xs)))
print(f"\n{'row (min/median/max)':30}" + "".join(f"{s:>22}" for s in sides))
for name, *_ in rows:
    print(f"{name:30}" + "".join(f"{mmm(table[name][s]) if s in table.get(name, {}) else '-':>22}" for s in sides))
verdicts = {}
for side in sides[1:]:
    worse = []
    for name, _, _, better in rows:
        if better is None:
            continue
        if side not in table.get(name, {}) or "glibc" not in table[name]:
            worse.append(name + " (no figure)")
            continue
        ours, base = statistics.median(table[name][side]), statistics.median(table[name]["glibc"])
        if (better > 0 and ours <= base) or (better < 0 and ours >= base) or (better == 0 and ours > base + 1.0):
            worse.append(name)
    verdicts[side] = worse
    print(f"{side}: " + ("better than glibc on every row" if not worse else "not better than glibc on: " + ", ".join(worse)))
chosen = [s for s in sides[1:] if not verdicts[s]]
print("choice: " + (chosen[0] if chosen else "glibc's malloc (no candidate is better on every row)"))
if failed:
    print("runs without figures: " + ", ".join(failed))
    sys.exit(1)
PY
