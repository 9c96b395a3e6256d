#!/usr/bin/env bash
# Builds the Debian package with cpack and holds it to Debian's rules: lintian must report
# no error and no warning (packaging/lintian-overrides gives the reason for each tag that
# stays), and the package must carry the manual page and the documents beside the binary.
#
#   lintian.sh BUILD_DIR
#
# Exits 0 when every check passes, 77 (skipped) when lintian is not installed
# (scripts/deps.sh installs it), and 1 on any other failure.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
export LC_ALL=C.UTF-8

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
command -v lintian >/dev/null || {
  echo "SKIPPED: lintian is not installed (scripts/deps.sh installs it)"
  exit 77
}

# One package build at a time per build folder: the clean-root test makes it too.
state=$build/package-test
mkdir -p "$state"
exec 9>"$state/lock"
flock -w 600 9 || fail "another run holds $state/lock"

# shellcheck source=build_deb.sh
. "$(dirname "${BASH_SOURCE[0]}")/build_deb.sh"
build_deb "$build"

# What the package carries beside the binary.
contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|')
for path in /usr/libexec/tarnwick/tarnwick /usr/share/man/man1/tarnwick.1.gz \
  /usr/share/doc/tarnwick/copyright /usr/share/doc/tarnwick/changelog.gz \
  /usr/share/doc/tarnwick/README.md.gz /usr/share/lintian/overrides/tarnwick; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
description=$(dpkg-deb -f "$deb" Description)
[ "$(wc -l <<<"$description")" -gt 3 ] || fail "the package has no long description: $description"

echo "lintian $(lintian --version | awk '{ print $2 }'):"
status=0
report=$(lintian --fail-on error,warning --display-info --show-overrides "$deb" 2>&1) || status=$?
grep -v '^running with root privileges is not recommended!$' <<<"$report" | sed 's/^/  /' || true
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings (exit status $status)"
echo "passed: lintian reports no error and no warning"
