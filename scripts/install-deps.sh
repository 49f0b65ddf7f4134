#!/usr/bin/env bash
# Installs every Debian package and npm module the project needs. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git clang-format-14
  libsqlite3-dev sqlite3 libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev
  libarchive-dev libarchive-tools libfmt-dev libxml2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-19 libclang-rt-19-dev zlib1g-dev
  ffmpeg sox python3 python3.11 python3.11-venv lsof
  festival festvox-us-slt-hts flite espeak-ng python3-pocketsphinx pocketsphinx-en-us python3-numpy
  nodejs npm chromium xvfb xauth zenity xdg-utils zip unzip curl
  dpkg-dev lintian desktop-file-utils appstream librsvg2-bin x11-utils
  libsecret-1-0 openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from elsewhere than Debian on some machines; keep what is there.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end, browser-test and API-client modules from the committed lockfiles.
for dir in frontend e2e tests/api_clients; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
