#!/usr/bin/env bash
# The main job: builds the plug-in and the sandbox host, then runs the plug-in the way `cf`
# does, against the local sandbox, and shows what a user would see.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

cmake --preset default >/dev/null
cmake --build --preset default --target tarnwick cfhost >/dev/null

plugin=build/default/src/main/tarnwick
host=build/default/go-bin/cfhost
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

show() {  # show <title> <cfhost args...>
  local title=$1
  shift
  printf '\n\033[1m$ %s\033[0m\n' "$title"
  local status=0
  "$host" -plugin "$plugin" "$@" || status=$?
  printf '(exit status %d)\n' "$status"
}

show "cf install-plugin $plugin   # the host asks for the metadata" \
  -metadata-out "$work/metadata.json" metadata
grep -E '"(Name|Major|Minor|Build|HelpText|Usage)"' "$work/metadata.json" | sed 's/^ */  /' | head -40

show "cf mode                     # a lone command name shows its help" run mode
show "cf update-file --help" run update-file --help
show "cf update-file myapp /remote   # too few arguments" run update-file myapp /remote
show "cf start-utility myapp --force # an option the command does not have" \
  run start-utility myapp --force
show "cf mode myapp Dev              # modes are dev or normal" run mode myapp Dev
show "cf restart-inplace myapp       # no platform access yet: the failure report" \
  run restart-inplace myapp
CF_TRACE=true show "CF_TRACE=true cf restart-inplace myapp" run restart-inplace myapp
show "cf uninstall-plugin tarnwick   # the host's own uninstall call" uninstall
