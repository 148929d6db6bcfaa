# Sourced by scripts that need a private X display.
#   start_private_xvfb FIRST LAST
# Starts Xvfb (1600x1000x24, no TCP, no reset) on the first free display number in FIRST..LAST,
# waits for its socket, exports DISPLAY, and stops the server when the sourcing shell
# exits (an EXIT trap: the caller must not `exec` afterwards). Ranges keep concurrent
# users (tests, benches) apart.
# -noreset: by default the server resets when its last client goes and drops every
# connection still being set up at that moment, so a program started right after the
# previous one was killed could fail with "could not connect to display".
start_private_xvfb() {
  local first=$1 last=$2 n display=""
  for n in $(seq "$first" "$last"); do
    if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then
      display=$n
      break
    fi
  done
  if [[ -z "$display" ]]; then
    echo "no free X display number in $first..$last" >&2
    return 1
  fi
  Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  _qm_xvfb_pid=$!
  trap 'kill "$_qm_xvfb_pid" 2>/dev/null || true; wait "$_qm_xvfb_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    [[ -e /tmp/.X11-unix/X$display ]] && break
    sleep 0.05
  done
  if [[ ! -e /tmp/.X11-unix/X$display ]]; then
    echo "Xvfb did not start on :$display" >&2
    return 1
  fi
  export DISPLAY=":$display"
}
