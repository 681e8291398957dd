#!/usr/bin/env bash
# demo.sh: the appliance end to end on the simulated rig of four SICK cameras:
# sets up the machine, builds, makes a fresh sample appliance root
# (demo-root/, or $KL_DEMO_ROOT), calibrates the cameras on a checkerboard,
# lets the dimensioning daemon measure a loaded pallet that a forklift brings
# into the zone, shows the result beside the scene's true sizes and stops.
set -euo pipefail
usage() { sed -n '2,7s/^# \{0,1\}//p' "$0"; }
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  ''|--in-namespace) ;;
  *) usage >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
root=${KL_DEMO_ROOT:-$here/demo-root}
build=$here/build
say() { printf '\n== %s\n' "$*"; }

if [ "${1:-}" != --in-namespace ]; then
  bash "$here/scripts/setup.sh"
  bash "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKL_BUILD_TESTS=OFF
  # A fresh root every run: the cameras are found, calibrated and measure anew.
  if [ -e "$root" ]; then
    if [ ! -f "$root/boot/device_info/serial_no" ]; then
      echo "$root is not an appliance root made by make-root.sh; not touching it" >&2
      exit 1
    fi
    rm -rf "$root"
  fi
  bash "$here/scripts/make-root.sh" "$root"
  # The cameras' discovery broadcasts, and the command port, the RFID reader
  # and the cameras all live on loopback: the rest runs in a network namespace
  # of its own, so nothing of the demo reaches the machine's network.
  if ! unshare -rn true 2>/dev/null; then
    echo "The demo needs a network namespace of its own, and unshare -rn is not allowed here." >&2
    exit 1
  fi
  exec unshare -rn bash "$0" --in-namespace
fi

started=$(date +%s)
export KL_ROOT=$root
# A certified save remounts the protected partition through sudo; the sample
# root is a plain folder, so a stand-in takes those two commands and no other.
mkdir -p "$root/demo-bin"
cat >"$root/demo-bin/sudo" <<EOF
#!/bin/sh
# Sample root: its var/protected is no partition of its own; nothing to remount.
case "\$*" in
  "mount -o remount,rw $root/var/protected/"|"mount -o remount,ro $root/var/protected/") exit 0 ;;
esac
echo "sudo stand-in of the demo: refused: \$*" >&2
exit 1
EOF
chmod 755 "$root/demo-bin/sudo"
export PATH=$root/demo-bin:$PATH
kltracker=$build/app/kltracker
shm=$root/dev/shm/karlon
logs=$root/var/log
mkdir -p "$logs"

# Processes of the demo, stopped on every way out.
daemon=""; reader=""
cleanup() {
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
    "$kltracker" -stop >/dev/null 2>&1 || kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  if [ -n "$reader" ]; then
    kill "$reader" 2>/dev/null || true
    wait "$reader" 2>/dev/null || true
  fi
}
trap cleanup EXIT

state() { sed -n 's/.*<KLStatus[^>]* Status="\([A-Z]*\)".*/\1/p' "$shm/KarlonStatus.xml" 2>/dev/null | head -1; }
# Waits up to $2 seconds for one of the states of $1 (a regular expression).
await_state() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [[ "$(state)" =~ ^($1)$ ]] && return 0
    if [ -n "$daemon" ] && ! kill -0 "$daemon" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "The daemon did not reach $1 (state: $(state)); its log:" >&2
  tail -n 20 "$logs/kltracker.log" >&2
  return 1
}
# One request on the command port (4-byte length in host order, then the
# text); prints the error message of the reply, empty on success.
request() {
  local n=${#1} reply
  reply=$({ printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24)))"
            printf '%s' "$1"; } | socat -t 120 - TCP:127.0.0.1:54321 | tail -c +5)
  sed -n 's/.*<Error[^>]* Message="\([^"]*\)".*/\1/p' <<<"$reply"
}
start_daemon() {
  KL_SIM_SCENE=$1 "$kltracker" -start "$2" >>"$logs/kltracker.log" 2>&1 &
  daemon=$!
}
stop_daemon() {
  "$kltracker" -stop >/dev/null
  wait "$daemon" || true
  daemon=""
}

# Discovery scans the interfaces that are not loopback: the namespace's lo
# gets a second address for it.
ip link set lo up
ip addr add 10.20.0.1/24 dev lo

say "The appliance's configuration: the model's preset with these changes (kltracker -setconfig)"
# The merge replaces whole sections, so the changes are made to the preset.
sed -e 's|<SensorCluster HwModel="IFM_O3D3">|<SensorCluster HwModel="SICKVIZ">|' \
    -e 's|<PalletHeight>127<|<PalletHeight>144<|' -e 's|<PalletTopDeckThickness>13<|<PalletTopDeckThickness>44<|' \
    -e 's|<LogLevel>debug<|<LogLevel>info<|' \
    -e '/<AutoTrigger>/,/<\/AutoTrigger>/s|<Enabled>false<|<Enabled>true<|' \
    -e 's|<ReaderType>AUTO<|<ReaderType>LLRP<|' -e 's|<IpHostname/>|<IpHostname>127.0.0.1</IpHostname>|' \
    -e 's|<CaptureDefinitionDetail Name="default"/>|<CaptureDefinitionDetail Name="default"><LowResImages><Markings><ItemOutline Visible="true"/></Markings></LowResImages></CaptureDefinitionDetail>|' \
    "$root/var/karlon/configuration_presets/KLPD-100_default_config.xml" >"$logs/demo-config.xml"
