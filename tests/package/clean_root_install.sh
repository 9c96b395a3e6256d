#!/usr/bin/env bash
# Installs the Debian package into a freshly bootstrapped, minimal Debian 12 root with apt,
# and runs the installed plug-in there: by hand, then as the sandbox host runs it against
# the sandbox platform, over plain HTTP and over HTTPS. apt installs the package with what
# its Depends name and nothing else (no Recommends): the declared dependencies are enough
# for the libraries that the binary loads at run time and for the system's bundle of
# trusted roots, so the plug-in answers over plain HTTP and over HTTPS, trusting the
# sandbox's authority through SSL_CERT_FILE. Whatever the package recommends (nothing
# today) goes in before the HTTPS runs.
#
#   clean_root_install.sh BUILD_DIR
#
# The root comes from the Debian mirror that this machine's own apt sources name for
# bookworm (/etc/apt/sources.list.d/*.sources, then /etc/apt/sources.list), or from
# TARNWICK_DEBIAN_MIRROR when set (a URL such as http://mirror.example/debian).
#
# Exits 0 when every check passes, 77 (skipped) when this machine cannot build the root
# (not root, not privileged enough, no debootstrap, no mirror known or none that answers),
# and 1 on any other failure. The downloaded packages are kept under BUILD_DIR/package-test for
# later runs; every run bootstraps a new root and removes it at the end.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
suite=bookworm
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH
export LC_ALL=C

started=$SECONDS
step() { printf '==> [%3ds] %s\n' $((SECONDS - started)) "$*"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
skip() {
  echo "SKIPPED: $*"
  exit 77
}

state=$build/package-test  # caches, lock, roots
work=
root=
platform_pid=

# Unmounts whatever is mounted at or under $1, innermost first; fails when one stays.
unmount_under() {
  local dir=$1 m
  local -a mounts
  mapfile -t mounts < <(awk -v d="$dir" '{ p = $2; gsub(/\\040/, " ", p)
                                           if (p == d || index(p, d "/") == 1) print p }' \
                          /proc/self/mounts | sort -r)
  for m in "${mounts[@]}"; do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  ! awk -v d="$dir" '{ p = $2; gsub(/\\040/, " ", p)
                       if (p == d || index(p, d "/") == 1) found = 1 } END { exit !found }' \
      /proc/self/mounts
}

# Removes a root, never across a mount point: a root with something still mounted in it
# stays where it is.
remove_root() {
  local dir=$1
  [ -d "$dir" ] || return 0
  if ! unmount_under "$dir"; then
    echo "warning: something is still mounted under $dir; left in place" >&2
    return 0
  fi
  rm -rf --one-file-system "$dir"
}

