# Sourced by the install tests: installs BUILD_DIR ($1) into a temporary
# staging folder, $stage, removed when the test ends. The install paths stay
# those of the configured prefix, under $stage.
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$1" >/dev/null
