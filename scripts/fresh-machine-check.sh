#!/usr/bin/env bash
# Checks that the README's two commands work on a new machine. It makes a new minimal
# Debian 12 root (debootstrap), clones this checkout's committed HEAD into it (uncommitted
# changes are not part of the check) and runs there, as root, exactly as written:
#   bash scripts/render-sample.sh
#   bash scripts/install-deps.sh && bash scripts/build.sh && bash scripts/test.sh
# It fails, naming the command, when either fails, when the sample image is missing, or
# when any test is skipped. Prints how long each step took.
#
# Run as root on a Debian 12 machine; it installs debootstrap when missing. The package
# archive is the one this machine's apt sources name. The packages apt has already
# downloaded here are copied into the root's cache to save downloads; what gets
# installed is decided by the project's scripts alone.
#
# Roots live in $FRESH_CHECK_DIR (default /var/tmp/zembrix-fresh-check), one per run,
# removed at the end unless FRESH_KEEP_ROOT=1; each run also removes the roots that
# earlier runs left behind (killed, or kept). CMAKE_BUILD_PARALLEL_LEVEL, when set, is
# passed on to the commands.
set -euo pipefail
me=fresh-machine-check

if [ "$(id -u)" -ne 0 ]; then
  echo "$me: must run as root (it makes a chroot and mounts file systems in it)" >&2
  exit 2
fi

# Every mount is made in a private mount namespace of this process, so all of them go
# away with it, also after a failure, a kill or an interrupt. exec keeps the process id,
# which marks the re-executed script as already inside.
if [ "${ZEMBRIX_FRESH_CHECK_NS:-}" != "$$" ]; then
  export ZEMBRIX_FRESH_CHECK_NS=$$
  exec unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" "$@"
fi
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt)" ]; then
  echo "$me: not in a mount namespace of its own; refusing to mount anything" >&2
  exit 2
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && git rev-parse --show-toplevel)
base=${FRESH_CHECK_DIR:-/var/tmp/zembrix-fresh-check}
mkdir -p "$base"
base=$(cd "$base" && pwd -P)
suite=bookworm
clone_in_root=/root/zembrix
command_1='bash scripts/render-sample.sh'
command_2='bash scripts/install-deps.sh && bash scripts/build.sh && bash scripts/test.sh'
root=""
step_pid=""
current=""
failure=""
interrupted=""
report=()
t_start=$EPOCHREALTIME

seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# step NAME COMMAND...: runs COMMAND in a session of its own (so an interrupt can end all
# of it), prints and records its duration, and ends the check when it fails.
step() {
  local name=$1 t0=$EPOCHREALTIME rc=0
  shift
  current=$name
  echo "==> $me: $name"
  setsid "$@" </dev/null &
  step_pid=$!
  wait "$step_pid" || rc=$?
  step_pid=""
  finish_step "$name" "$t0" "$rc"
}

# in_process NAME FUNCTION...: the same for the short steps done by this script itself; a
# command that fails in them ends the check through errexit, and cleanup names the step.
in_process() {
  local name=$1 t0=$EPOCHREALTIME
  shift
  current=$name
  echo "==> $me: $name"
  "$@"
  finish_step "$name" "$t0" 0
}

finish_step() {
  local took
  took=$(seconds_since "$2")
  report+=("$(printf '%8s s  %s' "$took" "$1")")
  if [ "$3" -ne 0 ]; then
    failure="FAILED: $1 (exit status $3)"
    exit 1
  fi
  echo "==> $me: $1: ${took} s"
  current=""
}

# Mount points under $1, deepest first, in this namespace and in the machine's own.
mounts_under() {
  cat /proc/self/mountinfo /proc/1/mountinfo 2>/dev/null | awk -v dir="$1" '
    {
      p = $5
      while (match(p, /\\[0-7][0-7][0-7]/)) {
        c = sprintf("%c", (substr(p, RSTART + 1, 1) * 64) + (substr(p, RSTART + 2, 1) * 8) + substr(p, RSTART + 3, 1))
        p = substr(p, 1, RSTART - 1) c substr(p, RSTART + 4)
      }
      if (p == dir || index(p, dir "/") == 1) print length(p) "\t" p
    }' | sort -rn | cut -f2- | awk '!seen[$0]++'
}

# Ends what still runs with $1 as its root (only processes this run started can be there).
end_processes_in() {
  local signal pid
  for signal in TERM KILL; do
    local found=0
    for pid in /proc/[0-9]*; do
      if [ "$(readlink "$pid/root" 2>/dev/null)" = "$1" ]; then
        kill -s "$signal" "${pid#/proc/}" 2>/dev/null && found=1
      fi
    done
    [ "$found" -eq 0 ] && return 0
    sleep 2
  done
}

