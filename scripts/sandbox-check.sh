#!/usr/bin/env bash
# The Go checks of the sandbox (and of the Go parts of bench/) as CI runs them, offline in
# GOPATH mode as the sandbox is built: gofmt, go vet, then the tests under the race
# detector. `--no-tests` leaves the tests out (scripts/test.sh runs them through ctest).
set -euo pipefail
cd "$(dirname "$0")/.."
export GO111MODULE=off GOFLAGS= GOPROXY=off GOPATH="$PWD/sandbox:/usr/share/gocode"

unformatted=$(gofmt -l sandbox/src bench)
if [ -n "$unformatted" ]; then
  echo "$unformatted" >&2
  echo "gofmt: the files above need formatting (gofmt -w)" >&2
  exit 1
fi
(cd sandbox && go vet sandbox/...)
[ "${1:-}" = --no-tests ] || (cd sandbox && go test -race sandbox/...)
