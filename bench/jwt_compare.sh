#!/usr/bin/env bash
# RS256 token verification on one core: auth_bench's BM_VerifyJWT (a whole check: split,
# decode, signature, claims, time checks; key set cached) against `openssl speed rsa2048`
# verify/s (the bare RSA-2048 public-key operation), rounds alternating.
#
#   bench/jwt_compare.sh            (ROUNDS=5 SECONDS_PER=3 CPU=5 by default)
#
# Each round runs both sides, the order alternating (odd rounds ours first), so that a
# change of machine load between them does not favour one side. Prints checks/s and
# microseconds of CPU per check per round with the round's ratio, then min/median/max per
# side and of the per-round ratios ours/openssl, against the target: median per-round
# ratio >= 0.9; exits 1 when it is missed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=${AUTH_BENCH:-$ROOT/build/bench/auth_bench}
ROUNDS=${ROUNDS:-5}
SECONDS_PER=${SECONDS_PER:-3}
CPU=${CPU:-5}

[ -x "$BENCH" ] || { echo "build auth_bench first: ninja -C build auth_bench" >&2; exit 1; }
dir=$(mktemp -d /tmp/jwt-compare-XXXXXX)
trap 'rm -rf "$dir"' EXIT
: >"$dir/results"

ours() {
  taskset -c "$CPU" "$BENCH" --benchmark_filter='^BM_VerifyJWT/real_time/threads:1$' \
    --benchmark_min_time="$SECONDS_PER" --benchmark_format=csv >"$dir/ours" 2>/dev/null
  ours=$(python3 - "$dir/ours" <<'EOF'
import csv, sys
rows = [r for r in csv.reader(open(sys.argv[1])) if r]
head = next(i for i, r in enumerate(rows) if r[0] == "name")
row = dict(zip(rows[head], rows[head + 1]))
if row.get("error_occurred") == "true":
    sys.exit("auth_bench: " + row.get("error_message", ""))
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[row["time_unit"]]
print(f"{float(row['items_per_second']):.0f} {float(row['cpu_time']) * scale:.2f}")
EOF
)
}

ref() {
  taskset -c "$CPU" openssl speed -seconds "$SECONDS_PER" -elapsed rsa2048 >"$dir/ref" 2>/dev/null
  ref=$(awk '/^rsa 2048 bits/ {printf "%.0f %.2f\n", $NF, 1e6 / $NF}' "$dir/ref")
}

for round in $(seq "$ROUNDS"); do
  if (( round % 2 )); then ours; ref; else ref; ours; fi
  ratio=$(python3 -c "print(f'{${ours%% *} / ${ref%% *}:.3f}')")
  echo "round $round: ours $ours | openssl $ref | ratio $ratio   (per second, us per check)"
  echo "ours $ours" >>"$dir/results"
  echo "ref $ref" >>"$dir/results"
  echo "ratio $ratio 0" >>"$dir/results"
done

python3 - "$dir/results" <<'EOF'
import statistics, sys
TARGET = 0.9
data = {}
for line in open(sys.argv[1]):
    side, rate, us = line.split()
    data.setdefault(side, []).append((float(rate), float(us)))
med = {}
for side, label in (("ours", "ours (verify)"), ("ref", "openssl verify")):
    rates = [r for r, _ in data[side]]
    med[side] = statistics.median(rates)
    print(f"{label:15s} /s min {min(rates):.0f} median {med[side]:.0f} max {max(rates):.0f}; "
          f"median {statistics.median(u for _, u in data[side]):.2f} us CPU per check")
ratios = [r for r, _ in data["ratio"]]
print(f"ratio ours/openssl per round: min {min(ratios):.2f} median {statistics.median(ratios):.2f} "
      f"max {max(ratios):.2f}; ratio of the medians {med['ours'] / med['ref']:.2f}")
met = statistics.median(ratios) >= TARGET
print(f"target: median ratio >= {TARGET}: {'met' if met else 'MISSED'}")
sys.exit(0 if met else 1)
EOF