# Removes a root: unmounts everything under it first and deletes nothing while anything is
# still mounted there; rm never crosses into another file system either way.
remove_root() {
  local dir=$1 m attempt
  case $dir in "$base"/root.??????) ;; *) echo "$me: not a root of this check: $dir" >&2; return 1 ;; esac
  for attempt in 1 2 3; do
    while IFS= read -r m; do
      [ -n "$m" ] || continue
      if [ "$attempt" -lt 3 ]; then umount "$m" 2>/dev/null || true; else umount -l "$m" 2>/dev/null || true; fi
    done < <(mounts_under "$dir")
  done
  if [ -n "$(mounts_under "$dir")" ]; then
    echo "$me: still mounted under $dir, not removing it:" >&2
    mounts_under "$dir" >&2
    return 1
  fi
  rm -rf --one-file-system -- "$dir" && rm -f -- "$dir.lock"
}

# A run holds the lock of its root for as long as it lives, so a root whose lock can be
# taken belongs to a run that has ended.
remove_old_roots() {
  local dir
  mkdir -p "$base"
  for dir in "$base"/root.??????; do
    [ -d "$dir" ] || continue
    if ( flock -n 8 || exit 1; remove_root "$dir" ) 8>>"$dir.lock"; then
      echo "$me: removed the old root $dir"
    elif [ -d "$dir" ]; then
      echo "$me: left $dir (in use, or still mounted)"
    fi
  done
}

cleanup() {
  local rc=$? note=""
  trap - EXIT INT TERM HUP
  if [ -n "$step_pid" ]; then
    # The step may still be writing into the root: let it end before the root goes.
    kill -TERM -- "-$step_pid" 2>/dev/null || true
    local waited=0
    while kill -0 "$step_pid" 2>/dev/null && [ "$waited" -lt 10 ]; do sleep 1; waited=$((waited + 1)); done
    kill -KILL -- "-$step_pid" 2>/dev/null || true
    wait "$step_pid" 2>/dev/null || true
  fi
  if [ -n "$root" ] && [ -d "$root" ]; then
    end_processes_in "$root"
    if [ "${FRESH_KEEP_ROOT:-0}" = 1 ]; then
      while IFS= read -r m; do umount -l "$m" 2>/dev/null || true; done < <(mounts_under "$root")
      note="kept the root $root"
    elif remove_root "$root"; then
      note="removed the root"
    else
      note="could not remove the root $root; the next run removes it"
      [ "$rc" -ne 0 ] || rc=1
    fi
  fi
  if [ -n "$current" ] && [ -z "$failure" ]; then
    if [ -n "$interrupted" ]; then failure="FAILED: $current (interrupted by SIG$interrupted)"
    else failure="FAILED: $current (exit status $rc)"; fi
  fi
  echo
  echo "$me: step times"
  printf '  %s\n' "${report[@]}"
  printf '%10s s  %s\n' "$(seconds_since "$t_start")" "in all"
  [ -n "$note" ] && echo "$me: $note"
  if [ -n "$failure" ]; then
    echo "$me: $failure" >&2
    [ "$rc" -ne 0 ] || rc=1
  elif [ "$rc" -eq 0 ]; then
    echo "$me: passed: both README commands succeeded on a new Debian 12 root, no test skipped"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'interrupted=INT; exit 130' INT
trap 'interrupted=TERM; exit 143' TERM
trap 'interrupted=HUP; exit 129' HUP

# "URI SUITE COMPONENTS..." for each Debian 12 entry of this machine's apt sources, one-line
# (sources.list) and deb822 (*.sources) forms alike.
debian12_sources() {
  local f
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -r "$f" ] || continue
      awk '{ sub(/#.*/, "") }
           $1 == "deb" {
             i = 2
             if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
             line = $i " " $(i + 1)
             for (j = i + 2; j <= NF; j++) line = line " " $j
             print line
           }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -r "$f" ] || continue
      awk 'function flush(   n, m, i, j, U, S) {
             if (f["types"] ~ /(^| )deb( |$)/ && tolower(f["enabled"]) != "no") {
               n = split(f["uris"], U, " "); m = split(f["suites"], S, " ")
               for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print U[i], S[j], f["components"]
             }
             delete f; key = ""
           }
           /^#/ { next }
           /^[ \t]*$/ { flush(); next }
           /^[ \t]/ { v = $0; gsub(/^[ \t]+|[ \t]+$/, "", v); if (key != "") f[key] = f[key] " " v; next }
           { c = index($0, ":"); key = tolower(substr($0, 1, c - 1)); v = substr($0, c + 1)
             gsub(/^[ \t]+|[ \t]+$/, "", v); f[key] = v }
           END { flush() }' "$f"
    done
  } | awk -v s="$suite" '$2 == s || $2 == s "-updates" || $2 == s "-security"' | awk '!seen[$0]++'
}

install_debootstrap() {
  if command -v debootstrap >/dev/null; then
    echo "$me: debootstrap is installed"
    return 0
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
}

