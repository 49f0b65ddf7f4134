#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it. Arguments go to orvane.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release orvane
exec ./build/release/orvane "$@"
