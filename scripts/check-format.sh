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

differ=0
for f in "${files[@]}"; do
  case "$f" in *.cpp|*.h) ;; *) continue ;; esac
  [ -f "$f" ] || continue
  if [ $fix = 1 ]; then
    clang-format -i --style=file "$f"
  elif ! clang-format --style=file "$f" | cmp -s - "$f"; then
    lines=$(clang-format --style=file "$f" | diff "$f" - | grep -c '^[<>]' || true)
    echo "$f: $lines lines differ"
    differ=$((differ + 1))
  fi
done
if [ $differ -gt 0 ]; then
  echo "$differ of ${#files[@]} files differ from .clang-format (scripts/check-format.sh --fix rewrites them)"
  exit 1
fi
