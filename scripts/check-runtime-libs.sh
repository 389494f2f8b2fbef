#!/usr/bin/env bash
# Checks that the given binaries need no shared library beyond those of a
# fresh Debian 12 with the runtime packages libboost-json1.81.0 and libicu72:
# Boost.JSON, ICU, zlib (zlib1g, which every Debian system has), and the C and
# C++ runtimes. Each NEEDED entry of each
# binary (readelf -d) and each library the loader resolves for it (ldd) must
# be one of them.
#   scripts/check-runtime-libs.sh /usr/local/bin/tessaly-server /usr/local/bin/tessaly-bench
set -euo pipefail
(($#)) || { echo "usage: $0 BINARY..." >&2; exit 2; }

allowed='^(libboost_json\.so\.1\.81\.0|libicu(uc|data|i18n)\.so\.72|libz\.so\.1|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libc\.so\.6|libm\.so\.6|ld-linux-[a-z0-9_-]+\.so\.[0-9]+|linux-vdso\.so\.1)$'

# The Debian package a library file comes from (dpkg records the /usr path
# of a merged /usr system); nothing where dpkg is absent.
package_of() {
  command -v dpkg-query >/dev/null 2>&1 || return 0
  { dpkg-query -S "$1" 2>/dev/null || dpkg-query -S "/usr$1" 2>/dev/null; } | head -n 1 | sed 's/[:,].*//'
}
packages='^(libboost-json1\.81\.0|libicu72|zlib1g|libc6|libstdc\+\+6|libgcc-s1)$'

status=0
for binary in "$@"; do
  if [[ ! -x "$binary" ]]; then echo "$binary: not an executable file" >&2; status=1; continue; fi
  bad=0
  needed="$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*Shared library: \[\(.*\)\]/\1/p')"
  resolved="$(ldd "$binary")"
  if grep 'not found' <<<"$resolved" >&2; then bad=1; fi
  # Every library loaded, the dependencies' own dependencies included.
  loaded="$(awk '{print $1}' <<<"$resolved" | sed 's#.*/##')"
  for lib in $(printf '%s\n' $needed $loaded | sort -u); do
    if ! grep -Eq "$allowed" <<<"$lib"; then
      echo "$binary: needs $lib, which the runtime packages do not provide" >&2
      bad=1
    fi
  done
  for path in $(awk '$2 == "=>" && $3 ~ /^\// {print $3}' <<<"$resolved"); do
    package="$(package_of "$path")"
    if [[ -n "$package" ]] && ! grep -Eq "$packages" <<<"$package"; then
      echo "$binary: $path comes from the package $package, not a runtime package" >&2
      bad=1
    fi
  done
  if ((bad)); then status=1; else echo "$binary: needs $(tr '\n' ' ' <<<"$needed")"; fi
done
exit "$status"
