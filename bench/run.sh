#!/usr/bin/env bash
# Every benchmark of the project in one run, each figure beside its anchor measured in the
# same run: builds optimised (the default preset), runs them one after the other, and
# prints the report (Markdown), which also stays in build/default/bench-results/report.md
# with each benchmark's own output beside it.
#
#   bench/run.sh [--quick]
#
# --quick runs smaller sizes and fewer repetitions, for a look in about a minute; the
# figures worth keeping come from a run without it on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *) echo "usage: bench/run.sh [--quick]" >&2; exit 2 ;;
esac

scripts/deps.sh

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cmake --preset default >/dev/null
cmake --build --preset default --target tarnwick tunnel_driver cfhost platform goplugin \
  startup_bench startup_floor command_bench sanitize_bench upload_bench upload_sink upload_send \
  upload_readfloor tunnel_bench lean_agent bench_report >/dev/null

build=build/default
bin=$build/go-bin
out=$build/bench-results
rm -rf "$out"
mkdir -p "$out"
plugin=$build/src/main/tarnwick
sandbox=(-cfhost "$bin/cfhost" -platform "$bin/platform")

if $quick; then
  startup=(-n 50); command=(-n 3); sanitize_time=0.5
  upload=(-mb 50 -small 2000 -tiny 20000 -n 2)
  tunnel=(-bytes 104857600 -runs 1 -rtts 2000 -warmup 200 -conns 200)
else
  startup=(-n 300); command=(-n 5); sanitize_time=2
  upload=(-mb 1000 -small 20000 -tiny 200000 -n 5)
  tunnel=()
fi

step() { echo "bench: $1 (output: $out/$2.log)" >&2; }

step "start-up against a minimal Go plug-in and against its floor" startup
"$bin/startup_bench" "${startup[@]}" -json "$out/startup.json" -floor "$build/bench/startup_floor" \
  "$plugin" "$bin/goplugin" >"$out/startup.log"

step "restart-inplace with 20 ms per request against its floor" command
"$bin/command_bench" -plugin "$plugin" "${sandbox[@]}" -latency 20ms "${command[@]}" \
  -json "$out/command.json" >"$out/command.log"
step "mode <app> dev with 20 ms per request against its floor" command-mode
"$bin/command_bench" -plugin "$plugin" "${sandbox[@]}" -command mode-dev -latency 20ms \
  "${command[@]}" -json "$out/command-mode.json" >"$out/command-mode.log"
step "restart-inplace without added latency: the command's own time" command-fixed
"$bin/command_bench" -plugin "$plugin" "${sandbox[@]}" -latency 0 "${command[@]}" \
  -json "$out/command-fixed.json" >"$out/command-fixed.log"

step "Sanitize against RE2" sanitize
"$build/bench/sanitize_bench" --benchmark_filter=50MB --benchmark_min_time="$sanitize_time" \
  --benchmark_out="$out/sanitize.json" --benchmark_out_format=json >"$out/sanitize.log" 2>&1

step "upload of two trees into a sink against zip and curl and against the limit" upload
"$bin/upload_bench" -plugin "$plugin" "${sandbox[@]}" -sink "$build/bench/upload_sink" \
  -send "$build/bench/upload_send" -readfloor "$build/bench/upload_readfloor" "${upload[@]}" \
  -keep "$build/upload-trees" -json "$out/upload.json" >"$out/upload.log"

step "tunnel against socat and the limits, to a lean agent" tunnel
"$bin/tunnel_bench" -driver "$build/tests/tunnel_driver" "${sandbox[@]}" -lean "$build/bench/lean_agent" \
  "${tunnel[@]}" \
  -json "$out/tunnel.json" >"$out/tunnel.log"

"$bin/bench_report" -commit "$(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo ' (with local changes)')" \
  -load-before "$load_before" "$out" | tee "$out/report.md"
