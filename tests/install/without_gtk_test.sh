#!/usr/bin/env bash
# A build with -DVERCANO_BUILD_GTK=OFF installs no GTK headers, no GTK
# CMake part and no vercano-gtk.pc, and a host that asks for
# find_package(Vercano COMPONENTS gtk) is told why it cannot have it; the
# rest of the package is found as usual.
set -euo pipefail
source "$(dirname "$0")/support.sh"

build="$scratch/build"
prefix="$scratch/prefix"
# Only the two libraries and the documents are built (unoptimized, for
# speed): that is all the library and development components hold.
run_logged configure cmake -S "$VERCANO_SOURCE_DIR" -B "$build" -DVERCANO_BUILD_GTK=OFF \
  -DVERCANO_BUILD_TESTS=OFF -DVERCANO_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=
run_logged build cmake --build "$build" -j "$(nproc)" --target Vercano vercano-platform vercano-debian-changelog
for component in lib dev; do
  run_logged "install-$component" cmake --install "$build" --prefix "$prefix" --component "$component"
done

[ -e "$prefix/include/vercano/webbanner.h" ] || fail "the headers were not installed"
leftovers=$(find "$prefix" -path '*/vercano/gtk*' -o -name 'vercano-gtk*' -o -name 'VercanoGtk*' -o -name 'libvercano-gtk*')
[ -z "$leftovers" ] || fail "installed without the GTK library: $leftovers"

config_dir=$(dirname "$(find "$prefix" -name VercanoConfig.cmake -print -quit)")
# try_host NAME FIND_PACKAGE_ARGUMENTS: configures a host project that
# asks for the package so, against this install only.
try_host() {
  local name=$1 arguments=$2
  mkdir -p "$scratch/$name"
  cat >"$scratch/$name/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project($name LANGUAGES CXX)
find_package(Vercano $arguments)
if(NOT TARGET Vercano::Vercano OR NOT TARGET Vercano::platform OR TARGET Vercano::gtk)
  message(FATAL_ERROR "wrong targets")
endif()
EOF
  cmake -S "$scratch/$name" -B "$scratch/$name/build" -DVercano_DIR="$config_dir" >"$scratch/$name.log" 2>&1
}

try_host plain "1 REQUIRED" || { cat "$scratch/plain.log" >&2; fail "find_package(Vercano) failed"; }
if try_host gtk "REQUIRED COMPONENTS gtk"; then
  fail "find_package(Vercano COMPONENTS gtk) succeeded without the GTK part"
fi
expect_contains "$scratch/gtk.log" "built or installed without its GTK part"
expect_contains "$scratch/gtk.log" "-DVERCANO_BUILD_GTK=ON"
if try_host unknown "REQUIRED COMPONENTS sound"; then
  fail "find_package(Vercano COMPONENTS sound) succeeded"
fi
expect_contains "$scratch/unknown.log" 'Vercano has no component "sound"'
echo "install_without_gtk: ok"
