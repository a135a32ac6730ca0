#!/usr/bin/env bash
# Installs what is missing, builds, starts the simulators and the client, signed in and
# showing live video.
#
# The simulators (platform and devices, one process) serve sim/fixtures/demo.json on free
# loopback ports; the client runs from build/demo/bin with a system.ini that points at the
# platform and trusts its test CA, and reaches the devices through the play URLs it gets.
# Its data folder is private (build/demo/data) and seeded anew on every run by
# halvex_demo_seed: a remembered login of demo/admin with auto-login on, and a saved wall
# of four cameras. So the client signs in by itself and reopens them on the wall.
# With a display ($DISPLAY set) the client runs in the foreground until you close it; a
# logout restarts it, and the simulators stay up until the last client has ended.
# Without one (or with --headless) it runs under Xvfb; once a tile has drawn its first
# picture (at most --wait seconds, default 60) a screenshot of the screen is written (path
# printed) and everything is stopped again. Without a picture in time it fails and prints
# the end of the client's log.
#
#   scripts/demo.sh [--headless] [--shot FILE] [--keep SECONDS] [--wait SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DEMO=$ROOT/build/demo

shot=$DEMO/halvex-demo.png
keep=0
wait=60
headless=0
[ -n "${DISPLAY:-}" ] || headless=1
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1; shift ;;
    --shot) shot=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --wait) wait=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target Halvex halvex_licenses halvex_sim_app halvex_screenshot \
  halvex_demo_seed
BIN=$ROOT/build/release/bin

# The client reads system.ini beside its executable: give the demo its own folder so the
# build tree's program (used by the tests) keeps its defaults.
mkdir -p "$DEMO/bin"
# Its canonical path: the client restarts itself by that path, and demo_clients matches it.
DEMO_BIN=$(cd "$DEMO/bin" && pwd -P)
cp -f "$BIN/Halvex" "$DEMO_BIN/Halvex"
# The seeding tool sits beside the client: it enciphers the remembered password with the
# keys the client will read (system.ini there, or the data folder's store key).
cp -f "$BIN/halvex_demo_seed" "$DEMO/bin/halvex_demo_seed"
for extra in translation.bin "Open Source Software Licenses.pdf"; do
  if [ -f "$BIN/$extra" ]; then cp -f "$BIN/$extra" "$DEMO/bin/$extra"; fi
done

# Simulators on free ports; the port file appears once every server listens.
rm -f "$DEMO/sim.ports"
"$BIN/halvex_sim" --fixture "$ROOT/sim/fixtures/demo.json" --platform-port 0 --device-port 0 \
  --device-control-port 0 --port-file "$DEMO/sim.ports" --ca-out "$DEMO/sim-ca.pem" > "$DEMO/sim.log" 2>&1 &
sim_pid=$!
# Clients started from the demo folder: the one started here and those it starts itself
# (a logout ends the client and starts a fresh one, detached, in a session of its own).
# One pgrep over the command lines: the client is started by its full path, and so is the
# client it starts itself (a restart runs its own executable's path). A scan that forks a
# readlink per /proc entry takes tens of seconds on a busy machine.
demo_client_pattern="^$(printf '%s' "$DEMO_BIN/Halvex" | sed 's/[][\\.*^$+?(){}|]/\\&/g')( |\$)"
demo_clients() {
  pgrep -f -- "$demo_client_pattern" || true
}
# Stops what the demo started: the clients still running (SIGTERM, their clean stop; at
# most 10 s), then the simulators.
cleanup() {
  local pids i
  pids=$(demo_clients)
  if [ -n "$pids" ]; then
    kill $pids 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      [ -n "$(demo_clients)" ] || break
      sleep 0.2
    done
    pids=$(demo_clients)
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  fi
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq 1 200); do
  [ -s "$DEMO/sim.ports" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "simulator failed:" >&2; cat "$DEMO/sim.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$DEMO/sim.ports" ] || { echo "simulator did not start" >&2; exit 1; }
