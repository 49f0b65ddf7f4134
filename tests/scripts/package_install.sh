#!/usr/bin/env bash
# The Debian package of this build: its control fields and contents, the desktop checkers and
# lintian on it, and the executable unpacked from it (dpkg -x) into a throwaway root, where it
# must find its window module in lib/orvane and its runtime content in share/orvane/ai.
# Usage: package_install.sh <source dir> <build dir>
#
# It packages the build that the test run has just made (the sanitizer build) rather than a
# release build of its own, which would double the run's compile time; the packaging steps and
# the installed layout are the same for every flavour.
set -uo pipefail
src=$1
build=$(cd "$2" && pwd)
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

deb=$(bash "$src/scripts/package.sh" --build "$build" --out "$tmp/pkg" --fast 2>"$tmp/package.err")
if [ ! -f "$deb" ]; then
  echo "FAILED: scripts/package.sh made no package"
  cat "$tmp/package.err"
  exit 1
fi
version=$("$build/orvane" --version | awk '{print $2}')
arch=$(dpkg --print-architecture)
field() { dpkg-deb -f "$deb" "$1"; }

# Control fields.
check "file name is orvane_<version>_<arch>.deb" '[ "$(basename "$deb")" = "orvane_${version}_${arch}.deb" ]'
check "Package, Version and Architecture" \
  '[ "$(field Package)" = orvane ] && [ "$(field Version)" = "$version" ] && [ "$(field Architecture)" = "$arch" ]'
check "Section and Maintainer" '[ "$(field Section)" = sound ] && field Maintainer | grep -q "<.*@.*>"'
# From the libraries actually linked: the executable's and the window module's.
for lib in libc6 libstdc++6 libsqlite3-0 libcurl4 libarchive13 libgtk-3-0 libwebkit2gtk-4.1-0; do
  check "Depends names $lib" 'field Depends | tr "," "\n" | grep -q "^ *$lib\\b"'
done
for pkg in ffmpeg sox python3.11 festival flite espeak-ng python3-pocketsphinx libsecret-1-0; do
  check "Recommends names $pkg" 'field Recommends | tr "," "\n" | grep -qx " *$pkg"'
done
check "no maintainer scripts" \
  '[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort | tr "\n" " ")" = "./ ./control ./md5sums " ]'

# Contents: everything under /usr, owned by root, nothing from the build's own bookkeeping.
dpkg-deb -c "$deb" >"$tmp/contents"
for f in usr/bin/orvane usr/lib/orvane/orvane-window.so usr/share/orvane/ai/installer/manifest/runtime.json \
  usr/share/orvane/ai/services/tts_service.py usr/share/applications/app.orvane.Orvane.desktop \
  usr/share/metainfo/app.orvane.Orvane.metainfo.xml usr/share/icons/hicolor/scalable/apps/app.orvane.Orvane.svg \
  usr/share/icons/hicolor/256x256/apps/app.orvane.Orvane.png usr/share/man/man1/orvane.1.gz \
  usr/share/doc/orvane/copyright usr/share/doc/orvane/changelog.gz; do
  check "contains /$f" 'grep -q " \./$f$" "$tmp/contents"'
done
check "nothing outside /usr" '! awk "{print \$6}" "$tmp/contents" | grep -v "^\./$" | grep -v "^\./usr/"'
check "every entry owned by root" '! awk "{print \$2}" "$tmp/contents" | grep -vx "root/root"'
check "no caches or build stamps" '! grep -E "__pycache__|\.built$|\.tmp$" "$tmp/contents"'

root=$tmp/root
dpkg -x "$deb" "$root"
kib=$(find "$root" -type f -printf '%s\n' | awk '{s += int(($1 + 1023) / 1024)} END {print s}')
entries=$(find "$root" | wc -l)
check "Installed-Size matches the unpacked files" \
  '[ "$(field Installed-Size)" -ge "$kib" ] && [ "$(field Installed-Size)" -le $((kib + entries)) ]'
