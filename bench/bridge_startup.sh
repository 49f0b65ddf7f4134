#!/usr/bin/env bash
# Start-to-first-call time and idle RSS of the back-end in browser mode.
#   bash bench/bridge_startup.sh [path to orvane] [runs]
# Start-to-first-call: from exec to the answer of the first bound call over the bridge
# (a fresh data folder each run, so it includes creating and migrating the database).
set -euo pipefail
bin="${1:-build/release/orvane}"
runs="${2:-7}"
times=()
rss=()
for ((i = 0; i < runs; i++)); do
  home="$(mktemp -d)"
  out="$home/out"
  : > "$out"
  t0=$(date +%s%N)
  XDG_CONFIG_HOME="$home" VS_DEV= DISPLAY= WAYLAND_DISPLAY= "$bin" --browser --no-open > "$out" 2> "$home/err" &
  pid=$!
  line=""
  until line=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$out" 2>/dev/null); do sleep 0.001; done
  origin="${line%%/?token=*}"
  token="${line##*token=}"
  until curl -s -o /dev/null -X POST -H "X-Orvane-Token: $token" -d '["https://example.invalid"]' \
      "$origin/bridge/call/NoSuchOperation"; do sleep 0.001; done
  t1=$(date +%s%N)
  times+=($(( (t1 - t0) / 1000000 )))
  sleep 2
  rss+=($(awk '/VmRSS/ {print $2}' "/proc/$pid/status"))
  kill -TERM "$pid"
  wait "$pid" || true
  rm -rf "$home"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "start to first call: median $(median "${times[@]}") ms over $runs runs (${times[*]})"
echo "idle RSS after 2 s: median $(( $(median "${rss[@]}") / 1024 )) MiB (${rss[*]} KiB)"
