#!/usr/bin/env bash
# build.sh <build-dir> [cmake option...]: configures the project into
# <build-dir> (Ninja) and builds it, e.g.
#   bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DKL_SANITIZE=ON
set -euo pipefail
usage() { sed -n '2,4s/^# \{0,1\}//p' "$0"; }
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  ''|-*) usage >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$here" -B "$dir" -G Ninja "$@"
cmake --build "$dir" -j "$(nproc)"
