#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
set -euo pipefail

build_pkgs=(cmake ninja-build g++ pkg-config ccache libboost-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libpq-dev libhiredis-dev libspdlog-dev libfmt-dev libcli11-dev
  libhowardhinnant-date-dev libre2-dev uuid-dev zlib1g-dev libdeflate-dev libgtest-dev libgmock-dev libbenchmark-dev tzdata
  python3)
test_pkgs=(postgresql redis-server redis-tools jq openssl curl wrk)
# `make fuzz` and the sanitizer leg (built by clang) need them: clang with libFuzzer and
# its sanitizer runtimes, and llvm-16 for llvm-symbolizer-16, which turns a finding's frames
# into file:line; gdb for the outermost frames of a finding whose printed stack is all
# library recursion (scripts/fuzz).
fuzz_pkgs=(clang-16 libfuzzer-16-dev libclang-rt-16-dev llvm-16 gdb)
# Only the side-by-side benches need them: nginx as the reference server, and the
# allocators bench/compare/alloc_trial.sh preloads.
bench_pkgs=(nginx-light wrk libjemalloc2 libmimalloc2.0)

want=("${build_pkgs[@]}")
for set in "$@"; do
  case "$set" in
    --test) want+=("${test_pkgs[@]}") ;;
    --fuzz) want+=("${fuzz_pkgs[@]}") ;;
    --bench) want+=("${bench_pkgs[@]}") ;;
  esac
done

# A from-scratch build and test run needs about 3 GB (build tree, compiler cache, test
# services); say so up front rather than failing half-way with "No space left on device".
free_kb=$(df -Pk . | awk 'NR==2 {print $4}')
if [[ -n "$free_kb" ]] && ((free_kb < 3 * 1024 * 1024)); then
  echo "warning: only $((free_kb / 1024)) MB free on $(df -P . | awk 'NR==2 {print $6}'); the build needs about 3 GB" >&2
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "installing: ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
