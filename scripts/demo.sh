#!/usr/bin/env bash
# The main job: builds the plug-in and the sandbox (a stand-in for `cf`, the Cloud
# Controller and the application's container agent), then runs the plug-in the way `cf`
# does and shows what a user would see, command by command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

. scripts/sandbox-setup.sh

show() {  # show <what the user types> <cfhost mode and arguments...>
  local typed=$1
  shift
  printf '\n\033[1m$ %s\033[0m\n' "$typed"
  local status=0
  "$host" -plugin "$plugin" -platform "$control" -script "$work/script.json" "$@" || status=$?
  printf '(exit status %d)\n' "$status"
}

show "cf install-plugin $plugin   # the host asks for the metadata" \
  -metadata-out "$work/metadata.json" metadata
grep -E '"Name"|"Usage"' "$work/metadata.json" | sed 's/^ */  /' | head -32

# A refusal says "Failed"; its reason is in the trace, which is how a user finds it: the
# same command again with CF_TRACE=true, whose last line is the error.
reason() {  # reason <what the user types> <cfhost run arguments...>
  local typed=$1
  shift
  printf '\n\033[1m$ CF_TRACE=true %s | tail -1\033[0m\n' "$typed"
  CF_TRACE=true "$host" -plugin "$plugin" -platform "$control" -script "$work/script.json" "$@" |
    tail -1 || true
}

show "cf mode                      # a command name alone shows its help" run mode
show "cf update-file myapp /r      # too few arguments" run update-file myapp /r
show "cf start-utility myapp --force" run start-utility myapp --force
show "cf mode myapp" run mode myapp
show "cf restart-inplace myapp     # refused: the app is in normal mode" run restart-inplace myapp
show "cf mode myapp dev" run mode myapp dev
show "cf stop-inplace myapp" run stop-inplace myapp
show "cf stop-inplace myapp        # already stopped" run stop-inplace myapp
show "cf start-inplace myapp" run start-inplace myapp
show "cf restart-inplace myapp" run restart-inplace myapp
show "cf invoke-handler myapp reload" run invoke-handler myapp reload
show "cf apply-increment myapp" run apply-increment myapp

# Files: a sample site, a single file and a zip, changed in the running container.
cd "$work"
mkdir -p site/css
echo '<h1>v2</h1>' >site/index.html
echo 'body { margin: 0 }' >site/css/main.css
ln -s index.html site/home.html
echo 'remember the milk' >notes.txt
"$zipcheck" write bundle.zip
remote_tree() {  # what the sandbox's agent holds in myapp's container
  local port=${control##*:} body
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /_sandbox/apps/myapp/files HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  body=$(sed '1,/^\r$/d' <&3)
  exec 3<&-
  printf '  the files in the container:\n'
  grep -o '"path":"[^"]*","type":"[^"]*"' <<<"$body" |
    sed 's/"path":"\([^"]*\)","type":"\([^"]*\)"/    \1 (\2)/'
}
remote_tree
show "cf update-file myapp /app site            # a directory goes as a zip and is extracted" \
  run update-file myapp /app site
show "cf update-file myapp /app/notes.txt notes.txt" run update-file myapp /app/notes.txt notes.txt
show "cf update-file myapp /app/bundle bundle.zip --expand" \
  run update-file myapp /app/bundle bundle.zip --expand
show "cf update-file myapp /app notes.txt --expand   # refused: no zip" \
  run update-file myapp /app notes.txt --expand
reason "cf update-file myapp /app notes.txt --expand" run update-file myapp /app notes.txt --expand
show "cf update-file myapp ../etc notes.txt       # refused: above the container's files" \
  run update-file myapp ../etc notes.txt
reason "cf update-file myapp ../etc notes.txt" run update-file myapp ../etc notes.txt
remote_tree
show "cf delete-file myapp /app/notes.txt" run delete-file myapp /app/notes.txt
show "cf delete-files myapp /app/css,/app/home.html --restart" \
  run delete-files myapp /app/css,/app/home.html --restart
remote_tree
cd - >/dev/null

show "cf query-utility myapp" run query-utility myapp
show "cf start-utility myapp debugger" run start-utility myapp debugger
show "cf query-utility myapp debugger" run query-utility myapp debugger
show "cf stop-utility myapp debugger" run stop-utility myapp debugger
show "cf restart-utility myapp profiler" run restart-utility myapp profiler
show "cf uninstall-utility myapp profiler" run uninstall-utility myapp profiler
show "cf install-utility myapp profiler" run install-utility myapp profiler
show "cf query-utility myapp" run query-utility myapp
CF_TRACE="$work/trace.log" show "CF_TRACE=trace.log cf invoke-handler myapp missing   # a failure, traced to a file" \
  run invoke-handler myapp missing
printf '  what trace.log says (the token is hidden):\n'
{
  grep -m1 'Authorization' "$work/trace.log"
  grep -E '^HTTP/1.1 [0-9]{3}' "$work/trace.log" | tail -1
  grep 'The following error occured' "$work/trace.log"
} | sed 's/^/    /'
show "cf mode myapp normal" run mode myapp normal
show "cf mode ghost                # no such application" run mode ghost
show "cf uninstall-plugin tarnwick # the host's own uninstall call" uninstall
