#!/usr/bin/env bash
# The package as this build installs it: cmake --install into a fresh
# prefix puts headers, libraries, the CMake package, the pkg-config files,
# the tools and the sample banners in place, the GTK part only when it was
# built; examples/host builds out of tree against it, with CMake and with
# pkg-config (which alone must bring C++20), and each build shows one banner
# of the installed vercano-server; a desktop host links Vercano::gtk.
set -euo pipefail
source "$(dirname "$0")/support.sh"
: "${VERCANO_BUILD_DIR:?run from ctest}" "${VERCANO_GTK:?run from ctest}"

prefix="$scratch/prefix"
run_logged install cmake --install "$VERCANO_BUILD_DIR" --prefix "$prefix"

libdir=$(dirname "$(find "$prefix" -name 'libVercano.so' -print -quit)")
[ -d "$libdir" ] || fail "no libVercano.so installed"
for file in include/vercano/webbanner.h include/vercano/Hilo.h include/vercano/HiloBanner.h \
  include/vercano/Export.h include/vercano/Version.h include/vercano/platform/Forms.h \
  include/vercano/platform/Graphics.h bin/vercano-server bin/vercano-demo bin/vercano-pkg \
  share/vercano/banners/banners.txt share/doc/libvercano1/copyright; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
for file in libVercano.so.1 libvercano-platform.so.1 libvercano-platform.so \
  cmake/Vercano/VercanoConfig.cmake cmake/Vercano/VercanoConfigVersion.cmake pkgconfig/vercano.pc; do
  [ -e "$libdir/$file" ] || fail "not installed: $libdir/$file"
done
gtk_files=(include/vercano/gtk/GtkBackend.h include/vercano/gtk/PictureView.h
  "${libdir#"$prefix/"}/libvercano-gtk.so" "${libdir#"$prefix/"}/cmake/Vercano/VercanoGtkTargets.cmake"
  "${libdir#"$prefix/"}/pkgconfig/vercano-gtk.pc")
for file in "${gtk_files[@]}"; do
  if [ "$VERCANO_GTK" = ON ]; then
    [ -e "$prefix/$file" ] || fail "not installed with the GTK part: $file"
  else
    [ ! -e "$prefix/$file" ] || fail "installed without the GTK part: $file"
  fi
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
cmake_flags=(-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${VERCANO_CXX_FLAGS:-}"
  -DCMAKE_EXE_LINKER_FLAGS="${VERCANO_LINK_FLAGS:-}")

# --- with CMake: find_package(Vercano)
run_logged host-cmake-configure cmake -S "$VERCANO_SOURCE_DIR/examples/host" -B "$scratch/host-cmake" "${cmake_flags[@]}"
run_logged host-cmake-build cmake --build "$scratch/host-cmake"
"$scratch/host-cmake/vercano-host" "$server_url/banner" "$cgi" "$scratch/files-cmake" >"$scratch/run-cmake" ||
  { cat "$scratch/run-cmake" >&2; fail "the CMake-built example failed"; }
# Each request of the CGI takes the next banner: this one the first.
IFS='|' read -r _ link alt <<<"${banners[0]}"
expect_contains "$scratch/run-cmake" "cgi banner: 468x60 picture, link $link, alternate text $alt"
expect_contains "$scratch/run-cmake" "web banner: $scratch/files-cmake/banner.html holds"

# --- with pkg-config: vercano.pc, with no standard flag of our own
export PKG_CONFIG_PATH="$libdir/pkgconfig"
version=$(sed -n 's/^#define VERCANO_VERSION "\(.*\)"$/\1/p' "$prefix/include/vercano/Version.h")
[ -n "$version" ] || fail "vercano/Version.h has no VERCANO_VERSION"
[ "$(pkg-config --modversion vercano)" = "$version" ] || fail "vercano.pc is not version $version"
for pc in vercano vercano-gtk; do
  pkg-config --exists "$pc" || continue
  if pkg-config --cflags "$pc" | grep -q -- '-std='; then fail "$pc.pc forces a language standard"; fi
done
# Below C++20 the headers stop the build with one clear line naming the
# flag; C++23 is taken as it is, not lowered.
printf '#include <vercano/Hilo.h>\nint main() { return 0; }\n' >"$scratch/old_standard.cpp"
# shellcheck disable=SC2046
if ${CXX:-c++} -std=c++17 -fsyntax-only "$scratch/old_standard.cpp" $(pkg-config --cflags vercano) \
    >"$scratch/old_standard.log" 2>&1; then
  fail "a C++17 host compiled against the headers"
fi
expect_contains "$scratch/old_standard.log" "need C++20 or later: compile the host with -std=c++20"
printf '#include <vercano/Hilo.h>\nstatic_assert(__cplusplus > 202002L, "lowered");\nint main() { return 0; }\n' \
  >"$scratch/new_standard.cpp"
# shellcheck disable=SC2046
${CXX:-c++} -std=c++23 -fsyntax-only "$scratch/new_standard.cpp" $(pkg-config --cflags vercano) \
  >"$scratch/new_standard.log" 2>&1 || { cat "$scratch/new_standard.log" >&2; fail "a C++23 host did not compile"; }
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

# --- a desktop host: Vercano::gtk and vercano-gtk.pc. With no display the
# installed backend refuses to start, in its own words.
if [ "$VERCANO_GTK" = ON ]; then
  gtk_host="$(dirname "$0")/gtk_host"
  run_logged gtk-cmake-configure cmake -S "$gtk_host" -B "$scratch/gtk-cmake" "${cmake_flags[@]}"
  run_logged gtk-cmake-build cmake --build "$scratch/gtk-cmake"
  [ "$(pkg-config --modversion vercano-gtk)" = "$version" ] || fail "vercano-gtk.pc is not version $version"
  # shellcheck disable=SC2046,SC2086
  run_logged gtk-pc-build ${CXX:-c++} -std=c++20 ${VERCANO_CXX_FLAGS:-} -o "$scratch/gtk-pc" "$gtk_host/gtk_host.cpp" \
    $(pkg-config --cflags --libs vercano-gtk) ${VERCANO_LINK_FLAGS:-}
  for host in "$scratch/gtk-cmake/vercano-gtk-host" "$scratch/gtk-pc"; do
    env -u DISPLAY -u WAYLAND_DISPLAY LD_LIBRARY_PATH="$libdir" "$host" >"$scratch/gtk-run" 2>/dev/null ||
      { cat "$scratch/gtk-run" >&2; fail "$host failed"; }
    expect_contains "$scratch/gtk-run" "vercano $version"
    expect_contains "$scratch/gtk-run" "desktop backend refused: cannot open the display"
  done
fi
echo "install_prefix: ok"
