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
# (default build-release/); the static OpenSSL and libcurl are kept in a cache
# folder keyed by the versions they were built from (FENDREL_RELEASE_CACHE,
# default ~/.cache/fendrelupload/release), so later builds reuse them.
#
# Installs what it needs (lld, the aarch64 cross compiler, the arm64 -dev
# packages, qemu-user-static) as root or through sudo. The archives are reproducible:
# the same commit gives byte-identical archives.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh

usage() { sed -n '2,18s/^# \{0,1\}//p' "$0"; }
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
  echo "libnghttp2-dev:$a zlib1g-dev:$a libre2-dev:$a libutf8proc-dev:$a libexpat1-dev:$a libfmt-dev:$a"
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
  # lld links the executables (cmake/static.cmake: its symbol ordering).
  local wanted=("${FENDREL_DEBIAN_PACKAGES[@]}" libnghttp2-dev lld patch)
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

# --- OpenSSL and libcurl from Debian's sources --------------------------------

# What OpenSSL is built with: a TLS 1.2 and 1.3 client's needs (X.509
# verification, ECDHE with X25519 and the NIST curves, RSA and ECDSA
# signatures, AES-GCM, ChaCha20-Poly1305, the SHA family, the TLS and HKDF key
# derivations), built into the library with its assembler code; every other
# algorithm, protocol and loadable part left out. Less code in the executable
# means fewer of its pages resident while it runs. Changing this list changes
# the cache key, so the next build rebuilds OpenSSL (and libcurl on it).
openssl_configure_flags=(
  no-shared no-module no-engine no-legacy no-tests no-filenames
  no-ssl3 no-tls1 no-tls1_1 no-dtls no-srtp no-srp no-nextprotoneg no-comp
  no-aria no-bf no-blake2 no-camellia no-cast no-cmac no-des no-dh no-dsa no-ec2m no-gost
  no-idea no-md4 no-mdc2 no-ocb no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed
  no-siphash no-siv no-sm2 no-sm3 no-sm4 no-whirlpool
  no-cms no-ct no-ocsp no-ts no-async
)
# Each function and object in its own section, for the linker to drop and to
# order (cmake/static.cmake); -ffile-prefix-map keeps the build path out.
deps_cflags() {  # BUILD_DIR NAME
  echo "-ffunction-sections -fdata-sections -ffile-prefix-map=$1=$2"
}

# What libcurl is built with: HTTP and HTTPS over that OpenSSL, HTTP/2
# through nghttp2, gzip through zlib; nothing else (no NTLM, which needs DES:
# the program asks for no authentication scheme, so libcurl's default, Basic,
# is all a proxy can get). Changing this list changes the cache key, so the
# next build rebuilds libcurl.
curl_configure_flags=(
  --disable-shared --enable-static --with-nghttp2 --with-zlib
  --disable-ntlm --disable-ntlm-wb --disable-tls-srp
  --enable-threaded-resolver
  --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-librtmp
  --without-libssh2 --without-gssapi --without-ca-bundle --without-ca-path --without-ca-fallback
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp
  --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb
  --disable-ftp --disable-file --disable-manual --disable-docs
)

# Patches of this project on top of Debian's own, in order (each file says
# why). They are part of the cache key.
curl_patches=("$root/scripts/patches/curl-send-body-in-place.patch"
  "$root/scripts/patches/curl-http2-reset-after-response.patch")

# apt with a private source list (one temporary deb-src entry) and private
# package lists: the system's apt configuration is never changed. The lists
# stay in the cache, so a build without network still finds the versions.
apt_src() {
  apt-get -q "${apt_src_options[@]}" "$@"
}
apt_src_options=(
  -o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts="$work/apt/parts"
  -o Dir::State::Lists="$cache/apt-lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o APT::Sandbox::User=root -o Debug::NoLocking=1
)

# The newest version of source package PKG in the index.
source_version() {  # PKG
  apt_src source --print-uris "$1" 2>/dev/null | sed -n "s/^'[^']*' $1_\([^ ]*\)\.dsc .*/\1/p" | head -n 1
}

