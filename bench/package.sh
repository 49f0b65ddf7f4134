#!/usr/bin/env bash
# The Debian package's size and installed size, and the start of the executable unpacked from it
# against the build tree's, measured in the same run (bench/bridge_startup.sh on each, taking
# turns so that both see the same machine).
#   bash bench/package.sh [built tree] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
runs="${2:-7}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$(bash scripts/package.sh --build "$build" --out "$work/pkg" 2>/dev/null)
dpkg -x "$deb" "$work/root"
echo "package: $(( $(stat -c %s "$deb") / 1024 )) KiB ($(basename "$deb"), xz)"
echo "installed size: $(dpkg-deb -f "$deb" Installed-Size) KiB"
tree=() packaged=()
for ((i = 0; i < runs; i++)); do
  tree+=("$(bash bench/bridge_startup.sh "$build/orvane" 1 | awk '/start to first call/ {print $6}')")
  packaged+=("$(bash bench/bridge_startup.sh "$work/root/usr/bin/orvane" 1 | awk '/start to first call/ {print $6}')")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "start to first call, packaged: median $(median "${packaged[@]}") ms over $runs runs (${packaged[*]})"
echo "start to first call, build tree: median $(median "${tree[@]}") ms over $runs runs (${tree[*]})"
