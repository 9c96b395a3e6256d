#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the sandbox need, when missing:
# everything that scripts/demo.sh and scripts/test.sh use beyond a minimal Debian 12
# (debootstrap --variant=minbase). cpack's Debian generator needs file and dpkg-dev
# (dpkg-shlibdeps) for the package's library dependencies. ccache lets the README's roads,
# which scripts/test.sh runs in a fresh copy of the tree, take the objects of the checkout's
# own build instead of compiling the plug-in once more. clang-tidy (with its run-clang-tidy)
# checks src/ in scripts/test.sh.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ca-certificates
  golang-go golang-github-gorilla-websocket-dev
  libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev libre2-dev
  clang-format hyperfine socat zip unzip curl
  clang libclang-rt-14-dev clang-tidy
  debootstrap file dpkg-dev lintian
  ccache
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
