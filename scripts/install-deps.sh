#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when missing.
set -euo pipefail

packages=(cmake g++ make pkg-config qt6-base-dev libqt6sql6-sqlite libqt6sql6-psql libgl-dev
  libsqlite3-dev libpq-dev libsodium-dev libgnutls28-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev postgresql xvfb xauth fonts-dejavu-core
  clang libclang-rt-14-dev llvm  # clang, its fuzzer and sanitizer runtimes, llvm-symbolizer
  # the end-to-end test at a real X server: a window manager, keys through XTest, the
  # accessibility bus, pictures of the window
  openbox xdotool dbus-daemon at-spi2-core python3-pyatspi python3-xlib)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
  # Without a cached password sudo asks for it on the terminal.
  sudo_cmd=(sudo)
else
  echo "error: these Debian packages are missing and cannot be installed without root or sudo:" >&2
  echo "  ${missing[*]}" >&2
  echo "Install them (apt-get install ${missing[*]}) and run again." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
