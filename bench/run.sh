#!/usr/bin/env bash
# Throughput, CPU and memory of fendrelupload against plain curl, on loopback.
# A benchmark, not a test: CI does not run it.
#
#   bench/run.sh [--reps N] [--big-reps N] [--sizes "256M 1G 4G"]
#                [--endpoints "http https-h1 https-h2 azurite"] [--azurite-size 1G]
#                [--no-micro] [--save FILE] [--program PATH] [--compare NAME=PATH]...
#   bench/run.sh --serve-only     start the sink, print its URLs and wait
#                                 (for profiling by hand); Ctrl-C stops it
#
# --program PATH measures that executable (e.g. the static release one,
# build-release/x86_64/fendrelupload) instead of building one; the build is
# then only made for what else is asked (azurite-tool, the micro-benchmarks).
# --compare NAME=PATH adds another executable of the program (an older
# build, say) as a contender named NAME, run the same way in every round, so
# that the report's ratios compare the two within the same rounds.
#
# Builds a Release binary (in build-bench/, or $FENDREL_BENCH_BUILD), starts
# on free loopback ports an nginx sink with three endpoints (plain HTTP, HTTPS
# offering only HTTP/1.1, HTTPS offering HTTP/2; certificates from a
# throw-away test CA) and the storage emulator Azurite, generates random files
# in a temporary folder, and runs every contender --reps times (--big-reps for
# files above 1 GiB), interleaved, under /usr/bin/time -v:
#
#   fendrelupload  the program, with --url pointing at the endpoint
#   curl-blocks    one curl process sending the same Put Blocks (same block
#                  size and number in flight, same protocol, the file split
#                  into block-sized slices beforehand, outside the timing)
#                  with --parallel --parallel-max N, then one curl for the
#                  same Put Block List; a file of one block: one curl process
#                  sending the Put Block, then (--next, same connection) the
#                  Put Block List
#   curl-single    the link limit: one curl -T of the whole file as a single
#                  PUT over HTTP/1.1 (files up to 1 GiB; not against Azurite)
#
# It prints markdown tables of the medians (min-max) of wall time, CPU
# (user+sys of the process and its children) and peak RSS, and the ratios of
# fendrelupload to each baseline from the same run. The micro-benchmarks
# (bench/micro_*) run at the end unless --no-micro. Every server it started
# is stopped and the temporary folder removed on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FENDREL_BENCH_BUILD:-$root/build-bench}
tool=(python3 "$root/bench/benchtool.py")

reps=5
big_reps=5
sizes="256M 1G 4G"
endpoints="http https-h1 https-h2 azurite"
azurite_size=1G
micro=1
save=""
serve_only=0
program=""
declare -A compare_program=()
compare_names=()

die() { echo "run.sh: $*" >&2; exit 1; }
note() { echo "== $*" >&2; }

while [[ $# -gt 0 ]]; do
  case $1 in
    --reps) reps=$2; shift 2 ;;
    --big-reps) big_reps=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --endpoints) endpoints=$2; shift 2 ;;
    --azurite-size) azurite_size=$2; shift 2 ;;
    --no-micro) micro=0; shift ;;
    --serve-only) serve_only=1; shift ;;
    --save) save=$(realpath -m -- "$2"); shift 2 ;;
    --program) program=$(realpath -- "$2") || die "no such program: $2"; shift 2 ;;
    --compare)
      [[ $2 =~ ^([A-Za-z0-9_.-]+)=(.+)$ ]] || die "--compare takes NAME=PATH: $2"
      case ${BASH_REMATCH[1]} in fendrelupload | curl-blocks | curl-single) die "--compare: $2: that name is taken" ;; esac
      [[ -x ${BASH_REMATCH[2]} ]] || die "--compare: ${BASH_REMATCH[2]} is not an executable"
      compare_names+=("${BASH_REMATCH[1]}")
      compare_program[${BASH_REMATCH[1]}]=$(realpath -- "${BASH_REMATCH[2]}")
      shift 2 ;;
    *) die "unknown argument: $1 (see the comment at the top of bench/run.sh)" ;;
  esac
