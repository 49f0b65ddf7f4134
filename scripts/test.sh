#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test suite, the bounded fuzz runs and the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --test-dir build/test --output-on-failure -j2 || status=1
# The AI services' own suite: Debian's interpreter, which sees the speech engines' packages.
if PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3.11 -m unittest discover -s ai/tests -p 'test_*.py'; then
  echo "AI service tests: passed"
else
  echo "AI service tests: FAILED"
  status=1
fi
if [ -x frontend/node_modules/.bin/vitest ]; then
  (cd frontend && npx --no-install vitest run) || status=1
fi
# Each fuzz target for a fixed number of runs from its code-made seeds (clang build of its own).
bash scripts/fuzz.sh ci || status=1
if [ -x e2e/run.sh ]; then
  bash e2e/run.sh build/test/orvane || status=1
fi
exit $status
