#!/usr/bin/env bash
# vercano-demo on a terminal, driven as a person would: in a tmux pane it
# draws the picture banner and the web page banner with plain status
# lines; a key press and a left click each bring the next of both; a
# resize draws the picture again at the new width; --verbose shows the
# window messages and counters; q and Ctrl-C end it with exit code 0 and
# the terminal as it was. The screen is read with capture-pane, on a tmux
# server of the test's own.
set -euo pipefail
source "$(dirname "$0")/tool_support.sh"

if ! command -v tmux >/dev/null; then
  echo "tmux is not installed: skipped"
  exit 77
fi

socket="$scratch/tmux.socket"
cleanup_steps+=("tmux -S '$socket' kill-server 2>/dev/null")
tmx() { tmux -S "$socket" -f /dev/null "$@"; }

# start_demo SESSION ARGS...: the demo in a 100x32 pane; after it ends the
# pane shows its exit code and whether the terminal is back in line mode.
start_demo() {
  local session=$1
  shift
  tmx new-session -d -s "$session" -x 100 -y 32 \
    "'$VERCANO_DEMO' $*; echo DEMO-EXIT=\$?; stty -a | grep -o -- '-\\?icanon' | sed 's/^/MODE=/'; sleep 600"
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
ready_line() {  # ready_line SESSION PHRASE: both banners are past their pause
  [ "$(screen "$1" | grep -c "$2")" -eq 2 ]
}
expect_ready() {  # expect_ready SESSION [PHRASE]
  wait_for 20 ready_line "$1" "${2:-next banner: press a key or click}" ||
    { screen "$1" >&2; fail "the banners did not become ready"; }
}
# The widest row of the picture (between its title and the link line), in
# characters.
art_width() {
  local LC_ALL=C.UTF-8 line widest=0 inside=0
  while IFS= read -r line; do
    case "$line" in
      "Picture banner"*) inside=1; continue ;;
      "  link "*) break ;;
    esac
    [ "$inside" -eq 1 ] && [ "${#line}" -gt "$widest" ] && widest=${#line}
  done < <(screen "$1")
  echo "$widest"
}
# art_width_in SESSION ABOVE UPTO: the picture is wider than ABOVE and at
# most UPTO characters. One test, so that a wait for it waits for both.
art_width_in() {
  local width
  width=$(art_width "$1")
  [ "$width" -gt "$2" ] && [ "$width" -le "$3" ]
}

start_demo keys
expect_screen keys "Vercano demo" "Picture banner   banner 1" "Web page banner   page 1" "alternate" "[image: "
expect_screen keys "picture    468x60 from"
expect_ready keys
! shows keys "WM_" || fail "window messages on the plain screen"

# A key press: the banner page thread's hook and the host's Repetir.
tmx send-keys -t keys Space
expect_screen keys "banner 2" "page 2" "you pressed Space"
expect_ready keys

# A left click (SGR report: press then release at column 10, row 5).
tmx send-keys -t keys -H 1b 5b 3c 30 3b 31 30 3b 35 4d 1b 5b 3c 30 3b 31 30 3b 35 6d
expect_screen keys "banner 3" "page 3" "you clicked at column 10, row 5"
expect_ready keys

# A right click is posted too, but counts for nobody.
tmx send-keys -t keys -H 1b 5b 3c 32 3b 33 3b 33 4d
expect_screen keys "right click at column 3, row 3 (only a left click brings a banner)"

# A narrower terminal: the picture is drawn again at the new width, not
# wrapped at the old one.
wide=$(art_width keys)
[ "$wide" -gt 60 ] || { screen keys >&2; fail "the picture is only $wide wide in 100 columns"; }
tmx resize-window -t keys -x 60 -y 32
wait_for 20 art_width_in keys 20 58 ||
  { screen keys >&2; fail "after the resize to 60 columns the picture is $(art_width keys) wide"; }
tmx resize-window -t keys -x 100 -y 32
wait_for 20 art_width_in keys 58 "$wide" ||
  { screen keys >&2; fail "after the resize back the picture is $(art_width keys) wide, was $wide"; }

# The screen follows the banners the server hands out, in list order.
mapfile -t banners < <(banner_lines "$VERCANO_SOURCE_DIR/share/banners")
IFS='|' read -r _ third_link third_alt <<<"${banners[2]}"
expect_screen keys "link       $third_link" "alternate  $third_alt"

tmx send-keys -t keys q
expect_screen keys "DEMO-EXIT=0" "MODE=icanon"
! shows keys "Vercano demo" || fail "the demo's screen stayed after q"

# --verbose: the window messages, hand-off counts and server requests.
start_demo verbose --verbose
expect_screen verbose "CGI banner (THilo)   hand-off 1" "Web banner (VercanoWeb)   load 1"
expect_ready verbose "ready: press a key or click"
tmx send-keys -t verbose Space
expect_screen verbose "hand-off 2" "load 2" "WM_KEYDOWN key 0x20" "request    " "GET /"
expect_ready verbose "ready: press a key or click"
tmx send-keys -t verbose -H 1b 5b 3c 30 3b 31 30 3b 35 4d 1b 5b 3c 30 3b 31 30 3b 35 6d
expect_screen verbose "hand-off 3" "WM_LBUTTONDOWN at 9,4; clicks posted 1, reached the window 2"
tmx send-keys -t verbose q
expect_screen verbose "DEMO-EXIT=0"

# Ctrl-C ends it the same way.
start_demo interrupt
expect_screen interrupt "banner 1" "page 1"
tmx send-keys -t interrupt C-c
expect_screen interrupt "DEMO-EXIT=0" "MODE=icanon"
echo "demo_tmux_test: ok"