# Every version of source package PKG in the index, newest first.
source_versions() {  # PKG
  apt-cache "${apt_src_options[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -r -V
}

curl_source_version=""
openssl_source_version=""
prepare_source_index() {
  mkdir -p "$work/apt/parts" "$cache/apt-lists/partial"
  {
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main"
  } > "$work/apt/sources.list"
  if ! apt_src update >"$work/apt/update.log" 2>&1 || grep -q '^[EW]: Failed to fetch' "$work/apt/update.log"; then
    if ! compgen -G "$cache/apt-lists/*Sources*" >/dev/null; then
      die "could not fetch the source index from deb.debian.org (deb-src bookworm): $(grep -m1 -E '^(E|W): ' "$work/apt/update.log" || tail -n 1 "$work/apt/update.log")"
    fi
    echo "release.sh: warning: could not refresh the source index from deb.debian.org; using the one from an earlier build" >&2
  fi
  curl_source_version=$(source_version curl)
  [[ -n $curl_source_version ]] || die "no curl source package in the deb-src index of bookworm"
  [[ -n $(source_version openssl) ]] || die "no openssl source package in the deb-src index of bookworm"
}

# Downloads and unpacks Debian's source of PKG (with Debian's patches) into
# $cache/src/PKG-VERSION once; prints that folder.
source_dir() {  # PKG VERSION
  local pkg=$1 version=$2
  local dir="$cache/src/$pkg-$version"
  if [[ ! -f $dir/.unpacked ]]; then
    local dl="$work/$pkg-download"
    rm -rf "$dl"
    mkdir -p "$dl"
    if ! (cd "$dl" && apt_src source --download-only "$pkg=$version") >"$dl.log" 2>&1; then
      die "could not fetch the $pkg source package $version from deb.debian.org: $(grep -m1 -E '^(E|W|Err)' "$dl.log" || tail -n 1 "$dl.log")"
    fi
    rm -rf "$dir"
    mkdir -p "$cache/src"
    dpkg-source --no-check -x "$dl/${pkg}_"*.dsc "$dir" >"$dl.unpack.log" 2>&1 ||
      die_with_log "$dl.unpack.log" "could not unpack the $pkg source package"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

compiler_for() {  # ARCH TOOL
  case $1 in
    x86_64) echo "$2" ;;
    aarch64) echo "aarch64-linux-gnu-$2" ;;
  esac
}

# The versions a build depends on besides its own source: the C library it
# is compiled against and the compiler. The recipe's flags go into each key.
toolchain_versions() {  # ARCH
  local arch=$1
  # shellcheck disable=SC2046
  dpkg-query -W -f='${Package}:${Architecture}=${Version}\n' $(runtime_packages "$arch") 2>/dev/null | sort
  echo "$(compiler_for "$arch" gcc) $("$(compiler_for "$arch" gcc)" -dumpfullversion)"
}

# The OpenSSL source to build: the newest of the index already unpacked in
# the cache or, failing that, the newest that can be fetched. A mirror can
# list a security update before it serves its files. An archive never gets an
# OpenSSL older than the libssl Debian ships on this machine (libssl-dev, the
# one the development build links), so then the release stops; test builds,
# never shipped, go on with the older source when
# FENDREL_RELEASE_ALLOW_OLDER_OPENSSL=1.
openssl_source_version=""
choose_openssl_source() {
  local newest version debian
  newest=$(source_version openssl)
  for version in $(source_versions openssl); do
    if [[ -f $cache/src/openssl-$version/.unpacked ]] || (source_dir openssl "$version" >/dev/null 2>&1); then
      openssl_source_version=$version
      break
    fi
  done
  [[ -n $openssl_source_version ]] ||
    die "could not fetch any openssl source package of the deb-src index from deb.debian.org"
  [[ $openssl_source_version == "$newest" ]] ||
    echo "release.sh: warning: the openssl source $newest could not be fetched; the newest that could is $openssl_source_version" >&2
  debian=$(dpkg-query -W -f='${Version}' "libssl-dev:$(dpkg --print-architecture)" 2>/dev/null || true)
  if [[ -n $debian ]] && dpkg --compare-versions "$openssl_source_version" lt "$debian"; then
    if [[ ${FENDREL_RELEASE_ALLOW_OLDER_OPENSSL:-} != 1 ]]; then
      die "the openssl source $openssl_source_version is older than Debian's libssl-dev $debian on this machine: no release with it (FENDREL_RELEASE_ALLOW_OLDER_OPENSSL=1 builds it for testing)"
    fi
    echo "release.sh: warning: building OpenSSL $openssl_source_version, older than Debian's libssl-dev $debian, for testing only" >&2
  fi
}

