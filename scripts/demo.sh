#!/usr/bin/env bash
# Shows fendrelupload at work against a local blob storage emulator:
#
#   scripts/demo.sh [FILE]
#
# Installs what is missing, builds, starts the emulator (HTTPS, with a
# throw-away test CA) on a free loopback port, creates a container and a
# create-and-write SAS for it, uploads FILE (default: a generated 40 MB sample)
# with --url, then reads the blob back and compares its SHA-256 with the
# file's. The emulator is stopped on exit, whatever happens.
set -euo pipefail

die() { echo "demo.sh: $*" >&2; exit 1; }

file=""
if [[ $# -gt 1 ]]; then
  die "usage: scripts/demo.sh [FILE]"
elif [[ $# -eq 1 ]]; then
  [[ -f $1 ]] || die "not a regular file: $1"
  file=$(realpath -- "$1")
fi

cd "$(dirname "$0")/.."
source scripts/lib/setup.sh

fendrel_install_packages
fendrel_install_emulator

# The first build compiles the program and the emulator's client (a few
# minutes on two cores); Ninja shows each step with the time so far.
echo "== configuring build/"
fendrel_configure build >/dev/null
echo "== building the program and the emulator's client"
build_start=$SECONDS
NINJA_STATUS=${NINJA_STATUS:-"[%f/%t %es] "} \
  cmake --build build -j "$(nproc)" --target fendrelupload azurite-tool
echo "== built in $((SECONDS - build_start)) s"

work=$(mktemp -d)
cleanup() {
  scripts/azurite.sh stop "$work/emulator" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -z $file ]]; then
  file="$work/sample-40MB.bin"
  echo "== generating a 40 MB sample file"
  head -c 40000000 /dev/urandom > "$file"
fi

echo "== starting the blob storage emulator"
scripts/azurite.sh start "$work/emulator" >/dev/null
state="$work/emulator/state"
ca_file=$(sed -n 's/^ca_file=//p' "$state")
endpoint=$(sed -n 's/^https_endpoint=//p' "$state")
tool=(build/tests/support/azurite-tool --state "$state" --https)
container=demo
"${tool[@]}" create-container "$container"
url=$("${tool[@]}" container-url "$container")

echo "== uploading $file"
status=0
SSL_CERT_FILE=$ca_file build/fendrelupload --url "$url" "$file" 2> "$work/stderr" || status=$?
cat "$work/stderr" >&2
[[ $status -eq 0 ]] || die "the upload failed (exit status $status)"

id=$(sed -n 's/^Upload complete; tell support the following upload identifier: "\([a-z2-7]\{10\}\)"$/\1/p' "$work/stderr")
[[ -n $id ]] || die "no upload identifier in the program's output"
blob="$id/$(basename -- "$file")"

echo
echo "container:  $endpoint/$container"
echo "blob name:  $blob"
echo "identifier: $id"

"${tool[@]}" get-blob "$container" "$blob" "$work/downloaded"
file_sum=$(sha256sum < "$file" | cut -d' ' -f1)
blob_sum=$(sha256sum < "$work/downloaded" | cut -d' ' -f1)
echo "SHA-256 of the file: $file_sum"
echo "SHA-256 of the blob: $blob_sum"
echo "committed blocks:    $("${tool[@]}" block-list "$container" "$blob" | grep -c '^committed' || true)"
if [[ $file_sum != "$blob_sum" ]]; then
  die "the blob differs from the file"
fi
echo "The blob is byte-identical to the file."
