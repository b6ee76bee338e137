#!/usr/bin/env bash
# fendrelupload against one `curl -T` of the same file over emulated poor
# links. A benchmark, not a test: CI does not run it. Needs root (network
# namespaces, tc).
#
#   bench/poorlink.sh [--program PATH] [--profiles "32k 64k 256k 1M lossy ..."]
#                     [--rounds N] [--cap-factor F] [--size PROFILE=SIZE]...
#                     [--congestion NAME] [--save FILE] [--logs DIR]
#
# Every run gets a link of its own: two network namespaces made for it (a
# client and a server one), joined by a rate-limited, possibly delaying and
# lossy link, with an nginx sink (HTTPS offering HTTP/1.1 only, certificates
# from a throw-away test CA) in the server namespace. Traffic never leaves the
# two namespaces. All runs (every profile, contender and round) go at once, so
# the whole benchmark takes about as long as its slowest run; on links this
# slow the machine's load does not change the figures.
#
# Profiles (rate in both directions, by `tc tbf` on each end's egress; the
# deep queue is a tbf queue holding that much time of the link's rate):
#
#   32k    32 kbit/s, 5 s queue, 3 MiB        (a line-rate run takes 13 min)
#   64k    64 kbit/s, 5 s queue, 3 MiB        (6.6 min)
#   256k   256 kbit/s, 5 s queue, 20 MiB      (11 min)
#   1M     1 Mbit/s, 5 s queue, 20 MiB        (2.8 min)
#   lossy  10 Mbit/s, 200 ms round trip, 1 % loss each way, 200 ms queue,
#          20 MiB: the delay and loss come from vde2's wirefilter between two
#          tap devices (each attached to a vde_switch in its namespace), since
#          the kernel may have no netem
#   64k-busy   64 kbit/s, 5 s queue, 128 KiB, and the user's other traffic:
#              one bulk TCP upload on the same link from 30 s before the run
#              to its end, so that every handshake waits behind a full queue
#   256k-busy  the same at 256 kbit/s, 256 KiB
#              (a new flow behind a full queue gets about a tenth of the link
#              for many minutes, as cubic grows the window of the flow that
#              came first faster: these files are small, and the runs are cut
#              only after 2.5 times the time at a sixteenth of the link)
#   64k-deep   64 kbit/s, 19 s queue (150 KB, bufferbloat: a cheap router's
#              or a cellular uplink's buffer), 20 MiB (44 min): the program's
#              two connections share one deep queue
#   64k-deep-busy  the same link shared with a bulk upload, 1 KiB: every
#              handshake waits about 19 s in the queue
#
# The default is every profile but the busy and deep ones (whose figures
# depend on how two TCP flows happen to share a queue, so they vary from run
# to run; the deep 20 MiB run also takes the better part of an hour).
#
# Contenders, each once per round:
#   fendrelupload  the program (--program, else a Release build in
#                  build-bench/), with --url pointing at the sink
#   curl-single    one `curl -T` of the whole file as a single PUT over HTTP/1.1
#
# A run is cut after --cap-factor (default 2.5) times the profile's line-rate
# time and counts as not finished; so does a non-zero exit or, for the
# program, a missing upload identifier. The TCP congestion control in the
# namespaces is cubic (--congestion NAME for another), the common default of
# the hosts users have; a namespace may only pick one the host allows, so
# the host's net.ipv4.tcp_allowed_congestion_control gains it for the run
# and is put back afterwards.
#
# It prints a markdown report: per run the wall time, whether it finished and
# the bytes the client sent over the link per byte of the file and the
# requests the sink answered (a retried block shows in both); per profile the
# ratio of the program's wall time to curl's in the same round. --logs DIR
# keeps each run's standard error, the sink's access log and its `ss -tin`
# samples (every 10 s) for a look at what the sockets did.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FENDREL_BENCH_BUILD:-$root/build-bench}

profiles="32k 64k 256k 1M lossy"
busy_port=9000
rounds=1
cap_factor=2.5
save=""
logs=""
program=""
congestion=cubic

die() { echo "poorlink.sh: $*" >&2; exit 1; }
note() { echo "== $(date -u +%H:%M:%S) $*" >&2; }

# name -> tbf rate, tbf queue (latency), one-way delay in ms, loss in %, file
# size, the run's share of the line rate in bytes per second (for the
# line-rate time), whether other traffic shares the link.
declare -A p_rate=([32k]=32kbit [64k]=64kbit [256k]=256kbit [1M]=1mbit [lossy]=10mbit
  [64k-busy]=64kbit [256k-busy]=256kbit [64k-deep]=64kbit [64k-deep-busy]=64kbit)
