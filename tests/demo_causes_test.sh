#!/usr/bin/env bash
# vercano-demo rotating against servers that fail: it names the cause of
# each failure, from the events the banners raise, instead of a bare count.
set -euo pipefail
source "$(dirname "$0")/tool_support.sh"

refused_url
closed=$refused_url
start_server causes

# --- the banner CGI is down: the thread keeps asking, and the demo names
# the CGI's own failure when the banner does not come
status=0
"$VERCANO_DEMO" --cycles 1 --interval 0 --page "$server_url/banner" --cgi "$closed/cgi?ip=\$remote_addr" \
  </dev/null >"$scratch/cgi.out" 2>"$scratch/cgi.err" || status=$?
[ "$status" -eq 1 ] || { cat "$scratch/cgi.out" "$scratch/cgi.err" >&2; fail "exit $status, not 1"; }
expect_contains "$scratch/cgi.err" "no CGI banner 1 within 10 s (banner CGI: attempt "
expect_contains "$scratch/cgi.err" "$closed/cgi?ip="
expect_contains "$scratch/cgi.err" ": connection refused)"

# --- the banner page never comes: the last failed attempt and its cause,
# said once; the addresses carry a password, which is never shown
protected=${closed/http:\/\//http://user:secret@}
hidden=${closed/http:\/\//http://user:***@}
status=0
"$VERCANO_DEMO" --cycles 1 --interval 0 --page "$protected/banner" \
  --cgi "${server_url/http:\/\//http://user:secret@}/cgi-bin/banner?ip=\$remote_addr" \
  </dev/null >"$scratch/page.out" 2>"$scratch/page.err" || status=$?
[ "$status" -eq 1 ] || { cat "$scratch/page.out" "$scratch/page.err" >&2; fail "exit $status, not 1"; }
expect_contains "$scratch/page.err" "no web banner 1 within 10 s (banner page: attempt "
grep -qE "attempt [0-9]+ failed: connection refused: http://user:\*\*\*@${closed#http://}/banner\)\$" "$scratch/page.err" ||
  { cat "$scratch/page.err" >&2; fail "no cause, or not said once"; }
expect_contains "$scratch/page.out" "banner page: $hidden/banner"
expect_contains "$scratch/page.out" "banner CGI: ${server_url/http:\/\//http://user:***@}/cgi-bin/banner?ip=\$remote_addr"
if grep -q secret "$scratch/page.out" "$scratch/page.err"; then
  cat "$scratch/page.out" "$scratch/page.err" >&2
  fail "the password was shown"
fi
echo "demo_causes_test: ok"
