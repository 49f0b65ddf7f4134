#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it. Arguments go to orvane.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release orvane
# A build without npm or the front-end's modules embeds a placeholder page (see
# cmake/frontend.cmake); starting it would show no user interface.
if grep -qaF "the front-end was not built into this binary" ./build/release/orvane; then
  echo "run.sh: build/release/orvane holds a placeholder page instead of the front-end." >&2
  echo "Install npm and the front-end's modules (scripts/install-deps.sh runs 'npm ci' in frontend/)," >&2
  echo "then reconfigure: rm -rf build/release && bash scripts/run.sh" >&2
  exit 1
fi
exec ./build/release/orvane "$@"
