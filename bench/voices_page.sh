#!/usr/bin/env bash
# The Voices page with 500 voices: the longest main-thread task while it opens, filters, scrolls
# and selects: bash bench/voices_page.sh <path to orvane>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:?usage: bench/voices_page.sh <path to orvane>}"
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
if [ ! -d "$here/../e2e/node_modules/@playwright/test" ]; then
  (cd "$here/../e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi
ORVANE_BIN="$bin" exec node "$here/voices_page.mjs"
