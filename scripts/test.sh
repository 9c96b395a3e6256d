#!/usr/bin/env bash
# Builds everything and runs every test twice: an optimised build, then a build with
# warnings as errors under AddressSanitizer and UndefinedBehaviorSanitizer. Also checks
# the formatting of the C++ sources.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
for preset in default ci; do
  echo "==> $preset: configure and build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "==> $preset: tests" >&2
  ctest --preset "$preset" -j "$jobs"
done

echo "==> formatting" >&2
files=$(git ls-files -- '*.cc' '*.h')
if ! clang-format --dry-run --Werror $files; then
  echo "clang-format: the files above need formatting (clang-format -i)" >&2
  exit 1
fi