declare -A p_queue=([32k]=5s [64k]=5s [256k]=5s [1M]=5s [lossy]=200ms [64k-busy]=5s [256k-busy]=5s
  [64k-deep]=19s [64k-deep-busy]=19s)
declare -A p_delay=([32k]=0 [64k]=0 [256k]=0 [1M]=0 [lossy]=100 [64k-busy]=0 [256k-busy]=0
  [64k-deep]=0 [64k-deep-busy]=0)
declare -A p_loss=([32k]=0 [64k]=0 [256k]=0 [1M]=0 [lossy]=1 [64k-busy]=0 [256k-busy]=0
  [64k-deep]=0 [64k-deep-busy]=0)
declare -A p_size=([32k]=3M [64k]=3M [256k]=20M [1M]=20M [lossy]=20M [64k-busy]=128K [256k-busy]=256K
  [64k-deep]=20M [64k-deep-busy]=1K)
declare -A p_bps=([32k]=4000 [64k]=8000 [256k]=32000 [1M]=125000 [lossy]=1250000 [64k-busy]=500
  [256k-busy]=2000 [64k-deep]=8000 [64k-deep-busy]=500)
declare -A p_busy=([64k-busy]=1 [256k-busy]=1 [64k-deep-busy]=1)

while [[ $# -gt 0 ]]; do
  case $1 in
    --program) program=$(realpath -- "$2") || die "no such program: $2"; shift 2 ;;
    --profiles) profiles=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --cap-factor) cap_factor=$2; shift 2 ;;
    --size)
      [[ $2 =~ ^([A-Za-z0-9-]+)=([0-9]+[KMG]?)$ && -n ${p_size[${BASH_REMATCH[1]}]:-} ]] ||
        die "--size takes PROFILE=SIZE (e.g. 64k=20M): $2"
      p_size[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}; shift 2 ;;
    --congestion) congestion=$2; shift 2 ;;
    --save) save=$(realpath -m -- "$2"); shift 2 ;;
    --logs) logs=$(realpath -m -- "$2"); shift 2 ;;
    *) die "unknown argument: $1 (see the comment at the top of bench/poorlink.sh)" ;;
  esac
done
for p in $profiles; do [[ -n ${p_rate[$p]:-} ]] || die "unknown profile: $p (known: ${!p_rate[*]})"; done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "--rounds takes a positive number: $rounds"
[[ $(id -u) -eq 0 ]] || die "needs root (network namespaces and tc)"

# shellcheck source=scripts/lib/setup.sh
source "$root/scripts/lib/setup.sh"
source "$root/scripts/lib/test_ca.sh"
fendrel_install_debian_packages iproute2 vde2 nginx curl openssl time coreutils

if [[ -z $program ]]; then
  # The program as it ships: the static build (as bench/run.sh makes it).
  note "building fendrelupload (Release, static) in $build"
  fendrel_configure "$build" -DCMAKE_BUILD_TYPE=Release -DFENDRELUPLOAD_WERROR=OFF >/dev/null
  cmake --build "$build" --target fendrelupload -j 6 >/dev/null
  program="$build/fendrelupload"
fi
[[ -x $program ]] || die "$program is not an executable"
note "measuring $program"

# ---------------------------------------------------------------- work area
work=$(mktemp -d "${FENDREL_BENCH_TMP:-/var/tmp}/fendrel-poorlink.XXXXXX")
tag="fpl$$"          # prefix of every namespace this run makes
lane_pids=()

# Ends what a lane started: its namespaces' processes (nginx, vde_switch, the
# socket sampler, a contender still running) and wirefilter, which lives
# outside them; then the namespaces themselves.
teardown_lane() {  # LANE_DIR CLIENT_NS SERVER_NS
  local dir=$1 ns pid
  [[ -f $dir/wirefilter.pid ]] && kill "$(<"$dir/wirefilter.pid")" 2>/dev/null
  for ns in "$2" "$3"; do
    ip netns list | grep -qw "^$ns" || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    sleep 0.5
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  return 0
}

cleanup() {
  local pid ns
  for pid in "${lane_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ns in $(ip netns list | awk '{print $1}' | grep "^$tag-" || true); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  for f in "$work"/lane-*/wirefilter.pid; do
    [[ -f $f ]] && kill -KILL "$(<"$f")" 2>/dev/null
  done
  [[ -n $allowed_before ]] && sysctl -qw net.ipv4.tcp_allowed_congestion_control="$allowed_before"
  rm -rf "$work"
}
allowed_before=""
trap cleanup EXIT
trap 'exit 130' INT TERM

