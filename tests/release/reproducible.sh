#!/usr/bin/env bash
# Builds the x86_64 release archive a second time, from scratch in a fresh
# build folder and without the compiler cache, and checks that it is
# byte-identical to the one in DIST. The cached libcurl is reused: what is
# checked is that the build of the program and the packing depend on nothing
# but the commit (paths, times, owners, order).
#
#   tests/release/reproducible.sh DIST
#
# Uses the default upload URL the first build was configured with.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dist=${1:?usage: reproducible.sh DIST}
version=$(sed -n 's/^project(fendrelupload VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name="fendrelupload-$version-linux-x86_64.tar.gz"
[[ -f $dist/$name ]] || { echo "no $dist/$name: run scripts/release.sh first" >&2; exit 1; }
url=$(sed -n 's/^FENDRELUPLOAD_DEFAULT_URL:STRING=//p' "$root/build-release/x86_64/CMakeCache.txt")
[[ -n $url ]] || { echo "no default URL in build-release/x86_64/CMakeCache.txt" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fendrel-reproducible-XXXXXX")
trap 'rm -rf -- "$work"' EXIT
CCACHE_DISABLE=1 CMAKE_CXX_COMPILER_LAUNCHER='' "$root/scripts/release.sh" --url "$url" --arch x86_64 \
  --dist "$work/dist" --build-dir "$work/build" >"$work/release.log" 2>&1 ||
  { tail -n 30 "$work/release.log" >&2; exit 1; }
if ! cmp "$dist/$name" "$work/dist/$name"; then
  echo "the second build differs from $dist/$name (built from this commit? scripts/release.sh rebuilds it):" >&2
  mkdir -p "$work/a" "$work/b"
  tar -xzf "$dist/$name" -C "$work/a"
  tar -xzf "$work/dist/$name" -C "$work/b"
  diff -r "$work/a" "$work/b" >&2 || true
  exit 1
fi
echo "$name: byte-identical in a second build"
