#!/usr/bin/env bash
# test.sh [ctest option...]: sets up the machine, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer (warnings as errors) into build-asan/ and
# runs the tests, e.g. bash scripts/test.sh -R TcpServer; then builds the
# slow cases (minutes of CPU under the sanitizers) optimised into build-slow/
# and runs them with the same options. Tests that need a private network
# namespace skip, saying so, where neither root nor user namespaces make one.
# Without options it checks the format first and, at the end, runs every
# fuzz harness for KL_FUZZ_SECONDS (default 5) through scripts/fuzz.sh, where
# clang is there. It prints a line as each step starts and ends, and one a
# minute while a step runs; a step's whole output is in build-logs/.
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
logs=$here/build-logs
mkdir -p "$logs"
cores=$(nproc)
# Most test cases wait on their peers and clocks more than they compute: a
# few per core keep the cores busy.
tests_at_once=$((cores * 4 < 16 ? cores * 4 : 16))
fuzz_seconds=${KL_FUZZ_SECONDS:-5}
# Unity units, precompiled headers and gold (cmake/KlBuildSpeed.cmake).
fast=(-DCMAKE_UNITY_BUILD=ON -DKL_PCH=ON -DKL_GOLD=ON)

full=0
[ $# -gt 0 ] || full=1
steps=$((5 + 3 * full))

clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# What a step's log says of its progress: ninja's and ctest's counters.
progress() {
  local last
  last=$(grep -aoE '^\[[0-9]+/[0-9]+\]|^ *[0-9]+/[0-9]+ Test' "$1" 2>/dev/null | tail -1) || true
  case "$last" in
    \[*) last=${last#[}; echo "${last%]} build steps" ;;
    *Test) echo "$(echo "${last% Test}" | tr -d ' ') tests run" ;;
  esac
}

ticker() {
  local log=$1 start=$2 nap=""
  # A minute's nap at a time; ending the ticker ends its nap.
  trap '[ -z "$nap" ] || kill "$nap" 2>/dev/null; exit 0' TERM
  while :; do
    sleep 60 &
    nap=$!
    wait "$nap"
    printf '      still running, %s  %s\n' "$(clock $(($(date +%s) - start)))" "$(progress "$log")"
  done
}

# What a failed step's log shows: a build from its first failure on, tests
# without the lines of the cases that passed.
show_failure() {
  local log=$1
  if grep -q '^FAILED: ' "$log"; then
    sed -n '/^FAILED: /,$p' "$log" | head -60
    if grep -q '/Unity/unity_' "$log" && grep -qE 'redefinition|conflicting|ambiguous' "$log"; then
      echo "A file's own name clashes with another's in one unity unit: rename it, or list the file in"
      echo "KL_UNITY_SKIP (cmake/KlBuildSpeed.cmake) to compile it on its own."
    fi
  else
    grep -avE '^ +Start +[0-9]+: |Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$log" | tail -200
  fi
}

step=0
ticking=""
trap '[ -z "$ticking" ] || kill "$ticking" 2>/dev/null' EXIT
# run_step <title> <log name> <command...>: runs the command with its output
# in build-logs/<log name>.log; false when it fails.
run_step() {
  local title=$1 log=$logs/$2.log start rc=0
  shift 2
  step=$((step + 1))
  start=$(date +%s)
  printf '[%d/%d] %s ...\n' "$step" "$steps" "$title"
  ticker "$log" "$start" &
  ticking=$!
  "$@" >"$log" 2>&1 || rc=$?
  kill "$ticking" 2>/dev/null || true
  ticking=""
  if [ $rc -eq 0 ]; then
    printf '[%d/%d] %s: done in %s\n' "$step" "$steps" "$title" "$(clock $(($(date +%s) - start)))"
  else
    printf '[%d/%d] %s: FAILED after %s; the end of build-logs/%s:\n' "$step" "$steps" "$title" \
      "$(clock $(($(date +%s) - start)))" "${log##*/}"
    show_failure "$log" | sed 's/^/    /'
  fi
  return $rc
}

configure_and_build() {  # <build dir> <target> [cmake option...]
  local dir=$1 target=$2
  shift 2
  cmake -S "$here" -B "$dir" -G Ninja "${fast[@]}" "$@" && cmake --build "$dir" -j "$cores" --target "$target"
}

run_tests() {  # <build dir> [ctest option...]
  local dir=$1
  shift
  (cd "$dir" && ctest -j "$tests_at_once" --output-on-failure --timeout 300 "$@")
}

plan="set-up"
[ $full = 0 ] || plan+=", format check"
plan+=", the sanitizer build (build-asan/) and its tests, the optimised build of the slow cases"
plan+=" (build-slow/) and their tests"
[ $full = 0 ] || plan+=", the fuzz build (build-fuzz/) and ${fuzz_seconds} s of fuzzing per harness"
echo "test.sh: $steps steps on $cores cores: $plan."
echo "(On a 2-core machine: about 26 minutes from scratch, without a compiler cache.)"
total=$(date +%s)

run_step "set-up (packages, scripts/setup.sh)" setup bash "$here/scripts/setup.sh"
if [ $full = 1 ]; then
  run_step "format check (scripts/check-format.sh)" format bash "$here/scripts/check-format.sh"
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
# Line tables only: all the sanitizers' reports need, and a tenth quicker
# to build than full debug information.
run_step "sanitizer build (build-asan/)" build-asan configure_and_build "$here/build-asan" kl_tests \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKL_SANITIZE=ON -DKL_WERROR=ON
run_step "tests in build-asan/, $tests_at_once at a time" tests-asan run_tests "$here/build-asan" "$@" ||
  failed=1
# The slow set: only its test binaries and what they run, in Release.
run_step "optimised build of the slow cases (build-slow/)" build-slow configure_and_build "$here/build-slow" \
  kl_slow_tests -DCMAKE_BUILD_TYPE=Release -DKL_TEST_SET=slow
run_step "slow cases in build-slow/, $tests_at_once at a time" tests-slow run_tests "$here/build-slow" "$@" ||
  failed=1
if [ $failed -ne 0 ]; then
  echo "Tests failed (above; their whole output is in build-logs/tests-*.log)."
  exit 1
fi

# The parsers of outside input under libFuzzer: a short run of each harness
# on top of its seed corpus, failing on any finding.
if [ $full = 1 ]; then
  if echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
       clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
    run_step "fuzz build (build-fuzz/, clang)" build-fuzz bash "$here/scripts/fuzz.sh" --build-only
    run_step "fuzzing, ${fuzz_seconds} s per harness" fuzz bash "$here/scripts/fuzz.sh" "$fuzz_seconds"
    sed -n '/^Fuzzing/,$p' "$logs/fuzz.log" | sed 's/^/    /'
  else
    echo "Fuzzing skipped: clang++ with libFuzzer is not installed (scripts/setup.sh installs it as root)"
  fi
fi
echo "All steps passed in $(clock $(($(date +%s) - total)))."
