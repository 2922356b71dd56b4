#!/usr/bin/env bash
# The package as a user gets it: cmake --install into a fresh prefix puts
# headers, libraries, the CMake package, vercano.pc, the tools and the
# sample banners in place; examples/host builds out of tree against it,
# with CMake and with pkg-config, and each build shows one banner of the
# installed vercano-server.
set -euo pipefail
source "$(dirname "$0")/tool_support.sh"
: "${VERCANO_BUILD_DIR:?run from ctest}"

prefix="$scratch/prefix"
cmake --install "$VERCANO_BUILD_DIR" --prefix "$prefix" >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

libdir=$(dirname "$(find "$prefix" -name 'libVercano.so' -print -quit)")
[ -d "$libdir" ] || fail "no libVercano.so installed"
for file in include/vercano/webbanner.h include/vercano/Hilo.h include/vercano/HiloBanner.h \
  include/vercano/Export.h include/vercano/platform/Forms.h include/vercano/platform/Graphics.h \
  bin/vercano-server bin/vercano-demo share/vercano/banners/banners.txt; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
for file in libvercano-platform.so cmake/Vercano/VercanoConfig.cmake cmake/Vercano/VercanoConfigVersion.cmake \
  pkgconfig/vercano.pc; do
  [ -e "$libdir/$file" ] || fail "not installed: $libdir/$file"
done
while IFS='|' read -r image _; do
  [ -s "$prefix/share/vercano/banners/$image" ] || fail "sample image not installed: $image"
done < <(banner_lines "$prefix/share/vercano/banners")

# The installed tools run on the installed libraries and banners alone.
installed_server() { VERCANO_SERVER="$prefix/bin/vercano-server" start_server "$@"; }
installed_server installed
expect_contains "$server_out" "banner(s) from $prefix/share/vercano/banners"
env -u LD_LIBRARY_PATH "$prefix/bin/vercano-demo" --cycles 1 --interval 0 </dev/null >"$scratch/demo" 2>/dev/null ||
  fail "the installed vercano-demo failed"
expect_contains "$scratch/demo" "done: 1 web banner(s) and 1 CGI banner(s)"
resolved=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/vercano-demo" | awk '/libVercano\.so/ { print $3 }')
[ -n "$resolved" ] && [ "$(realpath "$(dirname "$resolved")")" = "$(realpath "$libdir")" ] ||
  fail "the installed vercano-demo uses ${resolved:-no} libVercano.so, not the one in $libdir"

mapfile -t banners < <(banner_lines "$prefix/share/vercano/banners")
cgi="$server_url/cgi-bin/banner?ip=\$remote_addr"
mkdir -p "$scratch/files-cmake" "$scratch/files-pc"

# --- with CMake: find_package(Vercano)
cmake -S "$VERCANO_SOURCE_DIR/examples/host" -B "$scratch/host-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="${VERCANO_CXX_FLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${VERCANO_LINK_FLAGS:-}" \
  >"$scratch/host-cmake.log" 2>&1 || { cat "$scratch/host-cmake.log" >&2; fail "configuring the example failed"; }
cmake --build "$scratch/host-cmake" >>"$scratch/host-cmake.log" 2>&1 ||
  { cat "$scratch/host-cmake.log" >&2; fail "building the example with CMake failed"; }
"$scratch/host-cmake/vercano-host" "$server_url/banner" "$cgi" "$scratch/files-cmake" >"$scratch/run-cmake" ||
  { cat "$scratch/run-cmake" >&2; fail "the CMake-built example failed"; }
# Each request of the CGI takes the next banner: this one the first.
IFS='|' read -r _ link alt <<<"${banners[0]}"
expect_contains "$scratch/run-cmake" "cgi banner: 468x60 picture, link $link, alternate text $alt"
expect_contains "$scratch/run-cmake" "web banner: $scratch/files-cmake/banner.html holds"

# --- with pkg-config: vercano.pc
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --exists vercano || fail "pkg-config does not find vercano"
[ "$(pkg-config --modversion vercano)" = "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/vercano.pc")" ] || fail "odd version"
# shellcheck disable=SC2046,SC2086
${CXX:-c++} -std=c++20 ${VERCANO_CXX_FLAGS:-} -o "$scratch/host-pc" "$VERCANO_SOURCE_DIR/examples/host/host.cpp" \
  $(pkg-config --cflags --libs vercano) ${VERCANO_LINK_FLAGS:-} >"$scratch/host-pc.log" 2>&1 ||
  { cat "$scratch/host-pc.log" >&2; fail "building the example with pkg-config failed"; }
LD_LIBRARY_PATH="$libdir" "$scratch/host-pc" "$server_url/banner" "$cgi" "$scratch/files-pc" >"$scratch/run-pc" ||
  { cat "$scratch/run-pc" >&2; fail "the pkg-config-built example failed"; }
IFS='|' read -r _ link alt <<<"${banners[1]}"
expect_contains "$scratch/run-pc" "cgi banner: 468x60 picture, link $link, alternate text $alt"
expect_contains "$scratch/run-pc" "web banner: $scratch/files-pc/banner.html holds"

# The server saw the example's CGI thread with its agent.
expect_contains "$server_log" 'agent="Quelvaro"'
echo "install_test: ok"
