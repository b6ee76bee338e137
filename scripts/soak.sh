#!/usr/bin/env bash
# The fault soak: uploads files of random sizes (0 B to 40 MB) with the built
# uploader through a fault-injecting proxy in front of the local blob storage
# emulator, checks every run and ends with a table of runs, faults and outcomes.
#
#   scripts/soak.sh [OPTIONS] [RUNS] [SEED]
#
# RUNS defaults to 20, SEED to a random one; the seed is printed. A violation
# is printed with its run number and the command that replays it. OPTIONS:
#   --first K                  start at run K of SEED (with RUNS 1: replay run K)
#   --fault-rate R             share of requests that get a fault (default 1/6)
#   --max-size BYTES           largest file (default 40000000)
# The rules every run must keep are at the top of tests/e2e/fault_soak.cpp.
# Exits non-zero on any violation.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,14s/^# \{0,1\}//p' "$0"; }

options=()
positional=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --first|--fault-rate|--max-size)
      [[ $# -ge 2 ]] || { usage >&2; exit 2; }
      options+=("$1" "$2"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done
[[ ${#positional[@]} -le 2 ]] || { usage >&2; exit 2; }
runs=${positional[0]:-20}
[[ $runs =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
seed_option=()
if [[ ${#positional[@]} -eq 2 ]]; then
  [[ ${positional[1]} =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
  seed_option=(--seed "${positional[1]}")
fi

source scripts/lib/setup.sh
fendrel_install_packages
fendrel_install_emulator

echo "== building"
fendrel_configure build >/dev/null
cmake --build build -j "$(nproc)" --target fendrelupload fault-soak >/dev/null

state_dir=$(mktemp -d)
trap 'scripts/azurite.sh stop "$state_dir" >/dev/null 2>&1 || true; rm -rf "$state_dir"' EXIT
echo "== starting the blob storage emulator"
scripts/azurite.sh start "$state_dir" >/dev/null

build/tests/e2e/fault-soak --state "$state_dir/state" --program build/fendrelupload \
  --runs "$runs" "${seed_option[@]}" "${options[@]}"
