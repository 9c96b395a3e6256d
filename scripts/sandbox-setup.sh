# The sandbox platform that the tour (demo.sh) and the shell (sandbox-shell.sh) run against,
# sourced by both from the project's root. Builds what they need, starts the platform in a
# temporary folder, logs in, installs the plug-in into the sandbox's cf, and leaves: plugin,
# host, platform, zipcheck, sandboxstate (binaries), work (the folder), control (the
# sandbox's own interface), api (the Cloud Controller), cf (a function: `cf ARGS...` as the
# sandbox's cf), SSL_CERT_FILE and CF_HOME (exported). Everything it started and wrote goes
# away when the shell that sourced it ends, also on Ctrl-C or a kill.

# The first time, this builds the plug-in and the sandbox: about 15 minutes on two busy
# cores, each step shown as ninja takes it. Later runs build nothing and say nothing.
targets=(tarnwick cfhost platform zipcheck sandboxstate)
if [ ! -x build/default/src/main/tarnwick ] || [ ! -x build/default/go-bin/platform ]; then
  echo "Building the plug-in and the sandbox (the first time, about 15 minutes on 2 cores)..." >&2
fi
cmake --preset default >/dev/null
cmake --build --preset default --target "${targets[@]}" 2>&1 |
  sed -u '/^ninja: no work to do/d; /Re-checking globbed directories/d' >&2

plugin=$PWD/build/default/src/main/tarnwick
host=$PWD/build/default/go-bin/cfhost
platform=$PWD/build/default/go-bin/platform
zipcheck=$PWD/build/default/go-bin/zipcheck
sandboxstate=$PWD/build/default/go-bin/sandboxstate
work=$(mktemp -d)
platform_pid=
cleanup() {
  [ -n "$platform_pid" ] && kill "$platform_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Ctrl-C or a kill: the same clean-up, then the end that the signal means.
trap 'trap - INT; cleanup; kill -INT $$' INT
trap 'cleanup; exit 143' TERM

# The platform: one application, started in normal mode, with a handler, two utilities and
# a few files in its container, and one user. The Cloud Controller and the container's agent
# answer over HTTPS, with certificates of the sandbox's own authority (trusted through
# SSL_CERT_FILE, never by turning verification off), on loopback ports that the platform
# picks; the tokens come from its UAA on the control interface.
cat >"$work/state.json" <<'STATE'
{"token": "bearer demo-token-1", "users": {"demo-user": "demo-password"},
 "apps": [{"name": "myapp", "guid": "6f1c7a9e-d3b2-4b43-9c7f-0a1b2c3d4e5f", "space": "space-guid-1",
           "state": "STARTED", "mode": "normal", "runtime": "running",
           "handlers": ["reload"], "utilities": {"debugger": "stopped", "profiler": "running"},
           "files": {"app/index.html": "<h1>v1</h1>\n", "app/package.json": "{}\n", "logs/": ""},
           "restartMillis": 1500, "agentTls": true}]}
STATE
"$platform" -state "$work/state.json" -ca "$work/ca.pem" -watch-stdin=false \
  >"$work/ready.json" 2>"$work/platform.log" &
platform_pid=$!
for _ in $(seq 50); do [ -s "$work/ready.json" ] && break; sleep 0.1; done
# control: the sandbox's own interface (plain, loopback), through which the host's core
# commands change the platform; api: the Cloud Controller as the plug-in reaches it.
control=$(sed -n 's/.*"plainUrl":"\([^"]*\)".*/\1/p' "$work/ready.json")
api=$(sed -n 's/.*"httpsUrl":"\([^"]*\)".*/\1/p' "$work/ready.json")
if [ -z "$control" ] || [ -z "$api" ]; then
  echo "The sandbox platform did not start:" >&2
  cat "$work/platform.log" >&2
  exit 1
fi
export SSL_CERT_FILE="$work/ca.pem"
unset SKIP_SSL CF_PLUGIN_HOME CF_TRACE

# cf's configuration, as `cf api` and `cf target` leave it (the token is the platform's
# own, which never expires, until `cf auth` below replaces it); cf's plug-in folder is
# $CF_HOME/.cf/plugins.
export CF_HOME="$work/home"
mkdir -p "$CF_HOME/.cf"
cat >"$CF_HOME/.cf/config.json" <<CONFIG
{
  "ConfigVersion": 3,
  "Target": "$api",
  "APIVersion": "3.85.0",
  "AuthorizationEndpoint": "$control/_sandbox/uaa",
  "UaaEndpoint": "$control/_sandbox/uaa",
  "AccessToken": "bearer demo-token-1",
  "RefreshToken": "",
  "OrganizationFields": {
    "GUID": "org-guid-1",
    "Name": "demo-org"
  },
  "SpaceFields": {
    "GUID": "space-guid-1",
    "Name": "dev",
    "AllowSSH": false
  },
  "SSLDisabled": false,
  "ColorEnabled": "",
  "Trace": ""
}
CONFIG
chmod 600 "$CF_HOME/.cf/config.json"

# The sandbox's cf: cfhost's cf mode, whose core commands change the platform.
cf() { "$host" -platform "$control" cf "$@"; }

# Log in, as `cf auth` does: tokens of the platform's UAA, which expire and which
# `cf oauth-token` refreshes.
if ! cf auth demo-user demo-password >"$work/login.log" 2>&1; then
  cat "$work/login.log" >&2
  exit 1
fi

# The plug-in, installed into the sandbox's cf as a user installs it.
if ! cf install-plugin -f "$plugin" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  exit 1
fi
