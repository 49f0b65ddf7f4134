#!/usr/bin/env bash
# Range-request throughput of the media route against nginx serving the same file, same client
# (wrk, 2 threads, 4 connections, random 1 MiB ranges of a 200 MiB file), plus the application's
# peak memory while 8 clients stream the whole file.
#
# "Ours" is the application itself, started in browser mode with a data folder of its own: the
# recording is uploaded into a project through the bridge and asked for as /audio/<id> with the
# session cookie, so every request takes the real path (lobby, authorisation, media route, file
# server). nginx serves the very file the application stored (a hard link to it). The two are
# measured in turns within each round.
#
#   bash bench/media_range.sh [seconds per run, default 10] [rounds, default 3]
#   ORVANE_BIN=path/to/orvane bash bench/media_range.sh   measures that binary, builds nothing
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-10}
ROUNDS=${2:-3}
for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install nginx-light wrk curl)"; exit 1; }
done

APP=${ORVANE_BIN:-}
if [[ -z "$APP" ]]; then
  BUILD=build/bench-media
  [[ -f "$BUILD/build.ninja" ]] ||
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_FRONTEND=OFF >/dev/null
  flock /tmp/orvane-build.lock cmake --build "$BUILD" --target orvane >/dev/null
  APP=$BUILD/orvane
fi

WORK=$(mktemp -d)
APP_PID=
cleanup() {
  [[ -n "$APP_PID" ]] && { kill -TERM "$APP_PID" 2>/dev/null; wait "$APP_PID" 2>/dev/null; } || true
  [[ -f "$WORK/nginx.pid" ]] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
head -c $((200 << 20)) /dev/urandom >"$WORK/big.wav"

# The application in browser mode with its own data folder; the one line it prints for a browser
# carries the launch token.
HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR"
XDG_CONFIG_HOME="$HOME_DIR" HOME="$HOME_DIR" VS_DEV= DISPLAY= WAYLAND_DISPLAY= \
  "$APP" --browser --no-open >"$HOME_DIR/out" 2>"$HOME_DIR/err" &
APP_PID=$!
line=
for _ in $(seq 500); do
  line=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$HOME_DIR/out" 2>/dev/null) && break
  sleep 0.02
done
[[ -n "$line" ]] || { echo "the application printed no address"; cat "$HOME_DIR/err"; exit 1; }
ORIGIN=${line%%/?token=*}
TOKEN=${line##*token=}
# The cookie a browser gets for opening the launch address.
COOKIE=$(curl -s -D - -o /dev/null "$ORIGIN/?token=$TOKEN" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
[[ -n "$COOKIE" ]] || { echo "no session cookie"; exit 1; }
call() { curl -s -X POST -H "Cookie: $COOKIE" -H "Origin: $ORIGIN" -d "$2" "$ORIGIN/bridge/call/$1"; }
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["'"$1"'"])'; }
PROJECT=$(call CreateProject '["bench",""]' | field id)
RECORDING=$(call UploadAudio "[\"$PROJECT\",\"$WORK/big.wav\"]" | field id)
STORED=$(find "$HOME_DIR" -type f -size $((200 << 20))c | head -1)
[[ -n "$STORED" ]] || { echo "the upload left no file in the data folder"; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
NGINX_PORT=$(free_port)
mkdir -p "$WORK/www/audio" "$WORK/nginx-tmp"
ln "$STORED" "$WORK/www/audio/$RECORDING"
# nginx workers run as an unprivileged user.
chmod 755 "$WORK" "$WORK/www" "$WORK/www/audio"
chmod 644 "$STORED"
cat >"$WORK/nginx.conf" <<CONF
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
  default_type audio/wave;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; }
}
CONF
nginx -c "$WORK/nginx.conf"

cat >"$WORK/range.lua" <<'LUA'
local size, piece = 200 * 1048576, 1048576
request = function()
  local start = math.random(0, size / piece - 1) * piece
  -- Headers given to wrk.format replace wrk's own (the cookie among them), so copy those in.
  local headers = { ["Range"] = "bytes=" .. start .. "-" .. (start + piece - 1) }
  for k, v in pairs(wrk.headers) do headers[k] = v end
  return wrk.format("GET", nil, headers)
end
done = function(summary)
  io.write(string.format("RESULT %.1f %d %d\n", summary.requests / (summary.duration / 1e6), summary.errors.status,
    summary.bytes))
end
LUA

# Both servers read the file from memory.
cat "$STORED" >/dev/null
check() {  # check URL [curl args]: a 1 MiB range comes back whole
  local url=$1; shift
  local got; got=$(curl -s "$@" -H 'Range: bytes=1048576-2097151' -o /dev/null -w '%{http_code} %{size_download}' "$url")
  [[ "$got" == "206 1048576" ]] || { echo "$url answered $got"; exit 1; }
}
check "http://127.0.0.1:$NGINX_PORT/audio/$RECORDING"
check "$ORIGIN/audio/$RECORDING" -H "Cookie: $COOKIE"

run() { wrk -t2 -c4 -d"${SECS}s" -s "$WORK/range.lua" "$@" | awk '/^RESULT/ {print $2, $3}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "round  nginx req/s  orvane req/s  ratio"
ns=() os=() rs=()
for r in $(seq "$ROUNDS"); do
  read -r n nerr < <(run "http://127.0.0.1:$NGINX_PORT/audio/$RECORDING")
  read -r o oerr < <(run -H "Cookie: $COOKIE" "$ORIGIN/audio/$RECORDING")
  [[ "$nerr" == 0 && "$oerr" == 0 ]] || echo "non-2xx answers: nginx $nerr, orvane $oerr"
  ratio=$(echo "$o / $n" | bc -l)
  ns+=("$n") os+=("$o") rs+=("$ratio")
  printf "%5d  %11s  %12s  %5.2f\n" "$r" "$n" "$o" "$ratio"
done
printf "median  %10s  %12s  %5.2f   (ratio: median of the rounds' ratios)\n" \
  "$(median "${ns[@]}")" "$(median "${os[@]}")" "$(median "${rs[@]}")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

base=$(awk '/VmHWM/ {print $2}' /proc/$APP_PID/status)
pids=()
for i in $(seq 8); do
  curl -s -H "Cookie: $COOKIE" -o /dev/null -w '%{size_download}\n' "$ORIGIN/audio/$RECORDING" >"$WORK/curl.$i" &
  pids+=($!)
done
wait "${pids[@]}"
echo "bytes received by the 8 clients: $(cat "$WORK"/curl.* | paste -sd+ | bc)"
peak=$(awk '/VmHWM/ {print $2}' /proc/$APP_PID/status)
echo "orvane peak RSS: ${base} kB before, ${peak} kB after 8 clients streamed the 200 MiB file"
