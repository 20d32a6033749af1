#!/usr/bin/env bash
# The demo's sound, end to end: the program under Xvfb with SDL's disk audio
# driver, which records every sample the program plays, as fast as the
# program supplies them. For each sound, the recording must hold the two
# silent buffers (4 s) and then exactly what `quarn-play render` gives for the
# same song: the exact sound in mono by default, the full sound in stereo with
# --sound full. Escape must end the program with exit code 0.
#   audio_smoke.sh QUARN QUARN_PLAY SONG
set -euo pipefail
# Whatever stops the script says where.
trap 'echo "error: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
quarn=$1 quarnPlay=$2 song=$3
source "$(dirname "$0")/xvfb.sh"

# Under AddressSanitizer, the system's display and sound libraries keep some
# memory to the end that the leak checker cannot attribute; our own code is
# leak-checked by the unit tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

kBufferFrames=88200  # each of the two buffers: 2 s
kCheckedSeconds=10   # of the song, after the silence
kDeviceFrames=1024   # SDL's device buffer

for tool in Xvfb xdotool cmp; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
quarnPid=""
cleanup() {
  if [ -n "$quarnPid" ]; then end_process "$quarnPid"; fi
  stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT
start_xvfb "$work"

# check_sound NAME BYTES_PER_FRAME QUARN_ARGS -- RENDER_ARGS
check_sound() {
  local name=$1 frameBytes=$2
  shift 2
  local quarnArgs=() renderArgs=()
  while [ "$1" != -- ]; do quarnArgs+=("$1"); shift; done
  shift
  renderArgs=("$@")
  local silentBytes=$((2 * kBufferFrames * frameBytes))
  local checkedBytes=$((kCheckedSeconds * 44100 * frameBytes))
  local raw="$work/$name.raw" wav="$work/$name.wav" log="$work/$name.log"

  "$quarnPlay" render "${renderArgs[@]}" -q --seconds $((kCheckedSeconds + 2)) \
    --buffer-samples "$kBufferFrames" -o "$wav" -- "$song"

  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$raw" SDL_DISKAUDIODELAY=0 \
    "$quarn" "${quarnArgs[@]}" >"$log" 2>&1 &
  quarnPid=$!

  # The 3 s start-up pause comes first; after it the recording grows fast.
  local needed=$((silentBytes + checkedBytes)) size=0 _
  for _ in $(seq 300); do
    size=$(stat -c %s "$raw" 2>/dev/null || echo 0)
    [ "$size" -ge "$needed" ] && break
    kill -0 "$quarnPid" 2>/dev/null || break
    sleep 0.1
  done
  size=$(stat -c %s "$raw" 2>/dev/null || echo 0)
  if [ "$size" -lt "$needed" ]; then
    echo "error: $name: only $size bytes of sound recorded, expected at least $needed"
    cat "$log"
    exit 1
  fi

  local window
  window=$(xdotool search --name '^quarn$' 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] || { echo "error: $name: no quarn window"; cat "$log"; exit 1; }
  xdotool key --window "$window" Escape
  for _ in $(seq 100); do
    kill -0 "$quarnPid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$quarnPid" 2>/dev/null; then
    echo "error: $name: quarn still running 10 s after Escape"
    cat "$log"
    exit 1
  fi
  local status=0
  wait "$quarnPid" || status=$?
  quarnPid=""
  [ "$status" -eq 0 ] || { echo "error: $name: quarn exited with $status after Escape"; cat "$log"; exit 1; }

  # Where the song begins: its first non-zero byte lines up with the
  # recording's. Before it lie the program's two silent buffers and, first,
  # whatever whole device buffers SDL records while the device starts up;
  # nothing else may come between.
  local inRecording inSong songStart preRoll
  inRecording=$(firstNonZero "$raw")
  inSong=$(firstNonZero -i 44:0 "$wav")
  [ -n "$inRecording" ] && [ -n "$inSong" ] || { echo "error: $name: no sound recorded"; exit 1; }
  songStart=$((inRecording - inSong))
  preRoll=$((songStart - silentBytes))
  if [ "$preRoll" -lt 0 ] || [ $((preRoll % (kDeviceFrames * frameBytes))) -ne 0 ]; then
    echo "error: $name: the song starts at byte $songStart, not 4 s (+ whole device buffers) in"
    exit 1
  fi
  # The WAV has a 44-byte header before its samples.
  if ! cmp -n "$checkedBytes" -i "$songStart:44" "$raw" "$wav"; then
    echo "error: $name: the sound after the silent start differs from quarn-play render"
    exit 1
  fi
  echo "ok: $name: $((preRoll / frameBytes)) frames of device start-up, 4 s of silence," \
       "then the song sample for sample"
}

firstNonZero() { { cmp "$@" /dev/zero 2>/dev/null || true; } | sed -n 's/.*differ: byte \([0-9]*\),.*/\1/p'; }

check_sound exact 2 -- --exact
check_sound full 4 --sound full -- --stereo abc --separation 50
