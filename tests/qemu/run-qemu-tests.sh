#!/usr/bin/env bash
# Integration tests of the hardware backends against QEMU's own CD/DVD drive, in small Linux
# guests: the raw-port backend in a guest without storage drivers, the pass-through backend
# in one with them (and the kernel's scsi_debug CD/DVD device for a whole WRITE BUFFER), and
# the pass-through to QEMU's drive behind AHCI, USB (xHCI with usb-storage and with UAS, an
# EHCI bridge) and virtio-scsi. Installs what it needs, bounds every guest run, prints what
# the kernel says about each node, and ends with "N passed, N failed".
#
# Usage: tests/qemu/run-qemu-tests.sh [WORK_DIR]     (default: build-qemu in the repository)
#        FWDL_QEMU_RECHECK=1 ... checks the logs of the last run again without running guests.
# shellcheck disable=SC2034  # the xfail_ variables are read through ${!var} in xcheck
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=${1:-$repo/build-qemu}
mkdir -p "$work"
work=$(cd "$work" && pwd)
# shellcheck source=tests/qemu/guest-lib.sh
. "$here/guest-lib.sh"

buses=(ahci xhci uas ehci virtio)
initrd=$work/initramfs.gz
prepare() {
  guest_tools
  guest_kernel
  guest_binaries
  guest_initramfs "$initrd"
  truncate -s 16M "$work/disk.img"
}

# ---- Guests -----------------------------------------------------------------------------
# The raw-port guest and the PIIX pass-through guest (with an IDE disk and scsi_debug), then
# QEMU's drive behind each other controller, in parallel (each guest is one host thread).
run_guests() {
  guest_accel "$initrd"
  # shellcheck disable=SC2054  # QEMU's option values hold commas
  empty_cd=(-drive if=none,id=cd,media=cdrom)
  jobs=$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))
  started=0
  start_guest() {  # output file, kernel arguments, QEMU arguments
    if [ "$started" -ge "$jobs" ]; then wait -n || true; fi
    started=$((started + 1))
    run_guest "$guest_timeout" "$initrd" "$@" &
  }
  # shellcheck disable=SC2046  # the drive arguments are words
  start_guest "$work/raw.log" fwdl_mode=raw "${empty_cd[@]}" $(guest_drive_args piix)
  # shellcheck disable=SC2046
  start_guest "$work/sg.log" fwdl_mode=sg "${empty_cd[@]}" $(guest_drive_args piix) \
    -drive if=none,id=hd,file="$work/disk.img",format=raw -device ide-hd,drive=hd,bus=ide.0,unit=0
  # A blank disc in these drives: without a medium QEMU's SCSI CD/DVD drive answers WRITE
  # BUFFER with NOT READY (02-3A-00) instead of refusing the operation code.
  truncate -s 1M "$work/blank.iso"
  # shellcheck disable=SC2054
  blank_cd=(-drive if=none,id=cd,media=cdrom,file="$work/blank.iso",format=raw,readonly=on)
  for b in "${buses[@]}"; do
    # shellcheck disable=SC2046
    start_guest "$work/$b.log" "fwdl_mode=bus fwdl_bus=$b" "${blank_cd[@]}" $(guest_drive_args "$b")
  done
  wait
}

if [ -z "${FWDL_QEMU_RECHECK:-}" ]; then
  prepare
  run_guests
fi


# ---- Checks -----------------------------------------------------------------------------
passed=0
failed=0
xfailed=0

# The part of a log that belongs to one case: "EXIT", "STDERR", "SCREEN" or "STDOUT".
section() {  # log, case, part
  tr -d '\r' <"$1" | awk -v c="$2" -v p="$3" '
    /^@@CASE / { inside = ($2 == c); part = ""; next }
    inside && /^@@EXIT / { if (p == "EXIT") print $2; next }
    inside && /^@@STDERR/ { part = "STDERR"; next }
    inside && /^@@SCREEN/ { part = "SCREEN"; next }
    inside && /^@@STDOUT/ { part = "STDOUT"; next }
    inside && /^@@END/ { inside = 0; next }
    inside && part == p { print }'
}

