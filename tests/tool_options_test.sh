#!/usr/bin/env bash
# The three programs follow the command-line conventions: --help to
# standard output with exit code 0, --version with the package version,
# options as "--opt value" and "--opt=value", usage errors with exit code 2
# on standard error, and a man page each, built from --help and installed
# with the tools.
set -euo pipefail
source "$(dirname "$0")/tool_support.sh"
: "${VERCANO_BUILD_DIR:?run from ctest}" "${VERCANO_VERSION:?run from ctest}"

bin=$(dirname "$VERCANO_SERVER")
programs=(vercano-server vercano-demo vercano-pkg)

run() {  # run PROGRAM ARGS...: sets status; output in $scratch/out, $scratch/err
  set +e
  "$bin/$1" "${@:2}" >"$scratch/out" 2>"$scratch/err"
  status=$?
  set -e
}

for program in "${programs[@]}"; do
  for help in --help -h; do
    run "$program" "$help"
    [ "$status" -eq 0 ] || fail "$program $help: exit $status"
    [ "$(head -c 7 "$scratch/out")" = "Usage: " ] || fail "$program $help does not start with Usage:"
    expect_contains "$scratch/out" "--version"
    [ ! -s "$scratch/err" ] || fail "$program $help wrote to standard error: $(cat "$scratch/err")"
  done
  for version in --version -V; do
    run "$program" "$version"
    [ "$status" -eq 0 ] || fail "$program $version: exit $status"
    [ "$(head -n 1 "$scratch/out")" = "$program (Vercano) $VERCANO_VERSION" ] ||
      fail "$program $version says: $(head -n 1 "$scratch/out")"
  done
  for bad in --bogus --bogus=1 -x --help=1; do
    run "$program" "$bad"
    [ "$status" -eq 2 ] || fail "$program $bad: exit $status, not 2"
    [ ! -s "$scratch/out" ] || fail "$program $bad wrote to standard output"
    expect_contains "$scratch/err" "$program: "
    expect_contains "$scratch/err" "Usage: $program"
  done

  # The man page: built from --help, naming every long option.
  page="$VERCANO_BUILD_DIR/man/man1/$program.1"
  [ -s "$page" ] || fail "no man page $page"
  expect_contains "$page" ".TH ${program^^} \"1\""
  expect_contains "$page" "$VERCANO_VERSION"
  run "$program" --help
  for option in $(grep -o -- '--[a-z]*' "$scratch/out" | sort -u); do
    expect_contains "$page" "${option//-/\\-}"
  done
done

# --- values in both forms, and missing ones
run vercano-server --port
[ "$status" -eq 2 ] || fail "vercano-server --port: exit $status"
expect_contains "$scratch/err" "--port needs a value"
run vercano-demo --cycles=1 --interval=0 --gui=yes
[ "$status" -eq 2 ] || fail "vercano-demo --gui=yes: exit $status"
expect_contains "$scratch/err" "--gui takes no value"
run vercano-pkg info
[ "$status" -eq 2 ] || fail "vercano-pkg info without a library: exit $status"
expect_contains "$scratch/err" "Usage: vercano-pkg"
run vercano-pkg install --timeout
[ "$status" -eq 2 ] || fail "vercano-pkg install --timeout: exit $status"
expect_contains "$scratch/err" "--timeout needs a value"
run vercano-pkg install --timeout=0 lib.so
[ "$status" -eq 2 ] || fail "vercano-pkg install --timeout=0: exit $status"
expect_contains "$scratch/err" "bad timeout 0"
# The deadline and its default are in the man page.
expect_contains "$VERCANO_BUILD_DIR/man/man1/vercano-pkg.1" "default 30"

samples="$VERCANO_SOURCE_DIR/share/banners"
start_server joined "--banners=$samples" --host=127.0.0.1
start_server separate --banners "$samples" --host 127.0.0.1
run vercano-demo --cycles=1 --interval=0 --page="$server_url/banner" --cgi "$server_url/cgi-bin/banner?ip=\$remote_addr"
[ "$status" -eq 0 ] || { cat "$scratch/err" >&2; fail "vercano-demo --cycles=1: exit $status"; }
expect_contains "$scratch/out" "done: 1 web banner(s) and 1 CGI banner(s)"

# --- the man pages are installed with the tools
cmake --install "$VERCANO_BUILD_DIR" --prefix "$scratch/prefix" --component tools >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "installing the tools component failed"; }
for program in "${programs[@]}"; do
  [ -n "$(find "$scratch/prefix" -path "*/man1/$program.1.gz" -print -quit)" ] ||
    fail "$program.1 is not installed with the tools"
done
echo "tool_options_test: ok"
