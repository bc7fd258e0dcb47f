#!/usr/bin/env bash
# RS256 token verification on one core: auth_bench's two verification rows against
# `openssl speed rsa2048` verify/s (the bare RSA-2048 public-key operation), rounds
# alternating:
#   repeated  BM_VerifyRepeatedJWT: the same token at every check, as a caller sends it
#             with every request (the key set's remembered verdict, the time checks)
#   new       BM_VerifyNewJWT: a token not seen before at every check (split, decode,
#             signature, claims, time checks, remembering it); auth_bench mints one more
#             token than a key set remembers, once per run, before this row
#
#   bench/compare/jwt_compare.sh            (ROUNDS=5 SECONDS_PER=3 CPU=5 by default)
#
# Each round runs both sides, the order alternating (odd rounds ours first), so that a
# change of machine load between them does not favour one side. Prints checks/s and
# microseconds of CPU per check per round with the round's ratios, then min/median/max per
# side and of the per-round ratios ours/openssl, against the targets: median per-round
# ratio >= 10 for the repeated token and >= 0.9 for new ones; exits 1 when one is missed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BENCH=${AUTH_BENCH:-$ROOT/build/bench/auth_bench}
ROUNDS=${ROUNDS:-5}
SECONDS_PER=${SECONDS_PER:-3}
CPU=${CPU:-5}

[ -x "$BENCH" ] || { echo "build auth_bench first: ninja -C build auth_bench" >&2; exit 1; }
dir=$(mktemp -d /tmp/jwt-compare-XXXXXX)
trap 'rm -rf "$dir"' EXIT
: >"$dir/results"

ours() {
  taskset -c "$CPU" "$BENCH" --benchmark_filter='^BM_Verify(RepeatedJWT/real_time/threads:1|NewJWT/real_time)$' \
    --benchmark_min_time="$SECONDS_PER" --benchmark_format=csv >"$dir/ours" 2>/dev/null
  read -r repeated new < <(python3 - "$dir/ours" <<'EOF'
import csv, sys
rows = [r for r in csv.reader(open(sys.argv[1])) if r]
head = next(i for i, r in enumerate(rows) if r[0] == "name")
out = {}
for r in rows[head + 1:]:
    row = dict(zip(rows[head], r))
    if row.get("error_occurred") == "true":
        sys.exit("auth_bench " + row["name"] + ": " + row.get("error_message", ""))
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[row["time_unit"]]
    side = "repeated" if "Repeated" in row["name"] else "new"
    out[side] = f"{float(row['items_per_second']):.0f}/{float(row['cpu_time']) * scale:.3f}"
if set(out) != {"repeated", "new"}:
    sys.exit("auth_bench: missing rows, got " + ", ".join(out))
print(out["repeated"], out["new"])
EOF
)
  [[ -n ${new:-} ]] || { echo "auth_bench gave no figures" >&2; exit 1; }
}

ref() {
  taskset -c "$CPU" openssl speed -seconds "$SECONDS_PER" -elapsed rsa2048 >"$dir/ref" 2>/dev/null
  ref=$(awk '/^rsa 2048 bits/ {printf "%.0f %.2f\n", $NF, 1e6 / $NF}' "$dir/ref")
}

rate() { echo "${1%%/*}"; }
us() { echo "${1##*/}"; }
for round in $(seq "$ROUNDS"); do
  if (( round % 2 )); then ours; ref; else ref; ours; fi
  rr=$(python3 -c "print(f'{$(rate "$repeated") / ${ref%% *}:.2f}')")
  rn=$(python3 -c "print(f'{$(rate "$new") / ${ref%% *}:.3f}')")
  echo "round $round: repeated $(rate "$repeated")/s $(us "$repeated") us | new $(rate "$new")/s $(us "$new") us |" \
    "openssl ${ref%% *}/s ${ref##* } us | ratios repeated $rr new $rn   (per second, us CPU per check)"
  echo "repeated $(rate "$repeated") $(us "$repeated")" >>"$dir/results"
  echo "new $(rate "$new") $(us "$new")" >>"$dir/results"
  echo "ref $ref" >>"$dir/results"
  echo "ratio_repeated $rr 0" >>"$dir/results"
  echo "ratio_new $rn 0" >>"$dir/results"
done

python3 - "$dir/results" <<'EOF'
import statistics, sys
TARGETS = {"repeated": 10.0, "new": 0.9}
data = {}
for line in open(sys.argv[1]):
    side, rate, us = line.split()
    data.setdefault(side, []).append((float(rate), float(us)))
med = {}
for side, label in (("repeated", "ours, repeated"), ("new", "ours, new"), ("ref", "openssl verify")):
    rates = [r for r, _ in data[side]]
    med[side] = statistics.median(rates)
    print(f"{label:15s} /s min {min(rates):.0f} median {med[side]:.0f} max {max(rates):.0f}; "
          f"median {statistics.median(u for _, u in data[side]):.3f} us CPU per check")
met = True
for side, target in TARGETS.items():
    ratios = [r for r, _ in data["ratio_" + side]]
    ok = statistics.median(ratios) >= target
    met = met and ok
    print(f"ratio ours/openssl, {side} token, per round: min {min(ratios):.2f} median {statistics.median(ratios):.2f} "
          f"max {max(ratios):.2f}; ratio of the medians {med[side] / med['ref']:.2f}; "
          f"target median >= {target}: {'met' if ok else 'MISSED'}")
sys.exit(0 if met else 1)
EOF
