# Sourced by the X smoke tests. start_xvfb DIR [WxH] starts a virtual X server
# of exactly 640x480 (or WxH) on a display number the server picks and locks itself
# (-displayfd), so tests running side by side never race for one; it sets
# DISPLAY and xvfb_pid and logs to DIR/xvfb.log. stop_xvfb ends it. The
# server never resets (-noreset): by default it does whenever its last client
# leaves, and a program that connects just then finds no display.
start_xvfb() {
  local dir=$1 size=${2:-640x480} number="" _
  : >"$dir/display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  # The number is written once the server accepts connections.
  for _ in $(seq 200); do
    number=$(head -n 1 "$dir/display")
    [ -n "$number" ] && [ "$(wc -l <"$dir/display")" -ge 1 ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$number" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "error: Xvfb did not start" >&2
    sed 's/^/  xvfb: /' "$dir/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$number"
}

stop_xvfb() {
  [ -n "${xvfb_pid:-}" ] || return 0
  end_process "$xvfb_pid"
  xvfb_pid=""
}

# end_process PID: ends a program the test started, for certain: SIGTERM,
# then SIGKILL if it is still there half a second later.
end_process() {
  local pid=$1 _
  kill "$pid" 2>/dev/null || return 0
  for _ in 1 2 3 4 5; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 0
}
