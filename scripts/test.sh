#!/usr/bin/env bash
# Builds everything and runs every test twice: an optimised build, then a build with
# warnings as errors under AddressSanitizer and UndefinedBehaviorSanitizer. Then runs the
# tests where threads run under ThreadSanitizer, every fuzz target for a bounded time, and
# checks the formatting of the C++ sources.
set -euo pipefail
cd "$(dirname "$0")/.."

# One closing line: every stage passed, or which one failed.
stage="installing what the tests need"
trap 'status=$?; if [ "$status" -eq 0 ]; then echo "==> all stages passed" >&2;
      else echo "==> FAILED in stage: $stage (exit status $status)" >&2; fi' EXIT
scripts/deps.sh

jobs=$(nproc)
for preset in default ci; do
  stage="$preset: configure and build"
  echo "==> $stage" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  stage="$preset: tests"
  echo "==> $stage" >&2
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = default ]; then
    # The Debian package, installed with apt into a clean Debian 12 root (ctest label
    # "package"); skipped where the root cannot be built (not root, no network).
    stage="default: the package in a clean root"
    echo "==> $stage" >&2
    ctest --preset package
  fi
done

# ThreadSanitizer where threads run: the tunnel's tests (ctest label "threads").
stage="tsan: configure, build and test the tunnel"
echo "==> $stage" >&2
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

# The fuzz targets, each for a bounded time (TARNWICK_FUZZ_SECONDS, 60 by default), two at
# a time; any finding fails the run and leaves its input in build/fuzz/fuzz/<target>/artifacts.
stage="fuzz: configure and build"
echo "==> $stage" >&2
cmake --preset fuzz -DTARNWICK_FUZZ_SECONDS="${TARNWICK_FUZZ_SECONDS:-60}" >/dev/null
cmake --build --preset fuzz -j "$jobs"
stage="fuzz: run"
echo "==> $stage" >&2
rm -f build/fuzz/fuzz/summary
fuzzed=0
ctest --preset fuzz -j "$jobs" || fuzzed=$?
cat build/fuzz/fuzz/summary >&2 || true
[ "$fuzzed" -eq 0 ] || exit "$fuzzed"

stage="formatting"
echo "==> $stage" >&2
files=$(git ls-files -- '*.cc' '*.h')
if ! clang-format --dry-run --Werror $files; then
  echo "clang-format: the files above need formatting (clang-format -i)" >&2
  exit 1
fi