# One screen row (0-24) of a case's final screen, without trailing blanks.
screen_row() {  # log, case, row
  section "$1" "$2" SCREEN | awk -v r="$3" 'NR == r + 1 { sub(/ +$/, ""); print; exit }'
}

# Whether a case's run holds what it must: its exit code, then for each wanted text either
# a fixed string anywhere on the screen or on stderr, "@ROW=TEXT" (the row is exactly TEXT)
# or "@ROW~TEXT" (the row begins with TEXT). Sets $missing.
holds() {  # log, case, expected exit code, wanted texts
  local logf=$1 name=$2 code=$3 text got want row rest line
  shift 3
  missing=""
  got=$(section "$logf" "$name" EXIT)
  text=$(section "$logf" "$name" SCREEN; section "$logf" "$name" STDERR; section "$logf" "$name" STDOUT)
  [ "$got" = "$code" ] || missing="exit code $got, wanted $code; "
  for want in "$@"; do
    if [[ $want =~ ^@([0-9]+)([=~])(.*)$ ]]; then
      row=${BASH_REMATCH[1]} rest=${BASH_REMATCH[3]}
      line=$(screen_row "$logf" "$name" "$row")
      if [ "${BASH_REMATCH[2]}" = "=" ]; then
        [ "$line" = "$rest" ] || missing+="row $row is \"$line\", wanted \"$rest\"; "
      else
        [[ $line == "$rest"* ]] || missing+="row $row is \"$line\", wanted \"$rest...\"; "
      fi
    else
      grep -qF -- "$want" <<<"$text" || missing+="no \"$want\"; "
    fi
  done
  [ -z "$missing" ]
}

show_case() {  # log, case
  tr -d '\r' <"$1" | sed -n "/^@@CASE $2\$/,/^@@END/p" | head -40
}

check_case() {  # log, check name, case, expected exit code, wanted texts
  local logf=$1 name=$2 case_name=$3
  shift 3
  if holds "$logf" "$case_name" "$@"; then
    passed=$((passed + 1)); echo "PASS $name"
  else
    failed=$((failed + 1)); echo "FAIL $name: $missing"
    show_case "$logf" "$case_name"
  fi
}

check() {  # log, case, expected exit code, wanted texts
  local logf=$1 name=$2
  shift 2
  check_case "$logf" "$name" "$name" "$@"
}

# A check of behaviour that is not there yet, under its own variable: while the variable is
# 1 a failure is reported as XFAIL and counts apart; a pass is an XPASS and fails the suite,
# so that the fix sets the variable to 0 and the check counts as any other.
xcheck() {  # variable, log, check name, case, expected exit code, wanted texts
  local var=$1 logf=$2 name=$3 case_name=$4
  shift 4
  if [ "${!var}" != 1 ]; then check_case "$logf" "$name" "$case_name" "$@"; return; fi
  if holds "$logf" "$case_name" "$@"; then
    failed=$((failed + 1)); echo "XPASS $name: it holds now; set $var=0"
  else
    xfailed=$((xfailed + 1)); echo "XFAIL $name: $missing"
  fi
}

banner=" ****** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ******"
qemu_id='           "QEMU    QEMU DVD-ROM    2.5+"'
qemu_scsi_id='           "QEMU    QEMU CD-ROM     2.5+"'
not_supported="        2. Check Vendor         NG: This drive is not supported."
refused='                                   "INVALID COMMAND OPERATION CODE"'
# Raw ports' screen of a WRITE BUFFER that QEMU refuses at its packet: the refusal on the
# send step's row, nothing on the flash write's.
refused_rows=("@14=        4. Send  Rom Code       ERROR : Sense=05-20-00" "@15=$refused"
  "@16=        5. Write Rom Code")
