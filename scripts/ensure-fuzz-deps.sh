#!/usr/bin/env bash
# Makes sure the fuzz build can run: clang-16 with its libFuzzer and sanitizer runtimes, and
# libc++ 16 (clang with libstdc++ 12 has no std::expected), besides the library's own build
# dependencies. Installs what is missing with apt-get (as root, or through sudo), saying what in
# one line; elsewhere names what is missing and stops. Usage: scripts/ensure-fuzz-deps.sh
set -euo pipefail

"$(dirname "$0")/ensure-deps.sh"

packages=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev)

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  if ! command -v clang++-16 >/dev/null 2>&1; then
    echo "error: the fuzz build needs clang++-16 with libFuzzer and libc++ 16 (${packages[*]})" >&2
    exit 1
  fi
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "Installing missing fuzz build dependencies with apt-get: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "error: not root and no sudo; install these packages and run again: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