png=$root/usr/share/icons/hicolor/256x256/apps/app.orvane.Orvane.png
check "the PNG icon is 256 x 256" '[ "$(od -An -tx1 -j16 -N8 "$png" | tr -d " \n")" = 0000010000000100 ]'
check "desktop entry names the icon, the window class and no terminal" \
  'grep -qx "Icon=app.orvane.Orvane" "$root/usr/share/applications/app.orvane.Orvane.desktop" &&
   grep -qx "StartupWMClass=Orvane" "$root/usr/share/applications/app.orvane.Orvane.desktop" &&
   grep -qx "Terminal=false" "$root/usr/share/applications/app.orvane.Orvane.desktop"'
check "AppStream metadata lists this version" \
  'grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/app.orvane.Orvane.metainfo.xml"'
check "desktop-file-validate passes" \
  'desktop-file-validate "$root/usr/share/applications/app.orvane.Orvane.desktop" >"$tmp/dfv" 2>&1 || { cat "$tmp/dfv"; false; }'
check "appstreamcli validate passes" \
  'appstreamcli validate --no-net "$root/usr/share/metainfo/app.orvane.Orvane.metainfo.xml" >"$tmp/as" 2>&1 || { cat "$tmp/as"; false; }'
check "the manual page says how the DMA-BUF renderer is handled" \
  'zcat "$root/usr/share/man/man1/orvane.1.gz" | grep -q WEBKIT_DISABLE_DMABUF_RENDERER'
lintian --no-tag-display-limit "$deb" >"$tmp/lintian" 2>&1
check "lintian reports no errors" '! grep "^E:" "$tmp/lintian"'
grep "^[WE]:" "$tmp/lintian" | sed 's/^/  lintian: /'
echo "  package: $(stat -c %s "$deb") bytes (gzip -1), installed size $(field Installed-Size) KiB"

# The unpacked executable.
bin=$root/usr/bin/orvane
check "--version prints the version" '[ "$("$bin" --version)" = "orvane $version" ]'
"$bin" --help >"$tmp/help"
check "--help has a line for every option" \
  '(for o in --browser --no-open --port --data-dir --version --help; do grep -q -- "^  $o" "$tmp/help" || exit 1; done)'
for args in "--bogus" "--port" "--port 70000" "--data-dir" "--data-dir="; do
  # shellcheck disable=SC2086 # the words of each case are separate arguments
  "$bin" $args >/dev/null 2>"$tmp/usage.err"
  rc=$?
  check "'orvane $args' ends with status 2 and the usage" '[ $rc -eq 2 ] && grep -q "^usage: orvane" "$tmp/usage.err"'
done
touch "$tmp/a-file"
"$bin" --browser --no-open --data-dir "$tmp/a-file/data" >/dev/null 2>"$tmp/bad.err"
rc=$?
check "an unusable --data-dir ends with status 2 and says why" \
  '[ $rc -eq 2 ] && grep -q "cannot use the data folder $tmp/a-file/data: .*not a directory" "$tmp/bad.err"'
ORVANE_DATA_DIR="$tmp/a-file" "$bin" --browser --no-open >/dev/null 2>"$tmp/bad.err"
rc=$?
check "an unusable ORVANE_DATA_DIR ends with status 2" '[ $rc -eq 2 ] && grep -q "cannot use the data folder" "$tmp/bad.err"'

