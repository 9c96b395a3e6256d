#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time and prints a one-line summary.
#   run.sh <fuzzer> <seconds> <work dir> <seed dir>...
# New inputs go to <work dir>/corpus (the seed folders in the repository stay as they are),
# findings to <work dir>/artifacts; the summary line is appended to <work dir>/../summary.
# The exit status is the fuzzer's: 0 when it found nothing.
set -uo pipefail
fuzzer=$1 seconds=$2 work=$3
shift 3
name=$(basename "$fuzzer")
mkdir -p "$work/corpus" "$work/artifacts"
log="$work/log"
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$@" >"$log" 2>&1
status=$?
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
time=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | grep -o 'in [0-9]*' | grep -o '[0-9]*')
cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1)
line="$name: ${time:-?} s, ${runs:-?} executions, ${cov:-no coverage line}, exit $status"
echo "$line"
echo "$line" >>"$work/../summary"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  ls -l "$work/artifacts"
fi
exit "$status"
