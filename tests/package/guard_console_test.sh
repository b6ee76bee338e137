#!/usr/bin/env bash
# What scripts/lib/package_guard.sh (the distributor guard as the release
# build prints it on its terminal) shows for a table of default upload URLs:
# the validity line, each warning with the days left, a refusal's reasons on
# stderr, and never the signature.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
guard="$root/scripts/lib/package_guard.sh"

sas_time() { date -u -d "$1" +%Y-%m-%dT%H%%3A%M%%3A%SZ; }
plain_time() { date -u -d "$1" +%Y-%m-%dT%H:%M:%SZ; }
secret="c2lnbmF0dXJlLW9mLXRoaXJ0eS10d28tYnl0ZXMhISE"
host="https://acct.blob.core.windows.net/uploads"
sas() {  # START EXPIRY PERMISSIONS
  echo "$host?sv=2020-10-02&st=$(sas_time "$1")&se=$(sas_time "$2")&sr=c&sp=$3&spr=https&sig=$secret%3D"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/fendrel-guard-console-XXXXXX")
trap 'rm -rf -- "$work"' EXIT
failures=0
# check NAME URL STATUS STREAM TEXT...: the guard's exit status and each TEXT
# in STREAM (out or err).
check() {
  local name=$1 url=$2 want_status=$3 stream=$4; shift 4
  local out err status problems=()
  out=$("$guard" "$url" 2>"$work/err") && status=0 || status=$?
  err=$(cat "$work/err")
  [[ $status -eq $want_status ]] || problems+=("exit status $status, expected $want_status")
  local text shown
  [[ $stream == out ]] && shown=$out || shown=$err
  for text in "$@"; do
    [[ $shown == *"$text"* ]] || problems+=("no \"$text\" on std$stream")
  done
  [[ $out$err != *"$secret"* ]] || problems+=("the signature is shown")
  [[ $out$err != *"CMake Warning"* && $out$err != *"Call Stack"* ]] || problems+=("CMake's framing is shown")
  if [[ ${#problems[@]} -eq 0 ]]; then
    echo "ok   $name"
  else
    printf 'FAIL %s: %s\n--- stdout:\n%s\n--- stderr:\n%s\n---\n' "$name" "${problems[*]}" "$out" "$err"
    failures=$((failures + 1))
  fi
}

check "a year left: the validity line and no warning" "$(sas '-30 days' '+365 days 1 hour' cw)" 0 out \
  "Default upload URL: $host, SAS valid from" "(365 days left)" "no warnings"
check "10 days left: a warning with the days left" "$(sas '-30 days' '+10 days 1 hour' cw)" 0 out \
  "warning: The default upload URL's SAS expires at $(plain_time '+10 days 1 hour' | cut -c1-13)" "in 10 days."
check "a start ahead: a warning" "$(sas '+2 days' '+365 days' cw)" 0 out \
  "warning: The default upload URL's SAS is not valid before"
check "permissions wider than create and write: refused with the reason" \
  "$(sas '-30 days' '+365 days' racwd)" 1 err "refused: FENDRELUPLOAD_DEFAULT_URL is not fit for distribution" \
  "sp=racwd: the permissions must be exactly cw"
check "expired: refused" "$(sas '-30 days' '-1 day' cw)" 1 err "expired at"

[[ $failures -eq 0 ]] || { echo "$failures case(s) failed"; exit 1; }
