#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the project needs.
# Idempotent: asks apt only for what is missing, and says nothing when all is present.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git ca-certificates mold
  clang libclang-rt-14-dev
  # format and static checks (scripts/check-format.sh, scripts/check-tidy.sh)
  clang-format clang-tidy-22
  # libraries
  libssl-dev openssl nlohmann-json3-dev libsqlite3-dev zlib1g-dev
  qt6-base-dev qt6-declarative-dev qt6-websockets-dev qcoro-qt6-dev
  # voice capture (Qt Multimedia on PulseAudio) and playback (its GStreamer backend); the voice
  # tests run their own PulseAudio daemon with a null sink and a pipe source
  qt6-multimedia-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio
  pulseaudio pulseaudio-utils
  # the QML modules the app's screens import at run time, Qt Quick Test for their tests, and the
  # QML tools (qmllint, qmlformat)
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-controls qml6-module-qttest
  qt6-declarative-dev-tools
  # fonts for Chinese and emoji (without them both show as boxes)
  fonts-noto-cjk fonts-noto-color-emoji
  libboost1.81-dev
  # keychain items and the vault master key (Secret Service client); the vault tests run a real
  # gnome-keyring-daemon on a private dbus-daemon
  libsecret-1-dev gnome-keyring dbus-daemon
  # desktop proxy settings (GSettings) for the system proxy of the Linux host
  libglib2.0-dev gsettings-desktop-schemas
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  librubberband-dev
  # peer data channels: webrtcbin (plugins-bad) with libnice; its headers come only with
  # libgstreamer-plugins-bad1.0-dev, whose hard dependencies are large
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-good gstreamer1.0-nice
  libgstreamer-plugins-bad1.0-dev
  # the TURN server of the tests and of ./run.sh
  coturn
  tinyproxy nginx wrk
  # the vault benchmark's reference (secret-tool)
  libsecret-tools
  # the host's notification tests: a private session bus and a notification server double
  dbus python3-dbusmock
  # the host's network-path test: routes changed in a network namespace of its own
  iproute2
)
# Callers may name more packages (scripts/install-generator-deps.sh does).
packages+=("$@")

# One dpkg-query for all of them: asking package by package took seconds on every run.
mapfile -t installed < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" \
    2>/dev/null | sed -n 's/^installed //p')
missing=()
for p in "${packages[@]}"; do
  [[ " ${installed[*]} " == *" $p "* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
