#!/usr/bin/env bash
# make-root.sh <dir> [model] [serial]: a sample appliance root for demos,
# used through KL_ROOT=<dir>.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=$1; model=${2:-KLPD-100}; serial=${3:-KL0000001}
mkdir -p "$root/boot/device_info" "$root/var/protected/karlon" "$root/var/protected/network" \
         "$root/var/karlon/configuration_presets" "$root/var/unprotected/karlon/capturedefinitions" \
         "$root/dev/shm/karlon" "$root/data/karlon" "$root/data/audittrail"
echo "$serial" > "$root/boot/device_info/serial_no"
echo "$model" > "$root/boot/device_info/model_no"
[ -f "$root/var/protected/network/hostname" ] || echo "karlon-demo" > "$root/var/protected/network/hostname"
[ -f "$root/var/karlon/version" ] || echo "1.0.0" > "$root/var/karlon/version"
cp "$here"/presets/*_default_config.xml "$root/var/karlon/configuration_presets/"
