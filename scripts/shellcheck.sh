#!/usr/bin/env bash
# Checks the project's shell scripts with ShellCheck (Debian's shellcheck):
# every file under scripts/, bench/, tests/ and .ci/ named *.sh or starting
# with a #!/bin/sh or bash line, each with the libraries it sources. A
# warning ShellCheck gives wrongly is silenced where it is, by a
# "# shellcheck disable=SCnnnn  # reason" comment that says why.
#
#   scripts/shellcheck.sh     names each finding; exits 1 when there is one
#                             (a test of the suite runs this)
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1-} in
  "") ;;
  -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) sed -n '2,9s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
esac

if ! command -v shellcheck >/dev/null 2>&1; then
  echo "shellcheck.sh: shellcheck is not installed (Debian package shellcheck)" >&2
  exit 2
fi

# The emulator's node_modules and the benchmarks' work folder are not the
# project's scripts.
mapfile -t scripts < <(
  find scripts bench tests .ci \( -name node_modules -o -path bench/out \) -prune -o \
    -type f -print | LC_ALL=C sort |
    while IFS= read -r file; do
      if [[ $file == *.sh ]] || head -n 1 -- "$file" | grep -Eq '^#! */(usr/)?bin/(env +)?(ba)?sh( |$)'; then
        echo "$file"
      fi
    done)

# Sourced files are named from the checkout's top (as each script, which
# changes into it or names its own folder, sources them), and followed.
if ! shellcheck --external-sources --source-path=SCRIPTDIR --source-path=. -- "${scripts[@]}"; then
  echo "shellcheck.sh: ShellCheck has findings in the ${#scripts[@]} scripts above" >&2
  exit 1
fi
