#!/usr/bin/env bash
# Size of the built front-end: every JavaScript and CSS file, raw and gzip -9, and the total
# of both against the 350 kB budget. Fonts and images are listed apart (loaded once, cached).
#   bash bench/frontend_size.sh [dist folder]   (default: a fresh build into a temp folder)
set -euo pipefail
cd "$(dirname "$0")/.."
dist="${1:-}"
if [ -z "$dist" ]; then
  dist="$(mktemp -d)/dist"
  (cd frontend && npx --no-install vite build --outDir "$dist" --emptyOutDir --logLevel error)
fi
total=0
for f in "$dist"/assets/*.js "$dist"/assets/*.css; do
  [ -e "$f" ] || continue
  raw=$(wc -c < "$f")
  gz=$(gzip -9c "$f" | wc -c)
  total=$((total + gz))
  printf '%-44s %9d B raw %9d B gzip\n' "$(basename "$f")" "$raw" "$gz"
done
for f in "$dist"/assets/*.woff2 "$dist"/assets/*.svg; do
  [ -e "$f" ] || continue
  printf '%-44s %9d B (not counted)\n' "$(basename "$f")" "$(wc -c < "$f")"
done
printf 'JS + CSS gzip total: %d B (%.1f kB; budget 350 kB)\n' "$total" "$(echo "$total / 1000" | bc -l)"
