#!/usr/bin/env bash
# Makes sure the fuzz build can run: clang-16 with its libFuzzer and sanitizer runtimes, and
# libc++ 16 (clang with libstdc++ 12 has no std::expected), besides the library's own build
# dependencies. Installs what is missing with apt-get (as root, or through sudo), saying what in
# one line; elsewhere names what is missing and stops. Usage: scripts/ensure-fuzz-deps.sh
set -euo pipefail

packages=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev)

"$(dirname "$0")/ensure-deps.sh" "${packages[@]}"
# simdjson is compiled with libc++ from its Debian source package.
"$(dirname "$0")/ensure-deb-src.sh"

# Elsewhere ensure-deps.sh names only the library's own dependencies.
if ! command -v clang++-16 >/dev/null 2>&1; then
  echo "error: the fuzz build needs clang++-16 with libFuzzer and libc++ 16 (${packages[*]})" >&2
  exit 1
fi
