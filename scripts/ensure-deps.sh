#!/usr/bin/env bash
# Makes sure the build's dependencies are present. On Debian or Ubuntu the missing packages are
# installed with apt-get (as root, or through sudo); elsewhere the missing pieces are named and
# the build stops. Further Debian packages that a build of its own needs (the fuzz build's
# compiler) may be named; they are installed with the rest, in one go.
# Usage: scripts/ensure-deps.sh [PACKAGE...]
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libsqlite3-dev libutf8proc-dev nlohmann-json3-dev
          libsodium-dev libgtest-dev libgmock-dev libbenchmark-dev libicu-dev clang-format "$@")
# The Secret Service store (libsecret) and its tests, which run a real gnome-keyring-daemon on a
# private D-Bus session bus (dbus-run-session); secret-tool for looking at what the store wrote.
packages+=(libsecret-1-dev gnome-keyring libsecret-tools dbus)
# Reading Shopify's JSON.
packages+=(libsimdjson-dev)
# The HTTP layer (libcurl with OpenSSL), and its tests' loopback HTTPS servers (cpp-httplib,
# certificates made by the openssl command).
packages+=(libcurl4-openssl-dev libcpp-httplib-dev openssl)

if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  missing=()
  for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
  done
  [[ ${#missing[@]} -eq 0 ]] && exit 0
  echo "Installing missing build dependencies with apt-get: ${missing[*]}"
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
  exit 0
fi

# Not a Debian-like system: say what is missing and stop.
missing=()
for tool in cmake ninja c++ pkg-config openssl; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
for module in sqlite3 libutf8proc nlohmann_json libsodium gtest benchmark simdjson libcurl \
              cpp-httplib; do
  pkg-config --exists "$module" 2>/dev/null || missing+=("$module (development files)")
done
if [[ ${#missing[@]} -ne 0 ]]; then
  printf 'error: missing build dependencies: %s\n' "${missing[*]}" >&2
  echo "Install them with your system's package manager and run make again." >&2
  exit 1
fi