# Builds libssl.a and libcrypto.a for ARCH into the cache (once per key).
openssl_prefix=""
build_openssl() {  # ARCH
  local arch=$1 key
  key=$(printf '%s\n' "openssl=$openssl_source_version" "$(toolchain_versions "$arch")" \
    "--prefix=/usr --libdir=lib/ARCH --openssldir=/usr/lib/ssl ${openssl_configure_flags[*]}" \
    "$(deps_cflags BUILD openssl)" | sha256sum | cut -c1-16)
  openssl_prefix="$cache/deps/$arch/openssl-$openssl_source_version-$key"
  if [[ -f $openssl_prefix/.complete ]]; then
    echo "== OpenSSL $openssl_source_version for $arch: cached in $openssl_prefix"
    return 0
  fi
  local src; src=$(source_dir openssl "$openssl_source_version")
  local build="$work/openssl-build-$arch" log="$build_root/openssl-$arch.log"
  echo "== building OpenSSL $openssl_source_version for $arch (a few minutes; log: $log)"
  rm -rf "$build" "$openssl_prefix"
  cp -a "$src" "$build"
  local target=(linux-x86_64)
  [[ $arch == aarch64 ]] && target=(linux-aarch64 --cross-compile-prefix=aarch64-linux-gnu-)
  # Configured with Debian's own directories (those of its libssl3; with
  # neither engines nor modules, only /usr/lib/ssl/openssl.cnf is ever read),
  # so that no path of this machine ends up in the library; the headers and
  # archives are then copied into the cache.
  # shellcheck disable=SC2046
  if ! (
      cd "$build" &&
      ./Configure "${target[@]}" --prefix=/usr --libdir="lib/$arch-linux-gnu" --openssldir=/usr/lib/ssl \
        "${openssl_configure_flags[@]}" $(deps_cflags "$build" openssl) &&
      make -j "$jobs" build_libs &&
      mkdir -p "$openssl_prefix/lib" "$openssl_prefix/include" &&
      cp libssl.a libcrypto.a "$openssl_prefix/lib/" &&
      cp -r include/openssl "$openssl_prefix/include/"
    ) >"$log" 2>&1; then
    rm -rf "$openssl_prefix"
    die_with_log "$log" "building OpenSSL for $arch failed"
  fi
  cp "$build/LICENSE.txt" "$openssl_prefix/LICENSE.txt"
  cp "$build/debian/copyright" "$openssl_prefix/debian-copyright"
  touch "$openssl_prefix/.complete"
}

