#!/usr/bin/env bash
# Builds the release archives: one fully static executable per architecture.
#
#   scripts/release.sh --url URL [--arch x86_64|aarch64]... [--dist DIR] [--build-dir DIR]
#
# URL (or FENDRELUPLOAD_DEFAULT_URL in the environment) is the container URL
# with its SAS built into the executables; a release build refuses to run
# without one. Writes into DIST (default dist/):
#   fendrelupload-VERSION-linux-x86_64.tar.gz, ...-linux-aarch64.tar.gz,
#   fendrelupload-VERSION-RELEASE.x86_64.rpm, ...aarch64.rpm, SHA256SUMS
# each archive one folder holding the stripped executable, its manual page and
# the licence notices of everything linked into it; each RPM the same
# executable and manual page for RHEL and its kin. Builds under BUILD_DIR
# (default build-release/); the static libcurl is kept in a cache folder keyed
# by the versions it was built from (FENDREL_RELEASE_CACHE, default
# ~/.cache/fendrelupload/release), so later builds reuse it.
#
# Installs what it needs (the aarch64 cross compiler, the arm64 -dev packages,
# qemu-user-static) as root or through sudo. The archives are reproducible:
# the same commit gives byte-identical archives.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh

usage() { sed -n '2,18s/^# \{0,1\}//p' "$0"; }
die() { echo "release.sh: $*" >&2; exit 1; }

