# Sourced by the package tests: build_deb BUILD_DIR makes a fresh .deb with cpack and sets
# `deb` to its path; a failure shows cpack's output and calls the sourcing script's `fail`.
build_deb() {
  local build=$1 log
  rm -f "$build"/tarnwick_*.deb
  log=$( (cd "$build" && cpack -G DEB) 2>&1) || {
    printf '%s\n' "$log"
    fail "cpack failed"
  }
  deb=$(printf '%s\n' "$log" | sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' | tail -1)
  [ -n "$deb" ] && [ -f "$deb" ] || {
    printf '%s\n' "$log"
    fail "cpack did not say which .deb it wrote"
  }
  echo "package: $deb"
}
