# Sourced by the microphone demo and the benchmarks. A private PulseAudio server
# for one run: its own runtime, state and home folders and its socket under
# WORK, no system daemon, no autospawn, and as its only input the pipe
# source "mic" at WORK/mic.fifo (mono float32 at 48 kHz).

# sound_server_environment WORK: points every sound client of this shell
# and its children at the server in WORK (whether it runs yet or not).
sound_server_environment() {
  local work=$1
  mkdir -p "$work/run" "$work/state" "$work/home"
  chmod 700 "$work/run"
  echo "autospawn = no" > "$work/client.conf"
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" PULSE_RUNTIME_PATH="$work/run" \
    PULSE_STATE_PATH="$work/state" PULSE_CLIENTCONFIG="$work/client.conf" \
    PULSE_SERVER="unix:$work/native" DBUS_SESSION_BUS_ADDRESS="" DISPLAY=""
}

# start_sound_server WORK [PULSEAUDIO OPTION...]: starts the server in the
# background, sets sound_server_pid and returns once it answers. When it does
# not come up: stops it, shows its log on standard error and fails.
start_sound_server() {
  local work=$1
  shift
  sound_server_environment "$work"
  # -n: no default configuration, only the modules named here. Runs as root
  # too (it warns, and keeps to the folders above).
  pulseaudio -n --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 "$@" \
    --log-target="file:$work/server.log" \
    -L "module-native-protocol-unix socket=$work/native auth-anonymous=1" \
    -L "module-pipe-source source_name=mic file=$work/mic.fifo format=float32le rate=48000 channels=1" &
  sound_server_pid=$!
  for _ in $(seq 300); do
    pactl info >/dev/null 2>&1 && return 0
    kill -0 "$sound_server_pid" 2>/dev/null || break
    sleep 0.02
  done
  kill "$sound_server_pid" 2>/dev/null && wait "$sound_server_pid" 2>/dev/null
  echo "pulseaudio did not start:" >&2
  if [ -f "$work/server.log" ]; then cat "$work/server.log" >&2; fi
  return 1
}

# sine_bed FEED: what the benchmarks measure against. A fresh WORK folder in
# $work, the server started in it, FEED writing a sine into its input, and
# a trap that stops whatever was added to the pids array and removes WORK
# when the script ends.
sine_bed() {
  local feed=$1
  work=$(mktemp -d "${TMPDIR:-/tmp}/velto-bench-XXXXXX")
  pids=()
  trap sine_bed_cleanup EXIT
  start_sound_server "$work"
  pids+=("$sound_server_pid")
  "$feed" "$work/mic.fifo" 0.5 &
  pids+=($!)
}

sine_bed_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
