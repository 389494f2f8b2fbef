#!/bin/sh
# The service unit as `cmake --install` writes it: it names the installed
# server, the service manager accepts it (systemd-analyze verify, which also
# finds its manual page), and its security exposure is 2.0 or lower.
# Skipped (77) where systemd-analyze is not.
#   verify_unit.sh BUILD_DIR UNIT_FILE BINDIR MANDIR   (the last three as installed)
set -eu
unit="$2" bindir="$3" mandir="$4"
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not found"; exit 77; }
# The check of Documentation= looks the page up with man: without it every
# unit fails, so say what is missing rather than skip the check.
command -v man >/dev/null 2>&1 ||
  { echo "man not found (man-db, which scripts/install-deps.sh --test installs)"; exit 1; }
. "$(dirname "$0")/stage_install.sh"

installed="$stage$unit"
[ -f "$installed" ] || { echo "no unit installed at $unit"; exit 1; }
grep -qx "ExecStart=$bindir/tessaly-server" "$installed" ||
  { echo "ExecStart is not $bindir/tessaly-server:"; grep '^Exec' "$installed"; exit 1; }
grep -qx "ExecReload=$bindir/tessaly-server ctl reload" "$installed" ||
  { echo "ExecReload does not run the reload command"; exit 1; }

# The service manager checks that the commands exist: point them into the stage.
mkdir "$stage/check"
sed "s#=$bindir/#=$stage$bindir/#" "$installed" > "$stage/check/tessaly-server.service"
MANPATH="$stage$mandir" systemd-analyze verify "$stage/check/tessaly-server.service"

# The overall exposure, on the scale of 0 to 10: at most 2.0 (threshold in tenths).
report="$(systemd-analyze security --offline=true --threshold=20 "$installed" 2>&1)" ||
  { echo "$report"; echo "security exposure above 2.0"; exit 1; }
echo "$report" | grep 'Overall exposure level'
echo "systemd unit verified"
