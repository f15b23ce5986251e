#!/usr/bin/env bash
# Installs a build of tolv into a temporary prefix, checks what was installed
# (the public header alone under include/, the library, tolvcli, tolv.pc, the
# CMake package), builds examples/encode_raw.cpp against the installed tree
# once through pkg-config and once through find_package(tolv), encodes a small
# generated clip with each and decodes both streams with FFmpeg.
#
# usage: check_install.sh <cmake> <build dir> <source dir> <work dir> <c++ compiler> <generator>
set -u
cmake=$1 build=$2 src=$3 work=$4 cxx=$5 generator=$6
frames=5 w=64 h=48

fail() { echo "FAIL: $*"; exit 1; }
command -v ffmpeg > /dev/null || { echo "skipped: no ffmpeg"; exit 77; }
command -v pkg-config > /dev/null || { echo "skipped: no pkg-config"; exit 77; }

rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" > install.log 2>&1 || { cat install.log; fail "cmake --install"; }

# Only the public header is installed.
headers=$(cd "$prefix" && find . -name '*.h' -o -name '*.hpp' | sort)
[ "$headers" = "./include/tolv.h" ] || fail "installed headers: $headers"
[ -z "$(find "$prefix/include" -mindepth 1 ! -name tolv.h)" ] || fail "more than tolv.h under include/"
[ -x "$prefix/bin/tolvcli" ] || fail "no bin/tolvcli"
pc=$(find "$prefix" -name tolv.pc | head -n 1)
[ -n "$pc" ] || fail "no tolv.pc"
libdir=$(dirname "$(dirname "$pc")")
ls "$libdir"/libtolv.a "$libdir"/libtolv.so > /dev/null 2>&1 || ls "$libdir"/libtolv.* > /dev/null 2>&1 \
  || fail "no libtolv in $libdir"
for f in tolvConfig.cmake tolvConfigVersion.cmake tolvTargets.cmake; do
  [ -f "$libdir/cmake/tolv/$f" ] || fail "no $f"
done

# A shared libtolv is found through the library path.
export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
"$prefix/bin/tolvcli" -V > tolvcli.out 2>&1 || { cat tolvcli.out; fail "installed tolvcli -V"; }

# 1. pkg-config.
export PKG_CONFIG_PATH=$(dirname "$pc")
flags=$(pkg-config --cflags --libs tolv) || fail "pkg-config --cflags --libs tolv"
echo "pkg-config: $flags" > pkg-config.txt
# shellcheck disable=SC2086
"$cxx" -std=c++20 -O1 -Wall -Wextra -Werror -o encode_raw_pc "$src/examples/encode_raw.cpp" $flags \
  > pc-build.log 2>&1 || { cat pkg-config.txt pc-build.log; fail "building the example with pkg-config"; }

# 2. find_package(tolv).
"$cmake" -S "$src/examples" -B cmake-build -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release > cmake-build.log 2>&1 \
  || { cat cmake-build.log; fail "configuring examples/ against the installed tolv"; }
grep -q "^tolv_DIR:PATH=$libdir/cmake/tolv\$" cmake-build/CMakeCache.txt \
  || fail "find_package(tolv) did not use the installed package: $(grep '^tolv_DIR' cmake-build/CMakeCache.txt)"
"$cmake" --build cmake-build >> cmake-build.log 2>&1 || { cat cmake-build.log; fail "building examples/"; }

ffmpeg -v error -y -f lavfi -i "testsrc2=size=${w}x${h}:rate=25" -frames:v $frames -pix_fmt yuv420p \
  -f rawvideo clip.yuv || fail "cannot generate the clip"

check_stream() {  # <encoder> <stream> [params]
  "$1" $w $h clip.yuv "$2" ${3:+"$3"} > "$2.enc.log" 2>&1 || { cat "$2.enc.log"; fail "$1 $3"; }
  ffmpeg -v error -i "$2" -f null - > "$2.dec.log" 2>&1 || { cat "$2.dec.log"; fail "decoding $2"; }
  [ ! -s "$2.dec.log" ] || { cat "$2.dec.log"; fail "decoder messages on $2"; }
  n=$(ffmpeg -v error -i "$2" -fps_mode passthrough -f framemd5 - 2> /dev/null | grep -vc '^#')
  [ "$n" -eq $frames ] || fail "$2 decodes to $n pictures, expected $frames"
}
check_stream ./encode_raw_pc out_pc.hevc
check_stream cmake-build/encode_raw out_cmake.hevc
check_stream ./encode_raw_pc out_params.hevc "qp=32 bframes=2 ref=2"

# Failures end with a non-zero status.
./encode_raw_pc $w $h clip.yuv bad.hevc "no-such-parameter=1" > bad.log 2>&1 && fail "bad parameter accepted"
./encode_raw_pc $w $h missing.yuv bad.hevc > bad.log 2>&1 && fail "missing input accepted"
head -c 1000 clip.yuv > short.yuv
./encode_raw_pc $w $h short.yuv bad.hevc > bad.log 2>&1 && fail "truncated picture accepted"
echo "install check passed"
exit 0
