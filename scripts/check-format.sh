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

# C++ files only, and only those there are.
mapfile -t files < <(for f in "${files[@]}"; do case "$f" in *.cpp|*.h) [ ! -f "$f" ] || echo "$f" ;; esac; done)
[ ${#files[@]} -gt 0 ] || exit 0

# Many files a call, as many calls at once as there are cores: starting
# clang-format costs more than formatting a file.
each_batch() { printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" clang-format --style=file "$@"; }
if [ "$fix" = 1 ]; then
  each_batch -i
  exit 0
fi
# The files clang-format warns about, then how many lines of each differ.
if ! out=$(each_batch --dry-run 2>&1); then
  grep -v 'warning: code should be clang-formatted' <<<"$out" | head -20 >&2
  echo "clang-format failed (above)" >&2
  exit 2
fi
mapfile -t differ < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' <<<"$out" | sort -u)
if [ ${#differ[@]} -gt 0 ]; then
  for f in "${differ[@]}"; do
    echo "$f: $(clang-format --style=file "$f" | diff "$f" - | grep -c '^[<>]' || true) lines differ"
  done
  echo "${#differ[@]} of ${#files[@]} files differ from .clang-format (scripts/check-format.sh --fix rewrites them)"
  exit 1
fi