# start <name> <args...>: the unpacked executable in browser mode with a fresh home folder;
# sets origin and token from its launch line.
start() {
  local name=$1
  shift
  mkdir -p "$tmp/$name/home"
  env -u XDG_CONFIG_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/$name/home" VS_DEV= \
    "$bin" --browser --no-open "$@" >"$tmp/$name/out" 2>"$tmp/$name/err" &
  pid=$!
  pids+=("$pid")
  local line="" deadline=$((SECONDS + 60))
  until line=$(grep -o 'http://127.0.0.1:[0-9]*/?token=[0-9a-f]*' "$tmp/$name/out"); do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$pid" 2>/dev/null; then
      cat "$tmp/$name/err"
      return 1
    fi
    sleep 0.1
  done
  origin=${line%%/?token=*}
  token=${line##*token=}
}
call() {
  curl -s --max-time 30 -X POST -H "X-Orvane-Token: $token" -H "Origin: $origin" \
    -H "Content-Type: application/json" -d "${2:-[]}" "$origin/bridge/call/$1"
}
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

if start fresh; then
  data=$tmp/fresh/home/.config/Orvane
  check "a bound call is answered" '[ "$(call ListProjects)" = "{\"result\":[]}" ]'
  check "the runtime installs at first start" 'wait_for 60 test -f "$data/runtime/runtime_manifest.json"'
  check "the runtime's services come from share/orvane/ai" \
    'cmp -s "$data/runtime/services/tts_service.py" "$root/usr/share/orvane/ai/services/tts_service.py"'
  check "the runtime's ffmpeg is installed" '[ -x "$data/runtime/ffmpeg/ffmpeg" ]'
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
  check "SIGTERM ends it with status 0" '[ $rc -eq 0 ]'
else
  check "the unpacked executable starts in browser mode" false
fi

# --data-dir wins over ORVANE_DATA_DIR, and the data goes there.
if ORVANE_DATA_DIR="$tmp/from-env" start chosen --data-dir "$tmp/chosen/data"; then
  check "a bound call is answered with --data-dir" 'call ListProjects | grep -q "^{\"result\""'
  check "the database lies in the --data-dir folder" \
    '[ -f "$tmp/chosen/data/voice_cloner.db" ] && [ ! -e "$tmp/from-env" ] && [ ! -e "$tmp/chosen/home/.config/Orvane" ]'
  kill -TERM "$pid"
  wait "$pid"
else
  check "the unpacked executable starts with --data-dir" false
fi

# The window: the module from lib/orvane, on a display of its own, with the DMA-BUF renderer
# switched off in the web processes unless the user chose otherwise.
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
  pids+=($!)
  wait_for 30 grep -q . "$tmp/display"
  display=$(cat "$tmp/display")
  for choice in unset 0; do
    dir=$tmp/window-$choice
    mkdir -p "$dir/home"
    dmabuf=()
    [ $choice = unset ] || dmabuf=(WEBKIT_DISABLE_DMABUF_RENDERER=$choice)
    env -u WEBKIT_DISABLE_DMABUF_RENDERER -u WAYLAND_DISPLAY "${dmabuf[@]}" DISPLAY=":$display" \
      HOME="$dir/home" XDG_CONFIG_HOME= VS_DEV= GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 \
      ORVANE_WINDOW_SNAPSHOT="$dir/window.png" "$bin" >"$dir/out" 2>"$dir/err" &
    pid=$!
    pids+=("$pid")
    wait_for 120 grep -q "window snapshot: .* rendered=" "$dir/out"
    # The web process, a child of the window's process or of the sandbox it starts.
    web="" queue=("$pid")
    while [ ${#queue[@]} -gt 0 ]; do
      p=${queue[0]}
      queue=("${queue[@]:1}")
      [ "$(cat "/proc/$p/comm" 2>/dev/null)" = WebKitWebProces ] && web=$p
      queue+=($(pgrep -P "$p"))
    done
    environ=$( [ -n "$web" ] && tr '\0' '\n' <"/proc/$web/environ")
    windows=$(xwininfo -root -tree -display ":$display" 2>&1)
    kill -TERM "$pid"
    wait "$pid"
    if [ $choice = unset ]; then
      check "the window module loads from lib/orvane and shows the page" \
        'grep -q "window snapshot: .* rendered=true" "$dir/out" || { cat "$dir/out" "$dir/err"; false; }'
      # Docks find the entry by the window's name and class: the entry's file name and its
      # StartupWMClass.
      entry=$root/usr/share/applications/app.orvane.Orvane.desktop
      class=$(sed -n 's/^StartupWMClass=//p' "$entry")
      check "the window's name and class are the desktop entry's id and StartupWMClass" \
        'grep -qF "(\"$(basename "$entry" .desktop)\" \"$class\")" <<<"$windows" || { echo "$windows"; false; }'
      check "the web process runs with WEBKIT_DISABLE_DMABUF_RENDERER=1" \
        'grep -qx "WEBKIT_DISABLE_DMABUF_RENDERER=1" <<<"$environ"'
    else
      check "a WEBKIT_DISABLE_DMABUF_RENDERER the user set stands" \
        'grep -qx "WEBKIT_DISABLE_DMABUF_RENDERER=0" <<<"$environ"'
    fi
  done
else
  check "Xvfb is installed for the window check" false
fi

exit $((failures > 0))
