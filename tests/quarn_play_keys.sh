#!/usr/bin/env bash
# quarn-play's keys through a real terminal: the player runs in a tmux pane
# 60 columns wide with SDL's disk driver (at the pace of real time) as its
# sound device. Keys go in with `tmux send-keys`, the status line comes back
# with `capture-pane`; every wait polls with a time limit instead of relying
# on the timing of the sound.
#   tests/quarn_play_keys.sh QUARN_PLAY SONG [AY]
# (a song of a few minutes; it is listed twice, as a playlist of two; AY, a
# file of three songs, the second its first).
set -euo pipefail
quarnPlay=$1 song=$2 ay=${3:-}

command -v tmux >/dev/null || { echo "skipped: tmux is not installed"; exit 77; }
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

work=$(mktemp -d)
socket="$work/tmux.socket"
t() { tmux -S "$socket" "$@"; }
cleanup() {
  t kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "error: $*"
  echo "--- pane:"
  t capture-pane -p -t keys 2>/dev/null || true
  exit 1
}

# The status line: the pane's line that shows the volume.
status() { t capture-pane -p -t keys | grep ' vol ' | tail -n 1 || true; }
# waitFor PATTERN [TENTHS]: until the status line matches (grep -E).
waitFor() {
  local pattern=$1 tries=${2:-100}
  for _ in $(seq "$tries"); do
    status | grep -Eq -- "$pattern" && return 0
    sleep 0.1
  done
  fail "the status line never showed /$pattern/; it shows: $(status)"
}
# Position on the status line, in seconds.
position() { status | sed -n 's/.*  \([0-9]*\):\([0-9][0-9]\) \/ .*/\1 \2/p' | awk '{ print $1 * 60 + $2 }'; }
recorded() { stat -c %s "$work/sound.raw" 2>/dev/null || echo 0; }

t new-session -d -s keys -x 60 -y 12 \
  "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='$work/sound.raw' '$quarnPlay' '$song' '$song'; echo \$? >'$work/exit'; sleep 60"

waitFor '^1/2 .*0:0[0-9] / '
line=$(status)
[ "${#line}" -lt 60 ] || fail "the status line is ${#line} columns wide in a 60-column pane: $line"
# A song that names no author shows none, not an invented one.
case "$line" in *Unkonwn*) fail "the status line shows an invented author: $line" ;; esac

# Space pauses: the line says so and the sound stops growing.
t send-keys -t keys ' '
waitFor '\[paused\]'
sleep 0.5   # what was already queued plays out
before=$(recorded)
sleep 1
after=$(recorded)
[ "$after" -eq "$before" ] || fail "sound went on while paused ($before -> $after bytes)"
t send-keys -t keys ' '
for _ in $(seq 100); do [ "$(recorded)" -gt "$after" ] && break; sleep 0.1; done
[ "$(recorded)" -gt "$after" ] || fail "no sound after resuming"
status | grep -q '\[paused\]' && fail "still paused after the second space"

# Right seeks 10 s forward, left 10 s back.
from=$(position)
t send-keys -t keys Right
for _ in $(seq 50); do [ "$(position)" -ge $((from + 10)) ] && break; sleep 0.1; done
at=$(position)
[ "$at" -ge $((from + 10)) ] || fail "right took the position from $from s to $at s"
t send-keys -t keys Left
for _ in $(seq 50); do [ "$(position)" -lt "$at" ] && break; sleep 0.1; done
[ "$(position)" -lt "$at" ] || fail "left did not go back from $at s"

# + and - change the volume in steps of 2 dB.
t send-keys -t keys + +
waitFor 'vol \+4 dB'
t send-keys -t keys -
waitFor 'vol \+2 dB'

# The line follows a narrower terminal.
t resize-window -t keys -x 40
waitFor ' vol '
sleep 0.5
line=$(status)
[ "${#line}" -lt 40 ] || fail "after a resize to 40 columns the status line is ${#line} wide: $line"

# n and p go to the next and the previous song, q quits with exit code 0,
# and nothing typed was echoed into the pane.
t send-keys -t keys n
waitFor '^2/2 .*0:0[0-9] / '
t send-keys -t keys p
waitFor '^1/2 .*0:0[0-9] / '
t send-keys -t keys q
for _ in $(seq 100); do [ -s "$work/exit" ] && break; sleep 0.1; done
[ -s "$work/exit" ] || fail "quarn-play did not end after q"
[ "$(cat "$work/exit")" -eq 0 ] || fail "quarn-play exited with $(cat "$work/exit") after q"
if t capture-pane -p -t keys | grep -Eq '\^\[|\[C|\[D|^ *[nq+ -]+ *$'; then
  fail "typed keys were echoed"
