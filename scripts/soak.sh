#!/usr/bin/env bash
# The fault soak: uploads files of random sizes (0 B to 40 MB) with the built
# uploader through a fault-injecting proxy in front of the local blob storage
# emulator, which plays a troubled service and a poor link; checks every run
# and ends with a table of runs, faults and outcomes.
#
#   scripts/soak.sh [OPTIONS] [RUNS] [SEED]
#
# RUNS defaults to 20, SEED to a random one; the seed is printed. A violation
# is printed with its run number and the command that replays it. OPTIONS:
#   --first K                  start at run K of SEED (with RUNS 1: replay run K)
#   --fault-rate R             share of requests that get a fault (default 1/6)
#   --max-size BYTES           largest file (default 40000000)
#   --stall-limit SECONDS      the uploader's stall limit in link runs (default 10)
#   --outage-rate R            share of runs whose link goes down (default 0.15)
#   --jobs N                   N soaks side by side on one emulator, of seeds
#                              SEED to SEED+N-1, RUNS runs each; their logs and
#                              the sums of their tables follow (default 1)
#   --plan-only                print each run's faults, run nothing
# The rules every run must keep are at the top of tests/e2e/fault_soak.cpp.
# Exits non-zero on any violation.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,23s/^# \{0,1\}//p' "$0"; }

options=()
positional=()
jobs=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --first|--fault-rate|--max-size|--stall-limit|--outage-rate)
      [[ $# -ge 2 ]] || { usage >&2; exit 2; }
      options+=("$1" "$2"); shift 2 ;;
    --jobs)
      [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || { usage >&2; exit 2; }
      jobs=$2; shift 2 ;;
    --plan-only) options+=("$1"); shift ;;
    -h|--help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done
[[ ${#positional[@]} -le 2 ]] || { usage >&2; exit 2; }
runs=${positional[0]:-20}
[[ $runs =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
if [[ ${#positional[@]} -eq 2 ]]; then
  [[ ${positional[1]} =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
  seed=${positional[1]}
else
  seed=$((RANDOM << 30 | RANDOM << 15 | RANDOM))
fi

source scripts/lib/setup.sh
fendrel_install_packages
fendrel_install_emulator

echo "== building"
fendrel_configure build >/dev/null
cmake --build build -j "$(nproc)" --target fendrelupload soak-uploader fault-soak >/dev/null

state_dir=$(mktemp -d)
trap 'scripts/azurite.sh stop "$state_dir" >/dev/null 2>&1 || true; rm -rf "$state_dir"' EXIT
echo "== starting the blob storage emulator"
scripts/azurite.sh start "$state_dir" >/dev/null

soak() {  # SEED
  build/tests/e2e/fault-soak --state "$state_dir/state" --program build/fendrelupload \
    --link-program build/tests/e2e/soak-uploader --runs "$runs" --seed "$1" "${options[@]}"
}
if [[ $jobs -eq 1 ]]; then
  soak "$seed"
  exit
fi

echo "== $jobs soaks side by side, seeds $seed to $((seed + jobs - 1)), $runs runs each"
started=$SECONDS
pids=()
for ((i = 0; i < jobs; i++)); do
  soak $((seed + i)) >"$state_dir/soak-$i.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for ((i = 0; i < jobs; i++)); do
  echo "== seed $((seed + i))"
  cat "$state_dir/soak-$i.log"
done
# The summary lines ("  NAME   COUNT") of every soak, summed by name.
echo
echo "== all $jobs soaks, $(( (SECONDS - started) / 60 )) min"
awk '/^fault soak summary/ { in_summary = 1; next }
     in_summary && /^ +[a-z0-9].* +[0-9]+$/ && !/minutes in all/ {
       count = $NF; sub(/ +[0-9]+$/, ""); if (!(($0) in sum)) order[n++] = $0; sum[$0] += count }
     /^(OK|FAILED)/ { in_summary = 0 }
     END { for (i = 0; i < n; i++) printf "%-36s%6d\n", order[i], sum[order[i]] }' "$state_dir"/soak-*.log
[[ $status -eq 0 ]] && echo OK || echo "FAILED: violations above"
exit "$status"
