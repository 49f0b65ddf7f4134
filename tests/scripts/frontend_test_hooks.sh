#!/usr/bin/env bash
# The product front-end holds no browser-test hook, not even its name: the hooks belong to the
# e2e build that the test flavour embeds. A hook is a name given to exposeTestHook, or a property
# of window that the browser tests read without setting it themselves; window.orvane, the bridge,
# is part of the product.
# Usage: frontend_test_hooks.sh <source dir>
set -uo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ident='[A-Za-z_$][A-Za-z0-9_$]*'
exposed=$(grep -rhoE --include='*.ts' --include='*.tsx' "exposeTestHook\(\"$ident\"" "$src/frontend/src" | sed -E 's/.*\("(.*)"/\1/')
read=$(grep -rhoE "window\.$ident[.([]" "$src/e2e/tests" "$src/e2e/support" | sed -E 's/^window\.(.*).$/\1/' | sort -u)
set_by_tests=$(grep -rhoE "window\.$ident *=[^=]" "$src/e2e/tests" "$src/e2e/support" | sed -E 's/^window\.([^ =]*).*/\1/' | sort -u)
names=$( (echo "$exposed"; comm -23 <(echo "$read") <(echo "$set_by_tests")) | grep -vx -e '' -e orvane | sort -u)
if [ -z "$names" ]; then
  echo "FAILED: found no test hook, neither in the front-end nor in the browser tests"
  exit 1
fi
if ! (cd "$src/frontend" && npx --no-install vite build --outDir "$tmp/dist" --emptyOutDir --logLevel error); then
  echo "FAILED: the product build"
  exit 1
fi
failures=0
for name in $names; do
  if grep -qw -- "$name" "$tmp"/dist/assets/*.js; then
    echo "FAILED: the product bundle holds the test hook $name"
    failures=$((failures + 1))
  else
    echo "ok: the product bundle holds no $name"
  fi
done
exit $((failures > 0))
