#!/usr/bin/env bash
# Measures what reaches QEMU's CD/DVD drive through the pass-through besides fwdl's own
# commands, from QEMU's own trace of the commands the device receives:
#   (a) with events_poll_msecs at 100, the foreign commands between fwdl's program change
#       (CCh) and its WRITE BUFFER in an "-E -S" pass;
#   (b) the commands that open() and close() of the sr node send (O_RDONLY|O_NONBLOCK, with
#       O_EXCL, O_RDWR|O_NONBLOCK as fwdl opens an sr node, the sg node, a blocking open), and
#       with an ISO 9660 disc mounted: whether an O_EXCL open fails with EBUSY, and what fwdl
#       does on that drive;
#   (c) whether writing 0 to events_poll_msecs stops the media-event polling (4Ah).
# Not part of ctest: prints its findings, keeps the traces and guest logs in WORK_DIR.
#
# Usage: tests/qemu/measure-passthrough.sh [WORK_DIR [CONTROLLER...]]
#        controllers: piix ahci xhci uas ehci virtio (default: all)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=${1:-$repo/build-qemu}
mkdir -p "$work"
work=$(cd "$work" && pwd)
shift || true
controllers=("$@")
[ ${#controllers[@]} -gt 0 ] || controllers=(piix ahci xhci uas ehci virtio)
# shellcheck source=tests/qemu/guest-lib.sh
. "$here/guest-lib.sh"

"$repo/scripts/install-deps.sh" genisoimage >/dev/null
guest_tools
guest_kernel
guest_binaries
initrd=$work/initramfs-measure.gz
guest_initramfs "$initrd" "$here/guest-measure.sh:mode-measure.sh"
guest_accel "$initrd"

# A tiny disc of our own for the mounted case.
mkdir -p "$work/iso-root"
echo "atapi-fwdl measurement disc" >"$work/iso-root/readme.txt"
genisoimage -quiet -V FWDL_TEST -o "$work/tiny.iso" "$work/iso-root"

# The trace events that show each command the device receives: IDE's packet (PIIX, AHCI)
# and the SCSI layer's parsed request (usb-storage, UAS, virtio-scsi), or its refusal of a
# CDB it cannot parse (the vendor commands CCh and CFh).
printf '%s\n' ide_atapi_cmd_packet scsi_req_parsed scsi_req_parse_bad >"$work/trace-events"

for c in "${controllers[@]}"; do
  for disc in empty iso; do
    drive=(-drive if=none,id=cd,media=cdrom)
    [ "$disc" = iso ] && drive=(-drive if=none,id=cd,media=cdrom,file="$work/tiny.iso",format=raw,readonly=on)
    rm -f "$work/measure-$c-$disc.trace"
    # shellcheck disable=SC2046  # the drive arguments are words
    run_guest "$guest_timeout" "$initrd" "$work/measure-$c-$disc.log" \
      "fwdl_mode=measure fwdl_bus=$c fwdl_disc=$disc" "${drive[@]}" $(guest_drive_args "$c") \
      -trace events="$work/trace-events" -D "$work/measure-$c-$disc.trace" -msg timestamp=on &
  done
done
wait

for c in "${controllers[@]}"; do
  echo "==== $c"
  python3 "$here/measure-report.py" "$c" "$work/measure-$c-empty.log" \
    "$work/measure-$c-empty.trace" "$work/measure-$c-iso.log" "$work/measure-$c-iso.trace" |
    tee "$work/measure-$c.txt"
done
