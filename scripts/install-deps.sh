#!/usr/bin/env bash
# Installs the Debian packages that are missing; does nothing when they are there.
# Without arguments: what the build and the tests need. With arguments: those packages.
set -euo pipefail
packages=(g++ cmake make pkg-config libncurses-dev libgtest-dev libbenchmark-dev nlohmann-json3-dev
  libssl-dev tmux dpkg-dev man-db lintian qemu-system-x86 busybox-static cpio xz-utils python3)
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
