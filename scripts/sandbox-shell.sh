#!/usr/bin/env bash
# A shell against the sandbox platform: `cf <command> ...` is the sandbox's cf (cfhost's cf
# mode), with the plug-in installed in it, so any command can be typed by hand, the
# plug-in's as well as cf's own stop, start and restart, and its effect seen with
# `cf sandbox-state` (the app's state, mode, runtime, utilities and files). The same
# platform as the tour (scripts/demo.sh): one app, myapp, started in normal mode. Leave
# with `exit`; the platform and every temporary file go with the shell. The tunnel, which
# has no command, runs in it too: through the driver that the tests run in the plug-in's
# place (built here as well), under the sandbox's host with -platform "$SANDBOX_PLATFORM"
# (the README's "The local tunnel").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

. scripts/sandbox-setup.sh
cmake --build --preset default --target tunnel_driver 2>&1 |
  sed -u '/^ninja: no work to do/d; /Re-checking globbed directories/d' >&2
# Ctrl-C belongs to the commands typed in the shell, not to this script.
trap ':' INT

rc="$work/shellrc"
{
  printf 'PS1=%q\n' 'sandbox \$ '
  printf 'export CF_HOME=%q SSL_CERT_FILE=%q SANDBOX_PLATFORM=%q\n' "$CF_HOME" "$SSL_CERT_FILE" \
    "$control"
  printf 'unset CF_PLUGIN_HOME\n'
  printf 'sandbox_cf() { %q -platform %q cf "$@"; }\n' "$host" "$control"
  printf 'sandbox_state() { %q %q "${1:-myapp}"; }\n' "$sandboxstate" "$control"
  cat <<'RC'
cf() {
  case "${1:-}" in
    sandbox-state) sandbox_state "${2:-}" ;;
    "" | help | -h | --help)
      sandbox_cf "$@"
      if [ $# -le 1 ]; then
        echo
        echo "The sandbox's own command:"
        echo "  cf sandbox-state [app]   what the platform holds for the app (myapp): its state,"
        echo "                           mode, runtime, utilities and files"
      fi ;;
    *) sandbox_cf "$@" ;;
  esac
}
cat <<'BANNER'
The sandbox platform runs: myapp is started, in normal mode, and the plug-in is installed.
  The plug-in's commands: mode update-file delete-file delete-files start-inplace
    stop-inplace restart-inplace invoke-handler apply-increment query-utility start-utility
    stop-utility restart-utility install-utility uninstall-utility
  cf's own: stop start restart set-env unset-env oauth-token plugins help
  The sandbox's: sandbox-state [app]
Try: cf mode myapp, cf mode myapp dev, cf stop myapp, cf start myapp, cf sandbox-state,
cf help. The tunnel (after cf mode myapp dev; Ctrl-C ends it):
  build/default/go-bin/cfhost -platform "$SANDBOX_PLATFORM" -plugin build/default/tests/tunnel_driver run lifecycleTunnel echo myapp localport=7777
Leave with exit.
BANNER
RC
} >"$rc"
status=0
bash --rcfile "$rc" -i || status=$?
exit "$status"
