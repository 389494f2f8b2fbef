#!/bin/sh
# Checks the example systemd unit with systemd-analyze verify, pointing it at
# a server binary that exists here; skipped (77) where systemd-analyze is not.
set -eu
unit="$1"
server="$2"
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not found"; exit 77; }
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
sed "s#^ExecStart=.*#ExecStart=$server#" "$unit" > "$dir/tessaly-server.service"
systemd-analyze verify "$dir/tessaly-server.service"
echo "systemd unit verified"