done

for cmd in nginx curl openssl python3 /usr/bin/time split; do
  command -v "$cmd" >/dev/null || die "$cmd is missing (apt-get install -y nginx-light curl openssl python3 time coreutils)"
done

# ---------------------------------------------------------------- build
targets=()
[[ -z $program ]] && targets+=(fendrelupload)
[[ " $endpoints " == *" azurite "* ]] && targets+=(azurite-tool)
source "$root/scripts/lib/setup.sh"
source "$root/scripts/lib/test_ca.sh"
# -O3 trips GCC 12's -Wrestrict false positives in code outside the hot
# paths, so warnings are not errors in these builds.
if [[ ${#targets[@]} -gt 0 ]]; then
  # The program as it ships: the static build.
  note "building ${targets[*]} (Release, static) in $build"
  fendrel_configure "$build" -DCMAKE_BUILD_TYPE=Release -DFENDRELUPLOAD_WERROR=OFF \
    -DFENDRELUPLOAD_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target "${targets[@]}" -j "$(nproc)" >/dev/null
fi
if [[ $micro -eq 1 ]]; then
  # Debian ships Google Benchmark as a shared library only, so the
  # micro-benchmarks link dynamically (with the same OpenSSL and libcurl).
  note "building fendrel_micro_bench (Release, dynamic) in $build-micro"
  fendrel_configure "$build-micro" -DCMAKE_BUILD_TYPE=Release -DFENDRELUPLOAD_WERROR=OFF \
    -DFENDRELUPLOAD_STATIC=OFF -DFENDRELUPLOAD_BUILD_TESTS=OFF -DFENDRELUPLOAD_BUILD_BENCH=ON >/dev/null
  cmake --build "$build-micro" --target fendrel_micro_bench -j "$(nproc)" >/dev/null
fi
[[ -n $program ]] || program="$build/fendrelupload"
[[ -x $program ]] || die "$program is not an executable"
note "measuring $program"

# ---------------------------------------------------------------- work area
work=$(mktemp -d "${FENDREL_BENCH_TMP:-/var/tmp}/fendrel-bench.XXXXXX")
nginx_pid_file="$work/nginx/nginx.pid"
azurite_state="$work/azurite"
azurite_started=0

stop_nginx() {
  [[ -f $nginx_pid_file ]] || return 0
  local pid
  pid=$(<"$nginx_pid_file")
  kill -QUIT "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  stop_nginx
  if [[ $azurite_started -eq 1 ]]; then "$root/scripts/azurite.sh" stop "$azurite_state" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- test CA
note "making a throw-away test CA"
tls="$work/tls"
fendrel_make_test_ca "$tls" "fendrelupload bench throw-away CA" 127.0.0.1 "IP:127.0.0.1,DNS:localhost"
ca="$tls/ca.pem"

# ---------------------------------------------------------------- nginx sink
# Every PUT is answered 201 only after its whole body has been read: the
# mirror module reads the body (mirror_request_body on) before the content
# phase; the static handler then refuses the PUT with 405, which error_page
# turns into an empty 201. A bare "return 201" would answer before the body
# has arrived (and reset HTTP/2 streams).
# /sink/ takes blocks (bodies up to 8 MiB, kept in memory); /whole/ takes the
# single PUT of the link limit (kept in memory too, so that neither sink
# writes a temporary file).
nginx_dir="$work/nginx"
mkdir -p "$nginx_dir/www" "$nginx_dir/tmp"
mapfile -t ports < <("${tool[@]}" free-ports 3)
port_http=${ports[0]} port_h1=${ports[1]} port_h2=${ports[2]}
user_line=""
[[ $EUID -eq 0 ]] && user_line="user root root;"
sink_locations='
    location /sink/ {
      mirror /_discard;
      mirror_request_body on;
      error_page 405 =201 @created;
    }
    location /whole/ {
      client_max_body_size 1100m;
      client_body_buffer_size 1100m;
      mirror /_discard;
      mirror_request_body on;
      error_page 405 =201 @created;
    }
    location = /_discard { internal; return 204; }
    location @created { return 201; }'
cat >"$nginx_dir/nginx.conf" <<EOF
$user_line
worker_processes auto;
pid $nginx_pid_file;
error_log $nginx_dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $nginx_dir/tmp/body;
  proxy_temp_path $nginx_dir/tmp/proxy;
  fastcgi_temp_path $nginx_dir/tmp/fastcgi;
  uwsgi_temp_path $nginx_dir/tmp/uwsgi;
  scgi_temp_path $nginx_dir/tmp/scgi;
  client_max_body_size 8m;
  client_body_buffer_size 8m;
  keepalive_requests 100000;
  keepalive_timeout 120s;
  ssl_certificate $tls/server.pem;
  ssl_certificate_key $tls/server.key;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:bench:1m;
  root $nginx_dir/www;
  server {
    listen 127.0.0.1:$port_http;
    $sink_locations
  }
  server {
    listen 127.0.0.1:$port_h1 ssl;
    $sink_locations
  }
  server {
    listen 127.0.0.1:$port_h2 ssl http2;
    $sink_locations
  }
}
EOF
note "starting the nginx sink (ports $port_http, $port_h1, $port_h2)"
nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log"
for _ in $(seq 50); do [[ -s $nginx_pid_file ]] && break; sleep 0.1; done
[[ -s $nginx_pid_file ]] || { cat "$nginx_dir/error.log" >&2; die "nginx did not start"; }

endpoint_base() {  # ENDPOINT -> scheme://host:port
  case $1 in
    http) echo "http://127.0.0.1:$port_http" ;;
    https-h1) echo "https://127.0.0.1:$port_h1" ;;
    https-h2) echo "https://127.0.0.1:$port_h2" ;;
  esac
}

