#!/usr/bin/env bash
# Makes a minimal Debian root (debootstrap --variant=minbase) for the release
# tests, once: later runs find it complete and return at once.
#
#   tests/release/debian_root.sh DIR SUITE [ARCH]     SUITE: bullseye (Debian 11, glibc 2.31)
#                                                            or bookworm (Debian 12, glibc 2.36)
#
# ARCH (a Debian architecture) other than this machine's makes the root of
# that architecture with debootstrap's first stage only (--foreign): its
# packages unpacked, none configured, since none of its programs can run
# here without an emulator; dpkg from outside installs into it.
#
# Needs root (debootstrap) and the Debian mirror; installs debootstrap if
# missing.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/setup.sh"

dir=${1:?usage: debian_root.sh DIR SUITE}
suite=${2:?usage: debian_root.sh DIR SUITE}
arch=${3:-$(dpkg --print-architecture)}
foreign=()
[[ $arch == "$(dpkg --print-architecture)" ]] || foreign=(--arch="$arch" --foreign)
[[ -f $dir/.complete ]] && exit 0
# Tests running at once wait for the one that makes the root.
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock 9
[[ -f $dir/.complete ]] && exit 0
fendrel_install_debian_packages debootstrap debian-archive-keyring
rm -rf "$dir.partial"
log="$dir.log"
echo "debootstrap $suite ($arch) into $dir (log: $log)"
if ! fendrel_as_root debootstrap "${foreign[@]}" --variant=minbase "$suite" "$dir.partial" http://deb.debian.org/debian >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "debian_root.sh: could not make a Debian $suite root from deb.debian.org (log: $log)" >&2
  exit 1
fi
rm -rf "$dir"
mv "$dir.partial" "$dir"
touch "$dir/.complete"