# The versions a libcurl build depends on: its source, the OpenSSL build and
# the -dev packages whose headers it is compiled against, the compiler, and
# this recipe.
curl_cache_key() {  # ARCH
  local arch=$1 versions
  # shellcheck disable=SC2046
  versions=$(dpkg-query -W -f='${Package}:${Architecture}=${Version}\n' \
    $(dev_packages "$arch" | tr ' ' '\n' | grep -E 'nghttp2|zlib') 2>/dev/null | sort)
  printf '%s\n' "curl=$curl_source_version" "${openssl_prefix##*/}" "$versions" "$(toolchain_versions "$arch")" \
    "${curl_configure_flags[*]}" "$(deps_cflags BUILD curl)" "$(cat "${curl_patches[@]}")" | sha256sum | cut -c1-16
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
  local src; src=$(source_dir curl "$curl_source_version")
  local build="$work/curl-build-$arch" log="$build_root/curl-$arch.log"
  echo "== building libcurl $curl_source_version for $arch (a few minutes; log: $log)"
  rm -rf "$build" "$curl_prefix"
  cp -a "$src" "$build"
  local patch_file
  : >"$log"
  for patch_file in "${curl_patches[@]}"; do
    patch -d "$build" -p1 --forward --quiet <"$patch_file" >>"$log" 2>&1 ||
      die_with_log "$log" "the curl source $curl_source_version does not take ${patch_file#"$root"/}"
  done
  local host=() pc_libdir
  pc_libdir="/usr/lib/$arch-linux-gnu/pkgconfig:/usr/share/pkgconfig"
  [[ $arch == aarch64 ]] && host=(--host=aarch64-linux-gnu)
  if ! (
      cd "$build" &&
      env PKG_CONFIG_LIBDIR="$pc_libdir" PKG_CONFIG_PATH= \
        CC="$(compiler_for "$arch" gcc)" AR="$(compiler_for "$arch" ar)" RANLIB="$(compiler_for "$arch" ranlib)" \
        CFLAGS="-O2 $(deps_cflags "$build" curl)" LIBS="-ldl -pthread" \
        ./configure "${host[@]}" --prefix="$curl_prefix" --with-openssl="$openssl_prefix" "${curl_configure_flags[@]}" &&
      make -C lib -j "$jobs" &&
      make -C lib install && make -C include install
    ) >"$log" 2>&1; then
    rm -rf "$curl_prefix"
    die_with_log "$log" "building libcurl for $arch failed"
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
    -DFENDRELUPLOAD_STATIC=ON -DFENDRELUPLOAD_DEPS_PREFIX="$curl_prefix" -DFENDRELUPLOAD_OPENSSL_PREFIX="$openssl_prefix"
    -DFENDRELUPLOAD_BUILD_TESTS=OFF -DFENDRELUPLOAD_WERROR=OFF
    -DFENDRELUPLOAD_DISTRIBUTION=ON -DFENDRELUPLOAD_DEFAULT_URL="$url"
    # No path of this machine in the executable.
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$root=. -ffile-prefix-map=$dir=build"
  )
  [[ $arch == aarch64 ]] && args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux-gnu.cmake")
  echo "== building fendrelupload for $arch in $dir"
  local log="$dir.configure.log"
  if ! fendrel_configure "$dir" "${args[@]}" >"$log" 2>&1; then
    die_with_log "$log" "configuring the $arch build failed"
  fi
  if ! cmake --build "$dir" -j "$jobs" --target fendrelupload >"$dir.build.log" 2>&1; then
    die_with_log "$dir.build.log" "building fendrelupload for $arch failed"
  fi
}

# The licence notices of what is linked into the executable: the copyright
# files of the Debian packages whose archives it links, and those of the
# OpenSSL and curl sources built here.
licence_packages() {  # ARCH
  local a; a=$(debian_arch "$1")
  echo "libnghttp2-dev:$a zlib1g-dev:$a libre2-dev:$a libutf8proc-dev:$a libexpat1-dev:$a" \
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
  install -m 0644 "$openssl_prefix/LICENSE.txt" "$stage/licenses/openssl.LICENSE"
  install -m 0644 "$openssl_prefix/debian-copyright" "$stage/licenses/openssl.copyright"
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
    die_with_log "$log" "making the $arch RPM failed"
  fi
  local rpm_file
  for rpm_file in "$build_root/$arch"/fendrelupload-*.rpm; do
    install -m 0644 "$rpm_file" "$dist/"
    echo "$dist/${rpm_file##*/}: $(stat -c %s "$rpm_file") bytes"
  done
}

install_release_packages
prepare_source_index
choose_openssl_source
for arch in "${arches[@]}"; do
  build_openssl "$arch"
  build_curl "$arch"
  build_program "$arch"
  package "$arch"
done
# Over every architecture's archive of this version in DIST, also those an
# earlier run built (--arch builds one at a time).
(cd "$dist" && sha256sum -- "fendrelupload-$version-linux-"*.tar.gz "fendrelupload-$version-"*.rpm > SHA256SUMS)
echo "== $dist/SHA256SUMS"
cat "$dist/SHA256SUMS"
