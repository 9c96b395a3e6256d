#!/usr/bin/env bash
# Builds what the tunnel benchmark needs and runs it; arguments go to tunnel_bench (for
# example -bytes 104857600 -runs 1 for a quick look). socat, the relay of the comparison,
# comes with scripts/deps.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tunnel_driver cfhost platform tunnel_bench lean_agent >/dev/null
exec build/default/go-bin/tunnel_bench -driver build/default/tests/tunnel_driver \
  -cfhost build/default/go-bin/cfhost -platform build/default/go-bin/platform \
  -lean build/default/bench/lean_agent "$@"