cleanup() {
  local status=$?
  trap - EXIT
  if [ -n "$platform_pid" ]; then
    kill "$platform_pid" 2>/dev/null || true
    wait "$platform_pid" 2>/dev/null || true
  fi
  [ -n "$root" ] && remove_root "$root"
  [ -n "$work" ] && rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The first mirror that the apt sources name for the suite itself (not -updates or
# -security) with the component main: deb822 files first, then one-line entries.
apt_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v suite="$suite" '
      function flush() {
        if (deb && ok_suite && ok_main && uri != "") { print uri; found = 1; exit }
        deb = ok_suite = ok_main = 0; uri = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*#/ { next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) ok_suite = 1 }
      tolower($1) == "components:" { for (i = 2; i <= NF; i++) if ($i == "main") ok_main = 1 }
      tolower($1) == "enabled:" && tolower($2) == "no" { deb = 0 }
      END { if (!found) flush() }' "$f" | head -1
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk -v suite="$suite" '
      $1 == "deb" { i = 2; if ($i ~ /^\[/) while (i <= NF && $i !~ /\]$/) i++
                    if ($i ~ /\]$/ && $2 ~ /^\[/) i++
                    if ($(i + 1) == suite) for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; exit } }' "$f"
  done
}
mirror=${TARNWICK_DEBIAN_MIRROR:-$(apt_mirror | head -1)}
mirror=${mirror%/}
# What the output calls the mirror: where it came from, never its host.
if [ -n "${TARNWICK_DEBIAN_MIRROR:-}" ]; then
  from="the mirror in TARNWICK_DEBIAN_MIRROR"
else
  from="the Debian mirror of this machine's apt sources"
fi

# What this machine needs to build the root; without it the test cannot run here.
[ "$(id -u)" -eq 0 ] || skip "building a Debian root and chroot need root (running as uid $(id -u))"
for tool in debootstrap chroot wget mount umount flock; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps.sh installs debootstrap)"
done
# chroot, mount and mknod: CAP_SYS_CHROOT (18), CAP_SYS_ADMIN (21), CAP_MKNOD (27).
caps=$((16#$(awk '/^CapEff:/ { print $2 }' /proc/self/status)))
for bit in 18 21 27; do
  (((caps >> bit) & 1)) || skip "root without the capabilities to chroot, mount and make devices (CapEff lacks bit $bit)"
done

# One run at a time per build folder (the .deb, the caches, the roots).
mkdir -p "$state/debootstrap-cache" "$state/apt-cache" "$state/roots"
exec 9>"$state/lock"
flock -w 600 9 || fail "another run holds $state/lock"

# 1. A fresh package.
step "cpack in $build"
# shellcheck source=build_deb.sh
. "$(dirname "${BASH_SOURCE[0]}")/build_deb.sh"
build_deb "$build"

cfhost=$build/go-bin/cfhost
platform=$build/go-bin/platform
[ -x "$cfhost" ] && [ -x "$platform" ] || fail "the sandbox is not built: $cfhost, $platform"

# A root that an earlier run left behind (killed before it could clean up) is never
# reused, only removed.
for stale in "$state"/roots/root.*; do
  [ -e "$stale" ] || continue
  echo "removing a root left by an interrupted run: $stale"
  remove_root "$stale"
done
rm -rf "$state"/work.*
work=$(mktemp -d "$state/work.XXXXXX")
root=$(mktemp -d "$state/roots/root.XXXXXX")
chmod 755 "$root"

# 2. The minimal root. wget gives up early on a network that does not answer.
[ -n "$mirror" ] ||
  skip "no Debian mirror for $suite in this machine's apt sources; set TARNWICK_DEBIAN_MIRROR"
step "network: $from"
printf 'timeout = 30\ntries = 3\n' >"$work/wgetrc"
export WGETRC=$work/wgetrc
wget -q --spider --timeout=15 --tries=2 "$mirror/dists/$suite/InRelease" ||
  skip "no network: cannot reach $from"

step "debootstrap --variant=minbase $suite (packages cached in $state/debootstrap-cache)"
status=0
timeout 480 debootstrap --variant=minbase --cache-dir="$state/debootstrap-cache" \
  "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -40 "$work/debootstrap.log"
  if grep -Eq "Failed getting release|Couldn't download|unable to resolve|Temporary failure in name resolution|Network is unreachable|Connection (refused|timed out)" \
    "$work/debootstrap.log"; then
    skip "debootstrap could not download from $from (status $status)"
  fi
  fail "debootstrap failed (status $status)"
fi
echo "debootstrap: $(grep -c '^I: Retrieving' "$work/debootstrap.log" || true) files retrieved," \
  "$(grep -c '^I: Validating' "$work/debootstrap.log" || true) packages validated"
archives=$root/var/cache/apt/archives
# The cache keeps only what this bootstrap used, so it does not grow with point releases.
for cached in "$state"/debootstrap-cache/*.deb; do
  [ -e "$cached" ] || continue
  [ -e "$archives/${cached##*/}" ] || rm -f "$cached"
done

# 3. The package, installed with apt: first with its Depends alone (no Recommends), so that
# the runs below prove them enough for the libraries the binary loads.
cp "$deb" "$root/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
mount -t proc proc "$root/proc"
in_root() {  # in_root COMMAND...: runs in the root with a clean environment
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C HOME=/root chroot "$root" "$@"
}
installed() { in_root dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qx 'install ok installed'; }
# The packages that earlier runs downloaded for the install; apt checks them against the
# package lists and downloads again what does not match.
debootstrapped=$(ls "$archives")
for cached in "$state"/apt-cache/*.deb; do
  if [ -e "$cached" ]; then cp -n "$cached" "$archives/"; fi
done
apt_install() {  # apt_install ARGS...: apt-get install -y ARGS... in the root
  local status=0
  timeout 300 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C HOME=/root \
    DEBIAN_FRONTEND=noninteractive chroot "$root" \
    apt-get install -y -o Acquire::http::Timeout=30 -o Acquire::Retries=2 "$@" \
    >"$work/apt.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/apt.log"
    if grep -Eq "Temporary failure resolving|Could not resolve|Could not connect|Unable to connect|Connection timed out|Network is unreachable" \
      "$work/apt.log"; then
      skip "apt in the root could not download from $from (status $status)"
    fi
    fail "apt-get install $* failed in the clean root (status $status)"
  fi
  # "Get:N <mirror> <suite> <package> ...": the mirror left out.
  grep -E '^(Setting up|Get:)' "$work/apt.log" |
    sed -E 's#^(Get:[0-9]+) [a-z]+://[^ ]+ #\1 #; s/^/  /'
}

step "apt-get install --no-install-recommends ./${deb##*/} in the root"
apt_install --no-install-recommends "./${deb##*/}"
installed tarnwick || fail "dpkg does not list tarnwick as installed"
owner=$(in_root dpkg-query -S /usr/libexec/tarnwick/tarnwick) ||
  fail "no package owns /usr/libexec/tarnwick/tarnwick"
