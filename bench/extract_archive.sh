#!/usr/bin/env bash
# Bundle extraction (ExtractArchive) against bsdtar on the same 100 MiB zip and tar.gz.
#
#   bash bench/extract_archive.sh [rounds, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v bsdtar >/dev/null || { echo "needs bsdtar (apt-get install libarchive-tools)"; exit 1; }
BUILD=build/bench-extract
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_FRONTEND=OFF \
  -DCMAKE_CXX_FLAGS="-Wno-restrict" >/dev/null  # GCC 12 at -O3 warns falsely in osexec
ninja -C "$BUILD" orvane_installer >/dev/null
g++ -O2 -std=c++23 -Isrc bench/extract_archive.cpp \
  "$BUILD"/liborvane_installer.a "$BUILD"/liborvane_system.a "$BUILD"/liborvane_osexec.a "$BUILD"/liborvane_core.a \
  $(pkg-config --libs libarchive libcurl) -lfmt -lpthread -o "$BUILD/bench_extract_archive"
"$BUILD/bench_extract_archive" "${1:-5}"
