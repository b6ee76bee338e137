# shellcheck shell=bash
# The manifest of a release (sourced by scripts/release.sh): what the static
# executable of one architecture is built from, one component a line, so
# that a scanner or a person can tell whether a release is affected by a
# vulnerability without running it. Every archive and package carries it as
# MANIFEST.
#
# Tab-separated columns, after one "#" comment line naming them:
#   component   upstream version   Debian source package   Debian source version   how it is in the executable
# Debian source versions are those the security tracker and the Debian
# advisories name.

# The upstream part of a Debian version: no epoch, no revision, no
# repacking suffix (+dfsg, .dfsg, +ds1).
manifest_upstream() {  # DEBIAN_VERSION
  local v=${1#*:}
  v=${v%-*}
  v=${v%%[.+]dfsg*}
  echo "${v%%+ds*}"
}

# The facts of the manifest and of the bill of materials (scripts/lib/
# package_sbom.sh), one component a line, tab-separated: the five MANIFEST
# columns, then the component's licence as an SPDX expression and the
# project's patches applied to it (their file names, space-separated; "-"
# for none). Both documents are written from these lines alone.

# One line for an installed Debian package: its source package and version,
# and the binary package it was taken from.
manifest_line_from_package() {  # COMPONENT PACKAGE HOW LICENCE [UPSTREAM]
  local fields
  fields=$(dpkg-query -W -f='${source:Package}\t${source:Version}\t${Version}' "$2" 2>/dev/null) ||
    die "the manifest needs the installed package $2"
  local source_package source_version binary_version
  IFS=$'\t' read -r source_package source_version binary_version <<<"$fields"
  printf '%s\t%s\t%s\t%s\t%s (%s %s)\t%s\t-\n' "$1" "${5:-$(manifest_upstream "$binary_version")}" \
    "$source_package" "$source_version" "$3" "$2" "$binary_version" "$4"
}

# The project's patches of a source package built here: as the MANIFEST
# names them (comma-separated, or "none") and as the facts do.
manifest_patch_names() {  # PKG SEPARATOR EMPTY
  local names="" patch_file
  for patch_file in $(fendrel_deps_patches "$1"); do
    names+="${names:+$2}${patch_file##*/}"
  done
  echo "${names:-$3}"
}

# The facts of ARCH's executable (see above): VERSION is the program's,
# OPENSSL_VERSION and CURL_VERSION the Debian source versions
# scripts/lib/deps.sh built OpenSSL and libcurl from.
manifest_facts() {  # ARCH VERSION OPENSSL_VERSION CURL_VERSION
  local arch=$1 version=$2 openssl_version=$3 curl_version=$4 a commit
  a=$(fendrel_debian_arch "$arch")
  commit=$(git rev-parse HEAD)
  [[ -z $(git status --porcelain --untracked-files=no) ]] || commit+=" with uncommitted changes"
  local gcc_version runtime libgcc
  gcc_version=$("$(fendrel_compiler_for "$arch" gcc)" -dumpfullversion)
  case $arch in
    x86_64) runtime=libstdc++-12-dev:amd64 libgcc=libgcc-12-dev:amd64 ;;
    aarch64) runtime=libstdc++-12-dev-arm64-cross libgcc=libgcc-12-dev-arm64-cross ;;
  esac
  printf 'fendrelupload\t%s\t-\t-\tthe program, linux-%s, commit %s\tLicenseRef-Proprietary\t-\n' "$version" "$arch" "$commit"
  printf 'OpenSSL\t%s\topenssl\t%s\tstatic (libssl, libcrypto), built here from the Debian source package with the patches: %s\tApache-2.0\t%s\n' \
    "$(manifest_upstream "$openssl_version")" "$openssl_version" \
    "$(manifest_patch_names openssl ', ' none)" "$(manifest_patch_names openssl ' ' -)"
  printf 'libcurl\t%s\tcurl\t%s\tstatic, built here from the Debian source package with the patches: %s\tcurl\t%s\n' \
    "$(manifest_upstream "$curl_version")" "$curl_version" \
    "$(manifest_patch_names curl ', ' none)" "$(manifest_patch_names curl ' ' -)"
  manifest_line_from_package nghttp2 "libnghttp2-dev:$a" "static, from" MIT
  manifest_line_from_package zlib "zlib1g-dev:$a" "static, from" Zlib
  manifest_line_from_package expat "libexpat1-dev:$a" "static, from" MIT
  manifest_line_from_package RE2 "libre2-dev:$a" "static, from" BSD-3-Clause
  manifest_line_from_package utf8proc "libutf8proc-dev:$a" "static, from" "MIT AND Unicode-DFS-2016"
  manifest_line_from_package '{fmt}' "libfmt-dev:$a" "compiled in (header-only), from" MIT
  manifest_line_from_package nlohmann/json nlohmann-json3-dev "compiled in (header-only), from" MIT
  manifest_line_from_package glibc "libc6-dev:$a" "static, from" LGPL-2.1-or-later
  # The C++ runtime belongs to the compiler that built the program.
  manifest_line_from_package libstdc++ "$runtime" "static, the compiler's own C++ runtime, from" \
    "GPL-3.0-or-later WITH GCC-exception-3.1" "$gcc_version"
  manifest_line_from_package libgcc "$libgcc" "static (libgcc, libgcc_eh), the compiler's own runtime, from" \
    "GPL-3.0-or-later WITH GCC-exception-3.1" "$gcc_version"
}

# Writes the manifest of ARCH's executable to FILE: the facts' first five
# columns (the other arguments are manifest_facts').
write_manifest() {  # ARCH FILE VERSION OPENSSL_VERSION CURL_VERSION
  local facts
  facts=$(manifest_facts "$1" "$3" "$4" "$5") || exit 1
  {
    printf '# component\tupstream version\tDebian source package\tDebian source version\tin the executable\n'
    cut -f1-5 <<<"$facts"
  } >"$2"
}
