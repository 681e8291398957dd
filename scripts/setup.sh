#!/usr/bin/env bash
# setup.sh: installs what the build, the tests and the format check need
# (Debian 12, as root). Idempotent: does nothing when every package is
# already present, so it also runs as an ordinary user then.
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,4s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost-program-options-dev libboost-log-dev libboost-filesystem-dev
  libboost-thread-dev libboost-system-dev libboost-chrono-dev
  libboost-date-time-dev libboost-regex-dev libboost-random-dev libboost-dev
  libasio-dev libopencv-dev nlohmann-json3-dev libhidapi-dev libudev-dev
  libavahi-client-dev libssl-dev libcurl4-openssl-dev libgssdp-1.6-dev
  libglib2.0-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  socat iproute2
  clang-format clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The LLRP reader stand-in of the RFID tests runs on Node.js with the npm
# package llrpjs, installed next to it (versions pinned by its lock file).
peer="$(cd "$(dirname "$0")/.." && pwd)/tests/rfid/llrp_peer"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends nodejs npm
fi
if [ ! -f "$peer/node_modules/llrpjs/package.json" ]; then
  (cd "$peer" && npm ci --no-audit --no-fund --silent)
fi

# The DNS-SD tests run a D-Bus system bus and an avahi-daemon of their own
# inside a private network namespace. Installing must not start the packages'
# services on the machine's network, nor leave them to start at boot.
daemons=()
for p in avahi-daemon dbus; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || daemons+=("$p")
done
if [ ${#daemons[@]} -gt 0 ]; then
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    trap 'rm -f "$guard"' EXIT
    printf '#!/bin/sh\nexit 101\n' > "$guard"
    chmod +x "$guard"
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${daemons[@]}"
  if command -v systemctl >/dev/null && [[ " ${daemons[*]} " == *" avahi-daemon "* ]]; then
    systemctl disable avahi-daemon.service avahi-daemon.socket >/dev/null 2>&1 || true
  fi
fi
