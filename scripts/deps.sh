#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Runs apt-get only when something is missing, and `apt-get update` at most once.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git clang libclang-rt-14-dev
  # Qt 5 and its pieces
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev libqt5svg5 qttranslations5-l10n
  # program services
  libspdlog-dev libfmt-dev libssl-dev libcpp-httplib-dev zlib1g-dev
  libsqlite3-dev libsqlitecpp-dev libsdl2-dev libsimdjson-dev
  # codec and media
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev ffmpeg
  libfftw3-dev libspeex-dev libspeexdsp-dev libyuv-dev libsonic-dev
  # QUIC
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # QUIC interop tests: Debian's ngtcp2 example programs (gtlsclient, gtlsserver); openssl
  # makes their test certificates
  ngtcp2-client ngtcp2-server openssl
  # data: pinyin readings and the embedded font
  unicode-data bzip2 fonts-wqy-microhei
  # tests and headless GUI
  libgtest-dev libgmock-dev xvfb xauth libgl1-mesa-dri x11-utils imagemagick
  # a private bus daemon for the suspend and resume test
  dbus-daemon
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ngtcp2-server enables a demo unit (ngtcp2d, on localhost:7777); the tests start their own
# servers on free ports, so keep it off where systemd runs.
if [ -d /run/systemd/system ] && systemctl is-enabled ngtcp2d >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO systemctl disable --now ngtcp2d >/dev/null 2>&1 || true
fi
