#!/usr/bin/env bash
# Installs what building and testing tolv needs on a Debian machine (run as root).
set -euo pipefail
# clang and libclang-rt-14-dev (libFuzzer of Debian 12's clang) build the
# fuzzers, whose encoding target decodes through libde265-dev; time measures
# peak memory in the command-line tests.
pkgs=(g++ cmake ninja-build pkg-config googletest libgtest-dev libbenchmark-dev
      libavformat-dev libavcodec-dev libavutil-dev ffmpeg libde265-examples
      clang libclang-rt-14-dev libde265-dev time)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
