#!/usr/bin/env bash
# Runs a command where this x86-64 machine runs arm64 programs as if they
# were its own: in a private user and mount namespace with a binfmt_misc of
# its own (Linux 6.7 and later give each user namespace one), in which
# qemu-aarch64-static is registered for aarch64 ELF files. Shells, ptys and
# programs that start other programs then work unchanged, and the machine's
# own binfmt_misc is never touched.
#
# usage: tools/qemu-binfmt.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  exec unshare --user --map-root-user --mount -- "$0" --inside "$@"
fi
shift
qemu=$(command -v qemu-aarch64-static) || { echo "qemu-binfmt: qemu-aarch64-static is not installed" >&2; exit 1; }
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
# The ELF header of an aarch64 executable; F opens qemu now, so it is found
# whatever the namespace's mounts become.
printf '%s' ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F' \
  >/proc/sys/fs/binfmt_misc/register
exec "$@"
