#!/usr/bin/env bash
# With the kernel's media-event polling at 100 ms, no GET EVENT STATUS NOTIFICATION (4Ah)
# reaches QEMU's drive between fwdl's program change and its WRITE BUFFER (QEMU's own trace
# of the commands the device receives; PIIX IDE). The run stops the polling itself.
#
# Usage: tests/qemu/polling-window-test.sh WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?WORK_DIR}
"$here/measure-passthrough.sh" "$work" piix >"$work/polling-window.txt" 2>&1 || {
  cat "$work/polling-window.txt"
  exit 1
}
# The "(a)" block's own line of foreign commands in the window.
foreign=$(awk '/^\(a\)/ { a = 1 } /^\(b\)/ { a = 0 } a && /^  foreign: / { print; exit }' \
  "$work/measure-piix.txt")
echo "piix, polling at 100 ms, from CCh to WRITE BUFFER:${foreign#  foreign:}"
if [ -z "$foreign" ]; then
  echo "no window found"
  cat "$work/measure-piix.txt"
  exit 1
fi
if grep -q "4Ah" <<<"$foreign"; then
  cat "$work/measure-piix.txt"
  exit 1
fi
