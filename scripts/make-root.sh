#!/usr/bin/env bash
# make-root.sh <dir> [model] [serial]: makes a sample appliance root for
# demos, used through KL_ROOT=<dir>: device identity, model presets, the
# device's own configuration document, empty data folders and a stand-in for
# the firmware check that accepts the firmware. A configuration, host name
# or firmware check already there is kept.
set -euo pipefail
usage() { sed -n '2,6s/^# \{0,1\}//p' "$0"; }
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  ''|-*) usage >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
root=$1; model=${2:-KLPD-100}; serial=${3:-KL0000001}
mkdir -p "$root/boot/device_info" "$root/var/protected/karlon" "$root/var/protected/network" \
         "$root/var/karlon/configuration_presets" "$root/var/unprotected/karlon/capturedefinitions" \
         "$root/dev/shm/karlon" "$root/data/karlon" "$root/data/audittrail" "$root/usr/protected/bin"
echo "$serial" > "$root/boot/device_info/serial_no"
echo "$model" > "$root/boot/device_info/model_no"
[ -f "$root/var/protected/network/hostname" ] || echo "karlon-demo" > "$root/var/protected/network/hostname"
[ -f "$root/var/karlon/version" ] || echo "1.0.0" > "$root/var/karlon/version"
cp "$here"/presets/*_default_config.xml "$root/var/karlon/configuration_presets/"
# The device's own document holds what differs from its model's preset:
# nothing yet.
config=$root/var/protected/karlon/config.xml
preset=$root/var/karlon/configuration_presets/${model}_default_config.xml
if [ ! -f "$config" ]; then
  version=$(sed -n 's/.*<Configuration[^>]* Version="\([^"]*\)".*/\1/p' "$preset" 2>/dev/null | head -1)
  printf '<?xml version="1.0" encoding="utf-8"?>\n<Configuration Version="%s" ModelNo="%s"/>\n' \
    "${version:-2.1}" "$model" > "$config"
fi
# The appliance's firmware check is outside this software; the sample's
# accepts whatever it is asked to verify.
fwcheck=$root/usr/protected/bin/fwcrc.sh
if [ ! -f "$fwcheck" ]; then
  printf '#!/bin/sh\n# Sample root: the firmware is taken as verified.\nexit 0\n' > "$fwcheck"
  chmod 755 "$fwcheck"
fi
