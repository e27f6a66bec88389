#!/usr/bin/env bash
# Run a command where nothing it does to the file systems lasts, except in
# the directories named with --rw.
#
#   tools/mutation/confine.sh [--rw DIR]... [--] CMD [ARG]...
#   tools/mutation/confine.sh --self-test
#
# A mutant of this project's code, run as root, makes directories and
# changes owners wherever its fault points: "/" itself, /root, /home. So
# every mutated binary runs here: in a private mount and process namespace,
# with the root file system behind an overlay whose upper layer is a tmpfs
# that vanishes with the namespace, a fresh /tmp, a /dev holding only the
# few devices the tests use, /sys and /proc/sys read-only, and the overlay
# made the namespace's root (pivot_root).
# Mounts below "/" (a separate /work, say) are not part of the overlay's
# lower layer; the ones that hold a directory the command needs are bound
# in read-only. The command runs in the current directory, which must be
# one of those it can see.
#
# --self-test checks that the confinement holds: inside, it chowns "/" and
# /dev, makes files in "/", /tmp, /dev and the current directory, then
# checks from outside that none of it happened here.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")

die() {
  echo "confine.sh: $*" >&2
  exit 125
}

need_root() {
  ((EUID == 0)) ||
    die "needs root (a private mount namespace, mounts and pivot_root); refusing to run unconfined"
  local t
  for t in unshare setpriv mount umount pivot_root findmnt; do
    command -v "$t" >/dev/null ||
      die "$t is missing (util-linux); refusing to run unconfined"
  done
  grep -w overlay /proc/filesystems >/dev/null ||
    modprobe overlay 2>/dev/null ||
    die "the kernel has no overlay file system; refusing to run unconfined"
}

