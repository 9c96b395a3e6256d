#!/usr/bin/env bash
# Builds everything and runs every test: an optimised build with GCC (the README's faster
# check, as the README writes it, warnings as errors), the package in a clean root and the
# README's roads in a fresh copy of the tree; then one clang build with warnings as errors
# under AddressSanitizer and UndefinedBehaviorSanitizer that runs the tests a second time,
# gives clang-tidy its compile commands, and fuzzes every target for a bounded time; then
# the tests where threads run under ThreadSanitizer, and the formatting of the C++ and Go
# sources and go vet. README.md's table gives each stage's time on two CPUs.
set -euo pipefail
cd "$(dirname "$0")/.."

# One closing line: every stage passed, or which one failed.
stage="installing what the tests need"
trap 'status=$?; if [ "$status" -eq 0 ]; then echo "==> all stages passed" >&2;
      else echo "==> FAILED in stage: $stage (exit status $status)" >&2; fi' EXIT
scripts/deps.sh

jobs=$(nproc)

# ctest names the tests that it skipped, but not why. After a run, each one's reason from
# the run's log: the line that a script prints after "SKIPPED: ", or the message that
# follows GoogleTest's "Skipped".
skip_reasons() {  # skip_reasons BUILD_DIR OUTPUT_OF_THE_RUN
  local skipped
  skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$2")
  [ -n "$skipped" ] || return 0
  echo "Why they were skipped:" >&2
  awk -v names="$skipped" '
    BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
    /^[0-9]+\/[0-9]+ Testing: / {
      test = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", test)
      current = (test in wanted) ? test : ""; next_line = 0; next
    }
    current == "" { next }
    $0 == "<end of output>" {
      if (!(current in told)) print "  " current ": (it printed no reason)"
      current = ""; next
    }
    next_line { print "  " current ": " $0; told[current] = 1; next_line = 0; next }
    /^SKIPPED: / { print "  " current ": " substr($0, 10); told[current] = 1; next }
    /: Skipped$/ { next_line = 1 }' "$1/Testing/Temporary/LastTest.log" >&2
}
# Runs COMMAND (a ctest run, or a script that ends with one) with its output shown, then
# the reasons of what it skipped.
with_skip_reasons() {  # with_skip_reasons BUILD_DIR COMMAND...
  local build=$1 out status=0
  shift
  out=$(mktemp)
  "$@" 2>&1 | tee "$out" || status=$?
  skip_reasons "$build" "$out"
  rm -f "$out"
  return "$status"
}

# The README's faster check, taken from the README and run as it is written (configure,
# build, every test of the default preset), with the build's and the tests' parallelism
# from the environment. Its build compiles through the compiler cache that the README's
# roads below reuse.
stage="default: the README's faster check (configure, build, tests)"
echo "==> $stage" >&2
CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs \
  with_skip_reasons build/default tests/readme/roads.sh . faster-check

# The Debian package, installed with apt into a clean Debian 12 root (ctest label
# "package"); skipped where the root cannot be built (not root, no network).
stage="default: the package in a clean root"
echo "==> $stage" >&2
with_skip_reasons build/default ctest --preset package

# The README's roads, run as written in a fresh copy of the tree (ctest label "readme").
stage="default: the README's roads in a fresh copy"
echo "==> $stage" >&2
with_skip_reasons build/default ctest --preset readme

# One clang build for the second run of the tests and for the fuzzing: the libraries carry
# libFuzzer's coverage, the tests link them as they are, and every fuzz target is linked
# both as a replay of its inputs (a test of its own) and as a fuzzer.
stage="ci: configure and build (clang: the tests and the fuzzers)"
echo "==> $stage" >&2
cmake --preset ci -DTARNWICK_FUZZ_SECONDS="${TARNWICK_FUZZ_SECONDS:-60}" >/dev/null
cmake --build --preset ci -j "$jobs"
stage="ci: tests"
echo "==> $stage" >&2
with_skip_reasons build/ci ctest --preset ci -j "$jobs"

# clang-tidy over src/ (the checks in .clang-tidy, every finding an error), with the ci
# build's compile commands, one file per CPU.
stage="clang-tidy"
echo "==> $stage" >&2
run-clang-tidy -p build/ci -j "$jobs" -quiet "^$PWD/src/" >build/ci/clang-tidy.log 2>&1 || {
  grep -v '^clang-tidy-[0-9]* ' build/ci/clang-tidy.log >&2
  echo "clang-tidy: the findings above (the whole log: build/ci/clang-tidy.log)" >&2
  exit 1
}

# The fuzz targets, each for a bounded time (TARNWICK_FUZZ_SECONDS, 60 by default), one per
# CPU (two at a time on two); any finding fails the run and leaves its input in
# build/ci/fuzz/<target>/artifacts.
stage="fuzz: run"
echo "==> $stage" >&2
rm -f build/ci/fuzz/summary
fuzzed=0
with_skip_reasons build/ci ctest --preset ci-fuzz -j "$jobs" || fuzzed=$?
cat build/ci/fuzz/summary >&2 || true
[ "$fuzzed" -eq 0 ] || exit "$fuzzed"

# ThreadSanitizer where threads run: the tunnel's tests (ctest label "threads"); the build
# preset builds only what they run.
stage="tsan: configure, build and test the tunnel"
echo "==> $stage" >&2
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
with_skip_reasons build/tsan ctest --preset tsan -j "$jobs"

stage="formatting"
echo "==> $stage" >&2
files=$(git ls-files -- '*.cc' '*.h')
if ! clang-format --dry-run --Werror $files; then
  echo "clang-format: the files above need formatting (clang-format -i)" >&2
  exit 1
fi
# The Go code: gofmt and go vet (its tests ran above, under the race detector).
scripts/sandbox-check.sh --no-tests
