#!/usr/bin/env bash
# Configures and builds one flavour: build.sh release|test|bench|fuzz [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
case "$flavour" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=OFF) ;;
  # The test flavour is where the browser tests run: it embeds the front-end with their hooks.
  test) flags=(-DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_FRONTEND_TEST_HOOKS=ON) ;;
  bench) flags=(-DCMAKE_BUILD_TYPE=Release -DORVANE_SANITIZE=OFF -DORVANE_BENCH=ON -DORVANE_TESTS=OFF) ;;
  # libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer. clang 19, since clang 14 cannot
  # compile std::expected from libstdc++ 12.
  fuzz) flags=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug
               -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 -DORVANE_SANITIZE=ON -DORVANE_FUZZ=ON
               -DORVANE_TESTS=OFF -DORVANE_FRONTEND=OFF) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
# Paths inside the tree are hashed relative to it, so a fresh clone elsewhere reuses the compiler
# cache that an earlier clone filled.
export CCACHE_BASEDIR="$PWD"
dir="build/$flavour"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}"
fi
# The fuzz flavour builds its targets and the layers they need, not the application.
if [ "$flavour" = fuzz ] && [ $# -eq 0 ]; then set -- fuzzers; fi
cmake --build "$dir" -- "$@"
