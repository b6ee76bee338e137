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

# One line for an installed Debian package: its source package and version,
# and the binary package it was taken from.
manifest_line_from_package() {  # COMPONENT PACKAGE HOW [UPSTREAM]
  local fields
  fields=$(dpkg-query -W -f='${source:Package}\t${source:Version}\t${Version}' "$2" 2>/dev/null) ||
    die "the manifest needs the installed package $2"
  local source_package source_version binary_version
  IFS=$'\t' read -r source_package source_version binary_version <<<"$fields"
  printf '%s\t%s\t%s\t%s\t%s (%s %s)\n' "$1" "${4:-$(manifest_upstream "$binary_version")}" \
    "$source_package" "$source_version" "$3" "$2" "$binary_version"
}

# Writes the manifest of ARCH's executable to FILE. Reads $version and the
# versions scripts/lib/deps.sh built OpenSSL and libcurl from.
write_manifest() {  # ARCH FILE
  local arch=$1 file=$2 a commit patches="" patch_file
  a=$(fendrel_debian_arch "$arch")
  commit=$(git rev-parse HEAD)
  [[ -z $(git status --porcelain --untracked-files=no) ]] || commit+=" with uncommitted changes"
  for patch_file in $(fendrel_deps_patches curl); do
    patches+="${patches:+, }${patch_file##*/}"
  done
  local openssl_patches=""
  for patch_file in $(fendrel_deps_patches openssl); do
    openssl_patches+="${openssl_patches:+, }${patch_file##*/}"
  done
  local gcc_version runtime
  gcc_version=$("$(fendrel_compiler_for "$arch" gcc)" -dumpfullversion)
  case $arch in
    x86_64) runtime=libstdc++-12-dev:amd64 ;;
    aarch64) runtime=libstdc++-12-dev-arm64-cross ;;
  esac
  {
    printf '# component\tupstream version\tDebian source package\tDebian source version\tin the executable\n'
    printf 'fendrelupload\t%s\t-\t-\tthe program, linux-%s, commit %s\n' "$version" "$arch" "$commit"
    printf 'OpenSSL\t%s\topenssl\t%s\tstatic (libssl, libcrypto), built here from the Debian source package with the patches: %s\n' \
      "$(manifest_upstream "$fendrel_openssl_version")" "$fendrel_openssl_version" "${openssl_patches:-none}"
    printf 'libcurl\t%s\tcurl\t%s\tstatic, built here from the Debian source package with the patches: %s\n' \
      "$(manifest_upstream "$fendrel_curl_version")" "$fendrel_curl_version" "${patches:-none}"
    manifest_line_from_package nghttp2 "libnghttp2-dev:$a" "static, from"
    manifest_line_from_package zlib "zlib1g-dev:$a" "static, from"
    manifest_line_from_package expat "libexpat1-dev:$a" "static, from"
    manifest_line_from_package RE2 "libre2-dev:$a" "static, from"
    manifest_line_from_package utf8proc "libutf8proc-dev:$a" "static, from"
    manifest_line_from_package '{fmt}' "libfmt-dev:$a" "compiled in (header-only), from"
    manifest_line_from_package nlohmann/json nlohmann-json3-dev "compiled in (header-only), from"
    manifest_line_from_package glibc "libc6-dev:$a" "static, from"
    # The C++ runtime belongs to the compiler that built the program.
    manifest_line_from_package 'libstdc++/GCC' "$runtime" "static (libstdc++, libgcc), the compiler's own runtime, from" \
      "$gcc_version"
  } >"$file"
}
