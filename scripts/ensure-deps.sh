#!/usr/bin/env bash
# Makes sure the build's dependencies are present. On Debian or Ubuntu the missing packages are
# installed with apt-get (as root, or through sudo); elsewhere the missing pieces are named and
# the build stops. Further Debian packages that a build of its own needs (the fuzz build's
# compiler) may be named; they are installed with the rest, in one go.
# Usage: scripts/ensure-deps.sh [--dev] [PACKAGE...]
#   without --dev: what building and installing the library and the tools needs (make install)
#   with --dev:    that, and what the tests, benchmarks and format checks need (make test)
set -euo pipefail

dev=false
if [[ ${1:-} == --dev ]]; then
  dev=true
  shift
fi

# Building the library and the tools, one group a line.
build_packages=(cmake ninja-build g++ pkg-config)
build_packages+=(libsqlite3-dev libutf8proc-dev libsodium-dev)
# The Secret Service store (libsecret).
build_packages+=(libsecret-1-dev)
# Reading Shopify's JSON.
build_packages+=(libsimdjson-dev)
# The tools' --json.
build_packages+=(nlohmann-json3-dev)
# The HTTP layer (libcurl with OpenSSL) and service-sync's webhook listener (cpp-httplib).
build_packages+=(libcurl4-openssl-dev libcpp-httplib-dev)

# Tests, benchmarks and checks, one group a line.
dev_packages=(libgtest-dev libgmock-dev libbenchmark-dev libicu-dev clang-format)
# The Secret Service tests run a real gnome-keyring-daemon on a private D-Bus session bus
# (dbus-run-session); secret-tool for looking at what the store wrote.
dev_packages+=(gnome-keyring libsecret-tools dbus)
# The manual pages' test renders them.
dev_packages+=(man-db)
# The network tests' loopback HTTPS servers use certificates made by the openssl command.
dev_packages+=(openssl)

packages=("${build_packages[@]}")
if $dev; then
  packages+=("${dev_packages[@]}")
fi
packages+=("$@")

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
tools=(cmake ninja c++ pkg-config)
if $dev; then
  tools+=(openssl)
fi
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
modules=(sqlite3 libutf8proc nlohmann_json libsodium simdjson libcurl cpp-httplib)
if $dev; then
  modules+=(gtest benchmark)
fi
for module in "${modules[@]}"; do
  pkg-config --exists "$module" 2>/dev/null || missing+=("$module (development files)")
done
if [[ ${#missing[@]} -ne 0 ]]; then
  printf 'error: missing dependencies: %s\n' "${missing[*]}" >&2
  echo "Install them with your system's package manager and run make again." >&2
  exit 1
fi
