#!/usr/bin/env bash
# Builds the server in build/release and runs it in the current directory
# (server-config.json and world.json are created there on first start).
# Arguments go to the server: scripts/run.sh ctl list, scripts/run.sh --version.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
server="$here/build/release/tessaly-server"
case "${1-}" in
  -h|--help)
    # Asked for help: nothing is installed, built, started or written.
    cat <<EOF
Usage: scripts/run.sh [SERVER ARGUMENTS...]

Installs what the build needs (scripts/install-deps.sh), builds the server in
build/release and runs it in the current directory, where it keeps
server-config.json, world.json and bans.json. Arguments are passed on to the
server: without any it serves players until stopped (Ctrl-C saves and stops).
EOF
    if [[ -x "$server" ]]; then
      echo
      exec "$server" --help
    fi
    echo
    echo "Once it is built (any other use of scripts/run.sh builds it), this help also lists the server's own."
    exit 0
    ;;
esac
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALY_TESTS=OFF >/dev/null
cmake --build "$here/build/release" --target tessaly-server
exec "$server" "$@"