url=${FENDRELUPLOAD_DEFAULT_URL:-}
arches=()
dist=dist
build_root="build-release"
while [[ $# -gt 0 ]]; do
  case $1 in
    --url) [[ $# -ge 2 ]] || die "--url needs a value"; url=$2; shift 2 ;;
    --url=*) url=${1#--url=}; shift ;;
    --arch) [[ $# -ge 2 ]] || die "--arch needs a value"; arches+=("$2"); shift 2 ;;
    --dist) [[ $# -ge 2 ]] || die "--dist needs a value"; dist=$2; shift 2 ;;
    --build-dir) [[ $# -ge 2 ]] || die "--build-dir needs a value"; build_root=$2; shift 2 ;;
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
version=$(sed -n 's/^project(fendrelupload VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || die "no project version in CMakeLists.txt"
# Every timestamp of the build is the commit's; a build of uncommitted changes
# is no release (it still builds, for trying things out).
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "release.sh: warning: the worktree has uncommitted changes; the archives are not those of commit $(git rev-parse --short HEAD)" >&2
fi
cache=${FENDREL_RELEASE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fendrelupload/release}
mkdir -p "$cache" "$dist" "$build_root"
build_root=$(cd "$build_root" && pwd)
dist=$(cd "$dist" && pwd)
jobs=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/fendrel-release-XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# --- Packages --------------------------------------------------------------

# Debian's name of each architecture, and the -dev packages whose archives
# the static executable links.
debian_arch() { case $1 in x86_64) echo amd64 ;; aarch64) echo arm64 ;; esac; }
dev_packages() {  # ARCH
  local a; a=$(debian_arch "$1")
  echo "libssl-dev:$a libnghttp2-dev:$a zlib1g-dev:$a libre2-dev:$a libutf8proc-dev:$a libexpat1-dev:$a libfmt-dev:$a"
}
# The C library and C++ runtime archives: the native ones, or the cross ones.
runtime_packages() {  # ARCH
  case $1 in
    x86_64) echo "libc6-dev:amd64 libstdc++-12-dev:amd64 libgcc-12-dev:amd64" ;;
    aarch64) echo "libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross libgcc-12-dev-arm64-cross" ;;
  esac
}

install_release_packages() {
  # The build's own packages (the test suite's are not needed: release
  # builds leave the tests out) and the architectures' archives.
  local wanted=("${FENDREL_DEBIAN_PACKAGES[@]}" libnghttp2-dev)
  local arch
  for arch in "${arches[@]}"; do
    # shellcheck disable=SC2207
    wanted+=($(dev_packages "$arch") $(runtime_packages "$arch"))
    if [[ $arch == aarch64 ]]; then
      wanted+=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static)
    fi
  done
  local missing=() pkg
  for pkg in "${wanted[@]}"; do
    fendrel_package_installed "$pkg" || missing+=("$pkg")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0

  local log="$build_root/apt.log"
  echo "== installing: ${missing[*]}"
  if [[ " ${arches[*]} " == *" aarch64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    fendrel_as_root dpkg --add-architecture arm64 || die "could not add the arm64 architecture to dpkg"
  fi
  if ! fendrel_as_root env DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout=900 update -q >"$log" 2>&1 ||
     ! fendrel_as_root env DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
    die "could not get ${missing[*]} from the Debian archive (apt-get failed; its output: $log)"
  fi
}

# --- libcurl from Debian's curl source ---------------------------------------

# What libcurl is built with: HTTP and HTTPS over OpenSSL, HTTP/2 through
# nghttp2, gzip through zlib; nothing else. Changing this list changes the
# cache key, so the next build rebuilds libcurl.
curl_configure_flags=(
  --disable-shared --enable-static --with-openssl --with-nghttp2 --with-zlib
  --enable-threaded-resolver
  --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-librtmp
  --without-libssh2 --without-gssapi --without-ca-bundle --without-ca-path --without-ca-fallback
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp
  --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb
  --disable-ftp --disable-file --disable-manual --disable-docs
)

# apt with a private source list (one temporary deb-src entry) and private
# package lists: the system's apt configuration is never changed. The lists
# stay in the cache, so a build without network still finds the version.
apt_src() {
  apt-get -q -o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts="$work/apt/parts" \
    -o Dir::State::Lists="$cache/apt-lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    -o APT::Sandbox::User=root -o Debug::NoLocking=1 "$@"
}

curl_source_version=""
prepare_curl_source_index() {
  mkdir -p "$work/apt/parts" "$cache/apt-lists/partial"
  {
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main"
  } > "$work/apt/sources.list"
  if ! apt_src update >"$work/apt/update.log" 2>&1 || grep -q '^[EW]: Failed to fetch' "$work/apt/update.log"; then
    if ! compgen -G "$cache/apt-lists/*Sources*" >/dev/null; then
      die "could not fetch the curl source index from deb.debian.org (deb-src bookworm): $(grep -m1 -E '^(E|W): ' "$work/apt/update.log" || tail -n 1 "$work/apt/update.log")"
    fi
    echo "release.sh: warning: could not refresh the source index from deb.debian.org; using the one from an earlier build" >&2
  fi
  curl_source_version=$(apt_src source --print-uris curl 2>/dev/null |
    sed -n "s/^'[^']*' curl_\([^ ]*\)\.dsc .*/\1/p" | head -n 1)
  [[ -n $curl_source_version ]] || die "no curl source package in the deb-src index of bookworm"
}

# Downloads and unpacks Debian's curl source (with Debian's patches) into
# $cache/src/curl-VERSION once.
curl_source_dir() {
  local dir="$cache/src/curl-$curl_source_version"
  if [[ ! -f $dir/.unpacked ]]; then
    local dl="$work/curl-download"
    mkdir -p "$dl"
    if ! (cd "$dl" && apt_src source --download-only "curl=$curl_source_version") >"$dl.log" 2>&1; then
      die "could not fetch the curl source package $curl_source_version from deb.debian.org: $(grep -m1 -E '^(E|W|Err)' "$dl.log" || tail -n 1 "$dl.log")"
    fi
    rm -rf "$dir"
    mkdir -p "$cache/src"
    dpkg-source --no-check -x "$dl"/curl_*.dsc "$dir" >"$dl.unpack.log" 2>&1 ||
      { tail -n 20 "$dl.unpack.log" >&2; die "could not unpack the curl source package"; }
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

# The versions a libcurl build depends on: its source, the -dev packages whose
# headers it is compiled against, the compiler, and this recipe.
curl_cache_key() {  # ARCH
  local arch=$1 versions
  # shellcheck disable=SC2046
  versions=$(dpkg-query -W -f='${Package}:${Architecture}=${Version}\n' \
    $(dev_packages "$arch" | tr ' ' '\n' | grep -E 'libssl|nghttp2|zlib') $(runtime_packages "$arch") 2>/dev/null | sort)
  printf '%s\n' "curl=$curl_source_version" "$versions" "$(compiler_for "$arch" gcc) $("$(compiler_for "$arch" gcc)" -dumpfullversion)" \
    "${curl_configure_flags[*]}" | sha256sum | cut -c1-16
}

compiler_for() {  # ARCH TOOL
  case $1 in
    x86_64) echo "$2" ;;
    aarch64) echo "aarch64-linux-gnu-$2" ;;
  esac
}

# Builds libcurl.a for ARCH into the cache (once per key); prints the prefix.
curl_prefix=""
build_curl() {  # ARCH
  local arch=$1 key
  key=$(curl_cache_key "$arch")
  curl_prefix="$cache/deps/$arch/curl-$curl_source_version-$key"
  if [[ -f $curl_prefix/.complete ]]; then
    echo "== libcurl $curl_source_version for $arch: cached in $curl_prefix"
    return 0
  fi
  local src; src=$(curl_source_dir)
  local build="$work/curl-build-$arch" log="$build_root/curl-$arch.log"
  echo "== building libcurl $curl_source_version for $arch (a few minutes; log: $log)"
  rm -rf "$build" "$curl_prefix"
  cp -a "$src" "$build"
  local host=() pc_libdir
  pc_libdir="/usr/lib/$arch-linux-gnu/pkgconfig:/usr/share/pkgconfig"
  [[ $arch == aarch64 ]] && host=(--host=aarch64-linux-gnu)
  if ! (
      cd "$build" &&
      env PKG_CONFIG_LIBDIR="$pc_libdir" PKG_CONFIG_PATH= \
        CC="$(compiler_for "$arch" gcc)" AR="$(compiler_for "$arch" ar)" RANLIB="$(compiler_for "$arch" ranlib)" \
        CFLAGS="-O2 -ffile-prefix-map=$build=curl" \
        ./configure "${host[@]}" --prefix="$curl_prefix" "${curl_configure_flags[@]}" &&
      make -C lib -j "$jobs" &&
      make -C lib install && make -C include install
    ) >"$log" 2>&1; then
    echo "---- last lines of $log" >&2
    tail -n 40 "$log" >&2
    rm -rf "$curl_prefix"
    die "building libcurl for $arch failed (full log: $log)"
  fi
  cp "$build/COPYING" "$curl_prefix/COPYING"
  cp "$build/debian/copyright" "$curl_prefix/debian-copyright"
  touch "$curl_prefix/.complete"
}

# --- The program ------------------------------------------------------------

build_program() {  # ARCH -> builds $build_root/ARCH/fendrelupload
  local arch=$1 dir="$build_root/$1"
  local args=(
    # -O2, as the measured development builds.
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
    -DFENDRELUPLOAD_STATIC=ON -DFENDRELUPLOAD_DEPS_PREFIX="$curl_prefix"
    -DFENDRELUPLOAD_BUILD_TESTS=OFF -DFENDRELUPLOAD_WERROR=OFF
    -DFENDRELUPLOAD_DISTRIBUTION=ON -DFENDRELUPLOAD_DEFAULT_URL="$url"
    # No path of this machine in the executable.
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$root=. -ffile-prefix-map=$dir=build"
  )
  [[ $arch == aarch64 ]] && args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux-gnu.cmake")
  echo "== building fendrelupload for $arch in $dir"
  local log="$dir.configure.log"
  if ! fendrel_configure "$dir" "${args[@]}" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    die "configuring the $arch build failed (full log: $log)"
  fi
  if ! cmake --build "$dir" -j "$jobs" --target fendrelupload >"$dir.build.log" 2>&1; then
    tail -n 30 "$dir.build.log" >&2
    die "building fendrelupload for $arch failed (full log: $dir.build.log)"
  fi
}

# The licence notices of what is linked into the executable: the copyright
# files of the Debian packages whose archives it links, and curl's own.
licence_packages() {  # ARCH
  local a; a=$(debian_arch "$1")
  echo "libssl-dev:$a libnghttp2-dev:$a zlib1g-dev:$a libre2-dev:$a libutf8proc-dev:$a libexpat1-dev:$a" \
    "libfmt-dev nlohmann-json3-dev $(runtime_packages "$1")"
}

package() {  # ARCH
  local arch=$1 name="fendrelupload-$version-linux-$1"
  local stage="$work/stage-$arch/$name"
  mkdir -p "$stage/licenses"
  local exe="$build_root/$arch/fendrelupload"
  install -m 0755 "$exe" "$stage/fendrelupload"
  "$(compiler_for "$arch" strip)" --strip-all "$stage/fendrelupload"
  if readelf -lW "$stage/fendrelupload" | grep -q 'INTERP' || readelf -dW "$stage/fendrelupload" | grep -q 'NEEDED'; then
    die "$exe is not fully static"
  fi
  install -m 0644 "$build_root/$arch/man/fendrelupload.1" "$stage/fendrelupload.1"
  install -m 0644 "$curl_prefix/COPYING" "$stage/licenses/curl.COPYING"
  install -m 0644 "$curl_prefix/debian-copyright" "$stage/licenses/curl.copyright"
  local pkg
  for pkg in $(licence_packages "$arch"); do
    local doc="/usr/share/doc/${pkg%%:*}/copyright"
    [[ -f $doc ]] || die "no licence notice at $doc"
    install -m 0644 "$doc" "$stage/licenses/${pkg%%:*}.copyright"
  done
  local archive="$dist/$name.tar.gz"
  # Fixed order, owners, modes and times: the same inputs give the same bytes.
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    --mode='u+rwX,go+rX,go-w' --format=gnu -C "$work/stage-$arch" -cf - "$name" |
    gzip -9n > "$archive.tmp"
  mv -f "$archive.tmp" "$archive"
  echo "$archive: $(stat -c %s "$archive") bytes; executable $(stat -c %s "$stage/fendrelupload") bytes, fully static"

  # The RPM of the same executable (cmake/packaging.cmake: no library
  # requirements, stripped with the target's own strip).
  local log="$build_root/$arch.rpm.log"
  rm -f "$build_root/$arch"/fendrelupload-*.rpm
  if ! cmake --build "$build_root/$arch" --target package-rpm >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    die "making the $arch RPM failed (full log: $log)"
  fi
  local rpm_file
  for rpm_file in "$build_root/$arch"/fendrelupload-*.rpm; do
    install -m 0644 "$rpm_file" "$dist/"
    echo "$dist/${rpm_file##*/}: $(stat -c %s "$rpm_file") bytes"
  done
}

install_release_packages
prepare_curl_source_index
for arch in "${arches[@]}"; do
  build_curl "$arch"
  build_program "$arch"
  package "$arch"
done
# Over every architecture's archive of this version in DIST, also those an
# earlier run built (--arch builds one at a time).
(cd "$dist" && sha256sum -- "fendrelupload-$version-linux-"*.tar.gz "fendrelupload-$version-"*.rpm > SHA256SUMS)
echo "== $dist/SHA256SUMS"
cat "$dist/SHA256SUMS"
