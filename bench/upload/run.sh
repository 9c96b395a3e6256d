#!/usr/bin/env bash
# Builds what the upload benchmark needs and runs it; arguments go to upload_bench
# (for example -mb 1000 for the memory goal on a 1 GB tree). zip and curl, the tools of the
# comparison, come with scripts/deps.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tarnwick cfhost platform upload_bench >/dev/null
exec build/default/go-bin/upload_bench -plugin build/default/src/main/tarnwick \
  -cfhost build/default/go-bin/cfhost -platform build/default/go-bin/platform "$@"
