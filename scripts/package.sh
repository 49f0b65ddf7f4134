#!/usr/bin/env bash
# Builds the Debian package <out>/orvane_<version>_<arch>.deb from a build tree.
#   scripts/package.sh [--build DIR] [--out DIR] [--fast]
#   --build DIR  a built tree to package (default: build/release, built here first)
#   --out DIR    where the package and its staging root go (default: build/package)
#   --fast       gzip at its quickest instead of xz: for a package that is only unpacked again
# Dependencies come from the shared libraries the installed files link (dpkg-shlibdeps), the
# control fields from packaging/control, the installed size from dpkg-gencontrol.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=""
out=build/package
compress=(-Zxz)
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --fast) compress=(-Zgzip -z1); shift ;;
    *) echo "usage: scripts/package.sh [--build DIR] [--out DIR] [--fast]" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ]; then
  build=build/release
  # What gets installed, not the test suites (the executable pulls in its module and AI folder).
  bash scripts/build.sh release orvane orvane_desktop_files
fi
[ -f "$build/CMakeCache.txt" ] || { echo "package: $build is not a build folder" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The package's version is the project's; the changelog and the newest AppStream release must
# have caught up with it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
logged=$(dpkg-parsechangelog -l packaging/changelog -S Version)
if [ "$version" != "$logged" ]; then
  echo "package: the project is at $version but packaging/changelog at $logged" >&2
  exit 1
fi
released=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' packaging/app.orvane.Orvane.metainfo.xml | head -n1)
if [ "$version" != "$released" ]; then
  echo "package: the project is at $version but the metainfo's newest release is $released" >&2
  exit 1
fi

root=$out/root
rm -rf "$root" "$out/debian"
DESTDIR=$root cmake --install "$build" --prefix /usr >"$out/install.log"

# dpkg-gencontrol and dpkg-shlibdeps work on a source tree's debian/ folder: a small one here.
mkdir -p "$out/debian" "$root/DEBIAN"
cp packaging/control "$out/debian/control"
cp packaging/changelog "$out/debian/changelog"
elves=()
while IFS= read -r -d '' f; do
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then elves+=("$f"); fi
done < <(find "$root/usr" -type f -print0)
# Stripped as Debian's own tools do it: the executable keeps only the symbols it exports to the
# window module, the module only those needed to link it.
for f in "${elves[@]}"; do
  case "$f" in
    *.so) strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f" ;;
    *) strip --remove-section=.comment --remove-section=.note "$f" ;;
  esac
done
# The window module resolves part of its symbols in the executable that loads it; the warning
# for each such symbol (1) is off, the one for a needless link (2) stays.
(cd "$out" && dpkg-shlibdeps -O --warnings=2 "${elves[@]}") >"$out/debian/substvars"
(cd "$out" && dpkg-gencontrol -porvane -P"$root" -Tdebian/substvars -fdebian/files)
rm -f "$out/debian/files"

(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
arch=$(dpkg --print-architecture)
deb=$out/orvane_${version}_${arch}.deb
dpkg-deb --root-owner-group "${compress[@]}" --build "$root" "$deb" >/dev/null
echo "$deb"
echo "install it with: sudo apt install $deb" >&2
