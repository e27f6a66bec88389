#!/usr/bin/env bash
# Shows that fs.disks and fs.usage wait for a mounted file system that has
# stopped answering, as df does, that fs.usage on another file system does
# not wait, and that the waiting commands finish once it answers again.
# A FUSE file system (bindfs) is mounted in a private mount namespace, its
# daemon is stopped with SIGSTOP, and every command runs under timeout.
# Needs root, bindfs (Debian package bindfs), util-linux and coreutils; it
# installs nothing. Every wait is bounded and the whole run takes about 25 s.
# Usage: bench/stalled_mount.sh FSHELPER
set -u

limit=5

if [ "${1:-}" != --inside ]; then
  [ $# = 1 ] || { echo "usage: $0 FSHELPER" >&2; exit 2; }
  [ -x "$1" ] || { echo "stalled_mount: $1 is not an executable" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || { echo "stalled_mount: run as root (mount namespaces, FUSE)" >&2; exit 1; }
  [ -e /dev/fuse ] || { echo "stalled_mount: /dev/fuse is missing" >&2; exit 1; }
  for need in bindfs unshare setpriv timeout df stat; do
    command -v "$need" >/dev/null || {
      echo "stalled_mount: $need is missing (bindfs: apt-get install bindfs)" >&2; exit 1; }
  done
  tool=$(realpath "$1")
  # The scratch directory is made and removed out here, so that it goes even
  # when the inner shell is killed outright.
  scratch=$(mktemp -d /tmp/stalled_mount.XXXXXX)
  inner=
  trap 'rm -rf "$scratch"' EXIT
  # A signal is passed on to the inner shell, which wakes and ends the daemon;
  # the inner shell is waited for (boundedly) before the directory goes.
  trap '[ -n "$inner" ] && kill -TERM "$inner" 2>/dev/null && timeout 15 tail --pid="$inner" -f /dev/null; exit 1' INT TERM HUP
  # The mount exists only in the private namespace, so nothing outside it
  # ever sees the stalled file system, and the outer timeout bounds the run.
  # It runs in the background so that this shell can act on a signal at once.
  timeout -k 5 120 unshare -m --propagation private \
    bash "$(realpath "$0")" --inside "$tool" "$scratch" &
  inner=$!
  wait "$inner"
  exit $?
fi

tool=$2
scratch=$3
src=$scratch/src
mnt=$scratch/mnt
daemon=
waiter=
unexpected=0

# Wakes the daemon before anything else, so that unmounting and the killed
# commands never wait on it, then unmounts and ends the daemon.
cleanup() {
  [ -n "$waiter" ] && kill -KILL "$waiter" 2>/dev/null
  if [ -n "$daemon" ]; then
    kill -CONT "$daemon" 2>/dev/null
    if grep -q " $mnt " /proc/self/mountinfo; then
      timeout 5 umount "$mnt" 2>/dev/null || timeout 5 umount -l "$mnt"
    fi
    kill -TERM "$daemon" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$daemon" 2>/dev/null
  fi
  # The directory is removed here too, in case the outer shell is gone, but
  # never while the mount is there, since that would walk into it.
  grep -q " $mnt " /proc/self/mountinfo || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# try EXPECT LABEL COMMAND...: runs the command under timeout and says
# whether it finished or was still waiting when the timeout killed it.
# EXPECT is "blocks" or "finishes"; any other outcome is counted.
try() {
  local expect=$1 label=$2 start out rc ms got
  shift 2
  start=$(now_ms)
  out=$(timeout -k 2 "$limit" "$@" 2>&1)
  rc=$?
  ms=$(( $(now_ms) - start ))
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    got=blocks
    printf '  %-48s still waiting after %d ms, killed by timeout (status %d)\n' "$label" "$ms" "$rc"
  else
    got=finishes
    printf '  %-48s finished in %d ms, status %d\n' "$label" "$ms" "$rc"
    # Only the line that concerns the FUSE mount is shown for the listings.
    case $label in
      *fs.disks*) out=$(printf '%s' "$out" | grep -o "{[^{}]*\"mount\":\"$mnt\"[^{}]*}") ;;
      df*) out=$(printf '%s\n' "$out" | tail -n 1) ;;
    esac
    [ -n "$out" ] && printf '      %s\n' "$out"
  fi
  if [ "$got" != "$expect" ]; then
    echo "      UNEXPECTED: this was expected to $expect"
    unexpected=$((unexpected + 1))
  fi
}

mkdir "$src" "$mnt"
echo "kernel $(uname -r), $(bindfs --version 2>&1 | head -n 1)," \
  "fs.fuse.default_request_timeout=$(cat /proc/sys/fs/fuse/default_request_timeout 2>/dev/null || echo absent)"

# The daemon runs in the foreground so that its process id is known; the
# parent-death signal ends it even if this shell is killed outright.
setpriv --pdeathsig KILL bindfs -f "$src" "$mnt" &
daemon=$!
for _ in $(seq 50); do grep -q " $mnt " /proc/self/mountinfo && break; sleep 0.1; done
grep -q " $mnt " /proc/self/mountinfo || { echo "stalled_mount: bindfs did not mount $mnt" >&2; exit 1; }
echo "mounted bindfs (pid $daemon) on $mnt"

echo "answering:"
try finishes "fshelper fs.usage -dirPath MOUNTPOINT" "$tool" fs.usage -dirPath "$mnt"

kill -STOP "$daemon"
echo "daemon stopped (state $(cut -d' ' -f3 "/proc/$daemon/stat")), each command limited to $limit s:"
try blocks "fshelper fs.disks" "$tool" fs.disks
try blocks "fshelper fs.usage -dirPath MOUNTPOINT" "$tool" fs.usage -dirPath "$mnt"
try blocks "df MOUNTPOINT" df "$mnt"
try blocks "df (every file system)" df
try finishes "fshelper fs.usage -dirPath PARENT-OF-MOUNTPOINT" "$tool" fs.usage -dirPath "$scratch"
try finishes "fshelper fs.usage -dirPath /" "$tool" fs.usage -dirPath /
try finishes "df PARENT-OF-MOUNTPOINT" df "$scratch"

# A listing started while the daemon is stopped should wait, then finish on
# its own once the daemon goes on: it waits rather than fails.
timeout -k 2 20 "$tool" fs.disks >"$scratch/late" 2>&1 &
waiter=$!
sleep 2
child=$(tr -d ' ' <"/proc/$waiter/task/$waiter/children" 2>/dev/null)
if [ -n "$child" ] && [ -r "/proc/$child/wchan" ]; then
  echo "  fshelper fs.disks started in the background: after 2 s, state" \
    "$(cut -d' ' -f3 "/proc/$child/stat"), waiting in $(cat "/proc/$child/wchan")"
else
  echo "  UNEXPECTED: the background fs.disks is not waiting"
  unexpected=$((unexpected + 1))
fi

kill -CONT "$daemon"
start=$(now_ms)
wait "$waiter"
rc=$?
waiter=
echo "daemon continued:"
echo "  the background fs.disks finished $(( $(now_ms) - start )) ms later, status $rc"
entry=$(grep -o "{[^{}]*\"mount\":\"$mnt\"[^{}]*}" "$scratch/late")
[ -n "$entry" ] && echo "      $entry"
[ "$rc" = 0 ] || unexpected=$((unexpected + 1))
try finishes "fshelper fs.disks" "$tool" fs.disks
try finishes "fshelper fs.usage -dirPath MOUNTPOINT" "$tool" fs.usage -dirPath "$mnt"
try finishes "df MOUNTPOINT" df "$mnt"

if [ "$unexpected" = 0 ]; then
  echo "result: as expected"
else
  echo "result: $unexpected unexpected outcome(s)"
  exit 1
fi
