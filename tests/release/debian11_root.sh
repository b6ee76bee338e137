#!/usr/bin/env bash
# Makes a minimal Debian 11 (bullseye, glibc 2.31) root for the release tests,
# once: later runs find it complete and return at once.
#
#   tests/release/debian11_root.sh DIR
#
# Needs root (debootstrap) and the Debian mirror; installs debootstrap if
# missing.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/setup.sh"

dir=${1:?usage: debian11_root.sh DIR}
[[ -f $dir/.complete ]] && exit 0
fendrel_install_debian_packages debootstrap debian-archive-keyring
rm -rf "$dir.partial"
mkdir -p "$(dirname "$dir")"
log="$dir.log"
echo "debootstrap bullseye into $dir (log: $log)"
if ! fendrel_as_root debootstrap --variant=minbase bullseye "$dir.partial" http://deb.debian.org/debian >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "debian11_root.sh: could not make a Debian 11 root from deb.debian.org (log: $log)" >&2
  exit 1
fi
rm -rf "$dir"
mv "$dir.partial" "$dir"
touch "$dir/.complete"
