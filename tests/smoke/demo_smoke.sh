#!/usr/bin/env bash
# The real program under a virtual X server of exactly 640x480:
#   1. it shows a 640x480 picture, hides the pointer over its window, and
#      exits with 0 within a second of Escape;
#   2. closed by the window manager's close request, it exits with 0;
#   3. with no display at all, it names the failing step on stderr and exits 0.
# Usage: demo_smoke.sh QUARN X11_PROBE
set -uo pipefail
quarn=$1
probe=$2
work=$(mktemp -d)
# Under the sanitizers: the libraries SDL loads for X, D-Bus and rendering keep
# some memory to the end and are unloaded before it is counted, which the leak
# checker cannot attribute; our own code is leak-checked by the unit tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
xvfb_pid=""
quarn_pid=""

cleanup() {
  [ -n "$quarn_pid" ] && kill "$quarn_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/quarn.err" ] && sed 's/^/  quarn: /' "$work/quarn.err" >&2
  exit 1
}

# now in milliseconds
now_ms() { date +%s%3N; }

# wait_for SECONDS COMMAND...: retries every 50 ms until COMMAND succeeds.
wait_for() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

start_xvfb() {
  local n
  for n in $(seq 91 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 640x480x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    if wait_for 10 xdpyinfo >/dev/null 2>&1; then return 0; fi
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
  done
  fail "no free display for Xvfb"
}

find_window() { window=$(xdotool search --name '^quarn$' 2>/dev/null | head -1) && [ -n "$window" ]; }
quarn_gone() { ! kill -0 "$quarn_pid" 2>/dev/null; }

# Starts the demo; with the dummy sound driver the 3 s start-up pause happens
# as it does with a sound card.
start_quarn() {
  SDL_AUDIODRIVER=dummy "$quarn" >"$work/quarn.out" 2>"$work/quarn.err" &
  quarn_pid=$!
  wait_for 15 find_window || fail "no window titled quarn"
}

# finish SECONDS: waits for the demo to end and sets code to its exit code.
finish() {
  wait_for "$1" quarn_gone || fail "still running $1 s later"
  wait "$quarn_pid"
  code=$?
  quarn_pid=""
}

start_xvfb

# 1. Picture, pointer, Escape.
start_quarn
sleep 4.5  # past the start-up pause, into the running show
xdotool mousemove 100 100
sleep 0.1
xdotool mousemove 320 240
sleep 0.3
import -window "$window" "$work/shot.png" || fail "no screenshot"
size=$(identify -format '%wx%h' "$work/shot.png")
[ "$size" = "640x480" ] || fail "picture is $size, not 640x480"
colours=$(identify -format '%k' "$work/shot.png")
[ "$colours" -ge 16 ] || fail "picture has only $colours colours"
pointer=$("$probe" cursor) || fail "cursor probe failed"
[ "$pointer" = "hidden" ] || fail "pointer is $pointer over the window"
pressed=$(now_ms)
xdotool key --window "$window" Escape
finish 5
took=$(($(now_ms) - pressed))
[ "$code" -eq 0 ] || fail "exit code $code after Escape"
[ "$took" -le 1000 ] || fail "took $took ms to end after Escape"
echo "escape: ended ${took} ms after the key, exit code 0"

# 2. Closed by a window manager's close request.
start_quarn
sleep 1
"$probe" close "$window" || fail "close request not sent"
finish 10
[ "$code" -eq 0 ] || fail "exit code $code after a close request"
echo "close request: exit code 0"

# 3. No display at all.
env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$quarn" >"$work/quarn.out" 2>"$work/quarn.err" &
quarn_pid=$!
finish 10
[ "$code" -eq 0 ] || fail "exit code $code without a display"
grep -q "Couldn't create DirectDraw object. Error = 0x88760208" "$work/quarn.err" ||
  fail "the failing step is not reported on stderr"
echo "no display: reported, exit code 0"
