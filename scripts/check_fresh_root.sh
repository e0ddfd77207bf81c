#!/usr/bin/env bash
# Runs both README commands the way a new user meets them: in a freshly bootstrapped
# Debian 12 root (debootstrap --variant=minbase bookworm) with only git added, on a clone
# of the committed HEAD, first `bash scripts/demo.sh`, then `bash scripts/test.sh`, each
# via chroot. Prints every step's exit status and wall time; the full output of each
# step is kept in the log directory.
#
#   nice -n 10 bash scripts/check_fresh_root.sh > fresh-root.log 2>&1 &
#
# Options:
#   --dir DIR       where the root is made (default: a new directory under /var/tmp)
#   --logs DIR      where the step logs go (default: build/fresh-root/ of this repository)
#   --mirror URL    Debian mirror (default: http://deb.debian.org/debian)
#   --only CMD      run only one of the two commands (demo or test)
#   --keep          keep the root afterwards (it is deleted by default)
#
# Needs root (debootstrap, mount, chroot) and access to a Debian mirror; takes a while
# (about 2 GB of packages, then the demo build and all three test passes).
# Only committed files are checked: commit first. Exit status 0 when both commands passed.
# Whatever happens, /proc, /sys and /dev are unmounted from the root before the script ends.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SUITE=bookworm
MIRROR=http://deb.debian.org/debian
SECURITY=http://deb.debian.org/debian-security
ROOTFS=""
LOGS="$REPO/build/fresh-root"
KEEP=0
ONLY=""

usage() { sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

while (($#)); do
  case "$1" in
    --dir) ROOTFS="$2"; shift ;;
    --logs) LOGS="$2"; shift ;;
    --mirror) MIRROR="$2"; shift ;;
    --only) ONLY="$2"; shift ;;
    --keep) KEEP=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "check_fresh_root: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
case "$ONLY" in
  ""|demo|test) ;;
  *) echo "check_fresh_root: --only takes demo or test, not '$ONLY'" >&2; exit 2 ;;
esac

if [[ $(id -u) -ne 0 ]]; then
  echo "check_fresh_root: needs root (debootstrap, mount, chroot)" >&2
  exit 2
fi
command -v debootstrap >/dev/null || { echo "check_fresh_root: apt-get install debootstrap" >&2; exit 2; }

if [[ -z "$ROOTFS" ]]; then
  ROOTFS="$(mktemp -d /var/tmp/kelbrac-fresh-root.XXXXXX)"
else
  mkdir -p "$ROOTFS"
  [[ -z "$(ls -A "$ROOTFS")" ]] || { echo "check_fresh_root: $ROOTFS is not empty" >&2; exit 2; }
fi
ROOTFS="$(cd "$ROOTFS" && pwd -P)"
chmod 755 "$ROOTFS"  # it becomes "/": mktemp's 0700 would lock out apt's _apt user
mkdir -p "$LOGS"
LOGS="$(cd "$LOGS" && pwd -P)"
COMMIT="$(git -C "$REPO" rev-parse --short HEAD)"

mounts_below_root() {
  findmnt -rn -o TARGET | awk -v r="$ROOTFS" '$0 == r || index($0, r "/") == 1' | sort -r
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  set +e
  # Processes this script started inside the root (e.g. after an interrupt) go first, so
  # that nothing keeps the mounts busy.
  local p
  for p in /proc/[0-9]*; do
    [[ "$(readlink "$p/root" 2>/dev/null)" == "$ROOTFS" ]] && kill -KILL "${p#/proc/}" 2>/dev/null
    :
  done
  local m
  for m in $(mounts_below_root); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  if [[ -n "$(mounts_below_root)" ]]; then
    echo "check_fresh_root: still mounted below $ROOTFS, not deleting it:" >&2
    mounts_below_root >&2
  elif ((KEEP)); then
    echo "root kept: $ROOTFS"
  else
    rm -rf --one-file-system "$ROOTFS"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# step NAME COMMAND...: runs COMMAND with its output in $LOGS/NAME.log, prints the exit
# status and wall time, and returns the status.
results=()
step() {
  local name="$1"
  shift
  local log="$LOGS/$name.log" t0 t1 rc=0
  t0=$(date +%s)
  "$@" >"$log" 2>&1 || rc=$?
  t1=$(date +%s)
  local line
  line="$(printf '%-12s exit %3d  %6d s  (log: %s)' "$name" "$rc" "$((t1 - t0))" "$log")"
  echo "$line"
  results+=("$line")
  if ((rc != 0)); then
    echo "--- last lines of $log:"
    tail -n 40 "$log"
  fi
  return "$rc"
}

# Root's home directory inside the new root, where the clone goes.
home_in_root() { chroot "$ROOTFS" getent passwd root | cut -d: -f6; }

in_root() {
  chroot "$ROOTFS" /usr/bin/env -i HOME="$(home_in_root)" LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

prepare_root() {
  # A new Debian install has the updates and security suites besides the release.
  cat >"$ROOTFS/etc/apt/sources.list" <<EOF
deb $MIRROR $SUITE main
deb $MIRROR $SUITE-updates main
deb $SECURITY $SUITE-security main
EOF
  cp /etc/resolv.conf "$ROOTFS/etc/resolv.conf"
  # An installed system names its loopback in /etc/hosts; debootstrap leaves the file out, and
  # without it "localhost" (where the browser tests reach their driver) does not resolve.
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$ROOTFS/etc/hosts"
  # No package may start services on the host.
  printf '#!/bin/sh\nexit 101\n' >"$ROOTFS/usr/sbin/policy-rc.d"
  chmod +x "$ROOTFS/usr/sbin/policy-rc.d"
  mount -t proc proc "$ROOTFS/proc"
  mount --rbind /sys "$ROOTFS/sys"
  mount --make-rslave "$ROOTFS/sys"
  mount --rbind /dev "$ROOTFS/dev"
  mount --make-rslave "$ROOTFS/dev"
}

install_git_and_clone() {
  in_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends git
  local home
  home="$(home_in_root)"
  git -C "$REPO" bundle create "$ROOTFS$home/kelbrac.bundle" HEAD
  in_root git -c advice.detachedHead=false clone -q "$home/kelbrac.bundle" "$home/kelbrac"
  rm "$ROOTFS$home/kelbrac.bundle"
}

echo "fresh Debian 12 root in $ROOTFS, commit $COMMIT of $REPO, logs in $LOGS"
step debootstrap debootstrap --variant=minbase "$SUITE" "$ROOTFS" "$MIRROR"
step prepare prepare_root
step git-clone install_git_and_clone
demo_rc=0
test_rc=0
if [[ "$ONLY" != test ]]; then
  step demo in_root bash -c 'cd ~/kelbrac && bash scripts/demo.sh' || demo_rc=$?
fi
if [[ "$ONLY" != demo ]]; then
  step test in_root bash -c 'cd ~/kelbrac && bash scripts/test.sh' || test_rc=$?
fi

echo
echo "summary (Debian 12 minbase + git, commit $COMMIT):"
printf '  %s\n' "${results[@]}"
((demo_rc == 0 && test_rc == 0))
