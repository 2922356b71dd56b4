#!/usr/bin/env bash
# The Debian packages: built by the README's commands from a copy of the
# tree, checked by lintian (no errors) and by their contents and control
# fields, installed with dpkg -i, used by examples/host built against the
# system copy with CMake and with pkg-config (no prefix, no run path), and
# removed again with apt-get, also when a step fails. Installing into the
# system needs root: others skip.
set -euo pipefail
source "$(dirname "$0")/support.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing Debian packages needs root"
  exit 77
fi
for tool in dpkg-deb dpkg-shlibdeps lintian apt-get; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh installs it)"
done
packages=(libvercano1 libvercano-dev libvercano-gtk1 libvercano-gtk-dev vercano-tools)
installed_before=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '/ installed$/ { print $1 }' || true)
if [ -n "$installed_before" ]; then
  echo "skipped: already installed, and left alone: $installed_before" \
    "(apt-get remove ${packages[*]} to let this test run)"
  exit 77
fi

# Another program may hold the package system's lock for a while.
apt_remove() {
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=300 "${packages[@]}"
}
dpkg_install() {
  local deadline=$((SECONDS + 300))
  until dpkg -i "$@" >"$scratch/dpkg.log" 2>&1; do
    grep -q 'lock' "$scratch/dpkg.log" && [ "$SECONDS" -lt "$deadline" ] ||
      { cat "$scratch/dpkg.log" >&2; return 1; }
    sleep 1
  done
}

# --- build them as the README says
clone="$scratch/clone"
copy_source "$clone"
readme_blocks "Debian packages" 1 >"$scratch/build.sh"
(cd "$clone" && bash -euo pipefail "$scratch/build.sh") >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.sh" "$scratch/build.log" >&2; fail "building the packages as the README says failed"; }
# CPack reads its configuration back as CMake code: a pattern written
# into it wrongly shows up only as a warning here.
if grep -q "CMake Warning\|Syntax error in cmake code" "$scratch/build.log"; then
  cat "$scratch/build.log" >&2
  fail "building the packages gave CMake warnings"
fi
debs="$clone/build/deb"
version=$(sed -n 's/^#define VERCANO_VERSION "\(.*\)"$/\1/p' "$debs/include/vercano/Version.h")
[ -n "$version" ] || fail "no version in the build's vercano/Version.h"
files=()
for package in "${packages[@]}"; do
  file="$debs/${package}_${version}-1_$(dpkg --print-architecture).deb"
  [ -s "$file" ] || fail "cpack made no $file (made: $(cd "$debs" && echo *.deb))"
  files+=("$file")
done

# --- lintian: no errors (warnings are listed in the log)
lintian --tag-display-limit 0 "${files[@]}" >"$scratch/lintian.log" 2>&1 || true
cat "$scratch/lintian.log"
if grep -q '^E: ' "$scratch/lintian.log"; then
  fail "lintian reports errors"
fi

