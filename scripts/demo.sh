#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client.
#
# With a display ($DISPLAY set) the client runs in the foreground until you close it.
# Without one it runs under Xvfb, a screenshot of the screen is written (path printed),
# and the client is stopped again.
#
#   scripts/demo.sh [--shot FILE] [--keep SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

shot=$PWD/build/demo/halvex-demo.png
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --shot) shot=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target Halvex halvex_screenshot
BIN=$PWD/build/release/bin
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}

if [ -n "${DISPLAY:-}" ] && [ "${1:-}" != "--headless" ]; then
  exec "$BIN/Halvex"
fi

# Headless: run on a private X server, wait for the login window, take the picture.
mkdir -p "$(dirname "$shot")"
export HALVEX_DEMO_BIN=$BIN HALVEX_DEMO_SHOT=$shot HALVEX_DEMO_KEEP=$keep
exec xvfb-run -a -s "-screen 0 1920x1440x24 -dpi 96" bash -c '
  set -u
  export QT_QPA_PLATFORM=xcb
  "$HALVEX_DEMO_BIN/Halvex" & pid=$!
  trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null" EXIT
  for _ in $(seq 1 150); do
    if xwininfo -root -tree 2>/dev/null | grep -q "690x480+"; then break; fi
    if ! kill -0 $pid 2>/dev/null; then echo "Halvex exited early" >&2; exit 1; fi
    sleep 0.2
  done
  sleep 1  # let the first paint land
  "$HALVEX_DEMO_BIN/halvex_screenshot" "$HALVEX_DEMO_SHOT" || exit 1
  echo "Screenshot: $HALVEX_DEMO_SHOT"
  if [ "$HALVEX_DEMO_KEEP" -gt 0 ]; then sleep "$HALVEX_DEMO_KEEP"; fi
'
