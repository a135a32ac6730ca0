#!/usr/bin/env bash
# Installs what is missing, builds, starts the simulators and the client.
#
# The simulators (platform and devices, one process) serve sim/fixtures/demo.json on free
# loopback ports; the client runs from build/demo/bin with a system.ini that points at the
# platform and trusts its test CA, and reaches the devices through the play URLs it gets.
# With a display ($DISPLAY set) the client runs in the foreground until you close it.
# Without one (or with --headless) it runs under Xvfb with a private data folder, a
# screenshot of the screen is written (path printed), and everything is stopped again.
#
#   scripts/demo.sh [--headless] [--shot FILE] [--keep SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DEMO=$ROOT/build/demo

shot=$DEMO/halvex-demo.png
keep=0
headless=0
[ -n "${DISPLAY:-}" ] || headless=1
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1; shift ;;
    --shot) shot=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target Halvex halvex_licenses halvex_sim_app halvex_screenshot
BIN=$ROOT/build/release/bin

# The client reads system.ini beside its executable: give the demo its own folder so the
# build tree's program (used by the tests) keeps its defaults.
mkdir -p "$DEMO/bin"
cp -f "$BIN/Halvex" "$DEMO/bin/Halvex"
for extra in translation.bin "Open Source Software Licenses.pdf"; do
  if [ -f "$BIN/$extra" ]; then cp -f "$BIN/$extra" "$DEMO/bin/$extra"; fi
done

# Simulators on free ports; the port file appears once every server listens.
rm -f "$DEMO/sim.ports"
"$BIN/halvex_sim" --fixture "$ROOT/sim/fixtures/demo.json" --platform-port 0 --device-port 0 \
  --device-control-port 0 --port-file "$DEMO/sim.ports" --ca-out "$DEMO/sim-ca.pem" > "$DEMO/sim.log" 2>&1 &
sim_pid=$!
cleanup() { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
trap cleanup EXIT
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

export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
if [ "$headless" = 0 ]; then
  "$DEMO/bin/Halvex"
  exit $?
fi

# Headless: a private X server and data folder; wait for the login window, take the picture.
mkdir -p "$(dirname "$shot")" "$DEMO/data"
export XDG_DATA_HOME=$DEMO/data
export HALVEX_DEMO_BIN=$DEMO/bin HALVEX_DEMO_SHOT=$shot HALVEX_DEMO_KEEP=$keep HALVEX_SHOT_TOOL=$BIN/halvex_screenshot
xvfb-run -a -s "-screen 0 1920x1440x24 -dpi 96" bash -c '
  set -u
  export QT_QPA_PLATFORM=xcb
  "$HALVEX_DEMO_BIN/Halvex" > /dev/null 2>&1 & pid=$!
  trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null" EXIT
  for _ in $(seq 1 150); do
    if xwininfo -root -tree 2>/dev/null | grep -q "690x480+"; then break; fi
    if ! kill -0 $pid 2>/dev/null; then echo "Halvex exited early" >&2; exit 1; fi
    sleep 0.2
  done
  sleep 1  # let the first paint land
  "$HALVEX_SHOT_TOOL" "$HALVEX_DEMO_SHOT" || exit 1
  echo "Screenshot: $HALVEX_DEMO_SHOT"
  if [ "$HALVEX_DEMO_KEEP" -gt 0 ]; then sleep "$HALVEX_DEMO_KEEP"; fi
'
