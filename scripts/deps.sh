#!/usr/bin/env bash
# Installs what building and testing tolv needs on a Debian machine (run as root).
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config googletest libgtest-dev libbenchmark-dev
      libavformat-dev libavcodec-dev libavutil-dev ffmpeg libde265-examples)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
