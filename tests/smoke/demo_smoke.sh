#!/usr/bin/env bash
# The real program under a virtual X server of exactly 640x480:
#   1. it shows a 640x480 picture full screen, hides the pointer over its
#      window, and exits with 0 after Escape (how long it took is printed);
#   2. closed by the window manager's close request, it exits with 0;
#   3. on a larger screen, it covers the screen, but --windowed and
#      QUARN_WINDOWED=1 give a 640x480 window;
#   4. with no display at all, it names the failing step on stderr and exits 1;
#   5. --help and --version need no display; a wrong option exits 2.
# Usage: demo_smoke.sh QUARN X11_PROBE
set -uo pipefail
quarn=$1
probe=$2
work=$(mktemp -d)
source "$(dirname "$0")/xvfb.sh"
# Under the sanitizers: the libraries SDL loads for X, D-Bus and rendering keep
# some memory to the end and are unloaded before it is counted, which the leak
# checker cannot attribute; our own code is leak-checked by the unit tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
xvfb_pid=""
quarn_pid=""

cleanup() {
  if [ -n "$quarn_pid" ]; then end_process "$quarn_pid"; fi
  stop_xvfb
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

find_window() { window=$(xdotool search --name '^quarn$' 2>/dev/null | head -1) && [ -n "$window" ]; }
quarn_gone() { ! kill -0 "$quarn_pid" 2>/dev/null; }

# Starts the demo with ARGS; with the dummy sound driver the 3 s start-up
# pause happens as it does with a sound card.
start_quarn() {
  SDL_AUDIODRIVER=dummy "$quarn" "$@" >"$work/quarn.out" 2>"$work/quarn.err" &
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

window_size() { xwininfo -id "$window" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}'; }

start_xvfb "$work" || exit 1

# 1. Picture, pointer, Escape.
start_quarn
sleep 4.5  # past the start-up pause, into the running show
xdotool mousemove 100 100
sleep 0.1
xdotool mousemove 320 240
sleep 0.3
# A slow start (a loaded machine, the sanitizers) may still show black at
# first: the picture is taken again until it has the show's colours.
shot_in_colour() {
  import -window "$window" "$work/shot.png" 2>/dev/null || return 1
  colours=$(identify -format '%k' "$work/shot.png")
  [ "$colours" -ge 16 ]
}
colours=""
wait_for 30 shot_in_colour || fail "picture has only ${colours:-no} colours"
size=$(identify -format '%wx%h' "$work/shot.png")
[ "$size" = "640x480" ] || fail "picture is $size, not 640x480"
pointer_hidden() { pointer=$("$probe" cursor) && [ "$pointer" = "hidden" ]; }
pointer=""
wait_for 5 pointer_hidden || fail "pointer is ${pointer:-unknown} over the window"
pressed=$(now_ms)
xdotool key --window "$window" Escape
finish 10
took=$(($(now_ms) - pressed))
[ "$code" -eq 0 ] || fail "exit code $code after Escape"
echo "escape: ended ${took} ms after the key, exit code 0"

# 2. Closed by a window manager's close request.
start_quarn
sleep 1
"$probe" close "$window" || fail "close request not sent"
finish 10
[ "$code" -eq 0 ] || fail "exit code $code after a close request"
echo "close request: exit code 0"

# 3. Full screen, or in a window asked for either way, on a screen larger
# than the show.
stop_xvfb
start_xvfb "$work" 1024x768 || exit 1
for how in "" --windowed QUARN_WINDOWED=1; do
  case $how in
    --windowed) start_quarn --windowed ;;
    QUARN_WINDOWED=1) QUARN_WINDOWED=1 start_quarn ;;
    *) start_quarn ;;
  esac
  wait_for 15 xdotool search --onlyvisible --name '^quarn$' >/dev/null || fail "$how: never shown"
  want=640x480
  [ -n "$how" ] || want=1024x768
  # The window may be mapped first and sized a moment later.
  size_is_wanted() { size=$(window_size) && [ "$size" = "$want" ]; }
  wait_for 10 size_is_wanted || fail "${how:-no option}: a window of $size, not $want"
  xdotool key --window "$window" Escape
  finish 10
  [ "$code" -eq 0 ] || fail "${how:-no option}: exit code $code after Escape"
  echo "${how:-no option}: a window of $size"
done
stop_xvfb

# 4. No display at all: a failure, and said so.
env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$quarn" >"$work/quarn.out" 2>"$work/quarn.err" &
quarn_pid=$!
finish 10
[ "$code" -eq 1 ] || fail "exit code $code without a display"
grep -q "Couldn't create DirectDraw object. Error = 0x88760208" "$work/quarn.err" ||
  fail "the failing step is not reported on stderr"
echo "no display: reported, exit code 1"

# 5. The command line, with no display: the answer, and never the show.
# run_quarn WANT_CODE ARGS...: runs to the end with no display; sets out.
run_quarn() {
  local want=$1
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$quarn" "$@" >"$work/quarn.out" 2>"$work/quarn.err" &
  quarn_pid=$!
  finish 10
  [ "$code" -eq "$want" ] || fail "quarn $*: exit code $code, not $want"
  out=$(cat "$work/quarn.out" "$work/quarn.err")
}
run_quarn 0 --help
grep -q '^Usage: quarn \[OPTIONS\]' <<<"$out" && grep -q -- '--sound PROFILE' <<<"$out" &&
  grep -q -- '--windowed' <<<"$out" || fail "--help: $out"
run_quarn 0 --version
grep -Eq '^quarn [0-9]+\.[0-9]+\.[0-9]+ \(libquarn [0-9.]+\)$' <<<"$out" || fail "--version: $out"
run_quarn 2 --fullscreen
[ "$out" = "error: unknown option --fullscreen (see --help)" ] || fail "--fullscreen: $out"
run_quarn 2 --sound loud
[ "$out" = "error: --sound loud: the profile is exact or full (see --help)" ] || fail "--sound loud: $out"
echo "command line: --help, --version, usage errors exit 2"
