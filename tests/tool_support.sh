# Shared by the shell-driven tests of the programs (sourced, not run).
# Expects VERCANO_SERVER, VERCANO_DEMO, VERCANO_SOURCE_DIR, VERCANO_BUILD_DIR
# from ctest.

: "${VERCANO_SOURCE_DIR:?run from ctest}" "${VERCANO_SERVER:?run from ctest}" "${VERCANO_DEMO:?run from ctest}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vercano-tooltest-XXXXXX")
server_pids=()
cleanup_steps=()

cleanup() {
  local step pid
  for step in "${cleanup_steps[@]}"; do eval "$step" || true; done
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_contains FILE TEXT: the file holds the text (fixed string).
expect_contains() {
  grep -qF -- "$2" "$1" || { echo "--- $1:" >&2; cat "$1" >&2; fail "$1 lacks: $2"; }
}

# wait_for DEADLINE_SECONDS COMMAND...: polls the command until it succeeds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# start_server NAME ARGS...: runs vercano-server on a free loopback port and
# sets server_url (http://127.0.0.1:PORT) and server_log (its stderr).
start_server() {
  local name=$1
  shift
  local out="$scratch/$name.out"
  server_log="$scratch/$name.log"
  "$VERCANO_SERVER" --port 0 "$@" >"$out" 2>"$server_log" &
  server_pids+=($!)
  wait_for 20 grep -q "^listening on http://" "$out" || { cat "$out" "$server_log" >&2; fail "$name did not start"; }
  server_url=$(sed -n 's/^listening on \(http:[^ ]*\)$/\1/p' "$out")
  server_out=$out
}

# refused_url: sets refused_url to http://127.0.0.1:PORT where nothing
# listens, so connections are refused. A helper holds the port bound (never
# listening) until the test ends: a server that stopped would free its
# port, and a test running beside this one could soon answer on it.
refused_url() {
  local out="$scratch/refused.$RANDOM.port"
  python3 -c '
import signal, socket, sys
held = socket.socket()
held.bind(("127.0.0.1", 0))
print(held.getsockname()[1], flush=True)
signal.pause()
' >"$out" &
  server_pids+=($!)
  wait_for 20 test -s "$out" || fail "no port could be reserved"
  refused_url="http://127.0.0.1:$(head -n 1 "$out")"
}

# http_get URL_PATH_AND_QUERY HOST PORT: the raw HTTP/1.0 answer, read with
# bash's own /dev/tcp (no HTTP client needed).
http_get() {
  local target=$1 host=$2 port=$3
  exec 3<>"/dev/tcp/$host/$port"
  printf 'GET %s HTTP/1.0\r\nHost: %s:%s\r\nUser-Agent: shell-test\r\n\r\n' "$target" "$host" "$port" >&3
  cat <&3
  exec 3<&-
}

# The banners of a directory's list, one "image|link|alternate" per line.
banner_lines() {
  grep -v '^[[:space:]]*#' "$1/banners.txt" | grep -v '^[[:space:]]*$' | sed 's/[[:space:]]*|[[:space:]]*/|/g'
}
