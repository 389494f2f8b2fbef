#!/bin/sh
# A packager configures the source with the prefix /usr on a machine without
# the test packages: the configuration succeeds with the tests left out, and
# the manual page it writes names the /usr paths, none under /usr/local.
#   packager_build_test.sh SOURCE_DIR GENERATOR
set -eu
source="$1" generator="$2"
build="$(mktemp -d)"
trap 'rm -rf "$build"' EXIT

# GoogleTest is on this machine; the configuration is told not to find it.
cmake -S "$source" -B "$build" -G "$generator" -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$build/configure.txt" 2>&1 ||
  { cat "$build/configure.txt"; echo "the configuration without GoogleTest failed"; exit 1; }
grep -qx 'TESSALY_TESTS:BOOL=OFF' "$build/CMakeCache.txt" ||
  { grep '^TESSALY_TESTS' "$build/CMakeCache.txt"; echo "the tests are not left out"; exit 1; }

page="$build/dist/tessaly-server.1"
[ -f "$page" ] || { echo "no manual page written at $page"; exit 1; }
if grep -n '/usr/local' "$page"; then echo "the /usr build's manual page names /usr/local"; exit 1; fi
grep -q '/usr/share/doc/tessaly\\-server/' "$page" ||
  { echo "the manual page does not name /usr/share/doc/tessaly-server/"; exit 1; }
grep -q '"Tessaly [0-9][0-9.]*"' "$page" || { echo "the manual page has no version"; exit 1; }
if grep -n '@[A-Z_]*@' "$page"; then echo "a placeholder was left in the manual page"; exit 1; fi
echo "a /usr configuration without GoogleTest works; its manual page names /usr paths only"