# Sanity: each endpoint answers a PUT with 201 after its body, over the
# protocol it is meant to speak.
head -c 3000000 /dev/zero >"$work/probe"
for ep in http https-h1 https-h2; do
  want=1.1
  [[ $ep == https-h2 ]] && want=2
  got=$(curl -sS --cacert "$ca" -o /dev/null -w '%{http_code} %{http_version}' -H 'Expect:' \
    -T "$work/probe" "$(endpoint_base "$ep")/sink/c/probe?comp=block")
  [[ $got == "201 $want" ]] || die "the $ep sink answered '$got', not '201 $want'"
done

if [[ $serve_only -eq 1 ]]; then
  echo "SSL_CERT_FILE=$ca"
  for ep in http https-h1 https-h2; do echo "$ep: $(endpoint_base "$ep")/sink/c?sv=2020-10-02&sig=x"; done
  echo "(Ctrl-C stops the sink)"
  # wait, unlike a foreground sleep, lets Ctrl-C or TERM run the cleanup at once.
  while true; do sleep 3600 & wait $!; done
fi

# ---------------------------------------------------------------- files
all_sizes=" $sizes "
[[ " $endpoints " == *" azurite "* ]] && all_sizes+=" $azurite_size "
declare -A file_of slices_of block_of conc_of count_of
files_dir="$work/files"
mkdir -p "$files_dir"
for size in $(echo "$all_sizes" | tr ' ' '\n' | sort -u); do
  bytes=$("${tool[@]}" size-bytes "$size")
  # The program's choice of block size and concurrency for this size.
  if ((bytes <= 16777216)); then block=1048576 conc=1
  elif ((bytes <= 268435456)); then block=2097152 conc=2
  else block=4194304 conc=4
  fi
  f="$files_dir/data-$size.bin"
  note "generating $size of random data and its $((block / 1048576)) MiB slices"
  # The cipher runs until head has enough and closes the pipe.
  { openssl enc -aes-128-ctr -pass pass:"fendrel-$size-$RANDOM" -pbkdf2 -nosalt </dev/zero 2>/dev/null || true; } |
    head -c "$bytes" >"$f"
  [[ $(stat -c %s "$f") -eq $bytes ]] || die "could not generate $f"
  mkdir -p "$files_dir/slices-$size"
  split -b "$block" -d -a 5 "$f" "$files_dir/slices-$size/s"
  file_of[$size]=$f
  slices_of[$size]="$files_dir/slices-$size/s"
  block_of[$size]=$block
  conc_of[$size]=$conc
  count_of[$size]=$(( (bytes + block - 1) / block ))
