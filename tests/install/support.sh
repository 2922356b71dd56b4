# Shared by the install tests (sourced, not run): the program tests'
# helpers, the README's shell blocks, and a copy of the source tree as a
# fresh clone has it.
source "$(dirname "${BASH_SOURCE[0]}")/../tool_support.sh"

# The builds of these tests run beside the rest of the suite: at most four
# jobs, whatever "$(nproc)" in the README would give (nproc obeys this).
export OMP_THREAD_LIMIT=4

# readme_blocks SECTION [N]: the ```sh blocks of the README's "## SECTION",
# verbatim and in order (only the Nth with N), each ended by a blank line.
readme_blocks() {
  local section=$1 only=${2:-0}
  awk -v want="## $section" -v only="$only" '
    /^## / { inside = ($0 == want); next }
    inside && /^```sh$/ { block++; copying = (only == 0 || block == only); next }
    copying && /^```$/ { copying = 0; print ""; next }
    copying { print }
    END { if (block == 0) exit 3 }
  ' "$VERCANO_SOURCE_DIR/README.md" || fail "README.md has no shell block under \"## $section\""
}

# copy_source DIR: the source tree without build directories or git data.
copy_source() {
  mkdir -p "$1"
  tar -C "$VERCANO_SOURCE_DIR" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . |
    tar -C "$1" -xf - || fail "copying the source tree failed"
}

# run_logged NAME COMMAND...: runs the command with its output in
# $scratch/NAME.log, shown if it fails.
run_logged() {
  local name=$1
  shift
  "$@" >"$scratch/$name.log" 2>&1 || { cat "$scratch/$name.log" >&2; fail "$name failed: $*"; }
}
