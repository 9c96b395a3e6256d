#!/usr/bin/env bash
# Runs the roads that README.md gives a newcomer, as the newcomer runs them: its command
# blocks, taken from the file itself (blocks.awk), in a fresh copy of the tree (a clone of
# the checkout with the checkout's uncommitted changes laid over it, so that the tree as it
# stands is what runs, an edit of the README included), in the README's order. Sessions
# that the README shows (`$ cf ...` and what follows) must print what it shows, and what the
# README says of a line's result (the plug-ins that `cf plugins` lists, what trace.log
# holds, the sizes of the binaries, a trace file's mode) is checked.
#
#   roads.sh SOURCE_DIR BUILD_DIR      the roads, in a copy under BUILD_DIR (ctest: readme)
#   roads.sh SOURCE_DIR faster-check   the README's faster check alone, in SOURCE_DIR itself
#   roads.sh SOURCE_DIR plan           what is done with each line, nothing run
#
# The copy is built by the README's own lines. It lies under the checkout, and compiles
# through ccache with the checkout as base_dir, so it takes the objects of the checkout's
# build/default wherever they are the same (scripts/test.sh builds that through the same
# cache): the roads cost little more than their own run. The faster check is another
# matter: it builds and runs every test, whose objects name absolute paths of their build
# folder (and so never match the checkout's), so in a copy it would be a second full build
# and a second run of every test. It runs in the checkout instead, as scripts/test.sh's
# default stage (`faster-check`): the same lines, on a tree whose only difference from the
# copy is what the ignored build/ holds.
#
# What is run otherwise than written, as a reader would (each said in the log where it
# happens):
#   - `scripts/test.sh`: not run (it runs this test); the faster check: see above.
#   - `sudo` is left out when running as root.
#   - `cf` is the sandbox's: the `cf` lines and sessions run, in the README's order, in one
#     `scripts/sandbox-shell.sh` opened after the other lines (`cf uninstall-plugin` last,
#     as a reader runs it when done); a block that opens the shell itself has its following
#     lines typed into it. The folder `site` that the session uploads is made as the tour
#     makes it.
#   - `apt-get install ./<the .deb>`: the package's clean-root check
#     (tests/package/clean_root_install.sh, on the copy's build folder), which installs that
#     .deb with apt into a fresh Debian 12 root (skipped, saying why, where it cannot run);
#     and the .deb unpacked with dpkg-deb into a scratch root, whose
#     /usr/libexec/tarnwick/tarnwick and manual page the later lines use (`cf
#     install-plugin`, `man`, with MANPATH).
#   - `apt remove tarnwick`: not run; only the clean root had the package, and the check
#     removes that root.
#   - HOME is a scratch folder (so `~/.local` is the test's), and so is `/tmp/` in a `cf`
#     line.
#   - A line that runs until Ctrl-C (the tunnel) runs as a background job; the test connects
#     to it as the other terminal would, then sends SIGINT to its process group as the
#     terminal's Ctrl-C does. Its port is another one when something listens on it already.
#   - The blocks of "Fuzzing" are not run: an hour of fuzzing, and scripts/test.sh's fuzz
#     stage builds and runs every target.
#
# Exits 0 when every road passed, 1 on a failure (the scratch folder is kept, and named),
# 77 (skipped) when the source is no git checkout.
set -euo pipefail
export LC_ALL=C

if [ $# -ne 2 ]; then
  echo "usage: $0 SOURCE_DIR BUILD_DIR|faster-check|plan" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd)
mode=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readme=$source_dir/README.md
started=$SECONDS

say() { printf '==> [%4ds] %s\n' $((SECONDS - started)) "$*"; }
note() { printf '      %s\n' "$*"; }
scratch=
fail() {
  echo "FAILED: $*" >&2
  [ -n "$scratch" ] && echo "(what the roads left is kept in $scratch)" >&2
  scratch=
  exit 1
}
skip() {
  echo "SKIPPED: $*"
  exit 77
}