for log_name in raw sg; do
  check "$work/$log_name.log" ${log_name}_secondary_master 1 \
    "        1. Set Secondary Master OK" "$not_supported" "$qemu_id" "$banner"
done
check "$work/raw.log" raw_primary_slave_absent 1 \
  "        1. Set Primary Slave    ERROR : Drive is not present" "$banner"
# Raw ports: QEMU refuses WRITE BUFFER right after the packet, before any data.
check "$work/raw.log" raw_emergency_write_refused 1 "Emergency Mode," "${refused_rows[@]}" \
  "$banner"
# Pass-through: the kernel hands the drive command and data at once; the refusal comes back
# within the adapter's window and shows on the send step's row, as on raw ports.
check "$work/sg.log" sg_emergency_write_refused 1 "Emergency Mode," "${refused_rows[@]}" \
  "$banner"
check "$work/sg.log" sg_block_node_mapped 1 "is driven through its SCSI generic node /dev/sg" \
  "$not_supported" "$qemu_id"
check "$work/sg.log" sg_polling_put_back 1 "$not_supported"
check "$work/sg.log" sg_polling_after 0 "events_poll_msecs after the run: 100"
check "$work/sg.log" sg_mounted_refused 1 "is mounted on /mnt/cd; unmount it first"
check "$work/sg.log" raw_channel_claimed 1 'held by the kernel driver "ata_piix"' \
  "/sys/bus/pci/devices/0000:00:01.1/driver/unbind" "--allow-claimed-channel"
# sysfs already calls the disk a disk: refused before its INQUIRY.
check "$work/sg.log" sg_not_a_cd 1 "is a SCSI device of type 00h, not a CD/DVD device"
# scsi_debug takes WRITE BUFFER mode 5: the whole image goes out through the data-out path.
check "$work/sg.log" sg_scsi_debug_whole_image 1 \
  '           "Linux   scsi_debug' "        4. Send  Rom Code       OK" \
  "        5. Write Rom Code       OK"

# QEMU's drive behind each controller. With -B the first 32 KB command already fails at its
# completion on row 14, as on raw ports.
for b in "${buses[@]}"; do
  id=$qemu_scsi_id
  [ "$b" = ahci ] && id=$qemu_id
  check "$work/$b.log" "${b}_secondary_master" 1 \
    "        1. Set Secondary Master OK" "$not_supported" "$id" "$banner"
  check "$work/$b.log" "${b}_emergency_write_refused_32k" 1 "Emergency Mode," \
    "${refused_rows[@]}" "$banner"
done

# The pass-through takes every data-out block before it runs the command; a WRITE BUFFER
# that the drive refuses at its packet comes back within the adapter's window and shows on
# row 14, as on raw ports. QEMU's SCSI CD/DVD drive (USB, UAS, virtio-scsi) refuses a command
# of more than 64 KB with 05-24-00. Behind EHCI (120 KB at most) the 128 KB command is not
# sent at all: the run is refused before any drive command, naming -B.
refused_rows_scsi=("@14=        4. Send  Rom Code       ERROR : Sense=05-24-00"
  '@15=                                   "INVALID FIELD IN COMMAND PACKET"'
  "@16=        5. Write Rom Code")
check_case "$work/ahci.log" ahci_refusal_on_row_14 ahci_emergency_write_refused 1 \
  "${refused_rows[@]}" "$banner"
for b in xhci uas virtio; do
  check_case "$work/$b.log" "${b}_refusal_on_row_14" "${b}_emergency_write_refused" 1 \
    "${refused_rows_scsi[@]}" "$banner"
done
check_case "$work/ehci.log" ehci_refused_before_any_command ehci_emergency_write_refused 1 \
  "The path to the drive carries at most 122880 bytes in one command;" \
  "Run again with option -B to send it in commands of 32 KB."

