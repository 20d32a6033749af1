#!/usr/bin/env bash
# The demo's sound, end to end: build/bin/quarn under Xvfb with SDL's disk
# audio driver, which records every sample the program plays, as fast as the
# program supplies them. The recording must hold the two silent buffers
# (4 s) and then exactly what `quarn-play render` gives for the same song;
# Escape must end the program with exit code 0.
#   tests/audio_smoke.sh QUARN QUARN_PLAY SONG
set -euo pipefail
quarn=$1 quarnPlay=$2 song=$3

# Under AddressSanitizer, the system's display and sound libraries keep some
# memory to the end that the leak checker cannot attribute; our own code is
# leak-checked by the unit tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

kSilentBytes=352800          # two buffers of 88,200 samples, 16-bit
kCheckedSongBytes=$((10 * 88200))  # the first 10 s of the song

for tool in Xvfb xdotool cmp; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
xvfbPid="" quarnPid=""
cleanup() {
  [ -n "$quarnPid" ] && kill "$quarnPid" 2>/dev/null || true
  [ -n "$xvfbPid" ] && kill "$xvfbPid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=""
for n in $(seq 70 130); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 640x480x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfbPid=$!
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfbPid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfbPid" 2>/dev/null; then display=":$n"; break; fi
  xvfbPid=""
done
[ -n "$display" ] || { echo "error: no Xvfb display could be started"; exit 1; }

"$quarnPlay" render --exact -q --seconds 12 -o "$work/song.wav" -- "$song"

DISPLAY=$display SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/sound.raw" SDL_DISKAUDIODELAY=0 \
  "$quarn" >"$work/quarn.log" 2>&1 &
quarnPid=$!

# The 3 s start-up pause comes first; after it the recording grows fast.
needed=$((kSilentBytes + kCheckedSongBytes))
for _ in $(seq 300); do
  size=$(stat -c %s "$work/sound.raw" 2>/dev/null || echo 0)
  [ "$size" -ge "$needed" ] && break
  kill -0 "$quarnPid" 2>/dev/null || break
  sleep 0.1
done
size=$(stat -c %s "$work/sound.raw" 2>/dev/null || echo 0)
if [ "$size" -lt "$needed" ]; then
  echo "error: only $size bytes of sound recorded, expected at least $needed"
  cat "$work/quarn.log"
  exit 1
fi

window=$(DISPLAY=$display xdotool search --name '^quarn$' | head -n 1)
[ -n "$window" ] || { echo "error: no quarn window"; exit 1; }
DISPLAY=$display xdotool key --window "$window" Escape
for _ in $(seq 100); do
  kill -0 "$quarnPid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$quarnPid" 2>/dev/null && { echo "error: quarn still running 10 s after Escape"; exit 1; }
status=0
wait "$quarnPid" || status=$?
quarnPid=""
[ "$status" -eq 0 ] || { echo "error: quarn exited with $status after Escape"; cat "$work/quarn.log"; exit 1; }

# Where the song begins: its first non-zero byte lines up with the
# recording's. Before it lie the program's two silent buffers and, first,
# whatever whole device buffers (1,024 samples) SDL records while the device
# starts up; nothing else may come between.
firstNonZero() { { cmp "$@" /dev/zero 2>/dev/null || true; } | sed -n 's/.*differ: byte \([0-9]*\),.*/\1/p'; }
inRecording=$(firstNonZero "$work/sound.raw")
inSong=$(firstNonZero -i 44:0 "$work/song.wav")
[ -n "$inRecording" ] && [ -n "$inSong" ] || { echo "error: no sound recorded"; exit 1; }
songStart=$((inRecording - inSong))
preRoll=$((songStart - kSilentBytes))
if [ "$preRoll" -lt 0 ] || [ $((preRoll % 2048)) -ne 0 ]; then
  echo "error: the song starts at byte $songStart, not 4 s (+ whole device buffers) in"
  exit 1
fi
# song.wav has a 44-byte header before its samples.
if ! cmp -n "$kCheckedSongBytes" -i "$songStart:44" "$work/sound.raw" "$work/song.wav"; then
  echo "error: the sound after the silent start differs from quarn-play render"
  exit 1
fi
echo "ok: $((preRoll / 2)) samples of device start-up, 4 s of silence, then the song sample for sample"