grep -qw -- "$congestion" /proc/sys/net/ipv4/tcp_available_congestion_control ||
  modprobe "tcp_$congestion" 2>/dev/null || die "the kernel has no congestion control '$congestion'"
allowed=$(sysctl -n net.ipv4.tcp_allowed_congestion_control)
if ! grep -qw -- "$congestion" <<<"$allowed"; then
  allowed_before=$allowed
  sysctl -qw net.ipv4.tcp_allowed_congestion_control="$allowed $congestion"
fi

# ---------------------------------------------------------------- test CA
# Every lane's server has the same address in its own namespace, so one
# certificate serves them all.
server_ip=10.200.0.2 client_ip=10.200.0.1 port=8443
note "making a throw-away test CA"
tls="$work/tls"
fendrel_make_test_ca "$tls" "fendrelupload poor-link bench throw-away CA" "$server_ip"
ca="$tls/ca.pem"

# ---------------------------------------------------------------- files
declare -A file_of
for p in $profiles; do
  size=${p_size[$p]}
  [[ -n ${file_of[$size]:-} ]] && continue
  bytes=$(python3 "$root/bench/benchtool.py" size-bytes "$size")
  f="$work/data-$size.bin"
  { openssl enc -aes-128-ctr -pass pass:"fendrel-$size-$RANDOM" -pbkdf2 -nosalt </dev/zero 2>/dev/null || true; } |
    head -c "$bytes" >"$f"
  [[ $(stat -c %s "$f") -eq $bytes ]] || die "could not generate $f"
  file_of[$size]=$f
done

# ---------------------------------------------------------------- one lane
# The link between CLIENT_NS and SERVER_NS. Without delay or loss: a veth
# pair. With them: a tap device in each namespace, each attached to a
# vde_switch started there, and wirefilter joining the two switches. Either
# way each end's egress is shaped by tbf, so the rate holds both ways.
make_link() {  # PROFILE LANE_DIR CLIENT_NS SERVER_NS
  local p=$1 dir=$2 c=$3 s=$4 dev ns burst=3200
  ip netns add "$c"
  ip netns add "$s"
  if [[ ${p_delay[$p]} == 0 && ${p_loss[$p]} == 0 ]]; then
    dev=eth0
    ip -n "$c" link add "$dev" type veth peer name "$dev" netns "$s"
  else
    dev=tap0
    ip netns exec "$c" vde_switch --tap "$dev" --sock "$dir/sw-c" --daemon --pidfile "$dir/sw-c.pid" </dev/null
    ip netns exec "$s" vde_switch --tap "$dev" --sock "$dir/sw-s" --daemon --pidfile "$dir/sw-s.pid" </dev/null
    for _ in $(seq 50); do [[ -S $dir/sw-c/ctl && -S $dir/sw-s/ctl ]] && break; sleep 0.1; done
    wirefilter -v "$dir/sw-c:$dir/sw-s" -d "${p_delay[$p]}" -l "${p_loss[$p]}" \
      --daemon --pidfile "$dir/wirefilter.pid" </dev/null >/dev/null 2>&1
  fi
  # A burst of a few packets at most; tbf needs at least rate/HZ.
  [[ ${p_bps[$p]} -ge 1000000 ]] && burst=32000
  for ns in "$c" "$s"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$dev" mtu 1500 up
    tc -n "$ns" qdisc add dev "$dev" root tbf rate "${p_rate[$p]}" burst "$burst" latency "${p_queue[$p]}"
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control="$congestion"
  done
  ip -n "$c" addr add "$client_ip/24" dev "$dev"
  ip -n "$s" addr add "$server_ip/24" dev "$dev"
  echo "$dev" >"$dir/dev"
}

# The sink in SERVER_NS, as bench/run.sh's: every PUT is answered 201 only
# after its whole body has been read (the mirror module reads it, the static
# handler refuses the PUT with 405, error_page turns that into an empty 201).
start_sink() {  # LANE_DIR SERVER_NS
  local dir=$1/nginx user_line=""
  mkdir -p "$dir/www" "$dir/tmp"
  [[ $EUID -eq 0 ]] && user_line="user root root;"
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  client_max_body_size 64m;
  client_body_buffer_size 64m;
  keepalive_requests 100000;
  keepalive_timeout 300s;
  client_body_timeout 300s;
  client_header_timeout 300s;
  ssl_certificate $tls/server.pem;
  ssl_certificate_key $tls/server.key;
  ssl_protocols TLSv1.2 TLSv1.3;
  root $dir/www;
  server {
    listen $server_ip:$port ssl;
    location / {
      mirror /_discard;
      mirror_request_body on;
      error_page 405 =201 @created;
    }
    location = /_discard { internal; return 204; }
    location @created { return 201; }
  }
}
EOF
  ip netns exec "$2" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
  for _ in $(seq 50); do [[ -s $dir/nginx.pid ]] && break; sleep 0.1; done
  [[ -s $dir/nginx.pid ]] || { cat "$dir/error.log" >&2; return 1; }
}

