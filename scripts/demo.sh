#!/usr/bin/env bash
# demo.sh: sets up the machine, builds, makes a sample appliance root
# (demo-root/, or $KL_DEMO_ROOT) and runs kltracker in it: shows the
# configuration, then tries a start (in a network namespace of its own),
# which refuses for want of cameras, and shows the status document that the
# refusal left.
set -euo pipefail
usage() { sed -n '2,6s/^# \{0,1\}//p' "$0"; }
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  '') ;;
  *) usage >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKL_BUILD_TESTS=OFF
root=${KL_DEMO_ROOT:-$here/demo-root}
bash "$here/scripts/make-root.sh" "$root"
export KL_ROOT=$root
kltracker=$here/build/app/kltracker

echo "== kltracker -getconfig: the device's configuration (its model's preset)"
"$kltracker" -getconfig
echo "== kltracker -start: checks the firmware, looks for cameras, finds none and refuses"
# In a network namespace of its own: the cameras' discovery broadcasts, and
# nothing of the demo goes onto the machine's network.
if ! unshare -rn true 2>/dev/null; then
  echo "(skipped: it needs a network namespace, and unshare -rn is not allowed here)"
elif unshare -rn "$kltracker" -start; then
  echo "kltracker -start was expected to refuse" >&2
  exit 1
fi
echo "== the status document the refusal left ($root/dev/shm/karlon/KarlonStatus.xml)"
cat "$root/dev/shm/karlon/KarlonStatus.xml"
echo
