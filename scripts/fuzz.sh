#!/usr/bin/env bash
# fuzz.sh [seconds] [harness...]: builds the libFuzzer harnesses of fuzz/ with
# clang into build-fuzz/ and runs each (all by default) for the given seconds
# (default 30), as many at once as there are cores. Prints each harness's
# executions and coverage; fails when one finds a crash, a hang, a leak or
# undefined behaviour (the input is kept in build-fuzz/findings/).
# fuzz.sh --build-only: only builds them.
set -euo pipefail
build_only=0
case "${1:-}" in
  -h|--help) sed -n '2,7s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --build-only) build_only=1; shift ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift $(( $# > 0 ? 1 : 0 ))
build=$here/build-fuzz

bash "$here/scripts/setup.sh"
# Optimised a little, with assertions and line tables for the reports, as
# libFuzzer advises; quicker to build than a full optimisation. In unity
# units on precompiled headers, linked by gold (cmake/KlBuildSpeed.cmake):
# only what the harnesses link is built.
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_FLAGS="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
  -DKL_FUZZ=ON -DKL_BUILD_TESTS=OFF -DCMAKE_UNITY_BUILD=ON -DKL_PCH=ON -DKL_GOLD=ON >/dev/null
cmake --build "$build" --target kl_fuzzers -j "$(nproc)"
[ $build_only = 0 ] || exit 0

mkdir -p "$build/findings" "$build/logs"
# name program seed-corpus, one harness a line
list=$(cat "$build/fuzzers.txt")
if [ $# -gt 0 ]; then
  list=$(for name in "$@"; do grep "^$name " <<<"$list" || { echo "no harness $name" >&2; exit 2; }; done)
fi

run_one() {
  local name=$1 program=$2 seeds=$3
  local corpus=$build/corpus/$name log=$build/logs/$name.log
  mkdir -p "$corpus"
  # New inputs go to the build's corpus; the seeds in the tree stay as they are.
  if "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$build/findings/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
    result=ok
  else
    result=FINDING
  fi
  local runs cov ft
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  printf '%-24s %10s runs  cov %6s  ft %6s  %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$result"
  if [ "$result" != ok ]; then
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -5 | sed 's/^/    /'
    return 1
  fi
}
export -f run_one
export build seconds

echo "Fuzzing each harness for $seconds s, $(nproc) at a time"
if xargs -P "$(nproc)" -L 1 bash -c 'run_one "$@"' _ <<<"$list"; then
  echo "No findings"
else
  echo "Findings: see build-fuzz/findings/ and build-fuzz/logs/" >&2
  exit 1
fi
