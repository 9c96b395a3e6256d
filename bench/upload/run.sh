#!/usr/bin/env bash
# Builds what the upload benchmark needs and runs it; arguments go to upload_bench (for
# example -n 7, or -keep DIR to build the trees once and use them again). zip and curl, the
# tools of the comparison, come with scripts/deps.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tarnwick cfhost platform upload_bench upload_sink \
  upload_send upload_readfloor >/dev/null
build=build/default
exec $build/go-bin/upload_bench -plugin $build/src/main/tarnwick \
  -cfhost $build/go-bin/cfhost -platform $build/go-bin/platform -sink $build/bench/upload_sink \
  -send $build/bench/upload_send -readfloor $build/bench/upload_readfloor "$@"
