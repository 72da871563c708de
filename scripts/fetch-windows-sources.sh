#!/usr/bin/env bash
# Fetches the Debian source packages of SQLite, utf8proc and libsodium into DIR, once per Debian
# version, generates SQLite's single-file amalgamation from the patched tree (so Debian's fixes are
# in it) and writes DIR/sources.cmake, which tells the Windows build where the sources are.
# Needs deb-src entries in the apt sources (scripts/ensure-windows-deps.sh adds them), tclsh,
# make and a native C compiler. Usage: scripts/fetch-windows-sources.sh DIR
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$1"
dir=$(cd "$1" && pwd)

apt_source=(apt-get -qq)
# As root, apt drops to the _apt user for downloads, which cannot write into a build folder.
[[ $(id -u) -eq 0 ]] && apt_source+=(-o APT::Sandbox::User=root)

# The version apt would fetch now, read from the name of its .dsc file.
debian_version() {
  local dsc
  dsc=$(apt-get source --print-uris -qq "$1" 2>/dev/null | awk '$2 ~ /\.dsc$/ { print $2; exit }')
  if [[ -z "$dsc" ]]; then
    echo "error: apt knows no source package '$1'; add a deb-src entry and run apt-get update" \
      "(scripts/ensure-windows-deps.sh does both)" >&2
    return 1
  fi
  dsc=${dsc%.dsc}
  echo "${dsc#*_}"
}

# Unpacks PACKAGE=VERSION into DIR/PACKAGE-VERSION/src (Debian's patches applied) unless a
# complete copy is already there; prints that folder.
fetch() {
  local package=$1 version=$2
  local target="$dir/$package-$version"
  if [[ ! -f "$target/.fetched" ]]; then
    rm -rf "$target"
    local scratch
    scratch=$(mktemp -d "$dir/.fetch-$package.XXXXXX")
    (cd "$scratch" && "${apt_source[@]}" source "$package=$version" >/dev/null)
    local tree
    tree=$(find "$scratch" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [[ -n "$tree" ]] || { echo "error: apt-get source $package unpacked nothing" >&2; exit 1; }
    mkdir -p "$target"
    mv "$tree" "$target/src"
    rm -rf "$scratch"
    touch "$target/.fetched"
  fi
  echo "$target"
}

sqlite_version=$(debian_version sqlite3)
sqlite=$(fetch sqlite3 "$sqlite_version")
if [[ ! -f "$sqlite/amalgamation/.generated" ]]; then
  echo "Generating sqlite3.c from Debian's sqlite3 $sqlite_version"
  rm -rf "$sqlite/amalgamation" "$sqlite/generate"
  mkdir -p "$sqlite/generate" "$sqlite/amalgamation"
  # The tree's own makefile, without configure: only the host tools that write the
  # amalgamation are built, with the build machine's compiler.
  make -s -C "$sqlite/generate" -f ../src/main.mk TOP=../src BCC=gcc TCC=gcc \
    TCCX="gcc -I. -I../src/src" TCLSH_CMD=tclsh NAWK=awk AR=ar THREADLIB=-lpthread \
    sqlite3.c >"$sqlite/generate.log" 2>&1 ||
    { tail -n 20 "$sqlite/generate.log" >&2; echo "error: generating sqlite3.c failed" >&2; exit 1; }
  cp "$sqlite/generate/sqlite3.c" "$sqlite/generate/sqlite3.h" "$sqlite/src/src/sqlite3ext.h" \
    "$sqlite/amalgamation/"
  rm -rf "$sqlite/generate"
  touch "$sqlite/amalgamation/.generated"
fi

utf8proc_version=$(debian_version utf8proc)
utf8proc=$(fetch utf8proc "$utf8proc_version")

sodium_version=$(debian_version libsodium)
sodium=$(fetch libsodium "$sodium_version")

cat >"$dir/sources.cmake.new" <<CMAKE
# Written by scripts/fetch-windows-sources.sh: the Debian sources the Windows build compiles.
set(SERVICE_WINDOWS_SQLITE3_DEBIAN_VERSION "$sqlite_version")
set(SERVICE_WINDOWS_SQLITE3_DIR "$sqlite/amalgamation")
set(SERVICE_WINDOWS_UTF8PROC_DEBIAN_VERSION "$utf8proc_version")
set(SERVICE_WINDOWS_UTF8PROC_DIR "$utf8proc/src")
set(SERVICE_WINDOWS_SODIUM_DEBIAN_VERSION "$sodium_version")
set(SERVICE_WINDOWS_SODIUM_DIR "$sodium/src")
CMAKE
# Rewrite only on change, so that an unchanged result does not make CMake configure again.
if cmp -s "$dir/sources.cmake.new" "$dir/sources.cmake"; then
  rm "$dir/sources.cmake.new"
else
  mv "$dir/sources.cmake.new" "$dir/sources.cmake"
fi
