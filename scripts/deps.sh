#!/usr/bin/env bash
# Builds the OpenSSL and libcurl that every build of fendrelupload links
# (scripts/lib/deps.sh): once per architecture, from Debian's source
# packages with the project's patches, into the cache folder; later runs
# find them there.
#
#   scripts/deps.sh [--arch x86_64|aarch64]... [--cmake-args]
#
# Prints where each architecture's libraries are; with --cmake-args only the
# CMake options for a build of this machine's architecture (or the one
# --arch names), one a line, for configuring a build by hand:
#
#   mapfile -t deps < <(scripts/deps.sh --cmake-args) && cmake -S . -B build "${deps[@]}"
#
# scripts/test.sh and scripts/release.sh call the same code themselves.
# Installs what the build needs (as root, or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh

usage() { sed -n '2,16s/^# \{0,1\}//p' "$0"; }

arches=()
cmake_args=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --arch) [[ $# -ge 2 ]] || { usage >&2; exit 2; }; arches+=("$2"); shift 2 ;;
    --cmake-args) cmake_args=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[[ ${#arches[@]} -gt 0 ]] || arches=("$(uname -m)")
[[ $cmake_args == 0 || ${#arches[@]} -eq 1 ]] || { echo "deps.sh: --cmake-args takes one architecture" >&2; exit 2; }

for arch in "${arches[@]}"; do
  # shellcheck disable=SC2046
  fendrel_install_debian_packages $(fendrel_deps_packages "$arch") >&2
  if [[ $cmake_args == 1 ]]; then
    fendrel_deps_build "$arch" >&2
    printf '%s\n' "${fendrel_deps_cmake[@]}"
  else
    fendrel_deps_build "$arch"
    echo "$arch: OpenSSL $fendrel_openssl_version in $fendrel_openssl_prefix"
    echo "$arch: libcurl $fendrel_curl_version in $fendrel_curl_prefix"
  fi
done