make_root_dir() {
  local lock
  remove_old_roots
  lock=$(mktemp "$base/root.XXXXXX.lock")
  exec 9>>"$lock"
  flock -n 9
  root=${lock%.lock}
  mkdir -m 755 "$root"
  echo "$me: root $root"
  df -h "$base" | tail -1
  # apt and debootstrap take a package from here when its checksum matches the archive's.
  mkdir -p "$root/var/cache/apt/archives/partial"
  find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -exec cp -t "$root/var/cache/apt/archives" {} +
  echo "$me: copied $(find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' | wc -l) downloaded packages"
}

configure_root() {
  debian12_sources | awk '{ print "deb " $0 }' >"$root/etc/apt/sources.list"
  echo "$me: the root's apt sources:"
  sed 's/^/    /' "$root/etc/apt/sources.list"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
}

clone_checkout() {
  local commit
  commit=$(git -C "$repo" rev-parse HEAD)
  if [ -n "$(git -C "$repo" status --porcelain)" ]; then
    echo "$me: note: the checkout has uncommitted changes; they are not part of the check"
  fi
  git clone -q --no-hardlinks "$repo" "$root$clone_in_root"
  git -C "$root$clone_in_root" -c advice.detachedHead=false checkout -q "$commit"
  echo "$me: cloned $(git -C "$root$clone_in_root" log -1 --format='%h %s') into $clone_in_root"
}

# What a booted machine has: processes, sysfs, a few device nodes and pseudo-terminals of
# the root's own (a terminal test needs them), shared memory.
mount_system() {
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
  mount -t tmpfs -o nosuid,mode=755 dev "$root/dev"
  local node
  for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o nosuid,nodev,mode=1777 shm "$root/dev/shm"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
}

# root_command COMMAND: sets $root_command to COMMAND run in the clone inside the root, in
# a root login's environment plus the build's job count when the caller set one.
root_command() {
  local env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
    env+=("CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL")
  fi
  root_command=(chroot "$root" /usr/bin/env -i "${env[@]}" /bin/bash -c "cd $clone_in_root && $1")
}

check_sample() {
  local png=$root$clone_in_root/build/sample/coffee-inpainted.png
  if [ ! -s "$png" ]; then
    failure="FAILED: $command_1: it wrote no $clone_in_root/build/sample/coffee-inpainted.png"
    return 1
  fi
  echo "$me: the sample image is there ($(stat -c %s "$png") bytes)"
}

# ctest counts a skipped test as no failure; here it is one. Its summary lists skipped
# tests under "The following tests did not run", each marked "***Skipped" as it ends, and
# GoogleTest's own skip marker is in the full log of every test run.
check_no_skips() {
  local out=$1 full=$root$clone_in_root/build/Testing/Temporary/LastTest.log
  if [ ! -s "$full" ]; then
    failure="FAILED: $command_2: ctest wrote no log of the tests' output"
    return 1
  fi
  if ! grep -Eq '^100% tests passed, 0 tests failed out of [1-9]' "$out"; then
    failure="FAILED: $command_2: its output holds no summary of a passing test run"
    return 1
  fi
  if grep -Eq '\*\*\*Skipped|tests did not run|Not Run' "$out" ||
     grep -Fq '[  SKIPPED ]' "$full"; then
    echo "$me: tests were skipped:" >&2
    grep -E '\*\*\*Skipped|Not Run' "$out" >&2 || true
    grep -F '[  SKIPPED ]' "$full" | sort -u >&2 || true
    failure="FAILED: $command_2: tests were skipped"
    return 1
  fi
  echo "$me: $(grep -E '^100% tests passed' "$out"), none skipped"
}

in_process "install debootstrap on this machine" install_debootstrap
in_process "prepare a new root directory" make_root_dir
mirror=$(debian12_sources | awk -v s="$suite" '$2 == s { print $1; exit }')
if [ -z "$mirror" ]; then
  failure="FAILED: no Debian 12 ($suite) archive in this machine's apt sources"
  exit 1
fi
step "debootstrap --variant=minbase --include=git,ca-certificates $suite ($mirror)" \
  debootstrap --variant=minbase --include=git,ca-certificates "$suite" "$root" "$mirror"
in_process "apt sources and name resolution for the root" configure_root
in_process "clone the committed HEAD of $repo" clone_checkout
in_process "mount /proc, /sys, /dev, /dev/pts in the root" mount_system
root_command "$command_1"
step "$command_1" "${root_command[@]}"
in_process "check the sample image" check_sample
test_output=$root/var/log/$me-test-command.log
root_command "$command_2"
step "$command_2" bash -c '"$@" 2>&1 | tee "$0"; exit "${PIPESTATUS[0]}"' "$test_output" "${root_command[@]}"
in_process "check that no test was skipped" check_no_skips "$test_output"
