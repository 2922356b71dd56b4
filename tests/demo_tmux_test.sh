#!/usr/bin/env bash
# vercano-demo on a terminal, driven as a person would: in a tmux pane it
# draws the CGI banner and the web banner; a key press and a left click
# each bring the next of both; q and Ctrl-C end it with exit code 0 and
# the terminal as it was. The screen is read with capture-pane.
set -euo pipefail
source "$(dirname "$0")/tool_support.sh"

if ! command -v tmux >/dev/null; then
  echo "tmux is not installed: skipped"
  exit 77
fi

socket="vercano-test-$$"
cleanup_steps+=("tmux -L $socket kill-server 2>/dev/null")
tmx() { tmux -L "$socket" -f /dev/null "$@"; }

# start_demo SESSION: the demo in a 100x32 pane; after it ends the pane
# shows its exit code and whether the terminal is back in line mode.
start_demo() {
  tmx new-session -d -s "$1" -x 100 -y 32 \
    "'$VERCANO_DEMO'; echo DEMO-EXIT=\$?; stty -a | grep -o -- '-\\?icanon' | sed 's/^/MODE=/'; sleep 600"
}
screen() { tmx capture-pane -p -t "$1"; }
shows() {  # shows SESSION TEXT...: every text is on the screen now
  local session=$1 text shot
  shift
  shot=$(screen "$session")
  for text in "$@"; do grep -qF -- "$text" <<<"$shot" || return 1; done
}
expect_screen() {  # expect_screen SESSION TEXT...: within 20 s
  local session=$1
  shift
  wait_for 20 shows "$session" "$@" || { screen "$session" >&2; fail "screen never showed: $*"; }
}
ready_line() {  # both banners are past their pause
  [ "$(screen "$1" | grep -c 'ready: press a key or click')" -eq 2 ]
}
expect_ready() {
  wait_for 20 ready_line "$1" || { screen "$1" >&2; fail "the banners did not become ready"; }
}

start_demo keys
expect_screen keys "Vercano demo" "hand-off 1" "load 1" "alternate" "[image: "
expect_screen keys "picture    468x60 from"
expect_ready keys

# A key press: the banner page thread's hook and the host's Repetir.
tmx send-keys -t keys Space
expect_screen keys "hand-off 2" "load 2" "WM_KEYDOWN key 0x20"
expect_ready keys

# A left click (SGR report: press then release at column 10, row 5).
tmx send-keys -t keys -H 1b 5b 3c 30 3b 31 30 3b 35 4d 1b 5b 3c 30 3b 31 30 3b 35 6d
expect_screen keys "hand-off 3" "load 3" "WM_LBUTTONDOWN at 9,4; clicks posted 1, reached the window 2"
expect_ready keys

# A right click is posted too, but counts for nobody.
tmx send-keys -t keys -H 1b 5b 3c 32 3b 33 3b 33 4d
expect_screen keys "WM_RBUTTONDOWN at 2,2 (not counted)"

# The screen follows the banners the server hands out, in list order.
mapfile -t banners < <(banner_lines "$VERCANO_SOURCE_DIR/share/banners")
IFS='|' read -r _ third_link third_alt <<<"${banners[2]}"
expect_screen keys "link       $third_link" "alternate  $third_alt"

tmx send-keys -t keys q
expect_screen keys "DEMO-EXIT=0" "MODE=icanon"
! shows keys "Vercano demo" || fail "the demo's screen stayed after q"

# Ctrl-C ends it the same way.
start_demo interrupt
expect_screen interrupt "hand-off 1" "load 1"
tmx send-keys -t interrupt C-c
expect_screen interrupt "DEMO-EXIT=0" "MODE=icanon"
echo "demo_tmux_test: ok"
