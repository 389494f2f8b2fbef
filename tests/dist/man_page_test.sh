#!/bin/sh
# The manual page renders without a single warning; skipped (77) without groff.
set -eu
command -v groff >/dev/null 2>&1 || { echo "groff not found"; exit 77; }
warnings="$(groff -man -Tutf8 -ww -z "$1" 2>&1)"
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
echo "manual page renders cleanly"
