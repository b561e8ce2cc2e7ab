#!/usr/bin/env bash
# Installs what building, running and testing Morvane needs on Debian 12.
# Idempotent: does nothing when everything is there already. Needs root (or sudo).
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev
  g++-mingw-w64-i686 wine wine32:i386 wine64 xvfb xauth x11-utils x11-xserver-utils
  imagemagick xdotool putty-tools openssh-server tigervnc-standalone-server
  tigervnc-viewer gvncviewer iproute2 procps fonts-wine python3 git)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
