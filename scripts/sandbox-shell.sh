#!/usr/bin/env bash
# A shell against the sandbox platform: `cf <command> ...` runs the plug-in through the
# sandbox host as `cf` runs it, so any command can be typed by hand and its effect seen
# with `cf sandbox-state` (the app's state, mode, runtime, utilities and files). The same
# platform as the tour (scripts/demo.sh): one app, myapp, in normal mode. Leave with `exit`;
# the platform and every temporary file go with the shell.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

. scripts/sandbox-setup.sh
# Ctrl-C belongs to the commands typed in the shell, not to this script.
trap ':' INT

rc="$work/shellrc"
{
  printf 'PS1=%q\n' 'sandbox \$ '
  printf 'export CF_HOME=%q SSL_CERT_FILE=%q\n' "$CF_HOME" "$SSL_CERT_FILE"
  printf 'sandbox_run() { %q -plugin %q -platform %q -script %q "$@"; }\n' \
    "$host" "$plugin" "$control" "$work/script.json"
  printf 'sandbox_state() { %q %q "${1:-myapp}"; }\n' "$sandboxstate" "$control"
  printf 'sandbox_help() { %q -plugin %q help "$1"; }\n' "$host" "$plugin"
  printf 'sandbox_metadata=%q\n' "$work/metadata.json"
  cat <<'RC'
cf() {
  case "${1:-}" in
    sandbox-state) sandbox_state "${2:-}" ;;
    install-plugin | plugins)
      sandbox_run -metadata-out "$sandbox_metadata" metadata &&
        grep -E '"Name"' "$sandbox_metadata" | sed 's/^ */  /' ;;
    uninstall-plugin) sandbox_run uninstall ;;
    help | -h | --help)
      if [ -n "${2:-}" ]; then
        sandbox_help "$2"
      else
        cf
      fi ;;
    "")
      echo "cf <command> [args...]   runs the plug-in's command through the sandbox host"
      echo "cf help <command>        that command's help, as cf shows it"
      echo "cf sandbox-state [app]   shows what the platform holds for the app (myapp)"
      echo "cf plugins               the host's metadata request"
      echo "commands: mode update-file delete-file delete-files start-inplace stop-inplace"
      echo "  restart-inplace invoke-handler apply-increment start-utility stop-utility"
      echo "  restart-utility query-utility install-utility uninstall-utility" ;;
    *) sandbox_run run "$@" ;;
  esac
}
echo "The sandbox platform runs; myapp is in normal mode. Try: cf mode myapp, cf mode myapp dev,"
echo "cf sandbox-state, cf help. Leave with exit."
RC
} >"$rc"
status=0
bash --rcfile "$rc" -i || status=$?
exit "$status"