tx_bytes() {  # NS DEV
  ip netns exec "$1" cat "/sys/class/net/$2/statistics/tx_bytes"
}

# One run of one contender on a link of its own; writes
# "profile contender round wall_s finished exit sent_per_byte requests" to
# LANE_DIR/result: the bytes the client sent over the link (not counted on
# a busy link, whose other traffic they would include) per byte of the file,
# and the requests the sink answered (a retried block shows as one more).
run_lane() {  # PROFILE CONTENDER ROUND LANE_DIR
  local p=$1 who=$2 round=$3 dir=$4
  local c="$tag-${dir##*-}-c" s="$tag-${dir##*-}-s"
  local file=${file_of[${p_size[$p]}]} bytes dev cap t0 t1 rc=0 finished=no tx0 tx1
  bytes=$(stat -c %s "$file")
  cap=$(awk -v b="$bytes" -v r="${p_bps[$p]}" -v f="$cap_factor" 'BEGIN { c = b / r * f; if (c < 300) c = 300; printf "%d", c }')
  make_link "$p" "$dir" "$c" "$s"
  dev=$(<"$dir/dev")
  start_sink "$dir" "$s"
  # A tiny PUT first: the sink answers, the link carries TLS; the two
  # namespaces have learnt each other's addresses before the timed run.
  local probe
  for _ in $(seq 10); do
    probe=$(ip netns exec "$c" curl -sS --max-time 60 --cacert "$ca" -o /dev/null -w '%{http_code}' -H 'Expect:' \
      -T /dev/null "https://$server_ip:$port/probe/c/probe" 2>"$dir/probe.err" || true)
    [[ $probe == 201 ]] && break
    sleep 1
  done
  [[ $probe == 201 ]] || { echo "$p $who: the sink did not answer ($probe): $(cat "$dir/probe.err")" >&2; return 1; }

  # What the sockets do, every 10 s, for a look afterwards.
  ip netns exec "$c" bash -c 'while :; do date -u +%T; ss -tinH state all "( dport = :'"$port"' )"; sleep 10; done' \
    >"$dir/ss.log" 2>&1 &
  local sampler=$!

  # The user's other traffic: a bulk upload to a discarding server, started
  # early enough to have filled the queue.
  if [[ -n ${p_busy[$p]:-} ]]; then
    ip netns exec "$s" python3 -c '
import socket, sys
srv = socket.create_server((sys.argv[1], int(sys.argv[2])))
conn, _ = srv.accept()
while conn.recv(1 << 16):
    pass' "$server_ip" "$busy_port" &
    sleep 1
    ip netns exec "$c" python3 -c '
import socket, sys
conn = socket.create_connection((sys.argv[1], int(sys.argv[2])))
block = bytes(1 << 16)
while True:
    conn.sendall(block)' "$server_ip" "$busy_port" &
    sleep 30
  fi

  local query="sv=2020-10-02&sig=x"
  tx0=$(tx_bytes "$c" "$dev")
  t0=$(date +%s%N)
  case $who in
    fendrelupload)
      ip netns exec "$c" env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy \
        SSL_CERT_FILE="$ca" timeout -k 10 "$cap" "$program" \
        --url "https://$server_ip:$port/sink/c?$query" "$file" >"$dir/stdout" 2>"$dir/stderr" || rc=$?
      if [[ $rc -eq 0 ]] &&
        grep -q '^Upload complete; tell support the following upload identifier: "[a-z2-7]\{10\}"$' "$dir/stderr"; then
        finished=yes
      fi
      ;;
    curl-single)
      ip netns exec "$c" env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy \
        timeout -k 10 "$cap" curl -sS --no-progress-meter --fail --cacert "$ca" --http1.1 -H 'Expect:' \
        -H 'x-ms-version: 2020-10-02' -H 'Content-Type: application/octet-stream' -o /dev/null \
        -w '%{http_code}\n' -T "$file" "https://$server_ip:$port/whole/c/single?$query" \
        >"$dir/stdout" 2>"$dir/stderr" || rc=$?
      [[ $rc -eq 0 && $(<"$dir/stdout") == 201 ]] && finished=yes
      ;;
  esac
  t1=$(date +%s%N)
  tx1=$(tx_bytes "$c" "$dev")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  [[ $rc -eq 124 ]] && echo "cut after ${cap} s" >>"$dir/stderr"
  local sent=–
  [[ -z ${p_busy[$p]:-} ]] && sent=$(awk -v a="$tx0" -v b="$tx1" -v n="$bytes" 'BEGIN { printf "%.3f", (b - a) / n }')
  printf '%s\t%s\t%s\t%.1f\t%s\t%s\t%s\t%s\n' "$p" "$who" "$round" "$(( (t1 - t0) / 1000000 ))e-3" \
    "$finished" "$rc" "$sent" "$(grep -vc ' "PUT /probe/' "$dir/nginx/access.log" || true)" >"$dir/result"
  if [[ -n $logs ]]; then
    local keep="$logs/$p-$who-$round"
    mkdir -p "$keep"
    cp "$dir/stderr" "$dir/ss.log" "$dir/nginx/access.log" "$keep/" 2>/dev/null || true
  fi
  teardown_lane "$dir" "$c" "$s"
}

