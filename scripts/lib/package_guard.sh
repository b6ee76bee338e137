#!/usr/bin/env bash
# The distributor guard (cmake/distributor_guard.cmake) as the release build
# shows it on its terminal:
#
#   scripts/lib/package_guard.sh URL [LOG]
#
# Runs the guard on URL and prints what it says, without CMake's framing:
# the SAS's validity line, then one "warning:" entry per warning (an expiry
# within 30 days with the days left, a start still ahead). A refused URL
# prints "refused:" with every reason on stderr and exits 1. LOG keeps the
# guard's own output. scripts/release.sh runs it before building, so that a
# refusal stops it at once, and again at its end, so that the warnings are
# the last thing on the screen. The signature is never printed (the guard
# never prints it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
url=${1:?usage: package_guard.sh URL [LOG]}
log=${2:-}

# CMake's "-- text" lines and its message blocks ("CMake Warning at FILE:LINE
# (message):", the text indented by two, "Call Stack ...") into plain lines.
plain() {
  awk '
    /^-- / { sub(/^-- /, ""); print; next }
    /^CMake (Warning|Error)/ { kind = ($2 == "Warning") ? "warning: " : "refused: "; inside = 1; first = 1; next }
    inside && /^Call Stack/ { inside = 0; next }
    inside {
      line = $0; sub(/^  /, "", line)
      if (line ~ /^\**$/ || line ~ /^ *$/) next
      if (first) { print kind line; first = 0 } else { print "  " line }
    }'
}

output=$(cmake -D FENDRELUPLOAD_DISTRIBUTION=ON -D "FENDRELUPLOAD_DEFAULT_URL=$url" \
  -P "$root/cmake/distributor_guard.cmake" 2>&1) && status=0 || status=$?
[[ -n $log ]] && printf '%s\n' "$output" >"$log"
if [[ $status -ne 0 ]]; then
  printf '%s\n' "$output" | plain >&2
  exit 1
fi
printf '%s\n' "$output" | plain
if ! grep -q '^CMake Warning' <<<"$output"; then
  echo "no warnings"
fi
