#!/usr/bin/env bash
# Range-request throughput of the media endpoint against nginx serving the same file, same
# client (wrk, 4 connections, random 1 MiB ranges of a 200 MiB file), plus the server's peak
# memory while 8 clients stream the whole file.
#
#   bash bench/media_range.sh [seconds per run, default 10] [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-10}
ROUNDS=${2:-3}
for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install nginx-light wrk curl)"; exit 1; }
done

BUILD=build/bench-media
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_FRONTEND=OFF >/dev/null
ninja -C "$BUILD" orvane_http >/dev/null
g++ -O2 -std=c++23 -Isrc $(pkg-config --cflags cpp-httplib) bench/media_server.cpp \
  "$BUILD"/liborvane_http.a "$BUILD"/liborvane_repository.a "$BUILD"/liborvane_db.a "$BUILD"/liborvane_core.a \
  $(pkg-config --libs cpp-httplib sqlite3) -lfmt -lpthread -o "$BUILD/bench_media_server"

WORK=$(mktemp -d)
cleanup() {
  [[ -n "${OURS:-}" ]] && kill "$OURS" 2>/dev/null || true
  [[ -f "$WORK/nginx.pid" ]] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
head -c $((200 << 20)) /dev/urandom > "$WORK/big.wav"
# nginx workers run as an unprivileged user.
chmod 755 "$WORK"
chmod 644 "$WORK/big.wav"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
NGINX_PORT=$(free_port)
OUR_PORT=$(free_port)
mkdir -p "$WORK/www/audio" "$WORK/nginx-tmp"
chmod -R 755 "$WORK/www"
ln "$WORK/big.wav" "$WORK/www/audio/bench"
cat > "$WORK/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/nginx-tmp;
  proxy_temp_path $WORK/nginx-tmp;
  fastcgi_temp_path $WORK/nginx-tmp;
  uwsgi_temp_path $WORK/nginx-tmp;
  scgi_temp_path $WORK/nginx-tmp;
  types { audio/wave wav; }
  default_type audio/wave;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; }
}
CONF
nginx -c "$WORK/nginx.conf"

"$BUILD/bench_media_server" "$WORK/big.wav" "$OUR_PORT" "$WORK" > "$WORK/ours.out" &
OURS=$!
for _ in $(seq 100); do grep -q ready "$WORK/ours.out" 2>/dev/null && break; sleep 0.1; done

cat > "$WORK/range.lua" <<'LUA'
local size = 200 * 1048576
local piece = 1048576
request = function()
  local start = math.random(0, size / piece - 1) * piece
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. start .. "-" .. (start + piece - 1) })
end
done = function(summary, latency, requests)
  io.write(string.format("RESULT %.1f %d\n", summary.requests / (summary.duration / 1e6), summary.errors.status))
end
LUA

# Warm the page cache so both servers read from memory.
cat "$WORK/big.wav" > /dev/null
run() { wrk -t2 -c4 -d"${SECS}s" -s "$WORK/range.lua" "http://127.0.0.1:$1/audio/bench" | awk '/^RESULT/ {print $2, $3}'; }
echo "round  nginx req/s  orvane req/s  ratio"
for r in $(seq "$ROUNDS"); do
  read -r n nerr < <(run "$NGINX_PORT")
  read -r o oerr < <(run "$OUR_PORT")
  [[ "$nerr" == 0 && "$oerr" == 0 ]] || echo "non-2xx answers: nginx $nerr, orvane $oerr"
  printf "%5d  %11s  %12s  %5.2f\n" "$r" "$n" "$o" "$(echo "$o / $n" | bc -l)"
done

base=$(awk '/VmHWM/ {print $2}' /proc/$OURS/status)
pids=()
for i in $(seq 8); do
  curl -s -o /dev/null -w '%{size_download}\n' "http://127.0.0.1:$OUR_PORT/audio/bench" > "$WORK/curl.$i" & pids+=($!)
done
wait "${pids[@]}"
echo "bytes received by the 8 clients: $(cat "$WORK"/curl.* | paste -sd+ | bc)"
peak=$(awk '/VmHWM/ {print $2}' /proc/$OURS/status)
echo "orvane server peak RSS: ${base} kB before, ${peak} kB after 8 clients streamed the 200 MiB file"
