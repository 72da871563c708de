#!/usr/bin/env bash
# Makes sure `apt-get source` can fetch Debian's source packages: adds deb-src entries beside the
# enabled binary sources when there are none, and runs apt-get update when the entries are there
# but not fetched yet. The Windows build needs it for all of its C dependencies, the fuzz build
# for simdjson (scripts/fetch-simdjson-source.sh). Usage: scripts/ensure-deb-src.sh
set -euo pipefail

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "error: Debian's source packages need Debian or Ubuntu (apt-get source)" >&2
  exit 1
fi
# apt-get source unpacks with dpkg-source.
if ! command -v dpkg-source >/dev/null 2>&1; then
  "$(dirname "$0")/ensure-deps.sh" dpkg-dev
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

if have_deb_src && apt-get source --print-uris -qq simdjson >/dev/null 2>&1; then
  exit 0
fi
if [[ "${sudo[*]}" == false ]]; then
  echo "error: no usable deb-src entry in the apt sources and not root; add one and run" \
    "apt-get update" >&2
  exit 1
fi
if ! have_deb_src; then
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
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
