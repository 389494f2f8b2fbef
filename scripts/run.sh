#!/usr/bin/env bash
# Builds the server in build/release and runs it in the current directory
# (server-config.json and world.json are created there on first start).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALY_TESTS=OFF >/dev/null
cmake --build "$here/build/release" --target tessaly-server
exec "$here/build/release/tessaly-server"
