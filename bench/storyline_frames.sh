#!/usr/bin/env bash
# Frame times of the storyline editor (20 tracks) while dragging and playing, and the renderer's
# memory: bash bench/storyline_frames.sh <path to orvane>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:?usage: bench/storyline_frames.sh <path to orvane>}"
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
if [ ! -d "$here/../e2e/node_modules/@playwright/test" ]; then
  (cd "$here/../e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi
ORVANE_BIN="$bin" exec node "$here/storyline_frames.mjs"
