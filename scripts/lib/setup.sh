# shellcheck shell=bash
# Shared by scripts/test.sh, scripts/release.sh and the other scripts
# (sourced, not run): installs what building and testing need, only what is
# missing, and configures builds on the project's own OpenSSL and libcurl
# (scripts/lib/deps.sh).

# Debian 12 packages of building the program (scripts/release.sh installs
# these, and each architecture's own); OpenSSL and libcurl are built here
# (fendrel_deps_packages).
FENDREL_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config lld
  libexpat1-dev libre2-dev libutf8proc-dev libfmt-dev nlohmann-json3-dev zlib1g-dev libnghttp2-dev
)
# What the test suite needs besides (scripts/test.sh installs them).
FENDREL_TEST_PACKAGES=(
  libgtest-dev libgmock-dev openssl ca-certificates coreutils util-linux
  # Checking the packages: dpkg-dev (dpkg-shlibdeps) and lintian for the
  # .deb, rpm (rpmbuild) for the .rpm, groff for the manual page; nginx is
  # the HTTP/2 front of the transport tests.
  dpkg-dev lintian rpm groff-base gzip nginx
  # The real forward proxy of the proxy tests (its basic_ncsa_auth included).
  squid
  # The layout check of the C++ sources (scripts/format.sh): version 14
  # exactly, since each version lays out a little differently.
  clang-format-14
  # The check of the shell scripts (scripts/shellcheck.sh).
  shellcheck
  # The deep-queue link of the transport tests: network namespaces and tbf
  # (iproute2), segments lost on the way (nftables).
  iproute2 nftables
)
FENDREL_DEBIAN_PACKAGES=("${FENDREL_BUILD_PACKAGES[@]}" "${FENDREL_TEST_PACKAGES[@]}")

fendrel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fendrel_emulator_dir="$fendrel_root/tests/e2e/azurite"
source "$fendrel_root/scripts/lib/deps.sh"

fendrel_as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "need root to run: $*" >&2
    return 1
  fi
}

# fendrel_package_installed NAME[:ARCH]: whether the package is installed for
# ARCH (default: this machine's, or architecture-independent). With other
# architectures enabled, one name can have an instance per architecture.
fendrel_package_installed() {
  local name=${1%%:*} arch=""
  [[ $1 == *:* ]] && arch=${1#*:}
  dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null |
    grep -qE "^(${arch:-$(dpkg --print-architecture)|all}) install ok installed\$"
}

# fendrel_install_debian_packages PKG...: installs those not installed yet;
# refreshes the package lists only when something has to be installed. Waits
# for other apt runs on the machine rather than failing on their lock.
fendrel_install_debian_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    fendrel_package_installed "$pkg" || missing+=("$pkg")
  done
  if [[ ${#missing[@]} -eq 0 ]]; then
    return 0
  fi
  echo "== installing: ${missing[*]}"
  if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    fendrel_as_root dpkg --add-architecture arm64
  fi
  fendrel_as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -q
  fendrel_as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
}

# Installs the missing packages of the build (OpenSSL's and libcurl's for
# this machine included) and the test suite. Node.js and npm come from Debian
# only when no node is on the PATH (a newer one may already be installed).
fendrel_install_packages() {
  # shellcheck disable=SC2207
  local wanted=("${FENDREL_DEBIAN_PACKAGES[@]}" $(fendrel_deps_packages "$(uname -m)"))
  if ! command -v node >/dev/null 2>&1; then
    wanted+=(nodejs)
  fi
  if ! command -v npm >/dev/null 2>&1; then
    wanted+=(npm)
  fi
  fendrel_install_debian_packages "${wanted[@]}"
}

# Installs the pinned emulator from its lockfile, unless that very install is
# already in place.
fendrel_install_emulator() {
  local stamp="$fendrel_emulator_dir/node_modules/.package-lock.json"
  if [[ -x $fendrel_emulator_dir/node_modules/.bin/azurite-blob && -f $stamp &&
        ! $fendrel_emulator_dir/package-lock.json -nt $stamp ]]; then
    return 0
  fi
  echo "== installing the blob storage emulator (npm ci)"
  (cd "$fendrel_emulator_dir" && npm ci --no-audit --no-fund --loglevel=error)
}

# The CycloneDX validator of the release tests (tests/release/cyclonedx/: the
# CycloneDX project's own library, pinned by its lockfile), installed into
# the release cache's sbom-validator/ unless that very install is there.
# Its optional XML parts, which compile native code, are left out: the
# release's documents are JSON.
fendrel_sbom_validator_dir() {
  echo "${FENDREL_RELEASE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fendrelupload/release}/sbom-validator"
}
fendrel_install_sbom_validator() {
  local from="$fendrel_root/tests/release/cyclonedx" dir stamp
  dir=$(fendrel_sbom_validator_dir)
  stamp=$(cat "$from/package.json" "$from/package-lock.json" | sha256sum | cut -c1-64)
  if [[ -f $dir/.installed && $(cat "$dir/.installed") == "$stamp" ]]; then
    install -m 0644 "$from/validate.js" "$dir/validate.js"
    return 0
  fi
  echo "== installing the CycloneDX validator (npm ci into $dir)"
  rm -rf -- "$dir"
  mkdir -p "$dir"
  install -m 0644 "$from/package.json" "$from/package-lock.json" "$from/validate.js" "$dir/"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error --omit=optional --ignore-scripts)
  echo "$stamp" >"$dir/.installed"
}

# fendrel_configure BUILD_DIR [CMAKE_ARGS...]: configures a build of this
# machine's architecture on the project's OpenSSL and libcurl (built first
# if the cache lacks them). A new build directory uses Ninja; an existing one
# keeps the generator it has.
fendrel_configure() {
  fendrel_configure_for "$(uname -m)" "$@"
}

# fendrel_configure_for ARCH BUILD_DIR [CMAKE_ARGS...]: the same for ARCH
# (CMAKE_ARGS name the toolchain of a cross build).
fendrel_configure_for() {
  local arch=$1 build_dir=$2; shift 2
  local generator=()
  # A folder configured before every build linked the project's own OpenSSL
  # and libcurl keeps the shared libraries it found then; start it afresh.
  if [[ -f $build_dir/CMakeCache.txt ]] && ! grep -q '^FENDRELUPLOAD_DEPS_PREFIX:' "$build_dir/CMakeCache.txt"; then
    echo "== $build_dir was configured for the system's libraries: configuring it afresh"
    rm -rf -- "$build_dir/CMakeCache.txt" "$build_dir/CMakeFiles"
  fi
  [[ -f $build_dir/CMakeCache.txt ]] || generator=(-G Ninja)
  fendrel_deps_build "$arch"
  cmake -S "$fendrel_root" -B "$build_dir" "${generator[@]}" "${fendrel_deps_cmake[@]}" "$@"
}