done

# ---------------------------------------------------------------- azurite
azurite_url=""
restart_azurite() {
  # A fresh emulator for every round: it keeps every blob in memory and
  # frees deleted data only every ten minutes.
  "$root/scripts/azurite.sh" start "$azurite_state" >/dev/null
  azurite_started=1
  local az=("$build/tests/support/azurite-tool" --state "$azurite_state/state")
  "${az[@]}" create-container bench
  azurite_url=$("${az[@]}" container-url bench)
}

# ---------------------------------------------------------------- runs
results="$work/results.tsv"
: >"$results"
curl_common=(-sS --no-progress-meter --fail --cacert "$ca" -H 'x-ms-version: 2020-10-02' -H 'Accept: application/xml' -H 'Expect:')

# Runs one contender once; appends "endpoint size contender rep wall cpu rss".
measure() {  # ENDPOINT SIZE CONTENDER REP
  local ep=$1 size=$2 who=$3 rep=$4
  local file=${file_of[$size]} block=${block_of[$size]} conc=${conc_of[$size]}
  local container proto query base
  if [[ $ep == azurite ]]; then
    container=${azurite_url%%\?*}
    query=${azurite_url#*\?}
    proto=--http1.1
  else
    base=$(endpoint_base "$ep")
    container="$base/sink/c"
    query="sv=2020-10-02&sig=x"
    proto=--http1.1
    [[ $ep == https-h2 ]] && proto=--http2
  fi
  local out="$work/run.out" err="$work/run.err" tv="$work/run.time"
  # The wall time is taken here in nanoseconds: /usr/bin/time reports only
  # hundredths, too coarse for a 1 KiB upload.
  local t0 t1
  t0=$(date +%s%N)
  # A --compare executable is measured as the program is.
  local kind=$who exe=$program
  if [[ -n ${compare_program[$who]:-} ]]; then kind=fendrelupload; exe=${compare_program[$who]}; fi
  case $kind in
    fendrelupload)
      /usr/bin/time -v -o "$tv" env SSL_CERT_FILE="$ca" "$exe" \
        --url "$container?$query" "$file" >"$out" 2>"$err" || { cat "$err" >&2; die "$who failed ($ep, $size)"; }
      grep -q '^Upload complete; tell support the following upload identifier: "[a-z2-7]\{10\}"$' "$err" ||
        { cat "$err" >&2; die "$who printed no upload identifier ($ep, $size)"; }
      ;;
    curl-blocks)
      local blob="$container/bench-curl/$size-$rep"
      "${tool[@]}" curl-blocks --slices "${slices_of[$size]}" --count "${count_of[$size]}" \
        --url "$blob?$query" --config "$work/blocks.cfg" --blocklist "$work/blocklist.xml"
      t0=$(date +%s%N)  # writing the curl config is not timed
      if [[ ${count_of[$size]} -eq 1 ]]; then
        # One block: one curl process sends both requests in turn over one
        # connection (--next), as the program does; no shell in between.
        /usr/bin/time -v -o "$tv" curl "${curl_common[@]}" "$proto" \
          -H "Content-Type: application/octet-stream" -o /dev/null -T "${slices_of[$size]}00000" \
          "$(sed -n 's/^url = "\(.*\)"$/\1/p' "$work/blocks.cfg")" \
          --next "${curl_common[@]}" "$proto" \
          -H "Content-Type: application/xml" -o /dev/null -T "$work/blocklist.xml" "$blob?$query&comp=blocklist" \
          >"$out" 2>"$err" || { cat "$err" >&2; die "the curl baseline failed ($ep, $size)"; }
      else
        # shellcheck disable=SC2016 # the inner sh expands them, from the environment and its arguments
        /usr/bin/time -v -o "$tv" env CONC="$conc" CFG="$work/blocks.cfg" LIST="$work/blocklist.xml" \
          BLOCKLIST_URL="$blob?$query&comp=blocklist" sh -c '
            curl "$@" -H "Content-Type: application/octet-stream" --parallel --parallel-max "$CONC" -K "$CFG" &&
            curl "$@" -H "Content-Type: application/xml" -o /dev/null -T "$LIST" "$BLOCKLIST_URL"' \
          sh "${curl_common[@]}" "$proto" >"$out" 2>"$err" ||
          { cat "$err" >&2; die "the curl baseline failed ($ep, $size)"; }
      fi
      ;;
    curl-single)
      /usr/bin/time -v -o "$tv" curl "${curl_common[@]}" --http1.1 -H 'Content-Type: application/octet-stream' \
        -o /dev/null -T "$file" "$(endpoint_base "$ep")/whole/c/single-$size?$query" >"$out" 2>"$err" ||
        { cat "$err" >&2; die "the single curl PUT failed ($ep, $size)"; }
      ;;
  esac
  t1=$(date +%s%N)
  printf '%s\t%s\t%s\t%s\t%s\n' "$ep" "$size" "$who" "$rep" "$("${tool[@]}" time-v "$tv" $((t1 - t0)))" >>"$results"
}

