#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Sourced by run.sh and test.sh.

quillfen_packages=(
  cmake ninja-build g++ pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev zlib1g-dev libssl-dev
  cc65 libsdl2-dev libstb-dev libimgui-dev python3 curl unzip
  xvfb xauth x11-apps libgl1-mesa-dri libgl-dev xdotool fonts-lato
  clang libclang-rt-14-dev
  libnice-dev coturn
  libfreetype-dev fonts-noto-color-emoji
)

quillfen_install_missing() {
  local missing=()
  local p
  for p in "${quillfen_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

quillfen_jobs() {
  nproc 2>/dev/null || echo 2
}
