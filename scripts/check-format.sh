#!/usr/bin/env bash
# check-format.sh [--fix] [file...]: checks the project's C++ files against
# .clang-format (all tracked *.cpp and *.h when no file is named) and lists
# those that differ; exit status 1 when any does. --fix rewrites them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '2,4s/^# \{0,1\}//p' "$0"; }

fix=0
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  --fix) fix=1; shift ;;
  -*) usage >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || { echo "clang-format is not installed (scripts/setup.sh installs it)" >&2; exit 2; }

cd "$here"
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi

# One file: rewritten with --fix, else "<file>: N lines differ" when it does.
check_one() {
  local f=$1 lines
  case "$f" in *.cpp|*.h) ;; *) return 0 ;; esac
  [ -f "$f" ] || return 0
  if [ "$fix" = 1 ]; then
    clang-format -i --style=file "$f"
  elif ! clang-format --style=file "$f" | cmp -s - "$f"; then
    lines=$(clang-format --style=file "$f" | diff "$f" - | grep -c '^[<>]' || true)
    echo "$f: $lines lines differ"
  fi
}
export -f check_one
export fix

# A few files per call, as many calls at once as there are cores.
report=$(printf '%s\0' "${files[@]}" |
  xargs -0 -r -n 16 -P "$(nproc)" bash -c 'for f; do check_one "$f"; done' _ | sort)
if [ -n "$report" ]; then
  echo "$report"
  echo "$(wc -l <<<"$report") of ${#files[@]} files differ from .clang-format (scripts/check-format.sh --fix rewrites them)"
  exit 1
fi
