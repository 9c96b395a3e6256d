#!/usr/bin/env bash
# Where one start's page faults go: runs a binary's metadata request once under the net/rpc
# host of startup_record, with every page fault recorded with its call chain
# (`perf record -e page-faults -c 1 -d --call-graph dwarf`), and prints them split by the
# phase of start-up and by what they touched (bench/startup/faults.py).
#
#   bench/startup/faults.sh [binary]     (the built plug-in by default; the floor works too)
#
# The counts move by one or two from start to start: where the binary's pages fall in the
# kernel's 64 KB fault-around windows depends on the address it is loaded at.
set -euo pipefail
cd "$(dirname "$0")/../.."
for tool in perf python3; do
  command -v $tool >/dev/null || { echo "faults.sh: $tool is needed" >&2; exit 1; }
done
binary=$(realpath "${1:-build/default/src/main/tarnwick}")
record=build/default/go-bin/startup_record
[ -x "$record" ] || { echo "faults.sh: build $record first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/recorded" <<EOF
#!/bin/sh
exec perf record -q -e page-faults -c 1 -d --call-graph dwarf,16384 -o "$work/perf.data" \
  "$binary" "\$@"
EOF
chmod +x "$work/recorded"
"$record" "$work/recorded" "$work/registration.h"
perf script -i "$work/perf.data" --show-mmap-events -F ip,sym,addr,dso 2>/dev/null |
  python3 bench/startup/faults.py "$binary"
