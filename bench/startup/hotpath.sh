#!/usr/bin/env bash
# Writes cmake/startup-hotpath.ld: the linker script that places every function the metadata
# request runs together, before the rest of the binary's code, so that start-up touches a
# few pages of code instead of one here and one there (cmake/StartupLayout.cmake links it).
# It runs the built plug-in's metadata request once under valgrind's callgrind, against the
# net/rpc host of startup_record, and lists the functions that ran and that the binary
# defines.
#
#   bench/startup/hotpath.sh
#
# Run it again when start-up runs other code than it did: a name that no longer exists
# matches nothing and costs nothing, and a function missing from the list only lies
# elsewhere, as it did before the list.
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v valgrind >/dev/null || { echo "hotpath.sh: valgrind is needed" >&2; exit 1; }

cmake --preset default >/dev/null
cmake --build --preset default --target tarnwick startup_record >/dev/null
plugin=$PWD/build/default/src/main/tarnwick
out=cmake/startup-hotpath.ld

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/profiled" <<EOF
#!/bin/sh
exec valgrind --quiet --tool=callgrind --demangle=no --dump-instr=no \
  --callgrind-out-file="$work/callgrind.out" "$plugin" "\$@"
EOF
chmod +x "$work/profiled"
build/default/go-bin/startup_record "$work/profiled" "$work/registration.h"

export LC_ALL=C
# callgrind names each function once, beside its number ("fn=(12) name"); a suffix 'N
# marks a recursion depth.
sed -n -E "s/^c?fn=\([0-9]+\) (.+)$/\1/p" "$work/callgrind.out" | sed -E "s/'[0-9]+$//" |
  sort -u >"$work/ran"
nm --defined-only "$plugin" | awk '$2 ~ /^[tTwW]$/ { print $3 }' | sort -u >"$work/defined"
# A constructor or destructor has two names (complete and base object) and one body, in the
# section of either name: both are listed.
comm -12 "$work/ran" "$work/defined" |
  sed -E 'p; s/(C|D)1E/\12E/; t; s/(C|D)2E/\11E/; t; d' | sort -u >"$work/hot"

{
  echo "/* Written by bench/startup/hotpath.sh: the functions that the metadata request runs,"
  echo "   $(wc -l <"$work/hot") names, placed together before the rest of the code. */"
  echo "SECTIONS"
  echo "{"
  echo "  .text.hotpath :"
  echo "  {"
  echo "    /* The C runtime's entry, crtbegin's calls around the constructors and destructors"
  echo "       (frame_dummy, __do_global_dtors_aux) and libgcc's CPU model, which run before"
  echo "       and after main from sections not named after their functions; then main and"
  echo "       the static initialisers, which the compiler puts in .text.startup whatever"
  echo "       their names, and which all run at every start. */"
  echo "    *Scrt1.o(.text .text.*)"
  echo "    *crtbeginS.o(.text .text.*)"
  echo "    *libgcc.a:cpuinfo.o(.text .text.*)"
  echo "    *(.text.startup .text.startup.*)"
  sed 's/.*/    *(.text.&)/' "$work/hot"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .text;"
  echo ""
  echo "/* Beast's table of header names (16 KB), which only a response's parsing reads, after"
  echo "   the rest of .bss: the objects that start-up writes (the C++ runtime's locale and"
  echo "   streams, libgcc's CPU model) then lie on three pages instead of on four. */"
  echo "SECTIONS"
  echo "{"
  echo "  .bss.cold (NOLOAD) :"
  echo "  {"
  echo "    *(.bss._ZZN5boost5beast4http6detail15get_field_tableEvE3tab)"
  echo "  }"
  echo "}"
  echo "INSERT AFTER .bss;"
} >"$out"
echo "hotpath.sh: $out lists $(wc -l <"$work/hot") functions" >&2