[ "$owner" = "tarnwick: /usr/libexec/tarnwick/tarnwick" ] || fail "unexpected owner: $owner"
for p in libcurl4 libssl3; do
  installed "$p" || fail "$p was not installed with the package"
done
# The manual page and the documents, readable where the package put them.
for doc in /usr/share/man/man1/tarnwick.1.gz /usr/share/doc/tarnwick/changelog.gz \
  /usr/share/doc/tarnwick/README.md.gz; do
  in_root gzip -t "$doc" || fail "$doc is missing or no gzip file in the root"
done
in_root grep -q '^License: Apache-2.0$' /usr/share/doc/tarnwick/copyright ||
  fail "/usr/share/doc/tarnwick/copyright is missing or names no Apache-2.0 licence"
echo "installed: $(in_root dpkg-query -W -f='${Package} ${Version}\n' tarnwick libcurl4 libssl3 | paste -sd' ' -)"
# What the package recommends, installed before the HTTPS runs: the first alternative of each.
recommends=$(dpkg-deb -f "$deb" Recommends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' |
  grep . | paste -sd' ' - || true)
echo "recommends: ${recommends:-(none)}"

# 4a. By hand, as a user who runs it without cf.
step "tarnwick --help in the root"
status=0
out=$(in_root /usr/libexec/tarnwick/tarnwick --help 2>&1) || status=$?
printf '%s\n' "$out" | sed 's/^/  /'
[ "$status" -eq 1 ] || fail "--help: exit status $status, expected 1"
grep -q 'cf install-plugin' <<<"$out" || fail "--help: no line mentions 'cf install-plugin'"

# 4b. As cf runs it: the sandbox host and platform run outside the root, the plug-in runs
# inside through a wrapper; they share the network, so 127.0.0.1 reaches the platform.
step "the sandbox platform and host, the plug-in in the root"
mkdir -p "$root/home/cf/.cf" "$root/home/cf-https/.cf"
cat >"$work/state.json" <<'STATE'
{"token": "bearer package-token-1",
 "apps": [{"name": "myapp", "guid": "6f1c7a9e-d3b2-4b43-9c7f-0a1b2c3d4e5f", "space": "space-guid-1",
           "state": "STARTED", "mode": "normal", "runtime": "running",
           "handlers": ["reload"], "utilities": {"debugger": "stopped"},
           "files": {"app/index.html": "<h1>v1</h1>\n"}, "restartMillis": 100}]}
STATE
"$platform" -state "$work/state.json" -record "$work/requests.jsonl" \
  -ca "$root/home/cf-https/sandbox-ca.pem" -watch-stdin=false \
  >"$work/ready.json" 2>"$work/platform.log" &
platform_pid=$!
for _ in $(seq 100); do
  [ -s "$work/ready.json" ] && break
  kill -0 "$platform_pid" 2>/dev/null || break
  sleep 0.1
done
plain=$(sed -n 's/.*"plainUrl":"\([^"]*\)".*/\1/p' "$work/ready.json")
secure=$(sed -n 's/.*"httpsUrl":"\([^"]*\)".*/\1/p' "$work/ready.json")
[ -n "$plain" ] && [ -n "$secure" ] || {
  cat "$work/platform.log"
  fail "the platform did not start"
}
echo "platform: $plain and $secure"
for home in cf:"$plain" cf-https:"$secure"; do
  cat >"$root/home/${home%%:*}/.cf/config.json" <<CONFIG
{
  "ConfigVersion": 3,
  "Target": "${home#*:}",
  "APIVersion": "2.150.0",
  "AuthorizationEndpoint": "https://login.sandbox.invalid",
  "AccessToken": "bearer package-token-1",
  "RefreshToken": "bearer package-refresh-1",
  "OrganizationFields": {"GUID": "org-guid-1", "Name": "package-org"},
  "SpaceFields": {"GUID": "space-guid-1", "Name": "dev", "AllowSSH": false},
  "UaaEndpoint": "https://uaa.sandbox.invalid",
  "SSLDisabled": false,
  "ColorEnabled": "",
  "Trace": ""
}
CONFIG
done
echo '{"commands": [{"args": ["oauth-token"], "output": ["bearer package-token-1"]}]}' \
  >"$work/script.json"
cat >"$work/plugin" <<WRAPPER
#!/bin/sh
exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \${CF_HOME:+CF_HOME="\$CF_HOME"} \\
  \${SSL_CERT_FILE:+SSL_CERT_FILE="\$SSL_CERT_FILE"} \${CF_TRACE:+CF_TRACE="\$CF_TRACE"} \\
  chroot "$root" /usr/libexec/tarnwick/tarnwick "\$@"
