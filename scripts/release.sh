#!/usr/bin/env bash
# Builds the release archives: one fully static executable per architecture.
#
#   scripts/release.sh --url URL [--maintainer 'NAME <EMAIL>'] [--homepage URL]
#                      [--arch x86_64|aarch64]... [--dist DIR] [--build-dir DIR]
#                      [--sign-key KEY] [--repo-url URL] [--package-release N]
#
# URL (or FENDRELUPLOAD_DEFAULT_URL in the environment) is the container URL
# with its SAS built into the executables; a release build refuses to run
# without one, and the distributor guard's warnings end its output. The
# maintainer and homepage go into the packages (without them it says which
# default it takes). Writes into DIST (default dist/), per architecture:
#   fendrelupload-VERSION-linux-ARCH.tar.gz          the archive
#   fendrelupload_VERSION-1_amd64.deb, ..._arm64.deb  the Debian packages
#   fendrelupload-VERSION-1.ARCH.rpm                 the RPMs
#   fendrelupload-VERSION-relink-linux-ARCH.tar.gz   the relink kit (LGPL)
#   fendrelupload-VERSION-linux-ARCH.debug           its debug file (symbols, lines)
# and SHA256SUMS; each holds the same stripped static executable, its manual
# page, the licences, a MANIFEST of every bundled component and the same as
# a CycloneDX bill of materials (sbom.cdx.json; a copy beside each archive
# and package as NAME.cdx.json). DIST also gets an apt repository (apt/) and
# one rpm repository per architecture (rpm/ARCH/), and with --repo-url URL
# (where DIST is served) fendrelupload.sources and fendrelupload.repo.
# --sign-key KEY (GnuPG, GNUPGHOME as usual) signs SHA256SUMS
# (SHA256SUMS.asc), the RPMs and both repositories, and exports the public
# key as KEY.asc and KEY.gpg; without it the release says it is unsigned.
# --package-release N (default 1) is the Debian revision and RPM release. Builds
# under BUILD_DIR (default build-release/), on the OpenSSL and libcurl that every build links
# (scripts/lib/deps.sh: built from the newest Debian sources, kept in a cache
# folder keyed by what they were built from, FENDREL_RELEASE_CACHE, default
# ~/.cache/fendrelupload/release, so later builds reuse them).
#
# Installs what the release build needs and nothing of the test suite's
# (compilers, lld, the -dev packages it links, rpm, qemu-user-static, and
# jq, gnupg, apt-utils and createrepo-c for the bill of materials, the
# signatures and the repositories) as root
# or through sudo. Reproducible: the same commit gives byte-identical
# outputs on any machine, from any cache (tests/release/reproducible.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh
source scripts/lib/package_glibc.sh
source scripts/lib/package_manifest.sh
source scripts/lib/package_meta.sh
source scripts/lib/package_deb.sh
source scripts/lib/package_rpm.sh
source scripts/lib/package_kit.sh
source scripts/lib/package_debug.sh
source scripts/lib/package_sbom.sh
source scripts/lib/package_sign.sh
source scripts/lib/package_repo.sh
source scripts/lib/package_publish.sh

usage() { sed -n '2,38s/^# \{0,1\}//p' "$0"; }
die() { echo "release.sh: $*" >&2; exit 1; }
# A failed build step: the last lines of its log, then the one-line reason.
die_with_log() {  # LOG MESSAGE
  echo "---- last lines of $1" >&2
  tail -n 40 "$1" >&2
  die "$2 (full log: $1)"
}