# ---- --scan: each drive found as a run would find it, nothing changed --------------------
# Raw ports in the guest without storage drivers: QEMU's drive at the secondary master, not
# in the drive table; the primary channel is empty.
scan_raw=("2 secondary master, raw ports" '    identity "QEMU    QEMU DVD-ROM    2.5+"'
  "    model    not a supported drive" "    file     NG: This drive is not supported."
  "0 primary master, raw ports: nothing answers")
check "$work/raw.log" raw_scan 1 "${scan_raw[@]}"
# With ata_piix loaded the raw channels are refused, and the nodes of type 5 are listed with
# their sr names, host and transport: QEMU's drive and scsi_debug, not the IDE disk.
check "$work/sg.log" sg_scan 1 \
  'secondary channel, raw ports: not probed: ' 'held by the kernel driver "ata_piix"' \
  "(/dev/sr0), pass-through, ata (ata_piix), transfers up to " \
  '    identity "QEMU    QEMU DVD-ROM    2.5+"' '    identity "Linux   scsi_debug' \
  "    file     NG: This drive is not supported." \
  "primary channel, raw ports: not probed: held by the kernel driver \"ata_piix\"; fwdl 0 FILE"
check "$work/sg.log" sg_scan_json 0 '"host":"ata_piix"' '"transport":"ata"' \
  '"channel":"secondary","note":"held by the kernel driver' \
  '"identity":"QEMU    QEMU DVD-ROM    2.5+"' '"status":"drive"' '"supported":false'
for b in "${buses[@]}"; do
  case $b in
    ahci) place="pass-through, ata (ahci)" ;;
    uas) place="pass-through, usb, transfers" ;;  # the uas host has no name in sysfs
    virtio) place="pass-through, virtio (virtio_scsi)" ;;
    *) place="pass-through, usb (usb-storage)" ;;
  esac
  id='    identity "QEMU    QEMU CD-ROM     2.5+"'
  [ "$b" = ahci ] && id='    identity "QEMU    QEMU DVD-ROM    2.5+"'
  # No file: a drive found is a scan that found something.
  check "$work/$b.log" "${b}_scan" 0 "$place" "$id" "    model    not a supported drive"
done
if [ -n "$(tr -d '\r' <"$work/sg.log" | sed -n '/^@@CASE sg_scan$/,/^@@END/p' | grep -F 'identity "ATA')" ]; then
  failed=$((failed + 1)); echo "FAIL sg_scan_skips_the_disk: the IDE disk (type 0) is listed"
fi

# ---- What each node is, and what its refused WRITE BUFFER shows now ---------------------
for b in piix "${buses[@]}"; do
  logf=$work/$b.log case_name=${b}_emergency_write_refused
  [ "$b" = piix ] && logf=$work/sg.log case_name=sg_emergency_write_refused
  tr -d '\r' <"$logf" | awk -v b="$b" '
    /^@@FACT / { k = $2; sub(/^@@FACT [^ ]+ /, ""); sub(/ +$/, ""); v[k] = $0 }
    END {
      printf "node %-6s %s (%s) type %s \"%s\" \"%s\"\n", b, v["node"], v["block"], v["type"], v["vendor"], v["model"]
      printf "            max_hw_sectors_kb %s, max_sectors_kb %s, events %s, events_poll_msecs %s (events_dfl_poll_msecs %s)\n",
        v["max_hw_sectors_kb"], v["max_sectors_kb"], v["events"], v["events_poll_msecs"], v["events_dfl_poll_msecs"]
      printf "            %s\n", v["path"]
    }'
  echo "            -E -S now: row 14 \"$(screen_row "$logf" "$case_name" 14)\""
  echo "                       row 16 \"$(screen_row "$logf" "$case_name" 16)\""
done

echo "qemu: $xfailed expected failures (XFAIL)"
echo "qemu: $passed passed, $failed failed"
[ "$failed" = 0 ]
