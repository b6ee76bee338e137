#!/usr/bin/env bash
# Lays out the C++ sources (src/, tests/, fuzz/, bench/) as .clang-format
# says, with clang-format 14 (each version lays out a little differently).
#
#   scripts/format.sh           rewrites each file that differs, and names it
#   scripts/format.sh --check   changes nothing: names each file that differs
#                               and exits 1 when there is one (a test of the
#                               suite runs this)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,8s/^# \{0,1\}//p' "$0"; }

check=false
case ${1-} in
  "") ;;
  --check) check=true ;;
  -h|--help) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

clang_format=clang-format-14
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format.sh: $clang_format is not installed (Debian package clang-format-14)" >&2
  exit 2
fi

# The emulator's node_modules (tests/e2e/azurite) and the work folders of the
# benchmarks and fuzzing are not the project's sources.
mapfile -t sources < <(
  find src tests fuzz bench \( -name node_modules -o -path bench/out -o -path fuzz/corpus-work \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' \) -print | LC_ALL=C sort)

differing=0
for file in "${sources[@]}"; do
  if ! "$clang_format" --style=file "$file" | cmp -s - "$file"; then
    differing=$((differing + 1))
    echo "$file"
    $check || "$clang_format" --style=file -i "$file"
  fi
done

if $check && ((differing > 0)); then
  echo "format.sh: $differing of ${#sources[@]} files differ from .clang-format; scripts/format.sh rewrites them" >&2
  exit 1
fi
$check || echo "format.sh: $differing of ${#sources[@]} files rewritten" >&2