# The compiler cache that the checkout's build and the copy share. base_dir makes paths
# under the checkout relative, so the copy's compile commands are the checkout's; the
# build folder is not hashed (hash_dir), so the objects' debugging information names the
# folder that compiled them first; depend mode takes the headers from the compiler's own
# dependency file instead of running the preprocessor a second time.
use_ccache() {
  command -v ccache >/dev/null || return 0
  export CCACHE_DIR=${CCACHE_DIR:-$source_dir/build/ccache} CCACHE_BASEDIR=$source_dir
  export CCACHE_NOHASHDIR=true CCACHE_DEPEND=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-4G}
  # Read by CMake when it configures a build folder for the first time.
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
}

# The blocks, one record each: the section, then the block's lines joined by newlines.
blocks_section=()
blocks_text=()
while IFS=$'\t' read -r tag value; do
  if [ "$tag" = B ]; then
    blocks_section+=("$value")
    blocks_text+=("")
  else
    i=$((${#blocks_text[@]} - 1))
    blocks_text[i]+="$value"$'\n'
  fi
done < <(awk -f "$here/blocks.awk" "$readme")
[ ${#blocks_text[@]} -gt 0 ] || fail "README.md has no command block"

# A block's command lines: continuation lines joined, blank and comment-only lines left out.
command_lines() {
  local line joined=
  while IFS= read -r line; do
    if [[ "$line" == *\\ ]]; then
      joined+="${line%\\} "
      continue
    fi
    line="$joined$line"
    joined=
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    printf '%s\n' "$line"
  done <<<"$1"
}

# The command word of a line: the first word after any VAR=value assignments.
command_word() {
  local word
  for word in $1; do
    [[ "$word" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] && continue
    printf '%s' "$word"
    return
  done
}

# The plan: one step per line, in the README's order. Kinds: run (as written, in the copy's
# root), skip, deb (the apt-get install of the .deb), man, cf (a line typed into a sandbox
# shell), session (a `$ ` command, with the output that the README shows), tunnel (a line
# typed into a sandbox shell that runs until Ctrl-C). A line typed into a shell names it:
# shared (the one for every `cf` line and session), shared-last (in it, after the others)
# or own<N> (the shell that block N opens itself).
kind=()
text=()
expect=()
why=()
shell=()
add() { kind+=("$1"); text+=("$2"); expect+=("${3:-}"); why+=("${4:-}"); shell+=("${5:-}"); }
for b in "${!blocks_text[@]}"; do
  section=${blocks_section[b]}
  block=${blocks_text[b]}
  if [ "$section" = Fuzzing ]; then
    while IFS= read -r line; do
      add skip "$line" "" "fuzzing for an hour; scripts/test.sh's fuzz stage builds and runs every target"
    done < <(command_lines "$block")
    continue
  fi
  if [[ "$block" == '$ '* ]]; then
    command=
    output=
    while IFS= read -r line; do
      if [[ "$line" == '$ '* ]]; then
        [ -n "$command" ] && add session "$command" "$output" "the sandbox's cf" shared
        command=${line#\$ }
        output=
      else
        output+="$line"$'\n'
      fi
    done <<<"$block"
    add session "$command" "$output" "the sandbox's cf" shared
    continue
  fi
  mapfile -t lines < <(command_lines "$block")
  own=
  if [ "$(command_word "${lines[0]}")" = scripts/sandbox-shell.sh ]; then
    own=own$b
    lines=("${lines[@]:1}")
  fi
  for line in "${lines[@]}"; do
    word=$(command_word "$line")
    if [ "$word" = sudo ]; then word=$(command_word "${line#sudo }"); fi
    if [[ "$line" == *tunnel_driver* ]]; then
      where="the sandbox shell"
      if [ -n "$own" ]; then where="the sandbox shell that the block opens"; fi
      add tunnel "$line" "" "until Ctrl-C, in $where" "${own:-shared}"
    elif [ -n "$own" ]; then
      add cf "$line" "" "typed into the sandbox shell that the block opens" "$own"
    elif [[ "$line" =~ ^scripts/test\.sh([[:space:]]|$) ]]; then
      add skip "$line" "" "it runs this test"
    elif [[ "$line" == *"ctest --preset default"* ]]; then
      add skip "$line" "" "the faster check: scripts/test.sh's default stage runs it in the checkout"
    elif [[ "$line" =~ apt-get\ install\ (\./[^[:space:]]+\.deb) ]]; then
      add deb "$line" "${BASH_REMATCH[1]}"
    elif [[ "$line" =~ apt(-get)?\ remove ]]; then
      add skip "$line" "" "only the clean root had the package, and its check removes the root"
    elif [ "$word" = man ]; then
      add man "$line"
    elif [ "$word" = cf ] && [[ "$line" == *"uninstall-plugin"* ]]; then
      add cf "$line" "" "the sandbox's cf, after its other lines" shared-last
    elif [ "$word" = cf ]; then
      add cf "$line" "" "the sandbox's cf" shared
    else
      add run "$line"
    fi
  done
done

if [ "$mode" = plan ]; then
  for i in "${!kind[@]}"; do
    printf '%-7s %s%s\n' "${kind[i]}" "${text[i]}" "${why[i]:+   [${why[i]}]}"
  done
  exit 0
fi

# A line run as written, in the folder given, its output in the log; a failure shows the
# end of the log.
run_line() {  # run_line DIR LOG LINE
  local dir=$1 log=$2 line=$3 status=0 begun=$SECONDS
  if [ "$(id -u)" -eq 0 ]; then line=${line#sudo }; fi
  (cd "$dir" && timeout 1500 bash -c "$line") >"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    tail -60 "$log" | sed 's/^/  | /'
    fail "exit status $status: $line"
  fi
  note "ok, $((SECONDS - begun)) s"
}

if [ "$mode" = faster-check ]; then
  faster=
  for i in "${!kind[@]}"; do
    if [ "${kind[i]}" = skip ] && [[ "${text[i]}" == *"ctest --preset default"* ]]; then
      faster=${text[i]}
    fi
  done
  [ -n "$faster" ] || fail "README.md has no faster check (a line with ctest --preset default)"
  use_ccache
  say "in $source_dir: $faster"
  status=0
  (cd "$source_dir" && bash -c "$faster") || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status: $faster"
  exit 0
fi

build_dir=$(cd "$mode" && pwd)
command -v git >/dev/null || skip "git is not installed (scripts/deps.sh installs it)"
git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  skip "$source_dir is no git checkout: no fresh clone can be made of it"
use_ccache
if ! grep -qs '^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=.*ccache' "$build_dir/CMakeCache.txt"; then
  note "note: $build_dir does not compile through ccache, so the copy compiles everything"
  note "itself (a build folder configured afresh by scripts/test.sh does)"
fi
ccache_counts() {
  command -v ccache >/dev/null || return 0
  ccache --print-stats 2>/dev/null |
    awk '$1 ~ /_cache_hit$/ { hit += $2 } $1 == "cache_miss" { miss += $2 }
         END { print hit + 0, miss + 0 }'
}
read -r hits_before misses_before <<<"$(ccache_counts)" || true

# A scratch folder of this run; those of earlier failed runs go first. Never across a mount
# point: a clean root that a killed check left behind may still have /proc mounted.
for old in "$build_dir"/readme.*; do
  [ -d "$old" ] && rm -rf --one-file-system "$old" 2>/dev/null || true
done
scratch=$(mktemp -d "$build_dir/readme.XXXXXX")
cleanup() {
  local status=$?
  [ -n "$scratch" ] && rm -rf --one-file-system "$scratch" 2>/dev/null
  exit "$status"
}
trap cleanup EXIT
copy=$scratch/tarnwick
logs=$scratch/logs
mkdir -p "$logs" "$scratch/home" "$scratch/tmp"
export HOME=$scratch/home
unset CF_HOME CF_TRACE CF_PLUGIN_HOME SKIP_SSL

say "a fresh copy of $source_dir: its HEAD cloned, its uncommitted changes laid over it"
git clone --quiet "$source_dir" "$copy"
git -C "$copy" checkout --quiet --detach "$(git -C "$source_dir" rev-parse HEAD)"
(cd "$source_dir" && git ls-files -z --deleted) | (cd "$copy" && xargs -0 -r rm -f --)
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard) |
  while IFS= read -r -d '' f; do
    if [ -e "$source_dir/$f" ] || [ -L "$source_dir/$f" ]; then printf '%s\0' "$f"; fi
  done | tar -C "$source_dir" --null -T - -cf - | tar -C "$copy" -xf -
note "in $copy ($(git -C "$copy" status --porcelain | wc -l) paths differ from HEAD)"

ran=0
skipped=0
pkgroot=

for i in "${!kind[@]}"; do
  line=${text[i]}
  case ${kind[i]} in
    skip)
      say "not run: $line"
      note "(${why[i]})"
      skipped=$((skipped + 1))
      ;;
    run)
      say "$line"
      run_line "$copy" "$logs/$i.log" "$line"
      ran=$((ran + 1))
      ;;
    deb)
      deb=${expect[i]}
      say "$line"
      note "(the .deb goes into a clean Debian 12 root with apt, and is unpacked for the lines after)"
      [ -f "$copy/$deb" ] || fail "the package that the README installs is not there: $deb"
      pkgroot=$scratch/package-root
      dpkg-deb -x "$copy/$deb" "$pkgroot"
      [ -x "$pkgroot/usr/libexec/tarnwick/tarnwick" ] ||
        fail "$deb holds no /usr/libexec/tarnwick/tarnwick"
      # The packages that the checkout's own clean-root check downloaded, for this one.
      for cache in debootstrap-cache apt-cache; do
        if [ -d "$build_dir/package-test/$cache" ]; then
          mkdir -p "$copy/build/default/package-test"
          cp -al "$build_dir/package-test/$cache" "$copy/build/default/package-test/" 2>/dev/null ||
            cp -a "$build_dir/package-test/$cache" "$copy/build/default/package-test/"
        fi
      done
      status=0
      bash "$copy/tests/package/clean_root_install.sh" "$copy/build/default" \
        >"$logs/$i.log" 2>&1 </dev/null || status=$?
      if [ "$status" -eq 77 ]; then
        note "the clean root could not be made here: $(sed -n 's/^SKIPPED: //p' "$logs/$i.log")"
      elif [ "$status" -ne 0 ]; then
        tail -60 "$logs/$i.log" | sed 's/^/  | /'
        fail "the clean-root install of $deb failed (exit status $status)"
      else
        note "ok: $(grep -o 'installed: .*' "$logs/$i.log" | head -1)"
      fi
      ran=$((ran + 1))
      ;;
    man)
      say "$line"
      [ -n "$pkgroot" ] || fail "man comes before the package is installed"
      if ! command -v man >/dev/null; then
        note "man is not installed here: the page is only checked to be in the package"
        gzip -t "$pkgroot/usr/share/man/man1/tarnwick.1.gz" || fail "the package's manual page is no gzip file"
      else
        note "(with MANPATH=<the unpacked package>/usr/share/man)"
        run_line "$copy" "$logs/$i.log" "MANPATH=$pkgroot/usr/share/man $line"
        grep -q 'tarnwick' "$logs/$i.log" || fail "man tarnwick shows no page"
      fi
      ran=$((ran + 1))
      ;;
    *) ;;  # typed into a sandbox shell, below
  esac
done

# What the README says of the binaries' sizes: "a few MB" is under 10 MB, "tens of MB" from
# 10 to 100 MB.
megabytes() { awk -v bytes="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", bytes / 1e6 }'; }
between() { awk -v mb="$1" -v low="$2" -v high="$3" 'BEGIN { exit !(mb >= low && mb < high) }'; }
stripped=$HOME/.local/libexec/tarnwick/tarnwick
built=$copy/build/default/src/main/tarnwick
prose=$(tr -s '\n ' '  ' <"$readme")
if [[ "$prose" == *"stripped binary (a few MB)"* ]]; then
  [ -f "$stripped" ] || fail "no stripped binary in ~/.local after the README's install"
  mb=$(megabytes "$stripped")
  between "$mb" 0 10 || fail "the stripped binary has $mb MB, not 'a few MB' as the README says"
  note "the stripped binary: $mb MB ('a few MB')"
fi
if [[ "$prose" == *"(tens of MB of debugging information)"* ]]; then
  mb=$(megabytes "$built")
  between "$mb" 10 100 || fail "the build's binary has $mb MB, not 'tens of MB' as the README says"
  note "the build's own binary: $mb MB ('tens of MB')"
fi

# A shell's steps as a script for it to source: each line as written between markers that
# carry its step and exit status. A tunnel runs as a background job in a process group of
# its own; once it listens, the other terminal sends a line through it and reads it back,
# then the job gets SIGINT, as a terminal's Ctrl-C gives it.
marker_script() {  # marker_script FILE STEP...
  local file=$1 i line port wanted
  shift
  {
    cat <<'OTHER'
readme_other_terminal() {
  local port=$1 answer=
  exec 8<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'through the tunnel\n' >&8
  IFS= read -r -t 20 answer <&8 || true
  exec 8<&-
  printf '@@echo %s\n' "$answer"
}
OTHER
    for i in "$@"; do
      line=${text[i]}
      if [ "${kind[i]}" != session ]; then line=${line//\/tmp\//$scratch/tmp/}; fi
      if [ -n "$pkgroot" ]; then
        line=${line//\/usr\/libexec\/tarnwick\//$pkgroot/usr/libexec/tarnwick/}
      fi
      printf 'printf "@@road %s begin\\n"\n' "$i"
      if [ "${kind[i]}" = tunnel ]; then
        port=7777
        [[ "$line" =~ localport=([0-9]+) ]] && port=${BASH_REMATCH[1]}
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
          wanted=$port
          while port=$((20000 + RANDOM % 20000)); (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do :; done
          note "(something listens on $wanted already: the tunnel gets port $port instead)" >&2
          line=${line//localport=$wanted/localport=$port}
        fi
        cat <<TUNNEL
set -m
{ $line
} >"$scratch/tunnel-$i.out" 2>&1 &
readme_job=\$!
for _ in \$(seq 300); do
  grep -q 'is listening' "$scratch/tunnel-$i.out" 2>/dev/null && break
  kill -0 "\$readme_job" 2>/dev/null || break
  sleep 0.2
done
readme_other_terminal $port
kill -INT -- -"\$readme_job" 2>/dev/null
wait "\$readme_job"
TUNNEL
        printf 'printf "\\n@@road %s end %%s\\n" "$?"\nset +m\n' "$i"
      else
        printf '%s\n' "$line"
        printf 'printf "\\n@@road %s end %%s\\n" "$?"\n' "$i"
      fi
    done
  } >"$file"
}

# Runs a sandbox shell in the copy with the script typed into it; the output of step N goes
# to $out/N, its exit status to $out/N.status.
run_shell() {  # run_shell SCRIPT OUT LOG
  local script=$1 out=$2 log=$3 status=0 begun=$SECONDS
  mkdir -p "$out"
  printf '. %q\nexit\n' "$script" |
    (cd "$copy" && timeout 900 scripts/sandbox-shell.sh) >"$out/all" 2>"$log" || status=$?
  awk -v out="$out" '
    /^@@road [0-9]+ begin$/ { n = $2; file = out "/" n; printf "" > file; next }
    /^@@road [0-9]+ end [0-9]+$/ { print $4 > (out "/" $2 ".status"); n = ""; next }
    n != "" { print > file }' "$out/all"
  if [ "$status" -ne 0 ]; then
    tail -40 "$log" | sed 's/^/  ! /'
    fail "the sandbox shell ended with exit status $status"
  fi
  note "the shell ran for $((SECONDS - begun)) s"
}

trimmed() { sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$@"; }

# A step's exit status and output, and what the README says of them.
check_step() {  # check_step OUT I
  local out=$1 i=$2 line=${text[$2]} status listed name trace said
  local lists='lists ([^ ]+) ([0-9.]+) and its ([0-9]+) commands' quoted='`([^`]+)`(.*)'
  status=$(cat "$out/$i.status" 2>/dev/null) || fail "never ran: $line"
  case ${kind[i]} in
    session)
      if ! diff -u --label README.md --label "the sandbox" \
        <(printf '%s' "${expect[i]}" | trimmed) <(trimmed "$out/$i") >"$out/$i.diff"; then
        sed 's/^/  /' "$out/$i.diff"
        fail "\$ $line prints other than the README shows"
      fi
      note "\$ $line: prints what the README shows (exit status $status)"
      ;;
    tunnel)
      sed 's/^/  | /' "$scratch/tunnel-$i.out"
      grep -q 'is listening on 127.0.0.1:' "$scratch/tunnel-$i.out" ||
        fail "the tunnel did not listen: $line"
      [ "$(sed -n 's/^@@echo //p' "$out/$i")" = "through the tunnel" ] ||
        fail "the tunnel did not send back the line it carried: $line"
      [ "$status" -eq 130 ] || fail "the tunnel ended with exit status $status at Ctrl-C, not 130"
      note "$line: listened, carried a line there and back, ended at Ctrl-C (exit status 130)"
      ;;
    *)
      if [ "$status" -ne 0 ]; then
        sed 's/^/  | /' "$out/$i"
        fail "exit status $status: $line"
      fi
      note "$line: ok"
      ;;
  esac
  if [[ "$line" =~ $lists ]]; then
    listed=$(grep -cE "^${BASH_REMATCH[1]} +${BASH_REMATCH[2]//./\\.} " "$out/$i" || true)
    if [ "$listed" -ne "${BASH_REMATCH[3]}" ]; then
      sed 's/^/  | /' "$out/$i"
      fail "cf plugins lists $listed commands of ${BASH_REMATCH[1]} ${BASH_REMATCH[2]}, not ${BASH_REMATCH[3]}"
    fi
    note "  lists ${BASH_REMATCH[1]} ${BASH_REMATCH[2]} and its $listed commands"
  fi
  # A trace file: private, and holding what the README says it holds.
  if [[ "$line" =~ CF_TRACE=([^[:space:]]+) ]] && [ "${BASH_REMATCH[1]}" != true ]; then
    name=${BASH_REMATCH[1]}
    trace=${name//\/tmp\//$scratch/tmp/}
    [[ "$trace" == /* ]] || trace=$copy/$trace
    [ -f "$trace" ] || fail "$line wrote no trace file"
    [ "$(stat -c %a "$trace")" = 600 ] || fail "$trace has mode 0$(stat -c %a "$trace"), not 0600"
    said=$(awk -v RS= -v name="$name" 'index($0, "`" name "` says:") {
             gsub(/\n/, " "); sub(/.*says:/, ""); print }' "$readme")
    while [[ "$said" =~ $quoted ]]; do
      grep -qF -- "${BASH_REMATCH[1]}" "$trace" || fail "$name does not hold '${BASH_REMATCH[1]}'"
      note "  $name holds '${BASH_REMATCH[1]}'"
      said=${BASH_REMATCH[2]}
    done
  fi
}

# The shells, in the README's order: the shared one first (the session uploads `site`, as
# the tour's), then those that blocks open themselves.
shells=()
for i in "${!kind[@]}"; do
  name=${shell[i]/#shared-last/shared}
  [ -n "$name" ] || continue
  [[ " ${shells[*]} " == *" $name "* ]] || shells+=("$name")
done
mkdir -p "$copy/site/css"
echo '<h1>v2</h1>' >"$copy/site/index.html"
echo 'body { margin: 0 }' >"$copy/site/css/main.css"
ln -s index.html "$copy/site/home.html"
for name in "${shells[@]}"; do
  steps=()
  for i in "${!kind[@]}"; do
    if [ "${shell[i]}" = "$name" ]; then steps+=("$i"); fi
  done
  if [ "$name" = shared ]; then
    for i in "${!kind[@]}"; do
      if [ "${shell[i]}" = shared-last ]; then steps+=("$i"); fi
    done
  fi
  say "scripts/sandbox-shell.sh, typing:"
  for i in "${steps[@]}"; do
    case ${kind[i]} in
      session) note "\$ ${text[i]}" ;;
      tunnel) note "${text[i]}   (until Ctrl-C)" ;;
      *) note "${text[i]}" ;;
    esac
  done
  marker_script "$scratch/$name.sh" "${steps[@]}"
  run_shell "$scratch/$name.sh" "$scratch/$name" "$logs/$name.log"
  for i in "${steps[@]}"; do
    check_step "$scratch/$name" "$i"
    ran=$((ran + 1))
  done
done

read -r hits_after misses_after <<<"$(ccache_counts)" || true
if [ -n "$hits_before" ]; then
  note "ccache: $((hits_after - hits_before)) compilations from the cache," \
    "$((misses_after - misses_before)) compiled"
fi
say "passed: $ran lines run as written or with the substitutions said above; $skipped not run"
rm -rf --one-file-system "$scratch"
scratch=
