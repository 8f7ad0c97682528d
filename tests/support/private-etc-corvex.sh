#!/bin/sh
# A private /etc/corvex for a test, without leaving one on the machine.
#
#   private-etc-corvex.sh --lend
#       In the caller's own mount namespace (unshare -m, made private), makes
#       sure /etc/corvex exists as a folder to mount on. Where the machine has
#       none, this namespace's /etc becomes an overlay of the machine's whose
#       upper layer, a tmpfs, holds an empty corvex folder; the tmpfs is
#       detached from its scratch folder again at once (the overlay keeps
#       it), so nothing of it stays on the machine.
#   private-etc-corvex.sh FOLDER PROGRAM [ARGUMENT...]
#       Runs PROGRAM in a mount namespace of its own whose /etc/corvex is
#       FOLDER (a bind mount).
set -eu

if [ "${1:-}" = --lend ]; then
  [ -d /etc/corvex ] && exit 0
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvex-etc.XXXXXX")
  mount -t tmpfs -o mode=0755 tmpfs "$scratch"
  mkdir -m 0755 "$scratch/upper" "$scratch/upper/corvex" "$scratch/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
  umount -l "$scratch"
  rmdir "$scratch"
  exit 0
fi

[ $# -ge 2 ] || { echo "usage: $0 --lend | FOLDER PROGRAM [ARGUMENT...]" >&2; exit 2; }
exec unshare --mount --propagation private sh -eu -c '
  folder=$1
  shift
  "$0" --lend
  mount --bind "$folder" /etc/corvex
  exec "$@"' "$0" "$@"
