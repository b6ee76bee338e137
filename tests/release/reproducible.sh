#!/usr/bin/env bash
# Builds the x86_64 release a second time as another machine would, and
# checks that its archive, .deb, .rpm, relink kit, debug file and bills of
# materials are byte-identical to those in DIST:
#
#   tests/release/reproducible.sh DIST [ARCH...]     ARCH: x86_64 (default), aarch64
#
# The second build starts from a fresh, empty cache at another path (so
# OpenSSL and libcurl are fetched and built again), from a clone of the
# commit at another path (with the same uncommitted changes, if any), in
# another build folder, with another umask and locale, without the
# compiler cache. Whatever the first
# build's cache, checkout or folders leak into the output (paths, times,
# build ids, member order, modes) shows as a difference. On two cores the
# x86_64 build takes five to six minutes.
#
# Uses the default upload URL, maintainer and homepage the first build was
# made with, and no signing key: a signed RPM in DIST is compared without
# its signature header (what signing adds), the rest of it byte for byte.
# On a difference the second build's files are kept and named.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dist=$(cd "${1:?usage: reproducible.sh DIST [ARCH...]}" && pwd)
shift
arches=("$@")
[[ ${#arches[@]} -gt 0 ]] || arches=(x86_64)
version=$(sed -n 's/^project(fendrelupload VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb_arch() { case $1 in x86_64) echo amd64 ;; aarch64) echo arm64 ;; esac; }
outputs() {  # ARCH
  local file
  for file in "fendrelupload-$version-linux-$1.tar.gz" "fendrelupload_$version-1_$(deb_arch "$1").deb" \
      "fendrelupload-$version-1.$1.rpm"; do
    echo "$file $file.cdx.json"
  done
  echo "fendrelupload-$version-relink-linux-$1.tar.gz fendrelupload-$version-linux-$1.debug"
}
# An RPM from its header on: without the lead and the signature header
# (8-byte magic, index count and data size, 16 bytes an entry, padded to 8).
rpm_unsigned_part() {  # RPM
  local count size length
  count=$(od -An -tu4 --endian=big -j 104 -N 4 "$1" | tr -d ' ')
  size=$(od -An -tu4 --endian=big -j 108 -N 4 "$1" | tr -d ' ')
  length=$((16 + 16 * count + size))
  tail -c +$((96 + length + (8 - length % 8) % 8 + 1)) "$1"
}
# Whether FILE of both builds is the same (an RPM's signature aside).
same_output() {  # FILE
  case $1 in
    *.rpm) cmp -s <(rpm_unsigned_part "$dist/$1") <(rpm_unsigned_part "$work/dist/$1") ;;
    *) cmp -s "$dist/$1" "$work/dist/$1" ;;
  esac
}
for arch in "${arches[@]}"; do
  for file in $(outputs "$arch"); do
    [[ -f $dist/$file ]] || { echo "no $dist/$file: run scripts/release.sh first" >&2; exit 1; }
  done
done
url=$(sed -n 's/^FENDRELUPLOAD_DEFAULT_URL:STRING=//p' "$root/build-release/${arches[0]}/CMakeCache.txt")
[[ -n $url ]] || { echo "no default URL in build-release/${arches[0]}/CMakeCache.txt" >&2; exit 1; }
first_deb="$dist/fendrelupload_$version-1_$(deb_arch "${arches[0]}").deb"
maintainer=$(dpkg-deb -f "$first_deb" Maintainer)
homepage=$(dpkg-deb -f "$first_deb" Homepage)

work=$(mktemp -d "${TMPDIR:-/tmp}/fendrel-reproducible-XXXXXX")
keep=""
trap '[[ -n $keep ]] || rm -rf -- "$work"' EXIT

# The same commit and changes at another path.
git clone -q --no-hardlinks "$root" "$work/checkout"
git -C "$work/checkout" checkout -q --detach "$(git -C "$root" rev-parse HEAD)"
git -C "$root" diff HEAD --binary | git -C "$work/checkout" apply --allow-empty
echo "== second build: checkout $work/checkout, empty cache $work/cache"
arch_options=()
for arch in "${arches[@]}"; do arch_options+=(--arch "$arch"); done
# Another umask and locale too, as another user's shell would have.
umask 0002
if ! FENDREL_RELEASE_CACHE="$work/cache" TMPDIR="$work" CCACHE_DISABLE=1 CMAKE_CXX_COMPILER_LAUNCHER='' \
    LC_ALL=C.UTF-8 "$work/checkout/scripts/release.sh" --url "$url" "${arch_options[@]}" \
    --maintainer "$maintainer" ${homepage:+--homepage "$homepage"} \
    --dist "$work/dist" --build-dir "$work/build" >"$work/release.log" 2>&1; then
  tail -n 30 "$work/release.log" >&2
  keep=1
  echo "the second build failed (log: $work/release.log)" >&2
  exit 1
fi

differ=()
for arch in "${arches[@]}"; do
  for file in $(outputs "$arch"); do
    if same_output "$file"; then
      echo "$file: byte-identical in the second build"
    else
      differ+=("$file")
    fi
  done
done
if [[ ${#differ[@]} -gt 0 ]]; then
  keep=1
  echo "differ from the second build (built from this commit? scripts/release.sh rebuilds DIST):" >&2
  for file in "${differ[@]}"; do
    echo "  $dist/$file vs $work/dist/$file" >&2
    case $file in
      *.tar.gz)
        mkdir -p "$work/a/$file" "$work/b/$file"
        tar -xzf "$dist/$file" -C "$work/a/$file" && tar -xzf "$work/dist/$file" -C "$work/b/$file"
        diff -r "$work/a/$file" "$work/b/$file" >&2 || true ;;
      *.deb)
        diff <(dpkg-deb -c "$dist/$file") <(dpkg-deb -c "$work/dist/$file") >&2 || true ;;
      *.rpm)
        diff <(rpm -qp --dump "$dist/$file") <(rpm -qp --dump "$work/dist/$file") >&2 || true ;;
    esac
  done
  exit 1
fi
