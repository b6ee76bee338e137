#!/usr/bin/env bash
# Starts and stops the local blob storage emulator (Azurite) used by the
# end-to-end tests and the demo.
#
#   scripts/azurite.sh start STATE_DIR   two emulators on free loopback ports,
#                                        one plain HTTP, one HTTPS with a
#                                        throw-away test CA; writes STATE_DIR/state
#   scripts/azurite.sh stop STATE_DIR    stops both and removes the test CA
#
# STATE_DIR/state holds key=value lines:
#   http_endpoint=http://127.0.0.1:PORT/devstoreaccount1
#   https_endpoint=https://127.0.0.1:PORT/devstoreaccount1
#   ca_file=STATE_DIR/tls/ca.pem   (trust it via SSL_CERT_FILE)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
emulator="$root/tests/e2e/azurite/node_modules/.bin/azurite-blob"
# A forgotten emulator (a killed test run) still ends by itself.
max_lifetime=${FENDREL_AZURITE_MAX_LIFETIME:-7200}

die() { echo "azurite.sh: $*" >&2; exit 1; }

stop_one() {  # PIDFILE
  local pidfile=$1 pid
  [[ -f $pidfile ]] || return 0
  pid=$(<"$pidfile")
  rm -f "$pidfile"
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  # The emulator runs as the leader of its own process group (see launch).
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 -- "-$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
}

make_test_ca() {  # DIR
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj "/CN=fendrelupload throw-away test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  # devstoreaccount1.azurite.test: the name the release tests give the loopback
  # address in the /etc/hosts of their roots (an account's host name, as in
  # production URLs).
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:devstoreaccount1.azurite.test" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" \
    > "$dir/server.ext"
  openssl x509 -req -days 2 -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

launch() {  # NAME EXTRA_ARGS... ; prints the port
  local name=$1; shift
  local log="$state_dir/$name.log"
  : > "$log"
  # setsid: its own process group, so that stop reaches every process of it
  # and a test runner's own group handling leaves it alone. All descriptors are
  # redirected so that whoever started this script does not wait on them.
  (cd "$state_dir" && exec setsid timeout --kill-after=10 "$max_lifetime" "$emulator" \
      --inMemoryPersistence --disableTelemetry --silent \
      --blobHost 127.0.0.1 --blobPort 0 "$@" \
      </dev/null >"$log" 2>&1) &
  echo $! > "$state_dir/$name.pid"
  local port=""
  for _ in $(seq 600); do
    port=$(sed -n 's#^Azurite Blob service successfully listens on https\{0,1\}://127\.0\.0\.1:\([0-9]*\).*#\1#p' "$log")
    [[ -n $port ]] && break
    kill -0 "$(<"$state_dir/$name.pid")" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z $port ]]; then
    cat "$log" >&2
    die "the $name emulator did not start"
  fi
  echo "$port"
}

cmd=${1:-}
state_dir=${2:-}
[[ -n $cmd && -n $state_dir ]] || die "usage: azurite.sh start|stop STATE_DIR"

case $cmd in
  start)
    [[ -x $emulator ]] || die "emulator not installed: run npm ci in tests/e2e/azurite (scripts/test.sh does)"
    mkdir -p "$state_dir"
    state_dir=$(cd "$state_dir" && pwd)
    stop_one "$state_dir/http.pid"
    stop_one "$state_dir/https.pid"
    rm -f "$state_dir/state"
    make_test_ca "$state_dir/tls"
    trap 'stop_one "$state_dir/http.pid"; stop_one "$state_dir/https.pid"' ERR
    http_port=$(launch http)
    https_port=$(launch https --cert "$state_dir/tls/server.pem" --key "$state_dir/tls/server.key")
    trap - ERR
    {
      echo "http_endpoint=http://127.0.0.1:$http_port/devstoreaccount1"
      echo "https_endpoint=https://127.0.0.1:$https_port/devstoreaccount1"
      echo "ca_file=$state_dir/tls/ca.pem"
    } > "$state_dir/state.tmp"
    mv "$state_dir/state.tmp" "$state_dir/state"
    echo "emulator: http port $http_port, https port $https_port"
    ;;
  stop)
    [[ -d $state_dir ]] || exit 0
    stop_one "$state_dir/http.pid"
    stop_one "$state_dir/https.pid"
    rm -rf "$state_dir/tls" "$state_dir/state"
    ;;
  *)
    die "usage: azurite.sh start|stop STATE_DIR"
    ;;
esac