# --- what each package holds and needs
field() { dpkg-deb --field "$debs/${1}_${version}-1_$(dpkg --print-architecture).deb" "$2"; }
holds() {
  local package=$1
  shift
  dpkg-deb --contents "$debs/${package}_${version}-1_$(dpkg --print-architecture).deb" >"$scratch/$package.list"
  for path in "$@"; do
    grep -qE "[ ]\./$path( |$)" "$scratch/$package.list" || { cat "$scratch/$package.list" >&2; fail "$package lacks $path"; }
  done
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib="usr/lib/$multiarch"
holds libvercano1 "$lib/libVercano.so.1" "$lib/libvercano-platform.so.1" usr/share/doc/libvercano1/copyright \
  usr/share/doc/libvercano1/changelog.Debian.gz
holds libvercano-dev "$lib/libVercano.so" usr/include/vercano/Hilo.h usr/include/vercano/Version.h \
  usr/include/vercano/Standard.h "$lib/pkgconfig/vercano.pc" "$lib/cmake/Vercano/VercanoConfig.cmake" \
  usr/share/doc/libvercano-dev/hosts.md usr/share/doc/libvercano-dev/examples/host/host.cpp \
  usr/share/doc/libvercano-dev/examples/hosts/CMakeLists.txt usr/share/doc/libvercano-dev/examples/hosts/web_host.cpp
holds libvercano-gtk1 "$lib/libvercano-gtk.so.1"
holds libvercano-gtk-dev "$lib/libvercano-gtk.so" usr/include/vercano/gtk/GtkBackend.h \
  "$lib/pkgconfig/vercano-gtk.pc" "$lib/cmake/Vercano/VercanoGtkTargets.cmake" \
  usr/share/doc/libvercano-gtk-dev/examples/hosts/gtk_host.cpp
holds vercano-tools usr/bin/vercano-demo usr/bin/vercano-server usr/bin/vercano-pkg \
  usr/share/vercano/banners/banners.txt
! grep -q 'include/vercano/gtk' "$scratch/libvercano-dev.list" || fail "libvercano-dev holds the GTK headers"
! grep -q 'gtk_host' "$scratch/libvercano-dev.list" || fail "libvercano-dev holds the GTK example"
expect_contains <(field libvercano-dev Depends) "libvercano1 (= $version-1)"
expect_contains <(field libvercano-gtk-dev Depends) "libvercano-gtk1 (= $version-1)"
expect_contains <(field vercano-tools Depends) "libvercano1 (= $version-1)"
# From dpkg-shlibdeps: the system libraries the shared objects link.
expect_contains <(field libvercano1 Depends) "libcurl"
expect_contains <(field libvercano-gtk1 Depends) "libwebkit2gtk-4.1"
expect_contains <(field vercano-tools Depends) "libchafa"
expect_contains <(field vercano-tools Depends) "libmicrohttpd"
# The shlibs files name each library by its SONAME, for the packages that
# link them.
shlibs() { dpkg-deb --info "$debs/${1}_${version}-1_$(dpkg --print-architecture).deb" shlibs; }
major=${version%%.*}
expect_contains <(shlibs libvercano1) "libVercano $major libvercano1 (>= $version-1)"
expect_contains <(shlibs libvercano1) "libvercano-platform $major libvercano1 (>= $version-1)"
expect_contains <(shlibs libvercano-gtk1) "libvercano-gtk $major libvercano-gtk1 (>= $version-1)"
zcat "$debs/debian-docs/changelog.Debian.gz" | head -1 >"$scratch/changelog-head"
expect_contains "$scratch/changelog-head" "vercano ($version-1)"

# --- install into the system; from here on they are removed at the end
cleanup_steps+=("apt_remove >\"\$scratch/remove.log\" 2>&1 || cat \"\$scratch/remove.log\" >&2")
dpkg_install "${files[@]}" || fail "dpkg -i failed"
[ "$(pkg-config --modversion vercano)" = "$version" ] || fail "pkg-config does not find vercano $version"

VERCANO_SERVER=/usr/bin/vercano-server start_server system_server
expect_contains "$server_out" "banner(s) from /usr/share/vercano/banners"
cgi="$server_url/cgi-bin/banner?ip=\$remote_addr"
host_src="$VERCANO_SOURCE_DIR/examples/host"
clean_env=(env -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH -u LD_LIBRARY_PATH)

# With CMake, and with pkg-config: both find the system copy by themselves.
run_logged host-cmake-configure "${clean_env[@]}" cmake -S "$host_src" -B "$scratch/host-cmake"
run_logged host-cmake-build "${clean_env[@]}" cmake --build "$scratch/host-cmake"
# shellcheck disable=SC2046
run_logged host-pc-build "${clean_env[@]}" "${CXX:-g++}" -std=c++20 -o "$scratch/host-pc" "$host_src/host.cpp" \
  $("${clean_env[@]}" pkg-config --cflags --libs vercano)
for host in "$scratch/host-cmake/vercano-host" "$scratch/host-pc"; do
  loaded=$("${clean_env[@]}" ldd "$host" | awk '/libVercano\.so/ { print $3 }')
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "/$lib/libVercano.so.1")" ] ||
    fail "$host loads ${loaded:-no} libVercano.so.1, not the system's /$lib/libVercano.so.1"
  mkdir -p "$scratch/files"
  "${clean_env[@]}" "$host" "$server_url/banner" "$cgi" "$scratch/files" >"$scratch/run" ||
    { cat "$scratch/run" >&2; fail "$host failed"; }
  expect_contains "$scratch/run" "cgi banner: 468x60 picture, link http"
  expect_contains "$scratch/run" "web banner: $scratch/files/banner.html holds"
done

# A desktop host: Vercano::gtk from the system.
run_logged gtk-cmake-configure "${clean_env[@]}" cmake -S "$(dirname "$0")/gtk_host" -B "$scratch/gtk-cmake"
run_logged gtk-cmake-build "${clean_env[@]}" cmake --build "$scratch/gtk-cmake"
env -u DISPLAY -u WAYLAND_DISPLAY "$scratch/gtk-cmake/vercano-gtk-host" >"$scratch/gtk-run" 2>/dev/null ||
  fail "the desktop host failed"
expect_contains "$scratch/gtk-run" "vercano $version"

# The guide's hosts as the -dev packages install them, the desktop one
# (from libvercano-gtk-dev) with them.
run_logged doc-hosts-configure "${clean_env[@]}" cmake -S /usr/share/doc/libvercano-dev/examples/hosts \
  -B "$scratch/doc-hosts" -DVERCANO_GTK_HOST=ON
run_logged doc-hosts-build "${clean_env[@]}" cmake --build "$scratch/doc-hosts"
[ -x "$scratch/doc-hosts/gtk_host" ] || fail "the installed desktop host was not built"

# --- and away again
run_logged remove apt_remove
still=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '/ installed$/ { print $1 }' || true)
[ -z "$still" ] || fail "still installed after apt-get remove: $still"
echo "install_debian: ok"
