#!/usr/bin/env bash
# vercano-demo off a terminal: it rotates by itself (3 times unless told),
# prints one line per banner in the server's order and exits 0; it exits 1
# when a banner does not come within 10 s, and 2 on bad arguments.
set -euo pipefail
source "$(dirname "$0")/tool_support.sh"

samples="$VERCANO_SOURCE_DIR/share/banners"
mapfile -t banners < <(banner_lines "$samples")
[ "${#banners[@]}" -ge 4 ] || fail "fewer than 4 sample banners"

# check_rotation FILE COUNT: COUNT web and CGI lines with the sample
# banners in list order, and the closing line.
check_rotation() {
  local file=$1 count=$2 i link alt
  for ((i = 1; i <= count; i++)); do
    IFS='|' read -r _ link alt <<<"${banners[$(((i - 1) % ${#banners[@]}))]}"
    expect_contains "$file" "web $i/$count link=$link image=http://127.0.0.1:"
    expect_contains "$file" "cgi $i/$count link=$link alt=\"$alt\" picture=468x60"
  done
  [ "$(grep -c '^web ' "$file")" -eq "$count" ] || fail "not $count web lines in $file"
  [ "$(grep -c '^cgi ' "$file")" -eq "$count" ] || fail "not $count cgi lines in $file"
  expect_contains "$file" "done: $count web banner(s) and $count CGI banner(s)"
}

# --- --cycles 3 on the in-process server
"$VERCANO_DEMO" --cycles 3 --interval 200 </dev/null >"$scratch/three" 2>"$scratch/three.err" ||
  { cat "$scratch/three" "$scratch/three.err" >&2; fail "--cycles 3 failed"; }
check_rotation "$scratch/three" 3
# The page file lived in a temporary directory, gone at the end.
page_file=$(sed -n 's/^web 1\/3 .* file=\(.*\)$/\1/p' "$scratch/three")
[ -n "$page_file" ] || fail "no page file named"
[ ! -e "$(dirname "$page_file")" ] || fail "temporary directory $(dirname "$page_file") left behind"
# The server's log: the CGI thread's agent, the local address in the query.
expect_contains "$scratch/three.err" 'GET /cgi-bin/banner query="ip='
expect_contains "$scratch/three.err" 'agent="Quelvaro"'

# --- not on a terminal and no --cycles: 3 rotations all the same
"$VERCANO_DEMO" --interval 0 </dev/null 2>/dev/null | cat >"$scratch/default" ||
  fail "the default run failed"
check_rotation "$scratch/default" 3

# --- more rotations than banners wrap around; --dir keeps the files
"$VERCANO_DEMO" --cycles 6 --interval 0 --dir "$scratch/files" </dev/null >"$scratch/six" 2>/dev/null ||
  fail "--cycles 6 failed"
check_rotation "$scratch/six" 6
[ -s "$scratch/files/banner-image" ] || fail "no image file in --dir"
head -c 16 "$scratch/files/banner.html" | grep -qF '<HTML><BODY' || fail "page file not wrapped"

# --- a page server that does not answer: exit 1 once 10 s have passed
refused_url
gone_url=$refused_url
set +e
"$VERCANO_DEMO" --cycles 1 --page "$gone_url/banner" </dev/null >"$scratch/gone" 2>"$scratch/gone.err"
status=$?
set -e
[ "$status" -eq 1 ] || { cat "$scratch/gone" "$scratch/gone.err" >&2; fail "no page server: exit $status, not 1"; }
expect_contains "$scratch/gone.err" "no web banner 1 within 10 s"
# The CGI side still worked meanwhile.
expect_contains "$scratch/gone" "cgi 1/1 link="

# --- a hostile server: control bytes in what it sends never reach the terminal
hostile_port_file="$scratch/hostile.port"
python3 - "$hostile_port_file" <<'PY' &
import http.server, sys
ESC = "\x1b]0;pwned\x07\x1b[2J\x1b[31m"
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        port = self.server.server_address[1]
        if self.path.startswith("/img"):
            data = bytes.fromhex("47494638396101000100800000ffffff00000021f90401000000002c"
                                 "00000000010001000002024401003b")
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if self.path.startswith("/cgi"):
            body = ('<A HREF="http://x/' + ESC + '"><IMG SRC="http://127.0.0.1:%d/img" ALT="alt' % port
                    + ESC + '"></A>')
        else:
            body = '<A HREF="http://x/' + ESC + '"><IMG SRC="http://x/i' + ESC + '" ALT="page' + ESC + '"></A>'
        data = body.encode("latin-1")
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.timeout = 30
for _ in range(40):
    server.handle_request()
PY
server_pids+=($!)
wait_for 20 test -s "$hostile_port_file" || fail "the hostile server did not start"
hostile="http://127.0.0.1:$(cat "$hostile_port_file")"
set +e
"$VERCANO_DEMO" --cycles 1 --interval 0 --page "$hostile/banner" --cgi "$hostile/cgi?ip=\$remote_addr" \
  </dev/null >"$scratch/hostile" 2>"$scratch/hostile.err"
set -e
grep -q "^web 1/1 " "$scratch/hostile" || { cat "$scratch/hostile" "$scratch/hostile.err" >&2; fail "no web line from the hostile server"; }
grep -q "^cgi 1/1 " "$scratch/hostile" || fail "no cgi line from the hostile server"
if LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f\x7f]' "$scratch/hostile"; then
  fail "control bytes from the server reached standard output"
fi

# --- bad arguments: a usage line and exit code 2
for args in "--cycles 0" "--cycles" "--interval -3" "--page ftp://x" "--what"; do
  set +e
  # shellcheck disable=SC2086
  "$VERCANO_DEMO" $args </dev/null >"$scratch/out" 2>"$scratch/err"
  status=$?
  set -e
  [ "$status" -eq 2 ] || fail "vercano-demo $args: exit $status, not 2"
  expect_contains "$scratch/err" "Usage: vercano-demo"
done
# Without a display --gui refuses at once: exit 2 when the desktop backend
# is not built, exit 3 (its own) when it is but there is no display to open.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY "$VERCANO_DEMO" --gui </dev/null >"$scratch/out" 2>"$scratch/err"
status=$?
set -e
case "$status" in
  2) expect_contains "$scratch/err" "not built with the desktop backend" ;;
  3) expect_contains "$scratch/err" "vercano-demo: no display: " ;;
  *) fail "--gui without a display: exit $status, not 3 or 2" ;;
esac
echo "demo_cycles_test: ok"
