#!/usr/bin/env bash
# test.sh [ctest option...]: sets up the machine, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer (warnings as errors) into build-asan/ and
# runs the tests, e.g. bash scripts/test.sh -R TcpServer; then builds the
# slow cases (minutes of CPU under the sanitizers) optimised into build-slow/
# and runs them with the same options. Tests that need a private network
# namespace skip, saying so, where neither root nor user namespaces make one.
# Without options, every fuzz harness then runs for KL_FUZZ_SECONDS
# (default 5) through scripts/fuzz.sh, where clang is there.
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
# The code keeps the layout of .clang-format (checked on a full run only).
[ $# -gt 0 ] || bash "$here/scripts/check-format.sh"
bash "$here/scripts/build.sh" "$here/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKL_SANITIZE=ON -DKL_WERROR=ON
# The slow set: only its test binaries and what they run, in Release.
cmake -S "$here" -B "$here/build-slow" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKL_TEST_SET=slow
cmake --build "$here/build-slow" -j "$(nproc)" --target kl_slow_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for dir in build-asan build-slow; do
  (cd "$here/$dir" && ctest -j "$(( $(nproc) * 2 ))" --output-on-failure --timeout 300 "$@") || failed=1
done
[ "$failed" -eq 0 ]

# The parsers of outside input under libFuzzer: a short run of each harness
# on top of its seed corpus, failing on any finding.
[ $# -eq 0 ] || exit 0
if echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
     clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
  bash "$here/scripts/fuzz.sh" "${KL_FUZZ_SECONDS:-5}"
else
  echo "Fuzzing skipped: clang++ with libFuzzer is not installed (scripts/setup.sh installs it as root)"
fi
