#!/usr/bin/env bash
# Typing latency of a generation view holding 100,000 characters: bash bench/long_text_typing.sh <path to orvane>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:?usage: bench/long_text_typing.sh <path to orvane>}"
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
if [ ! -d "$here/../e2e/node_modules/@playwright/test" ]; then
  (cd "$here/../e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi
ORVANE_BIN="$bin" exec node "$here/long_text_typing.mjs"
