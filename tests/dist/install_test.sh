#!/usr/bin/env bash
# A complete install holds exactly the files a package ships (the two
# programs, the unit, the manual page, the documents), nothing from the
# tests or the benchmarks; the installed programs run, and, where CHECK_LIBS
# is 1, need no library beyond the runtime packages.
#   install_test.sh BUILD_DIR CHECK_LIBS SOURCE_DIR BINDIR EXPECTED_FILE...
set -euo pipefail
check_libs="$2" source="$3" bindir="$4"
. "$(dirname "$0")/stage_install.sh"
shift 4

diff <(printf '%s\n' "$@" | sort) <(cd "$stage" && find . -type f -o -type l | sed 's#^\.##' | sort) ||
  { echo "the installed files (right) differ from what a package ships (left)"; exit 1; }

version="$("$stage$bindir/tessaly-server" --version)"
[[ "$version" == "tessaly-server "* ]] || { echo "installed server says: $version"; exit 1; }
"$stage$bindir/tessaly-bench" --help >/dev/null

if [[ "$check_libs" == 1 ]]; then
  "$source/scripts/check-runtime-libs.sh" "$stage$bindir/tessaly-server" "$stage$bindir/tessaly-bench"
fi
echo "install complete: $version"
