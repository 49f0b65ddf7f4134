#!/usr/bin/env bash
# Browser tests against the real executable: bash e2e/run.sh <path to orvane>
# Ends with the line "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:?usage: e2e/run.sh <path to orvane>}"
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) || { echo "0 passed, 1 failed"; exit 1; }
fi
cd "$here" && exec node run.mjs "$bin"
