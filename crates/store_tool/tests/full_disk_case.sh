#!/bin/sh
# service-store on a volume with no room left (a 16 KiB tmpfs in a mount namespace of its own):
# the error says that the disk is full, not only SQLite's "disk I/O error", with kind DiskFull
# and exit status 3. Skipped (77) where this process may not mount a file system.
#   full_disk_case.sh SERVICE_STORE WORK
set -u
tool=$1
work=$2
rm -rf "$work"
mkdir -p "$work/volume"
if ! unshare -m true 2>/dev/null; then
  echo "skipped: no right to make a mount namespace here"
  exit 77
fi
unshare -m sh -c '
  mount -t tmpfs -o size=16k tmpfs "$1" 2>/dev/null || exit 77
  cd "$1" || exit 1
  "$2" migrate --create --json store.db > "$3/out" 2> "$3/err"
  echo $? > "$3/status"' sh "$work/volume" "$tool" "$work"
ran=$?
if [ "$ran" -eq 77 ]; then
  echo "skipped: no right to mount a file system here"
  exit 77
fi
fail() {
  echo "$1"
  echo "--- stdout ---"; cat "$work/out"
  echo "--- stderr ---"; cat "$work/err"
  exit 1
}
[ "$ran" -eq 0 ] || fail "the volume could not be set up ($ran)"
[ "$(cat "$work/status")" = 3 ] || fail "exit status $(cat "$work/status"), expected 3"
grep -q '^error: the disk is full ([0-9]* KiB free): ' "$work/err" || fail "no word of a full disk"
grep -q '"kind": "DiskFull"' "$work/out" || fail "the JSON error's kind is not DiskFull"
exit 0