diff "$root/var/karlon/configuration_presets/KLPD-100_default_config.xml" "$logs/demo-config.xml" | sed -n 's/^> *//p' || true
cat <<'EOF'
(SICK Visionary cameras, found on the network at the first start; the rig's
pallets; a forklift's truck tag in view starts a capture by itself; an LLRP
reader at 127.0.0.1; the capture's pictures of every camera, with the measured box)
EOF
"$kltracker" -setconfig "$logs/demo-config.xml"

say "An LLRP reader (stand-in on 127.0.0.1:5084) at the dock, for the tag of forklift FLT07"
# The truck tag's EPC: truck FLT07, fork markers 785 mm apart, 135 mm behind
# the carriage face and 500 mm above the blades, handedness left. The tag
# comes into the antenna's field once the forklift stands in the zone.
tag_in_view=$logs/tag-in-view
rm -f "$tag_in_view"
cat >"$logs/reader.json" <<EOF
{"inViewOnceExists": "$tag_in_view",
 "tags": [{"epc": [82, 1, 100, 11, 0, 1, 0, 208, 119, 72, 71, 149], "tid": [57984, 4448, 8192, 29211, 3149, 2227], "rssi": -48}]}
EOF
node "$here/tests/rfid/llrp_peer/reader_standin.js" "$logs/reader.json" "$logs/reader.log" >"$logs/reader.out" 2>&1 &
reader=$!
for ((i = 0; i < 100; i++)); do grep -qs listening "$logs/reader.out" && break; sleep 0.1; done
grep -qs listening "$logs/reader.out" || { echo "The reader stand-in did not start:" >&2; cat "$logs/reader.out" >&2; exit 1; }

say "kltracker -start calibrating: finds the cameras, saves them, waits for calibration commands"
start_daemon "$here/sim/scenes/demo_calibration.json" calibrating
await_state CONFIGURING 60
grep -o 'Found [0-9]* device(s)\|Adding [0-9]* sensor(s)[^"]*' "$logs/kltracker.log" | sort -u || true

say "Calibration: the checkerboard lies at a new place every 3 s; one frame per place"
# The scene's clock starts when the cameras were first looked for; a frame is
# taken while the board lies still, in the middle of its place.
t0=$(date -d "$(sed -n 's/^\([0-9-]* [0-9:.]*\) .*Searching for SICK.*/\1/p' "$logs/kltracker.log" | head -1)" +%s.%N)
until_next_place() {
  awk -v t0="$t0" -v now="$(date +%s.%N)" 'BEGIN { k = int((now - t0) / 3) + 1; printf "%.2f\n", t0 + 3 * k + 1.5 - now }'
}
message=$(request '<Calibration><Start/></Calibration>')
[ -z "$message" ] || { echo "Start: $message" >&2; exit 1; }
frames=0
for ((i = 0; i < 10 && frames < 6; i++)); do
  sleep "$(until_next_place)"
  message=$(request '<Calibration><GrabFrame/></Calibration>')
  if [ -z "$message" ]; then frames=$((frames + 1)); echo "GrabFrame: frame $frames taken"; else echo "GrabFrame: $message"; fi
done
echo "Calibrate: computing the cameras' poses from $frames frames"
message=$(request '<Calibration><Calibrate/></Calibration>')
[ -z "$message" ] || { echo "Calibrate: $message" >&2; exit 1; }
message=$(request '<Calibration><Save/></Calibration>')
[ -z "$message" ] || { echo "Save: $message" >&2; exit 1; }
echo "Save: the calibration is stored in the configuration (with its certification record)"
stop_daemon

say "kltracker -start: the dimensioning daemon; a forklift brings a loaded pallet into the zone"
scene=$here/sim/scenes/forklift_delivery.json
start_daemon "$scene" dimensioning
await_state READY 60
echo "READY: the zone is clear"
# The forklift drives in from the scene's 8th second and stops before its
# 11th; the scene's clock never runs ahead of the machine's, and slower only
# when the machine cannot render the cameras in real time: 30 s leave the
# forklift standing.
echo "A forklift drives in and stops in the zone"
sleep 30
echo "The forklift stands in the zone with its load; the reader reads its truck tag"
touch "$tag_in_view"
echo "The daemon sees the truck's tag and arms a capture by itself"
await_state 'REMOVE' 60
grep -o 'Autotrigger fired' "$logs/kltracker.log" | head -1 || true
echo "REMOVE: the pallet was measured; the result is published"

say "kltracker -result"
"$kltracker" -result | tee "$logs/result.xml"

say "Measured beside the scene's true size"
"$build/sim/klsimtruth" "$scene" "$logs/result.xml" || true

say "The capture's pictures"
slot=$(sed -n 's|.*Url="/Results/\([0-9]\)/[^"]*".*|\1|p' "$logs/result.xml" | head -1)
for file in "$shm/$slot"/*.jpg; do echo "$file"; done

say "kltracker -stop"
stop_daemon
echo "State: $(state). The demo took $(( $(date +%s) - started )) s after the build."
