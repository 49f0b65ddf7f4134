#!/usr/bin/env bash
# Configures and builds one flavour: build.sh release|test [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
case "$flavour" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=OFF) ;;
  test) flags=(-DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON) ;;
  bench) flags=(-DCMAKE_BUILD_TYPE=Release -DORVANE_SANITIZE=OFF -DORVANE_BENCH=ON -DORVANE_TESTS=OFF) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
dir="build/$flavour"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}"
fi
cmake --build "$dir" -- "$@"
