#!/usr/bin/env bash
# Backup export of a 300 MiB project against `zip -r` of the same folder, and its import.
#
#   bash bench/backup_export.sh [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v zip >/dev/null || { echo "needs zip (apt-get install zip)"; exit 1; }
BUILD=build/bench-backup
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_FRONTEND=OFF \
  -DCMAKE_CXX_FLAGS="-Wno-restrict" >/dev/null  # GCC 12 at -O3 warns falsely in osexec
ninja -C "$BUILD" orvane_repository orvane_db orvane_system >/dev/null
# Only the backup sources of the service layer: the rest of it is not needed here. The import
# reads rows back through the repositories.
g++ -O2 -std=c++23 -Isrc bench/backup_export.cpp src/service/backup_service.cpp src/service/backup_import.cpp \
  src/service/backup_archive.cpp src/service/backup_statements.cpp \
  "$BUILD"/liborvane_repository.a "$BUILD"/liborvane_db.a "$BUILD"/liborvane_system.a "$BUILD"/liborvane_osexec.a "$BUILD"/liborvane_core.a \
  $(pkg-config --libs libarchive sqlite3 libcurl) -lfmt -lpthread -o "$BUILD/bench_backup_export"
"$BUILD/bench_backup_export" "${1:-3}"
