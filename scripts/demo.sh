#!/usr/bin/env bash
# The main job: builds the plug-in and the sandbox (a stand-in for `cf`, the Cloud
# Controller and the application's container agent), installs the plug-in into the
# sandbox's cf, and runs the commands as a user types them, showing what the user sees,
# command by command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

. scripts/sandbox-setup.sh

show() {  # show <what the user types> <cf arguments...>
  local typed=$1
  shift
  printf '\n\033[1m$ %s\033[0m\n' "$typed"
  local status=0
  cf "$@" || status=$?
  printf '(exit status %d)\n' "$status"
}

# A refusal says "Failed"; its reason is in the trace, which is how a user finds it: the
# same command again with CF_TRACE=true, whose last line is the error.
reason() {  # reason <what the user types> <cf arguments...>
  local typed=$1
  shift
  printf '\n\033[1m$ CF_TRACE=true %s | tail -1\033[0m\n' "$typed"
  CF_TRACE=true cf "$@" | tail -1 || true
}

# The plug-in is installed (sandbox-setup.sh did it: cf install-plugin -f); cf knows its
# commands from the metadata it stored, and installing again replaces it.
show "cf plugins" plugins
show "cf install-plugin -f build/default/src/main/tarnwick   # again, as after an upgrade" \
  install-plugin -f "$plugin"
show "cf help update-file          # cf's help, from the stored metadata" help update-file
show "cf mode myapp -h             # cf answers -h itself: the plug-in does not run" mode myapp -h
show "cf moed myapp                # no such command" moed myapp

show "cf mode                      # a command name alone shows its help" mode
show "cf update-file myapp /r      # too few arguments" update-file myapp /r
show "cf start-utility myapp --force" start-utility myapp --force
show "cf mode myapp" mode myapp
show "cf restart-inplace myapp     # refused: the app is in normal mode" restart-inplace myapp
show "cf mode myapp dev" mode myapp dev
show "cf stop-inplace myapp" stop-inplace myapp
show "cf stop-inplace myapp        # already stopped" stop-inplace myapp
show "cf start-inplace myapp" start-inplace myapp
show "cf restart-inplace myapp" restart-inplace myapp
show "cf invoke-handler myapp reload" invoke-handler myapp reload
show "cf apply-increment myapp" apply-increment myapp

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
  update-file myapp /app site
show "cf update-file myapp /app/notes.txt notes.txt" update-file myapp /app/notes.txt notes.txt
show "cf update-file myapp /app/bundle bundle.zip --expand" \
  update-file myapp /app/bundle bundle.zip --expand
show "cf update-file myapp /app notes.txt --expand   # refused: no zip" \
  update-file myapp /app notes.txt --expand
reason "cf update-file myapp /app notes.txt --expand" update-file myapp /app notes.txt --expand
show "cf update-file myapp ../etc notes.txt       # refused: above the container's files" \
  update-file myapp ../etc notes.txt
reason "cf update-file myapp ../etc notes.txt" update-file myapp ../etc notes.txt
remote_tree
show "cf delete-file myapp /app/notes.txt" delete-file myapp /app/notes.txt
show "cf delete-files myapp /app/css,/app/home.html --restart" \
  delete-files myapp /app/css,/app/home.html --restart
remote_tree
cd - >/dev/null

show "cf query-utility myapp" query-utility myapp
show "cf start-utility myapp debugger" start-utility myapp debugger
show "cf query-utility myapp debugger" query-utility myapp debugger
show "cf stop-utility myapp debugger" stop-utility myapp debugger
show "cf restart-utility myapp profiler" restart-utility myapp profiler
show "cf uninstall-utility myapp profiler" uninstall-utility myapp profiler
show "cf install-utility myapp profiler" install-utility myapp profiler
show "cf query-utility myapp" query-utility myapp
CF_TRACE="$work/trace.log" show "CF_TRACE=trace.log cf invoke-handler myapp missing   # a failure, traced to a file" \
  invoke-handler myapp missing
printf '  what trace.log says (the token is hidden):\n'
{
  grep -m1 'Authorization' "$work/trace.log"
  grep -E '^HTTP/1.1 [0-9]{3}' "$work/trace.log" | tail -1
  grep 'The following error occured' "$work/trace.log"
} | sed 's/^/    /'
show "cf mode myapp normal" mode myapp normal

# cf's own stop and start, beside the plug-in: a stopped application refuses the plug-in's
# commands until cf start brings it back.
show "cf stop myapp" stop myapp
show "cf restart-inplace myapp     # refused: the app is stopped" restart-inplace myapp
show "cf mode myapp" mode myapp
show "cf start myapp" start myapp
sleep 2 # the runtime reports its mode a moment after the start (restartMillis)
show "cf mode myapp" mode myapp
show "cf mode ghost                # no such application" mode ghost
show "cf uninstall-plugin tarnwick" uninstall-plugin tarnwick
show "cf plugins" plugins