url=${FENDRELUPLOAD_DEFAULT_URL:-}
arches=()
dist=dist
build_root="build-release"
maintainer_option=""
homepage_option=""
sign_key_option=""
repo_url_option=""
package_release_option=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --url) [[ $# -ge 2 ]] || die "--url needs a value"; url=$2; shift 2 ;;
    --url=*) url=${1#--url=}; shift ;;
    --arch) [[ $# -ge 2 ]] || die "--arch needs a value"; arches+=("$2"); shift 2 ;;
    --dist) [[ $# -ge 2 ]] || die "--dist needs a value"; dist=$2; shift 2 ;;
    --build-dir) [[ $# -ge 2 ]] || die "--build-dir needs a value"; build_root=$2; shift 2 ;;
    --maintainer) [[ $# -ge 2 ]] || die "--maintainer needs a value"; maintainer_option=$2; shift 2 ;;
    --homepage) [[ $# -ge 2 ]] || die "--homepage needs a value"; homepage_option=$2; shift 2 ;;
    --sign-key) [[ $# -ge 2 ]] || die "--sign-key needs a value"; sign_key_option=$2; shift 2 ;;
    --repo-url) [[ $# -ge 2 ]] || die "--repo-url needs a value"; repo_url_option=$2; shift 2 ;;
    --package-release) [[ $# -ge 2 ]] || die "--package-release needs a value"; package_release_option=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[[ -n $url ]] || die "no default upload URL: pass --url URL or set FENDRELUPLOAD_DEFAULT_URL (a release build is a distribution build)"
[[ ${#arches[@]} -gt 0 ]] || arches=(x86_64 aarch64)
for arch in "${arches[@]}"; do
  [[ $arch == x86_64 || $arch == aarch64 ]] || die "unknown architecture $arch (x86_64 or aarch64)"
done

root=$(pwd)
resolve_packager "$maintainer_option" "$homepage_option"
resolve_repository_url "$repo_url_option"
package_release=1
if [[ -n $package_release_option ]]; then
  [[ $package_release_option =~ ^[1-9][0-9]{0,3}$ ]] || die "--package-release takes a number from 1, not '$package_release_option'"
  package_release=$package_release_option
fi
# The signing key's fingerprint; empty: unsigned.
sign_key=""
if [[ -n $sign_key_option ]]; then
  sign_key=$(sign_resolve_key "$sign_key_option")
fi
version=$(sed -n 's/^project(fendrelupload VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || die "no project version in CMakeLists.txt"
# Every timestamp of the build is the commit's; a build of uncommitted changes
# is no release (it still builds, for trying things out).
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "release.sh: warning: the worktree has uncommitted changes; the archives are not those of commit $(git rev-parse --short HEAD)" >&2
fi
mkdir -p "$dist" "$build_root"
build_root=$(cd "$build_root" && pwd)
dist=$(cd "$dist" && pwd)
jobs=$(nproc)

# The distributor guard first: a refused URL stops the release before anything
# is built; what it says is shown again at the end, where it is seen.
guard_report=$(scripts/lib/package_guard.sh "$url" "$build_root/distributor-guard.log") ||
  die "the default upload URL is not fit for distribution (the guard's reasons above)"
printf '%s\n' "$guard_report"

work=$(mktemp -d "${TMPDIR:-/tmp}/fendrel-release-XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# --- Packages --------------------------------------------------------------

# What the release build needs, and nothing of the test suite's: the build's
# own packages, OpenSSL's and libcurl's (fendrel_deps_packages), each
# architecture's -dev packages whose archives the executables link, rpm
# (rpmbuild) for the RPMs, and qemu for running the aarch64 executable.
release_packages() {
  local arch
  echo "${FENDREL_BUILD_PACKAGES[*]} rpm"
  # The bill of materials, the signatures and the repositories.
  echo "jq gnupg apt-utils createrepo-c"
  for arch in "${arches[@]}"; do
    echo "$(fendrel_deps_packages "$arch") $(fendrel_dev_packages "$arch")"
    if [[ $arch == aarch64 ]]; then
      echo "g++-aarch64-linux-gnu qemu-user-static"
    fi
  done
}

install_release_packages() {
  local wanted=() missing=() pkg
  # shellcheck disable=SC2207
  wanted=($(release_packages))
  for pkg in "${wanted[@]}"; do
    fendrel_package_installed "$pkg" || missing+=("$pkg")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  local log="$build_root/apt.log"
  if ! fendrel_install_debian_packages "${missing[@]}" >"$log" 2>&1; then
    die "could not get ${missing[*]} from the Debian archive (apt-get failed; its output: $log)"
  fi
}

# --- The program ------------------------------------------------------------

build_program() {  # ARCH -> builds $build_root/ARCH/fendrelupload
  local arch=$1 dir="$build_root/$1"
  local args=(
    # -O2, as the measured development builds; -g for the debug file (it
    # does not change the code).
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG"
    -DFENDRELUPLOAD_STATIC=ON
    -DFENDRELUPLOAD_BUILD_TESTS=OFF -DFENDRELUPLOAD_WERROR=OFF
    -DFENDRELUPLOAD_DISTRIBUTION=ON -DFENDRELUPLOAD_DEFAULT_URL="$url"
    # No path of this machine in the executable or its debug file (the
    # later map wins where two match).
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$root=. -ffile-prefix-map=$fendrel_deps_cache=CACHE -ffile-prefix-map=$dir=build"
  )
  [[ $arch == aarch64 ]] && args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux-gnu.cmake")
  echo "== building fendrelupload for $arch in $dir"
  local log="$dir.configure.log"
  if ! fendrel_configure_for "$arch" "$dir" "${args[@]}" >"$log" 2>&1; then
    die_with_log "$log" "configuring the $arch build failed"
  fi
  if ! cmake --build "$dir" -j "$jobs" --target fendrelupload >"$dir.build.log" 2>&1; then
    die_with_log "$dir.build.log" "building fendrelupload for $arch failed"
  fi
  glibc_check_linked "$arch" "$dir/fendrelupload.map"
}

# The licence notices of what is linked into the executable: the copyright
# files of the Debian packages whose archives it links, and those of the
# OpenSSL and curl sources built here.
licence_packages() {  # ARCH
  local a; a=$(fendrel_debian_arch "$1")
  echo "libnghttp2-dev:$a zlib1g-dev:$a libre2-dev:$a libutf8proc-dev:$a libexpat1-dev:$a" \
    "libfmt-dev:$a nlohmann-json3-dev $(fendrel_runtime_packages "$1")"
}

package() {  # ARCH
  local arch=$1 name="fendrelupload-$version-linux-$1"
  local stage="$work/stage-$arch/$name"
  mkdir -p "$stage/licenses"
  local exe="$build_root/$arch/fendrelupload"
  install -m 0755 "$exe" "$stage/fendrelupload"
  "$(fendrel_compiler_for "$arch" strip)" --strip-all "$stage/fendrelupload"
  # grep without -q, which would cut readelf off (a failed pipeline under pipefail).
  if readelf -lW "$stage/fendrelupload" | grep 'INTERP' >/dev/null ||
    readelf -dW "$stage/fendrelupload" | grep 'NEEDED' >/dev/null; then
    die "$exe is not fully static"
  fi
  install -m 0644 "$build_root/$arch/man/fendrelupload.1" "$stage/fendrelupload.1"
  install -m 0644 "$curl_prefix/COPYING" "$stage/licenses/curl.COPYING"
  install -m 0644 "$curl_prefix/debian-copyright" "$stage/licenses/curl.copyright"
  install -m 0644 "$openssl_prefix/LICENSE.txt" "$stage/licenses/openssl.LICENSE"
  install -m 0644 "$openssl_prefix/debian-copyright" "$stage/licenses/openssl.copyright"
  local pkg
  for pkg in $(licence_packages "$arch"); do
    local doc="/usr/share/doc/${pkg%%:*}/copyright"
    [[ -f $doc ]] || die "no licence notice at $doc"
    # One copy of a notice two packages share (libstdc++'s and libgcc's).
    local other shared=""
    for other in "$stage/licenses/"*.copyright; do
      cmp -s "$doc" "$other" && shared=$other
    done
    [[ -z $shared ]] || continue
    install -m 0644 "$doc" "$stage/licenses/${pkg%%:*}.copyright"
  done
  write_manifest "$arch" "$stage/MANIFEST" "$version" "$fendrel_openssl_version" "$fendrel_curl_version"
  write_sbom "$arch" "$stage/fendrelupload" "$stage/sbom.cdx.json" "$root" \
    "$version" "$fendrel_openssl_version" "$fendrel_curl_version"
  local archive="$dist/$name.tar.gz"
  # Fixed order, owners, modes and times: the same inputs give the same bytes.
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    --mode='u+rwX,go+rX,go-w' --format=gnu -C "$work/stage-$arch" -cf - "$name" |
    gzip -9n > "$archive.tmp"
  mv -f "$archive.tmp" "$archive"
  echo "$archive: $(stat -c %s "$archive") bytes; executable $(stat -c %s "$stage/fendrelupload") bytes, fully static"

  # The packages and the relink kit of the same executable.
  local packager=("$version" "$package_release" "$package_maintainer" "$package_homepage")
  write_deb "$arch" "$stage" "$dist" "$work" "$build_root" "${packager[@]}"
  write_rpm "$arch" "$stage" "$dist" "$work" "$build_root" "${packager[@]}"
  write_relink_kit "$arch" "$stage" "$dist" "$work" "$build_root/$arch" "$version" "$root" "$fendrel_deps_cache"
  write_debug_file "$arch" "$exe" "$stage/fendrelupload" "$dist" "$version"
  sbom_beside "$arch" "$stage/sbom.cdx.json" "$dist" "$version" "$package_release"
}

install_release_packages
# One glibc for both executables.
[[ " ${arches[*]} " != *" aarch64 "* ]] || glibc_require_one_version
# A release is built on the newest sources the index lists.
export FENDREL_DEPS_REFRESH=1 FENDREL_DEPS_LOG_DIR=$build_root
for arch in "${arches[@]}"; do
  fendrel_deps_build "$arch"
  fendrel_deps_require_newest_openssl
  openssl_prefix=$fendrel_openssl_prefix
  curl_prefix=$fendrel_curl_prefix
  build_program "$arch"
  package "$arch"
done
publish_sign_rpms "$dist" "$version" "$package_release" "$sign_key" "$build_root" "${arches[@]}"
# Over every architecture's archive of this version in DIST, also those an
# earlier run built (--arch builds one at a time).
(cd "$dist" && sha256sum -- "fendrelupload-$version-linux-"*.tar.gz "fendrelupload-$version-"*.rpm \
  "fendrelupload_$version-"*.deb "fendrelupload-$version-relink-linux-"*.tar.gz \
  "fendrelupload-$version-linux-"*.debug > SHA256SUMS)
publish_release "$dist" "$version" "$package_release" "$sign_key" "$build_root" "$repo_url"
echo "== $dist/SHA256SUMS"
cat "$dist/SHA256SUMS"
echo "== distributor guard (the default upload URL built into these executables)"
printf '%s\n' "$guard_report"
publish_signing_line "$dist" "$sign_key"
