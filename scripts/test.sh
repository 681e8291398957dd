#!/usr/bin/env bash
# test.sh [ctest option...]: sets up the machine, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer (warnings as errors) into build-asan/ and
# runs the tests, e.g. bash scripts/test.sh -R TcpServer. Tests that need a
# private network namespace skip, saying so, where neither root nor user
# namespaces make one.
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,6s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$here/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKL_SANITIZE=ON -DKL_WERROR=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$here/build-asan"
ctest -j "$(( $(nproc) * 2 ))" --output-on-failure --timeout 300 "$@"
