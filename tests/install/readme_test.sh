#!/usr/bin/env bash
# The README's "Using the package" as a new user follows it: every shell
# block of that section, verbatim and in order, in a copy of the source
# tree with a home directory of its own: build without the tests, install
# into $HOME/opt/vercano, build examples/host with CMake and with
# pkg-config, and run both against the installed banner server.
set -euo pipefail
source "$(dirname "$0")/support.sh"

clone="$scratch/clone"
copy_source "$clone"
mkdir -p "$scratch/home" "$scratch/tmp"
{
  echo 'set -euo pipefail'
  # Whatever the steps leave running in the background ends with them.
  echo 'trap '\''kill $(jobs -p) 2>/dev/null || true'\'' EXIT'
  readme_blocks "Using the package"
} >"$scratch/steps.sh"

(cd "$clone" && env -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH -u LD_LIBRARY_PATH \
  HOME="$scratch/home" TMPDIR="$scratch/tmp" bash "$scratch/steps.sh") >"$scratch/steps.log" 2>&1 ||
  { cat "$scratch/steps.sh" "$scratch/steps.log" >&2; fail "the README's steps failed"; }

# Both hosts showed one banner of each kind.
[ "$(grep -c '^cgi banner: 468x60 picture, link http' "$scratch/steps.log")" -eq 2 ] ||
  { cat "$scratch/steps.log" >&2; fail "not two CGI banners"; }
[ "$(grep -c '^web banner: .*banner.html holds' "$scratch/steps.log")" -eq 2 ] ||
  { cat "$scratch/steps.log" >&2; fail "not two web banners"; }

# The install went where the README says, and the pkg-config host found
# its libraries there by its run path alone.
prefix="$scratch/home/opt/vercano"
[ -e "$prefix/lib/libVercano.so.1" ] || fail "no libVercano.so.1 in $prefix/lib"
resolved=$(env -u LD_LIBRARY_PATH ldd "$clone/build/host-pc" | awk '/libVercano\.so/ { print $3 }')
[ "$resolved" = "$prefix/lib/libVercano.so.1" ] ||
  fail "build/host-pc loads ${resolved:-no} libVercano.so.1, not the one in $prefix/lib"
# Without the tests: no test program was built.
[ -z "$(find "$clone/build/package" -name '*_test' -type f -print -quit)" ] ||
  fail "the README's build built the tests"
echo "install_readme: ok"
