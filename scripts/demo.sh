#!/usr/bin/env bash
# Sets up the machine, builds, makes a sample appliance root and shows its
# configuration through kltracker.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKL_BUILD_TESTS=OFF
root=${KL_DEMO_ROOT:-$here/demo-root}
bash "$here/scripts/make-root.sh" "$root"
export KL_ROOT=$root
"$here/build/app/kltracker" -getconfig
