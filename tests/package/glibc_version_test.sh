#!/usr/bin/env bash
# The release's refusal to link two different glibc versions
# (scripts/lib/package_glibc.sh, glibc_require_one_version), for a table of
# installed libc6-dev versions (dpkg-query answered by a stand-in).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/package_glibc.sh"
die() { echo "$*"; exit 1; }

failures=0
# check NAME AMD64_VERSION ARM64_VERSION accepted|refused [TEXT]. The
# stand-in reads installed_*: the function checked has locals amd64 and arm64.
check() {
  local name=$1 installed_amd64=$2 installed_arm64=$3 want=$4 text=${5:-}
  local out status
  out=$(
    dpkg-query() {  # -W -f=... libc6-dev:ARCH
      case ${*: -1} in
        libc6-dev:amd64) [[ -n $installed_amd64 ]] && printf "%s" "$installed_amd64" ;;
        libc6-dev:arm64) [[ -n $installed_arm64 ]] && printf "%s" "$installed_arm64" ;;
      esac
    }
    glibc_require_one_version
  ) && status=accepted || status=refused
  if [[ $status == "$want" && $out == *"$text"* ]]; then
    echo "ok   $name"
  else
    echo "FAIL $name: $status, expected $want${text:+ with \"$text\"}; output: $out"
    failures=$((failures + 1))
  fi
}

check "one version" 2.36-9+deb12u15 2.36-9+deb12u15 accepted
check "an arm64 glibc one update behind" 2.36-9+deb12u15 2.36-9+deb12u14 refused \
  "libc6-dev:amd64 is 2.36-9+deb12u15 but libc6-dev:arm64 is 2.36-9+deb12u14"
check "no arm64 glibc" 2.36-9+deb12u15 "" refused "arm64 none"

[[ $failures -eq 0 ]] || { echo "$failures case(s) failed"; exit 1; }
