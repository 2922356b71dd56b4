#!/usr/bin/env bash
# The run paths of everything built: no program or library of the build
# tree has an empty or relative run-path entry (the loader would search the current
# directory), and the programs start in a directory that holds a broken
# copy of a library they use.
set -euo pipefail
source "$(dirname "$0")/tool_support.sh"
: "${VERCANO_BUILD_DIR:?run from ctest}"
command -v readelf >/dev/null || { echo "readelf missing (Debian: binutils)"; exit 77; }

# --- every program and library the tree builds (listed at configure time)
list="$VERCANO_BUILD_DIR/built-binaries.txt"
[ -s "$list" ] || fail "no $list"
checked=0
while IFS= read -r file; do
  [ -n "$file" ] || continue
  [ -f "$file" ] || fail "$file is listed but not built"
  checked=$((checked + 1))
  readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p' >"$scratch/paths"
  while IFS= read -r paths; do
    case ":$paths:" in
      *::*) fail "$file has an empty run-path entry: [$paths]" ;;
    esac
    IFS=: read -ra entries <<<"$paths"
    for entry in "${entries[@]}"; do
      case "$entry" in
        /* | '$ORIGIN' | '$ORIGIN/'*) ;;
        *) fail "$file has a run-path entry relative to the current directory: $entry" ;;
      esac
    done
  done <"$scratch/paths"
done <"$list"
[ "$checked" -gt 3 ] || fail "only $checked programs and libraries in $list"

# --- the programs ignore libraries in the current directory
mkdir -p "$scratch/cwd"
for library in libstdc++.so.6 libc.so.6 libVercano.so.1 libvercano-platform.so.1 libcpp-httplib.so.0.11; do
  printf 'not a library' >"$scratch/cwd/$library"
done
pkg_tool="$(dirname "$VERCANO_SERVER")/vercano-pkg"
for program in "$VERCANO_SERVER" "$VERCANO_DEMO" "$pkg_tool"; do
  (cd "$scratch/cwd" && "$program" --help) >"$scratch/out" 2>&1 ||
    { cat "$scratch/out" >&2; fail "$(basename "$program") does not start in a directory of broken libraries"; }
  expect_contains "$scratch/out" "Usage: $(basename "$program")"
done
echo "build_runpath_test: ok ($checked programs and libraries)"
