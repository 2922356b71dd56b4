#!/usr/bin/env bash
# vercano-server as a user runs it: bad arguments and bad banner
# directories end with exit code 2 and say what is wrong; a good directory
# is served on the port printed at start, with one log line per request,
# and vercano-demo rotates through it.
set -euo pipefail
source "$(dirname "$0")/tool_support.sh"

# --- bad arguments: a usage line and exit code 2
for args in "--port 70000" "--port x" "--bogus" "--host" "--banners"; do
  set +e
  # shellcheck disable=SC2086
  "$VERCANO_SERVER" $args >"$scratch/out" 2>"$scratch/err"
  status=$?
  set -e
  [ "$status" -eq 2 ] || fail "vercano-server $args exited $status, not 2"
  expect_contains "$scratch/err" "Usage: vercano-server"
done

# --- bad banner directories: exit 2, naming the file (and line) and fault
samples="$VERCANO_SOURCE_DIR/share/banners"
make_dir() {  # make_dir NAME LIST-TEXT (or - for no list): a directory with two images
  local dir="$scratch/$1"
  mkdir -p "$dir"
  cp "$samples/cafe.png" "$samples/libros.gif" "$dir/"
  [ "$2" = "-" ] || printf '%b' "$2" >"$dir/banners.txt"
  echo "$dir"
}
check_refused() {  # check_refused DIR EXPECTED-PART...
  local dir=$1
  shift
  set +e
  "$VERCANO_SERVER" --port 0 --banners "$dir" >"$scratch/out" 2>"$scratch/err"
  local status=$?
  set -e
  [ "$status" -eq 2 ] || fail "bad directory $dir: exit $status, not 2"
  local part
  for part in "$@"; do expect_contains "$scratch/err" "$part"; done
  ! grep -q "listening on" "$scratch/out" || fail "bad directory $dir was served"
}
dir=$(make_dir nolist -); check_refused "$dir" "$dir/banners.txt" "missing banner list"
dir=$(make_dir badline 'cafe.png|http://x/a|A\nlibros.gif|http://x/b\n'); check_refused "$dir" "$dir/banners.txt:2:" "expected image|link|alternate text"
dir=$(make_dir noimage '# list\ncafe.png|http://x/a|A\ngone.jpg|http://x/b|B\n'); check_refused "$dir" "$dir/banners.txt:3:" "gone.jpg is missing"
check_refused "$scratch/not-there" "$scratch/not-there" "no such banner directory"
dir=$(make_dir scriptlink 'cafe.png|javascript:alert(1)|A\n'); check_refused "$dir" "$dir/banners.txt:1:" "not an http:// or https:// address"
dir=$(make_dir linked 'cafe.png|http://x/a|A\nsecret.png|http://x/b|B\n')
cp "$samples/cafe.png" "$scratch/secret.png"
ln -s ../secret.png "$dir/secret.png"
check_refused "$dir" "$dir/banners.txt:2:" "image $dir/secret.png is a symbolic link that leads outside the banner directory"

# --- control bytes from the command line come out escaped, on one line
no_control_bytes() {  # no_control_bytes FILE: no byte a terminal acts on
  ! LC_ALL=C grep -q "[[:cntrl:]]" <(tr -d '\n' <"$1") || { od -c "$1" >&2; fail "$1 holds control bytes"; }
}
set +e
"$VERCANO_SERVER" --port $'1\e[2J' >"$scratch/out" 2>"$scratch/err"
status=$?
"$VERCANO_SERVER" --port 0 --banners "$scratch/"$'dir\e]0;title\a' >"$scratch/out2" 2>"$scratch/err2"
status2=$?
set -e
[ "$status" -eq 2 ] && [ "$status2" -eq 2 ] || fail "control bytes in arguments: exit $status and $status2, not 2"
expect_contains "$scratch/err" 'bad port 1\x1b[2J'
expect_contains "$scratch/err2" 'dir\x1b]0;title\x07'
no_control_bytes "$scratch/err"
no_control_bytes "$scratch/err2"

# --- a good directory, served on the printed port
dir=$(make_dir good '# two banners\ncafe.png|http://example.com/cafe|Cafe uno\nlibros.gif|http://example.com/libros|Libros dos\n')
start_server good --banners "$dir"
port=${server_url##*:}
[ "$port" -gt 0 ] || fail "no port in $server_url"
expect_contains "$server_out" "$server_url/cgi-bin/banner?ip=\$remote_addr"

http_get "/cgi-bin/banner?ip=10.1.2.3" 127.0.0.1 "$port" >"$scratch/cgi"
expect_contains "$scratch/cgi" "HTTP/1.1 200"
expect_contains "$scratch/cgi" "<A HREF=\"http://example.com/cafe\"><IMG SRC=\"http://127.0.0.1:$port/images/cafe.png\" ALT=\"Cafe uno\"></A>"
http_get "/images/libros.gif" 127.0.0.1 "$port" >"$scratch/image"
expect_contains "$scratch/image" "Content-Type: image/gif"
wait_for 10 grep -q '/images/libros.gif' "$server_log" || fail "no log line for the image"
expect_contains "$server_log" 'GET /cgi-bin/banner query="ip=10.1.2.3" agent="shell-test" 200'
http_get "/images/%1b%5b2J%c2%9b.png" 127.0.0.1 "$port" >/dev/null
wait_for 10 grep -qF 'GET /images/\x1b[2J\xc2\x9b.png' "$server_log" || { cat "$server_log" >&2; fail "no escaped log line"; }
no_control_bytes "$server_log"

# --- vercano-demo against it: the CGI rotation goes on from banner 2
"$VERCANO_DEMO" --cycles 3 --interval 200 --page "$server_url/banner" \
  --cgi "$server_url/cgi-bin/banner?ip=\$remote_addr" </dev/null >"$scratch/demo" 2>"$scratch/demo.err" ||
  { cat "$scratch/demo" "$scratch/demo.err" >&2; fail "vercano-demo against vercano-server failed"; }
expect_contains "$scratch/demo" "cgi 1/3 link=http://example.com/libros alt=\"Libros dos\" picture=468x60"
expect_contains "$scratch/demo" "cgi 2/3 link=http://example.com/cafe alt=\"Cafe uno\" picture=468x60"
expect_contains "$scratch/demo" "cgi 3/3 link=http://example.com/libros"
expect_contains "$scratch/demo" "web 1/3 link=http://example.com/cafe image=http://127.0.0.1:$port/images/cafe.png alt=\"Cafe uno\""
expect_contains "$scratch/demo" "web 2/3 link=http://example.com/libros"
expect_contains "$scratch/demo" "web 3/3 link=http://example.com/cafe"
expect_contains "$scratch/demo" "done: 3 web banner(s) and 3 CGI banner(s)"
# The CGI thread's requests, as the server saw them.
expect_contains "$server_log" 'agent="Quelvaro"'
grep -q 'GET /cgi-bin/banner query="ip=[0-9.]*" agent="Quelvaro" 200' "$server_log" || fail "no CGI request with the local address"

# --- SIGTERM ends the server, with exit code 0
pid=${server_pids[0]}
kill -TERM "$pid"
(sleep 10 && kill -KILL "$pid") >/dev/null 2>&1 &
watchdog=$!
set +e
wait "$pid"
status=$?
set -e
kill "$watchdog" 2>/dev/null || true
[ "$status" -eq 0 ] || fail "vercano-server after SIGTERM: exit $status"
echo "server_cli_test: ok"
