#!/usr/bin/env bash
# A build that cannot embed the front-end must say so at configure time, and scripts/run.sh must
# refuse to start such a binary while still starting a real one.
# Usage: placeholder_frontend.sh <source dir> <cmake>
set -uo pipefail
src=$1
cmake=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

# Configure without npm: a warning that names the way out. Turned off on purpose: silence.
"$cmake" -S "$src" -B "$tmp/cfg" -G Ninja -DORVANE_TESTS=OFF -DNPM_PROGRAM= >"$tmp/cfg.out" 2>&1
rc=$?
check "configure without npm succeeds" '[ $rc -eq 0 ]'
check "configure without npm warns about the placeholder" \
  'tr -s " \n" "  " <"$tmp/cfg.out" | grep -q "embeds a placeholder page instead of the user interface. Run scripts/install-deps.sh"'
"$cmake" -S "$src" -B "$tmp/off" -G Ninja -DORVANE_TESTS=OFF -DORVANE_FRONTEND=OFF >"$tmp/off.out" 2>&1
check "ORVANE_FRONTEND=OFF configures without the warning" '! grep -q "placeholder page" "$tmp/off.out"'

# run.sh in a copy of the tree whose install and build steps are stubs. The placeholder binary
# is stood in for by the generated asset source, which holds the page's text byte for byte.
mkdir -p "$tmp/root/scripts" "$tmp/root/build/release"
cp "$src/scripts/run.sh" "$tmp/root/scripts/run.sh"
echo 'exit 0' >"$tmp/root/scripts/install-deps.sh"
echo 'exit 0' >"$tmp/root/scripts/build.sh"
"$cmake" -DOUT="$tmp/placeholder.cpp" -P "$src/cmake/frontend.cmake"
cp "$tmp/placeholder.cpp" "$tmp/root/build/release/orvane"
chmod +x "$tmp/root/build/release/orvane"
bash "$tmp/root/scripts/run.sh" --flag >"$tmp/run.out" 2>&1
rc=$?
check "run.sh refuses the placeholder binary" '[ $rc -eq 1 ]'
check "run.sh says how to get the front-end" 'grep -q "npm ci" "$tmp/run.out" && grep -q "placeholder page" "$tmp/run.out"'

printf '#!/bin/sh\necho "started $*"\n' >"$tmp/root/build/release/orvane"
bash "$tmp/root/scripts/run.sh" --flag >"$tmp/run.out" 2>&1
rc=$?
check "run.sh starts a real binary with its arguments" '[ $rc -eq 0 ] && grep -qx "started --flag" "$tmp/run.out"'

exit $((failures > 0))