# The stage run inside the new namespaces, as process 1 of its own process
# namespace: when it ends, every process the command left behind ends too.
inside() {
  local rw=() arg
  while (($#)); do
    case $1 in
      --rw) rw+=("$2"); shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  local cwd=$PWD

  # The namespace's own /tmp holds the layers; the machine's /tmp is not
  # touched, and the new root gets a fresh one below.
  mount --make-rprivate /
  mount -t tmpfs -o mode=0700 confine /tmp
  local s=/tmp r=/tmp/root
  mkdir $s/upper $s/work $r
  mount -t overlay overlay -o lowerdir=/,upperdir=$s/upper,workdir=$s/work $r

  # Directories the command needs that sit on a mount of their own, and
  # so are not in the overlay's lower layer: bound in read-only.
  local need m seen=" / "
  for need in "$cwd" "$here" "${MULL_DIR:-$here}" /usr /etc /var /opt /root \
    /home "${rw[@]}"; do
    [[ -e $need ]] || continue
    m=$(findmnt -n -o TARGET -T "$need")
    [[ $seen == *" $m "* ]] && continue
    seen+="$m "
    case $m in
      /proc | /proc/* | /sys | /sys/* | /dev | /dev/* | /tmp | /tmp/*) continue ;;
    esac
    mkdir -p "$r$m"
    mount --bind -o ro "$m" "$r$m"
  done

  mount -t proc -o nosuid,nodev,noexec proc $r/proc
  mount --bind -o ro $r/proc/sys $r/proc/sys
  mount --bind -o ro /sys $r/sys
  mount -t tmpfs -o mode=1777,nosuid,nodev tmp $r/tmp

  # A /dev of its own: the nodes are the machine's, but a chown or a
  # mkdir of /dev itself stays here.
  mount -t tmpfs -o mode=0755,nosuid dev $r/dev
  local d
  for d in null zero full random urandom tty fuse; do
    [[ -c /dev/$d ]] || continue
    touch $r/dev/$d
    mount --bind /dev/$d $r/dev/$d
  done
  mkdir $r/dev/shm $r/dev/pts
  mount -t tmpfs -o mode=1777,nosuid,nodev shm $r/dev/shm
  ln -s /proc/self/fd $r/dev/fd
  ln -s /proc/self/fd/0 $r/dev/stdin
  ln -s /proc/self/fd/1 $r/dev/stdout
  ln -s /proc/self/fd/2 $r/dev/stderr

  for d in "${rw[@]}"; do
    mkdir -p "$r$d"
    mount --bind "$d" "$r$d"
  done

  # This shell is process 1 of the namespace, which ignores every signal it
  # has no handler for; so the command runs as its child, and a TERM from
  # outside is passed on. When this shell ends, the kernel kills whatever
  # the command left running. Not through sh: dash drops from the
  # environment the names it could not have made, and Mull's names for
  # mutants hold ':' and '/'.
  # pivot_root rather than chroot: the machine's root is then detached
  # from the namespace, not merely out of sight, and the kernel lets a
  # process whose root is its namespace's make user namespaces, as some
  # e2e tests do.
  cd $r
  pivot_root . .
  umount -l .
  cd /
  # Tell the caller that the confinement is made: a failure before this is
  # the confinement's, not the command's.
  echo ready >&9
  /usr/bin/env --chdir="$cwd" -- "$@" <&0 9>&- &
  local child=$! status
  trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
  while :; do
    status=0
    wait "$child" || status=$?
    kill -0 "$child" 2>/dev/null || break
  done
  exit "$status"
}

confine() {
  need_root
  local args=() d
  while (($#)); do
    case $1 in
      --rw)
        [[ -d $2 ]] || die "--rw $2: not a directory"
        d=$(cd "$2" && pwd -P)
        args+=(--rw "$d")
        shift 2
        ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  (($#)) || die "no command given"
  # unshare ignores TERM and INT while it waits; killing it kills its child,
  # process 1 of the new namespace, and with it everything inside. It is
  # killed too when this shell ends, however it ends: a runner that stops a
  # run at its time limit with SIGKILL would otherwise leave the mutant
  # running, unseen, for as long as it likes.
  local ready
  ready=$(mktemp)
  setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --kill-child \
    -- "$self" --inside "${args[@]}" -- "$@" <&0 9>"$ready" &
  local child=$! status
  trap 'kill -KILL "$child" 2>/dev/null' TERM INT HUP
  while :; do
    status=0
    wait "$child" || status=$?
    kill -0 "$child" 2>/dev/null || break
  done
  if [[ ! -s $ready ]]; then
    rm -f "$ready"
    echo "confine.sh: the confinement could not be made; the command did not run" >&2
    return 125
  fi
  rm -f "$ready"
  return "$status"
}

# What the self-test does inside; each step must succeed there.
probe() {
  chown 4242:4242 / /dev
  chmod 0777 /
  touch /confinement-probe /tmp/confinement-probe /dev/confinement-probe \
    "$PWD/confinement-probe"
  mkdir -p /root/confinement-probe /home/confinement-probe
  [[ $(stat -c %u:%g /) == 4242:4242 ]]
}

self_test() {
  need_root
  local before after p bad=0 cwd
  cwd=$(pwd -P)
  for p in / /dev /tmp "$cwd"; do
    before+="$p $(stat -c '%u:%g %a' "$p")"$'\n'
  done
  if ! "$self" -- "$self" --probe; then
    echo "confine.sh: the probe failed inside the confinement" >&2
    return 1
  fi
  for p in / /dev /tmp "$cwd"; do
    after+="$p $(stat -c '%u:%g %a' "$p")"$'\n'
  done
  if [[ $before != "$after" ]]; then
    printf 'confine.sh: the confinement leaked: before\n%safter\n%s' \
      "$before" "$after" >&2
    bad=1
  fi
  for p in /confinement-probe /tmp/confinement-probe /dev/confinement-probe \
    "$cwd/confinement-probe" /root/confinement-probe /home/confinement-probe; do
    if [[ -e $p ]]; then
      echo "confine.sh: the confinement leaked: $p exists" >&2
      bad=1
    fi
  done
  ((bad == 0)) || return 1
  echo "confine.sh: confinement holds (chown of / and files made inside left no trace)"
}

main() {
  case ${1:-} in
    --inside) shift; inside "$@" ;;
    --probe) probe ;;
    --self-test) self_test ;;
    *) confine "$@" ;;
  esac
}

# On one line, so that the shell has read all of the script before it runs
# any of it: an edit of this file during a sweep then cannot change what a
# running copy does.
main "$@"; exit
