#!/usr/bin/env bash
# Holds the folders of src/ to the graph their libraries declare. Each folder
# is the library tessaly_<folder> (src/<folder>/CMakeLists.txt), and the
# tessaly_<other> names in its target_link_libraries are the folders it may
# use. Fails when a file includes a header of a folder its library does not
# link, when an include climbs out of its folder with "..", or when the links
# or the includes between folders go round in a loop.
#   scripts/check-layers.sh [SRC_DIR]   (default: src/ of this checkout)
set -euo pipefail
src="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../src" && pwd)}"
src="${src%/}"

faults=0
fault() {
  echo "check-layers: $*" >&2
  faults=$((faults + 1))
}

folders=()
for dir in "$src"/*/; do
  folders+=("$(basename "$dir")")
done
is_folder() { [[ -d "$src/$1" ]]; }

# links FOLDER: the folders named in target_link_libraries(tessaly_FOLDER ...).
links() {
  tr '\n' ' ' < "$src/$1/CMakeLists.txt" |
    grep -oE "target_link_libraries\([[:space:]]*tessaly_$1[[:space:]][^)]*\)" |
    grep -oE '\btessaly_[A-Za-z0-9_]+' | sed 's/^tessaly_//' | sort -u |
    while read -r other; do
      if [[ "$other" != "$1" ]] && is_folder "$other"; then echo "$other"; fi
    done
}

link_edges=()
include_edges=()
for folder in "${folders[@]}"; do
  cmake_file="$src/$folder/CMakeLists.txt"
  if [[ ! -f "$cmake_file" ]]; then
    fault "src/$folder has no CMakeLists.txt"
    continue
  fi
  if ! grep -qE "add_library\([[:space:]]*tessaly_$folder[[:space:]]" "$cmake_file"; then
    fault "src/$folder/CMakeLists.txt does not build the library tessaly_$folder"
    continue
  fi
  mapfile -t allowed < <(links "$folder")
  for other in "${allowed[@]}"; do link_edges+=("$folder $other"); done

  # file:line:#include "path"
  while IFS= read -r hit; do
    file="${hit%%:*}"
    rest="${hit#*:}"
    line="${rest%%:*}"
    path="$(sed -E 's/.*"([^"]*)".*/\1/' <<< "$rest")"
    where="${file#"$src"/}:$line"
    if [[ "/$path/" == */../* ]]; then
      fault "$where includes \"$path\": name the folder instead of climbing out"
      continue
    fi
    [[ "$path" == */* ]] || continue  # beside the including file
    other="${path%%/*}"
    is_folder "$other" || continue    # not one of ours
    [[ "$other" == "$folder" ]] && continue
    include_edges+=("$folder $other")
    if [[ " ${allowed[*]} " != *" $other "* ]]; then
      fault "$where includes \"$path\", but tessaly_$folder does not link tessaly_$other"
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src/$folder" \
             --include='*.cpp' --include='*.hpp' --include='*.h' || true)
done

# loop NAME EDGE...: fails when the edges ("from to") contain a cycle.
loop() {
  local name="$1"; shift
  local report
  if ! report="$(printf '%s\n' "$@" | sort -u | tsort 2>&1 >/dev/null)"; then
    fault "the $name between folders go round in a loop:"
    sed 's/^/  /' <<< "$report" >&2
  fi
}
loop links "${link_edges[@]}"
loop includes "${include_edges[@]}"

if ((faults > 0)); then
  echo "check-layers: $faults fault(s)" >&2
  exit 1
fi
echo "check-layers: ${#folders[@]} folders, $(printf '%s\n' "${include_edges[@]}" | sort -u | wc -l) include edges between them, all within the links and without loops"