# ---------------------------------------------------------------- runs
lane=0
for round in $(seq "$rounds"); do
  for p in $profiles; do
    for who in fendrelupload curl-single; do
      lane=$((lane + 1))
      dir="$work/lane-$lane"
      mkdir -p "$dir"
      echo "$p $who $round" >"$dir/what"
      run_lane "$p" "$who" "$round" "$dir" >"$dir/lane.log" 2>&1 &
      lane_pids+=($!)
    done
  done
done
note "$lane runs started (profiles: $profiles; rounds: $rounds); the slowest takes about $(
  for p in $profiles; do
    awk -v b="$(stat -c %s "${file_of[${p_size[$p]}]}")" -v r="${p_bps[$p]}" 'BEGIN { printf "%d\n", b / r / 60 + 1 }'
  done | sort -n | tail -1) min"
failed=0
for pid in "${lane_pids[@]}"; do wait "$pid" || failed=1; done
lane_pids=()

results="$work/results.tsv"
: >"$results"
for dir in "$work"/lane-*; do
  if [[ -s $dir/result ]]; then
    cat "$dir/result" >>"$results"
  else
    echo "poorlink.sh: the run '$(<"$dir/what")' did not complete its setup:" >&2
    cat "$dir/lane.log" >&2
    failed=1
  fi
done

report() {
  echo "# fendrelupload over emulated poor links, $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), $(uname -r)"
  echo "# $program ($(sha256sum "$program" | cut -c1-12)); $(nginx -v 2>&1); $(curl -V | head -1); TCP $congestion"
  echo
  echo "| profile | link | file | round | contender | wall | finished | exit | bytes sent / file | requests |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  sort -t$'\t' -k1,1 -k3,3n -k2,2 "$results" | while IFS=$'\t' read -r p who round wall fin rc sent reqs; do
    local link="${p_rate[$p]}, queue ${p_queue[$p]}"
    [[ ${p_delay[$p]} != 0 ]] && link+=", $(( 2 * ${p_delay[$p]} )) ms round trip"
    [[ ${p_loss[$p]} != 0 ]] && link+=", ${p_loss[$p]} % loss each way"
    [[ -n ${p_busy[$p]:-} ]] && link+=", shared with a bulk upload"
    echo "| $p | $link | ${p_size[$p]} | $round | $who | ${wall} s | $fin | $rc | $sent | $reqs |"
  done
  echo
  echo "Wall time of fendrelupload / the single curl PUT in the same round (below 1.00: the program is faster):"
  echo
  echo "| profile | ratio per round | worst | every run finished |"
  echo "|---|---|---|---|"
  for p in $profiles; do
    awk -F'\t' -v p="$p" '
      $1 == p { wall[$2, $3] = $4; fin[$2, $3] = $5; if ($3 > n) n = $3 }
      END {
        all = "yes"; worst = 0; list = ""
        for (r = 1; r <= n; r++) {
          if (fin["fendrelupload", r] != "yes" || fin["curl-single", r] != "yes") all = "no"
          if (wall["curl-single", r] > 0) {
            q = wall["fendrelupload", r] / wall["curl-single", r]
            list = list (list == "" ? "" : ", ") sprintf("%.2f", q) (fin["fendrelupload", r] == "yes" ? "" : " (not finished)")
            if (q > worst) worst = q
          }
        }
        printf "| %s | %s | %.2f | %s |\n", p, list, worst, all
      }' "$results"
  done
}
report >"$work/report.md"
cat "$work/report.md"
[[ -n $save ]] && cp "$work/report.md" "$save"
[[ $failed -eq 0 ]] || die "some runs could not be set up (see above)"
