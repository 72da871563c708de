#!/usr/bin/env bash
# Fetches Debian's simdjson source package into DIR, once per Debian version, and writes
# DIR/simdjson-source.cmake, which names the folder that holds its single-file library
# (singleheader/simdjson.h and simdjson.cpp). The builds that cannot link Debian's libsimdjson
# compile it from there: the Windows cross-build, and the fuzz build, whose libc++ does not match
# the libstdc++ that libsimdjson was built with. Needs deb-src entries in the apt sources
# (scripts/ensure-deb-src.sh adds them). Usage: scripts/fetch-simdjson-source.sh DIR
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$1"
dir=$(cd "$1" && pwd)

apt_source=(apt-get -qq)
# As root, apt drops to the _apt user for downloads, which cannot write into a build folder.
[[ $(id -u) -eq 0 ]] && apt_source+=(-o APT::Sandbox::User=root)

dsc=$(apt-get source --print-uris -qq simdjson 2>/dev/null | awk '$2 ~ /\.dsc$/ { print $2; exit }')
if [[ -z "$dsc" ]]; then
  echo "error: apt knows no source package 'simdjson'; add a deb-src entry and run apt-get" \
    "update (scripts/ensure-deb-src.sh does both)" >&2
  exit 1
fi
dsc=${dsc%.dsc}
version=${dsc#*_}

target="$dir/simdjson-$version"
if [[ ! -f "$target/.fetched" ]]; then
  rm -rf "$target"
  scratch=$(mktemp -d "$dir/.fetch-simdjson.XXXXXX")
  (cd "$scratch" && "${apt_source[@]}" source "simdjson=$version" >/dev/null)
  tree=$(find "$scratch" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [[ -n "$tree" && -f "$tree/singleheader/simdjson.cpp" ]] ||
    { echo "error: apt-get source simdjson gave no singleheader/simdjson.cpp" >&2; exit 1; }
  mkdir -p "$target"
  mv "$tree" "$target/src"
  rm -rf "$scratch"
  touch "$target/.fetched"
fi

cat >"$dir/simdjson-source.cmake.new" <<CMAKE
# Written by scripts/fetch-simdjson-source.sh: the simdjson sources to compile.
set(SERVICE_SIMDJSON_DEBIAN_VERSION "$version")
set(SERVICE_SIMDJSON_SOURCE_DIR "$target/src/singleheader")
CMAKE
# Rewrite only on change, so that an unchanged result does not make CMake configure again.
if cmp -s "$dir/simdjson-source.cmake.new" "$dir/simdjson-source.cmake"; then
  rm "$dir/simdjson-source.cmake.new"
else
  mv "$dir/simdjson-source.cmake.new" "$dir/simdjson-source.cmake"
fi
