# Sourced by the scripts that run the desktop app headless: the main job
# without a display, its benchmarks and the packaging tests.

# start_private_display WORK: starts Xvfb on a display of its own choosing
# (-displayfd), sets private_display_pid, exports DISPLAY and returns once
# the server is up. Fails when it does not come up. The server never resets
# (-noreset): programs run one after another on it, and while it resets after
# the last one left, the next cannot connect.
start_private_display() {
  local work=$1
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
  private_display_pid=$!
  for _ in $(seq 200); do
    [ -s "$work/display" ] && break
    sleep 0.05
  done
  [ -s "$work/display" ] || { echo "the virtual X server did not start" >&2; return 1; }
  export DISPLAY=":$(head -n 1 "$work/display")"
}

# private_app_environment WORK: the app's settings, state and caches under
# WORK, so a run leaves the user's own untouched. WebKit's web process
# sandbox cannot start as root (CI); the product keeps it everywhere else.
private_app_environment() {
  local work=$1
  export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache" NO_AT_BRIDGE=1
  if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
}
