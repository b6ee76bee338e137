#!/usr/bin/env bash
# Where the resident memory of one upload goes, at its highest point.
#
#   bench/peak-split.sh PROGRAM URL FILE
#
# Runs PROGRAM --url URL FILE (SSL_CERT_FILE passes through, e.g. the CA
# printed by `bench/run.sh --serve-only`), reads its VmRSS every 50 ms and,
# whenever it is the highest yet, copies /proc/PID/smaps; prints
# `benchtool.py rss-split` of the copy taken at the highest VmRSS, and the
# process's VmHWM. (Copying, not running Python in the loop: on a busy
# machine a Python start takes longer than a whole upload's rise.)
set -euo pipefail
[[ $# -eq 3 ]] || { sed -n '2,11p' "$0" >&2; exit 2; }
program=$1 url=$2 file=$3
tool=(python3 "$(dirname "$0")/benchtool.py")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$program" --url "$url" "$file" 2>"$out/stderr" &
pid=$!
best=0
while kill -0 "$pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  [[ -n $rss ]] || break
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  [[ -n $hwm ]] && echo "$hwm" >"$out/hwm"
  # The process may end while it is being read: keep the last whole copy.
  if ((rss > best)) && cp "/proc/$pid/smaps" "$out/smaps.new" 2>/dev/null && [[ -s $out/smaps.new ]]; then
    best=$rss
    mv "$out/smaps.new" "$out/smaps"
  fi
  sleep 0.05
done
wait "$pid" || { cat "$out/stderr" >&2; exit 1; }
echo "highest VmRSS read: $best KiB; VmHWM at the last reading: $(cat "$out/hwm" 2>/dev/null) KiB"
echo
"${tool[@]}" rss-split "$out/smaps" "at VmRSS $best KiB"