contenders_for() {  # ENDPOINT SIZE
  local list="fendrelupload ${compare_names[*]} curl-blocks"
  if [[ $1 != azurite && $1 != https-h2 ]] && (($("${tool[@]}" size-bytes "$2") <= 1073741824)); then
    list+=" curl-single"
  fi
  echo "$list"
}

# Interleaved: one round runs every contender once, the order reversed on
# every other round so that no contender always follows the same one.
run_rounds() {  # ENDPOINT SIZE ROUNDS
  local ep=$1 size=$2 rounds=$3 order
  for rep in $(seq "$rounds"); do
    [[ $ep == azurite ]] && restart_azurite
    order=$(contenders_for "$ep" "$size")
    ((rep % 2 == 0)) && order=$(tr ' ' '\n' <<<"$order" | tac | tr '\n' ' ')
    for who in $order; do
      measure "$ep" "$size" "$who" "$rep"
    done
  done
}

for size in $sizes; do
  # Read the file once so that every contender finds it in the page cache.
  cat "${file_of[$size]}" "${slices_of[$size]}"* >/dev/null
  rounds=$reps
  (($("${tool[@]}" size-bytes "$size") > 1073741824)) && rounds=$big_reps
  for ep in $endpoints; do
    [[ $ep == azurite ]] && continue
    note "$ep, $size: $rounds rounds"
    run_rounds "$ep" "$size" "$rounds"
  done
done
if [[ " $endpoints " == *" azurite "* ]]; then
  cat "${file_of[$azurite_size]}" "${slices_of[$azurite_size]}"* >/dev/null
  note "azurite, $azurite_size: $reps rounds, a fresh emulator each"
  run_rounds azurite "$azurite_size" "$reps"
fi

{
  echo "# fendrelupload benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), $(uname -r)"
  echo "# $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); $(nginx -v 2>&1); $(curl -V | head -1)"
  echo
  "${tool[@]}" report "$results"
} >"$work/report.md"

if [[ $micro -eq 1 ]]; then
  {
    echo
    echo "Micro-benchmarks:"
    echo
    echo '```'
    "$build-micro/bench/fendrel_micro_bench" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true --benchmark_out="$work/micro.json" --benchmark_out_format=json 2>&1
    echo '```'
    echo
    "${tool[@]}" micro-report "$work/micro.json"
  } >>"$work/report.md"
fi

cat "$work/report.md"
if [[ -n $save ]]; then
  cp "$work/report.md" "$save"
  cp "$results" "${save%.md}.tsv"
fi
