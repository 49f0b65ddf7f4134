#!/usr/bin/env bash
# Browser tests against the real executable: bash e2e/run.sh <path to orvane> [playwright args]
# Traces and screenshots of failed tests land in e2e/test-results.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:?usage: e2e/run.sh <path to orvane> [playwright args]}"
shift
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
if [ ! -d "$here/node_modules/@playwright/test" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) || exit 1
fi
cd "$here" && ORVANE_BIN="$bin" exec npx --no-install playwright test "$@"
