#!/usr/bin/env bash
# Window start-up and memory against a bare WebKitGTK page, under Xvfb, in the same run.
#   bash bench/window_startup.sh [path to orvane] [runs]
# Start: from exec to the moment the page's first data request reaches the process's own HTTP
# server, read from a syscall trace (strace with a seccomp filter, so only recvfrom is traced):
#   the application: the dashboard's "ListPlugins" call, made from its first render's effects
#                    (frame, sidebar and "Loading..." drawn; the face follows the answers);
#   the anchor:      bare_webkit_page.py's "/ready", sent from a trivial page's first frame.
# Memory: PSS summed over the process and every descendant (web and network processes), read
# one second after that request.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/release/orvane}"
runs="${2:-5}"
command -v Xvfb >/dev/null || { echo "Xvfb missing"; exit 1; }

# Our own Xvfb, known by the pid we started, never found by name: another one may be running.
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r disp <"$fifo"
export DISPLAY=":$disp" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
unset WAYLAND_DISPLAY

tree_pss_kb() {
  local pids=("$1") all=() p
  while [ ${#pids[@]} -gt 0 ]; do
    p=${pids[0]}; pids=("${pids[@]:1}"); all+=("$p")
    for c in $(pgrep -P "$p" || true); do pids+=("$c"); done
  done
  local sum=0 v
  for p in "${all[@]}"; do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

# run <label> <marker> <command...>: prints "seconds pss_kb"
run() {
  local marker="$1"; shift
  local dir; dir=$(mktemp -d)
  local t0; t0=$(date +%s.%N)
  XDG_CONFIG_HOME="$dir" VS_DEV= strace --seccomp-bpf -f -qq -ttt -e trace=recvfrom -s 96 -o "$dir/trace" "$@" >"$dir/out" 2>"$dir/err" &
  local tracer=$!
  local deadline=$((SECONDS + 90)) line=""
  until line=$(grep -m1 -F "$marker" "$dir/trace" 2>/dev/null); do
    [ $SECONDS -lt $deadline ] || { echo "timeout waiting for $marker" >&2; cat "$dir/err" >&2; kill $tracer; return 1; }
    sleep 0.05
  done
  local t1; t1=$(awk '{print $2}' <<<"$line")
  sleep 1
  local child; child=$(pgrep -P $tracer | head -1)
  local pss; pss=$(tree_pss_kb "$child")
  kill -TERM "$child" 2>/dev/null || true
  wait $tracer 2>/dev/null || true
  rm -rf "$dir"
  echo "$(echo "$t1 - $t0" | bc -l) $pss"
}

app_t=(); bare_t=(); app_m=(); bare_m=(); same_m=()
for ((i = 0; i < runs; i++)); do
  read -r t m < <(run "/bridge/call/ListPlugins" "$bin")
  app_t+=("$t"); app_m+=("$m")
  read -r t m < <(run "POST /ready" /usr/bin/python3.11 bench/bare_webkit_page.py)
  bare_t+=("$t"); bare_m+=("$m")
  # The bare page again as the window sets WebKit up (its cache model, and the DMA-BUF renderer
  # off unless the user chose otherwise): what the interface itself costs.
  read -r t m < <(WEBKIT_DISABLE_DMABUF_RENDERER=${WEBKIT_DISABLE_DMABUF_RENDERER:-1} run "POST /ready" /usr/bin/python3.11 bench/bare_webkit_page.py --document-viewer)
  same_m+=("$m")
  printf 'run %d: app %.3f s %d kB PSS | bare %.3f s %d kB PSS | bare, set up as the window %d kB PSS\n' "$i" "${app_t[-1]}" "${app_m[-1]}" "${bare_t[-1]}" "${bare_m[-1]}" "${same_m[-1]}"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
at=$(median "${app_t[@]}"); bt=$(median "${bare_t[@]}"); am=$(median "${app_m[@]}"); bm=$(median "${bare_m[@]}"); sm=$(median "${same_m[@]}")
printf 'median start to dashboard: %.3f s; bare page: %.3f s; ratio %.2f (target <= 1.1)\n' "$at" "$bt" "$(echo "$at / $bt" | bc -l)"
printf 'median PSS, all processes: %.0f MiB; bare page: %.0f MiB; difference %.0f MiB (target <= 40)\n' "$(echo "$am / 1024" | bc -l)" "$(echo "$bm / 1024" | bc -l)" "$(echo "($am - $bm) / 1024" | bc -l)"
printf 'bare page set up as the window: %.0f MiB; the interface costs %.0f MiB over it\n' "$(echo "$sm / 1024" | bc -l)" "$(echo "($am - $sm) / 1024" | bc -l)"
