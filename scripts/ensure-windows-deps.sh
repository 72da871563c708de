#!/usr/bin/env bash
# Makes sure the Windows cross-build can run: installs the mingw-w64 compilers, Wine, tclsh,
# dpkg-dev and the header-only JSON library with apt-get (as root, or through sudo), then lets
# scripts/ensure-deb-src.sh add deb-src entries for the system's Debian or Ubuntu archives when
# there are none, so that `apt-get source` can fetch the C dependencies that are compiled for
# Windows. Usage: scripts/ensure-windows-deps.sh
set -euo pipefail

packages=(g++-mingw-w64-x86-64-posix wine64 wine tcl dpkg-dev gcc make libgtest-dev libgmock-dev
          nlohmann-json3-dev cmake ninja-build)

# The sources come from apt-get source: only a Debian-like system can make this build.
if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "error: the Windows cross-build needs Debian or Ubuntu (apt-get source, mingw-w64, Wine)" >&2
  exit 1
fi

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  sudo=(false)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if [[ ${#missing[@]} -ne 0 ]]; then
  if [[ "${sudo[*]}" == false ]]; then
    echo "error: not root and no sudo; install these packages and run again: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Another apt run (a second build, an unattended upgrade) may hold the lock for a while: wait.
  apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900)
  "${apt[@]}" update -qq
  echo "Installing missing Windows build dependencies with apt-get: ${missing[*]}"
  "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# SQLite, utf8proc, libsodium and simdjson come from Debian's source packages.
"$(dirname "$0")/ensure-deb-src.sh"