WRAPPER
chmod +x "$work/plugin"

host_status=0
run_host() {  # run_host VAR=VALUE... -- CFHOST-ARGS...: output in $work/out and $work/err
  local -a env=()
  while [ "$1" != "--" ]; do
    env+=("$1")
    shift
  done
  shift
  host_status=0
  env "${env[@]}" timeout 60 "$cfhost" -plugin "$work/plugin" -platform "$plain" \
    -script "$work/script.json" "$@" >"$work/out" 2>"$work/err" || host_status=$?
  sed 's/^/  | /' "$work/out"
  sed 's/^/  ! /' "$work/err"
  echo "  (exit status $host_status)"
}
https_requests() {
  local n
  n=$(grep -c '"listener":"https"' "$work/requests.jsonl" 2>/dev/null) || true
  echo "${n:-0}"
}

step "cf install-plugin: the host asks for the metadata"
run_host CF_HOME=/home/cf -- -metadata-out "$work/metadata.json" metadata
[ "$host_status" -eq 0 ] || fail "metadata: exit status $host_status"
[ -s "$work/metadata.json" ] || fail "metadata: the host received none"
grep -qx '  "Name": "tarnwick",' "$work/metadata.json" || fail "metadata: the plug-in is not named tarnwick"
commands=$(sed -n 's/^      "Name": "\([^"]*\)",$/\1/p' "$work/metadata.json" | paste -sd' ' -)
expected="mode update-file delete-file delete-files start-inplace stop-inplace restart-inplace"
expected+=" invoke-handler apply-increment start-utility stop-utility restart-utility"
expected+=" query-utility install-utility uninstall-utility"
echo "  commands ($(wc -w <<<"$commands")): $commands"
[ "$commands" = "$expected" ] || fail "metadata: commands are [$commands], expected [$expected]"

step "cf mode myapp, over plain HTTP"
run_host CF_HOME=/home/cf -- run mode myapp
[ "$host_status" -eq 0 ] || fail "mode myapp: exit status $host_status"
grep -qxF 'Showing status of app myapp in org package-org / space dev...' "$work/out" ||
  fail "mode myapp: no status heading"
grep -qxF 'The application is started in normal mode' "$work/out" || fail "mode myapp: no mode line"
[ "$(https_requests)" -eq 0 ] || fail "the plain run went over HTTPS"

if [ -n "$recommends" ]; then
  step "apt-get install $recommends in the root (the package's Recommends)"
  # shellcheck disable=SC2086
  apt_install --no-install-recommends $recommends
fi
# Keep what apt downloaded for the next run, and nothing older.
rm -f "$state"/apt-cache/*.deb.part
for f in "$archives"/*.deb; do
  name=${f##*/}
  if ! grep -qxF "$name" <<<"$debootstrapped" && [ ! -e "$state/apt-cache/$name" ]; then
    cp "$f" "$state/apt-cache/$name.part" && mv "$state/apt-cache/$name.part" "$state/apt-cache/$name"
  fi
done
for cached in "$state"/apt-cache/*.deb; do
  if [ -e "$cached" ] && [ ! -e "$archives/${cached##*/}" ]; then rm -f "$cached"; fi
done

step "cf mode myapp, over HTTPS without trusting the sandbox's authority"
run_host CF_HOME=/home/cf-https -- run mode myapp
[ "$host_status" -eq 1 ] || fail "untrusted HTTPS: exit status $host_status, expected 1"
[ "$(https_requests)" -eq 0 ] || fail "untrusted HTTPS: the platform served a request"

step "cf mode myapp, over HTTPS with SSL_CERT_FILE=/home/cf-https/sandbox-ca.pem"
run_host CF_HOME=/home/cf-https SSL_CERT_FILE=/home/cf-https/sandbox-ca.pem -- run mode myapp
if [ "$host_status" -ne 0 ]; then
  first=$host_status
  echo "  the same, traced:"
  run_host CF_HOME=/home/cf-https SSL_CERT_FILE=/home/cf-https/sandbox-ca.pem CF_TRACE=true \
    -- run mode myapp
  fail "HTTPS: exit status $first"
fi
grep -qxF 'Showing status of app myapp in org package-org / space dev...' "$work/out" ||
  fail "HTTPS: no status heading"
grep -qxF 'The application is started in normal mode' "$work/out" || fail "HTTPS: no mode line"
[ "$(https_requests)" -ge 1 ] || fail "HTTPS: the platform recorded no request over HTTPS"
echo "  requests served over HTTPS: $(https_requests)"

step "passed: the package installs into a clean $suite root and the plug-in works there"