fi

# With the song on standard input the keys come from the terminal all the
# same: 2 mutes channel B, h shows the keys, p late in a song goes back to
# its start.
t kill-session -t keys
rm -f "$work/exit"
t new-session -d -s keys -x 100 -y 30 \
  "cat '$song' | SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='$work/sound2.raw' '$quarnPlay' -; echo \$? >'$work/exit'; sleep 60"
waitFor '^standard input .*0:0[0-9] / '
t send-keys -t keys 2
waitFor 'mute b'
t send-keys -t keys 2
for _ in $(seq 50); do status | grep -q 'mute' || break; sleep 0.1; done
status | grep -q 'mute' && fail "2 did not unmute channel B"
t send-keys -t keys h
for _ in $(seq 50); do t capture-pane -p -t keys | grep -q 'these keys' && break; sleep 0.1; done
t capture-pane -p -t keys | grep -q 'these keys' || fail "h did not show the keys"
t send-keys -t keys Right
for _ in $(seq 50); do [ "$(position)" -ge 10 ] && break; sleep 0.1; done
[ "$(position)" -ge 10 ] || fail "right did not seek in a song from standard input"
t send-keys -t keys p
for _ in $(seq 50); do [ "$(position)" -lt 5 ] && break; sleep 0.1; done
[ "$(position)" -lt 5 ] || fail "p did not restart the song: at $(position) s"
t send-keys -t keys q
for _ in $(seq 100); do [ -s "$work/exit" ] && break; sleep 0.1; done
[ "$(cat "$work/exit" 2>/dev/null)" = 0 ] || fail "quarn-play on standard input did not end with 0 after q"
t kill-session -t keys

# render on a terminal shows the song, the time done of all and the time
# left; -q and a stderr that is no terminal show nothing. More than a day of the
# song take long enough to be seen, and Ctrl-C ends the render.
pane() { t capture-pane -p -t render 2>/dev/null || true; }
renderIn() {
  rm -f "$work/exit"
  t kill-session -t render 2>/dev/null || true
  t new-session -d -s render -x 80 -y 5 \
    "'$quarnPlay' render --exact --seconds 100000 $1 '$song' -o - >/dev/null $2; echo \$? >'$work/exit'; sleep 60"
}
renderIn "" ""

progress="rendering $song  [0-9]+:[0-9][0-9] / 1666:40, [0-9]+:[0-9][0-9] left"
for _ in $(seq 100); do pane | grep -Eq -- "$progress" && break; sleep 0.1; done
pane | grep -Eq -- "$progress" || fail "render showed no progress like /$progress/: $(pane)"
t send-keys -t render C-c
for _ in $(seq 100); do [ -s "$work/exit" ] && break; sleep 0.1; done
[ "$(cat "$work/exit" 2>/dev/null)" = 130 ] || fail "render did not end with 130 after Ctrl-C"
pane | grep -q 'rendering' && fail "the progress line was left on the screen: $(pane)"
for quiet in "-q|" "|2>'$work/render.err'"; do
  renderIn "${quiet%%|*}" "${quiet#*|}"
  sleep 1.5
  pane | grep -q 'rendering' && fail "render ${quiet} showed progress: $(pane)"
  t send-keys -t render C-c
  for _ in $(seq 100); do [ -s "$work/exit" ] && break; sleep 0.1; done
done
[ ! -s "$work/render.err" ] || fail "render wrote progress to a file: $(head -c 200 "$work/render.err")"

# A file of several songs is an entry per song, each told by its number and
# name; n and p move between them.
if [ -n "$ay" ]; then
  cp "$ay" "$work/songs.ay"
  rm -f "$work/exit"
  t new-session -d -s keys -x 100 -y 12 \
    "cd '$work' && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='$work/sound3.raw' '$quarnPlay' songs.ay; echo \$? >'$work/exit'; sleep 60"
  waitFor '^1/3 songs\.ay #1/3 Intro: A/B - Test Author \[.*\]  0:0[0-9] / 0:02 '
  t send-keys -t keys n
  waitFor '^2/3 songs\.ay #2/3 Theme - Test Author .* / 0:03 '
  t send-keys -t keys n
  waitFor '^3/3 songs\.ay #3/3 - Test Author .* / 0:01 '
  t send-keys -t keys q
  for _ in $(seq 100); do [ -s "$work/exit" ] && break; sleep 0.1; done
  [ "$(cat "$work/exit" 2>/dev/null)" = 0 ] || fail "quarn-play on an AY file did not end with 0 after q"
  t kill-session -t keys
fi
echo "ok: pause, seek, volume, resize, next, previous, quit; keys with the song on standard input, mute, help, restart; render progress${ay:+; the songs of an AY file}"