read -r platform_port device_port control_port < "$DEMO/sim.ports"
cat > "$DEMO/bin/system.ini" <<INI
[platform]
url=https://127.0.0.1:$platform_port
caFile=$DEMO/sim-ca.pem
INI
echo "Platform simulator: https://127.0.0.1:$platform_port (enterprise code demo, account admin, password Admin@123)"
echo "Device simulator: 127.0.0.1:$device_port, control port $control_port"

# A private data folder, seeded anew: remembered auto-login of demo/admin and a saved wall
# of four cameras (the client reopens them after signing in).
cameras=4
rm -rf "$DEMO/data"
mkdir -p "$DEMO/data"
export XDG_DATA_HOME=$DEMO/data
"$DEMO/bin/halvex_demo_seed" --fixture "$ROOT/sim/fixtures/demo.json" --enterprise demo --account admin \
  --password 'Admin@123' --cameras "$cameras" --grid 4 > "$DEMO/seed.log" 2>&1 || {
  echo "seeding the data folder failed:" >&2; cat "$DEMO/seed.log" >&2; exit 1; }
tail -n 1 "$DEMO/seed.log"

export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
if [ "$headless" = 0 ]; then
  status=0
  "$DEMO_BIN/Halvex" || status=$?
  # "退出登录" ends this client and starts a new one that signs in again: the simulators
  # stay up until the last client from the demo folder has ended (Ctrl+C stops them all).
  while [ -n "$(demo_clients)" ]; do sleep 1; done
  exit "$status"
fi

# Headless: a private X server; wait until a tile has drawn its first picture (the
# client's log line "Window: <camera> first picture drawn, WxH"), then take the picture.
mkdir -p "$(dirname "$shot")"
export HALVEX_DEMO_BIN=$DEMO_BIN HALVEX_DEMO_SHOT=$shot HALVEX_DEMO_KEEP=$keep HALVEX_SHOT_TOOL=$BIN/halvex_screenshot
export HALVEX_DEMO_WAIT=$wait HALVEX_DEMO_CAMERAS=$cameras
export HALVEX_DEMO_LOG=$XDG_DATA_HOME/Corvane/Halvex/Log/app.log
xvfb-run -a -s "-screen 0 1920x1440x24 -dpi 96" bash -c '
  set -u
  export QT_QPA_PLATFORM=xcb
  "$HALVEX_DEMO_BIN/Halvex" > /dev/null 2>&1 & pid=$!
  trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null" EXIT
  pictures() { local n; n=$(grep -c "first picture drawn" "$HALVEX_DEMO_LOG" 2>/dev/null); echo "${n:-0}"; }
  fail() {
    echo "$1" >&2
    echo "--- end of the client log ($HALVEX_DEMO_LOG) ---" >&2
    tail -n 40 "$HALVEX_DEMO_LOG" >&2 2>/dev/null || echo "(no log)" >&2
    exit 1
  }
  # The log is flushed every few seconds; poll it five times a second.
  ticks=$((HALVEX_DEMO_WAIT * 5))
  for ((i = 0; i < ticks; i++)); do
    [ "$(pictures)" -gt 0 ] && break
    kill -0 $pid 2>/dev/null || fail "Halvex exited early"
    sleep 0.2
  done
  [ "$(pictures)" -gt 0 ] || fail "No picture in a tile after ${HALVEX_DEMO_WAIT} s"
  # The first picture is on screen; give the other cameras of the wall a little longer.
  for ((i = 0; i < 50 && $(pictures) < HALVEX_DEMO_CAMERAS; i++)); do sleep 0.2; done
  sleep 1  # let the last paints land
  echo "Tiles with a picture: $(pictures) of $HALVEX_DEMO_CAMERAS"
  "$HALVEX_SHOT_TOOL" "$HALVEX_DEMO_SHOT" || exit 1
  echo "Screenshot: $HALVEX_DEMO_SHOT"
  if [ "$HALVEX_DEMO_KEEP" -gt 0 ]; then sleep "$HALVEX_DEMO_KEEP"; fi
'
