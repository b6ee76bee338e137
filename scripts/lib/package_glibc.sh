# shellcheck shell=bash
# One C library for both architectures (sourced by scripts/release.sh).
#
# The x86_64 executable links Debian's libc6-dev:amd64, the aarch64 one the
# multiarch libc6-dev:arm64 of the same version (through the compiler
# wrappers in scripts/lib/multiarch-gcc/, which scripts/lib/deps.sh and the
# aarch64 toolchain file use), not the older copy the cross toolchain
# carries: a glibc security update then reaches both at once.

# The installed version of libc6-dev for a Debian architecture; empty when
# it is not installed.
glibc_dev_version() {  # DEBIAN_ARCH
  dpkg-query -W -f='${Version}' "libc6-dev:$1" 2>/dev/null || true
}

# Stops the release unless libc6-dev:amd64 and libc6-dev:arm64 are installed
# at one version.
glibc_require_one_version() {
  local amd64 arm64
  amd64=$(glibc_dev_version amd64)
  arm64=$(glibc_dev_version arm64)
  [[ -n $amd64 && -n $arm64 ]] ||
    die "the release links libc6-dev:amd64 and libc6-dev:arm64; installed: amd64 ${amd64:-none}, arm64 ${arm64:-none}"
  [[ $amd64 == "$arm64" ]] ||
    die "libc6-dev:amd64 is $amd64 but libc6-dev:arm64 is $arm64: both executables must link one glibc (apt-get install libc6-dev:amd64=V libc6-dev:arm64=V)"
}

# Checks from the link map of the executable of ARCH (lld's -Map, which
# names every archive member linked in) that its C library is the one of
# libc6-dev for ARCH: /usr/lib/ARCH-linux-gnu/libc.a, and nothing from the
# cross toolchain's copy.
glibc_check_linked() {  # ARCH MAP
  local arch=$1 map=$2 deb libc
  deb=$(fendrel_debian_arch "$arch")
  [[ -f $map ]] || die "no link map $map"
  libc=$(grep -o '[^ ]*/libc\.a(' "$map" | tr -d '(' | sort -u | xargs -r realpath | sort -u)
  [[ $libc == "/usr/lib/$arch-linux-gnu/libc.a" ]] ||
    die "the $arch executable links the C library ${libc:-(none found)}, not /usr/lib/$arch-linux-gnu/libc.a of libc6-dev:$deb"
  if grep -q '/usr/aarch64-linux-gnu/lib/' "$map"; then
    die "the $arch executable links files of the cross toolchain's C library: $(grep -o '/usr/aarch64-linux-gnu/lib/[^ (]*' "$map" | sort -u | head -n 3 | tr '\n' ' ')"
  fi
  echo "== $arch: glibc from libc6-dev:$deb $(glibc_dev_version "$deb")"
}
