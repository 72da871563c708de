#!/usr/bin/env bash
# Makes sure the Windows cross-build can run: installs the mingw-w64 compilers, Wine, tclsh,
# dpkg-dev and the header-only JSON library with apt-get (as root, or through sudo) and adds
# deb-src entries for the system's Debian or Ubuntu archives when there are none, so that
# `apt-get source` can fetch SQLite and utf8proc. Usage: scripts/ensure-windows-deps.sh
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

have_deb_src() {
  grep -Eqs '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

need_update=false
# deb-src entries added by hand may not have been fetched yet.
if have_deb_src && ! apt-get source --print-uris -qq sqlite3 >/dev/null 2>&1; then
  need_update=true
fi
if ! have_deb_src; then
  if [[ "${sudo[*]}" == false ]]; then
    echo "error: no deb-src entry in the apt sources and not root; add one and run again" >&2
    exit 1
  fi
  # Mirror every enabled binary source as a source-package source: deb822 stanzas get a
  # deb-src twin in a file of their own, one-line entries a deb-src line.
  echo "Adding deb-src entries beside the existing apt sources"
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -e "$file" ]] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb([ \t\n]|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$file" |
      "${sudo[@]}" tee "${file%.sources}-src.sources.tmp" >/dev/null
    if [[ -s "${file%.sources}-src.sources.tmp" ]]; then
      "${sudo[@]}" mv "${file%.sources}-src.sources.tmp" "${file%.sources}-src.sources"
    else
      "${sudo[@]}" rm -f "${file%.sources}-src.sources.tmp"
    fi
  done
  if [[ -f /etc/apt/sources.list ]]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
      "${sudo[@]}" tee /etc/apt/sources.list.d/deb-src.list >/dev/null
    [[ -s /etc/apt/sources.list.d/deb-src.list ]] ||
      "${sudo[@]}" rm -f /etc/apt/sources.list.d/deb-src.list
  fi
  have_deb_src || { echo "error: could not derive a deb-src entry from the apt sources" >&2; exit 1; }
  need_update=true
fi

[[ ${#missing[@]} -eq 0 && $need_update == false ]] && exit 0

if [[ "${sudo[*]}" == false ]]; then
  echo "error: not root and no sudo; install these packages and run again: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt run (a second build, an unattended upgrade) may hold the lock for a while: wait.
apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900)
"${apt[@]}" update -qq
if [[ ${#missing[@]} -ne 0 ]]; then
  echo "Installing missing Windows build dependencies with apt-get: ${missing[*]}"
  "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
