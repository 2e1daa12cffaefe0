#!/bin/busybox sh
# PID 1 of the test guest: runs the cases of its mode and prints each one's exit code and
# final screen between markers on the serial console, then powers off. A mode that is not
# here comes from /mode-MODE.sh (the measurements and the benchmark bring their own).
/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox --install -s /bin
export PATH=/bin
exec >/dev/console 2>&1
mode=$(sed -n 's/.*fwdl_mode=\([a-z]*\).*/\1/p' /proc/cmdline)
bus=$(sed -n 's/.*fwdl_bus=\([a-z]*\).*/\1/p' /proc/cmdline)
echo "@@BOOTED $mode $bus"

run_case() {  # name, then fwdl's arguments
  name=$1
  shift
  echo "@@CASE $name"
  fwdl --screen-dump=/tmp/screen "$@" </dev/null >/tmp/out 2>/tmp/err
  echo "@@EXIT $?"
  echo "@@STDERR"
  cat /tmp/err
  echo "@@SCREEN"
  [ -f /tmp/screen ] && cat /tmp/screen
  rm -f /tmp/screen
  echo "@@END"
}

# A --scan case: its standard output is the listing, kept as a part of its own.
scan_case() {  # name, then fwdl's arguments
  name=$1
  shift
  echo "@@CASE $name"
  fwdl "$@" </dev/null >/tmp/out 2>/tmp/err
  echo "@@EXIT $?"
  echo "@@STDERR"
  cat /tmp/err
  echo "@@STDOUT"
  cat /tmp/out
  echo "@@END"
}

# The sg node whose SCSI vendor begins with the given word.
sg_node() {
  for d in /sys/class/scsi_generic/sg*; do
    [ -e "$d/device/vendor" ] || continue
    case "$(cat "$d/device/vendor")" in "$1"*) echo "/dev/${d##*/}"; return ;; esac
  done
}

load_modules() {
  for m in $(cat /modules.order); do insmod "/modules/$m" 2>/dev/null; done
}

wait_node() {  # vendor, tenths of a second: a USB device is scanned a second after it appears
  n=0
  while [ -z "$(sg_node "$1")" ] && [ $n -lt "$2" ]; do n=$((n + 1)); sleep 0.1; done
  sg_node "$1"
}

# What the kernel says about the node's device: its SCSI identity, the block device behind
# it, the largest transfer of its queue and the media-event polling.
facts() {  # sg node
  d=/sys/class/scsi_generic/${1##*/}/device
  echo "@@FACT node $1"
  echo "@@FACT path $(readlink -f "$d")"
  for f in type vendor model; do echo "@@FACT $f $(cat "$d/$f")"; done
  blk=$(ls "$d/block" 2>/dev/null | head -n 1)
  echo "@@FACT block ${blk:-none}"
  [ -n "$blk" ] || return 0
  for f in max_hw_sectors_kb max_sectors_kb; do echo "@@FACT $f $(cat "$d/block/$blk/queue/$f")"; done
  echo "@@FACT events $(cat "/sys/block/$blk/events")"
  echo "@@FACT events_poll_msecs $(cat "/sys/block/$blk/events_poll_msecs")"
  echo "@@FACT events_dfl_poll_msecs $(cat /sys/module/block/parameters/events_dfl_poll_msecs)"
}

case "$mode" in
  raw)
    # No storage driver is loaded: nothing else drives the IDE ports.
    run_case raw_secondary_master 2 /image.bin -S
    run_case raw_primary_slave_absent 1 /image.bin -S
    run_case raw_emergency_write_refused 2 /image.bin -E -S
    scan_case raw_scan --scan /image.bin
    ;;
  sg)
    load_modules
    insmod /modules/scsi_debug.ko ptype=5 dev_size_mb=1 2>/dev/null
    n=0
    while [ -z "$(sg_node QEMU)" ] || [ -z "$(sg_node Linux)" ]; do
      n=$((n + 1)); [ $n -gt 100 ] && break; sleep 0.1
    done
    qemu_sg=$(sg_node QEMU)
    debug_sg=$(sg_node Linux)
    echo "@@NODES qemu=$qemu_sg debug=$debug_sg"
    facts "$qemu_sg"
    run_case raw_channel_claimed 2 /image.bin -S
    run_case sg_secondary_master --sg="$qemu_sg" 2 /image.bin -S
    run_case sg_emergency_write_refused --sg="$qemu_sg" 2 /image.bin -E -S
    run_case sg_not_a_cd --sg="$(sg_node ATA)" 2 /image.bin -S
    run_case sg_scsi_debug_whole_image --sg="$debug_sg" 2 /image.bin -E -S
    # The block node names the same drive; the run takes its sg node instead.
    blk=$(ls "/sys/class/scsi_generic/${qemu_sg##*/}/device/block" 2>/dev/null | head -n 1)
    run_case sg_block_node_mapped --sg="/dev/$blk" 2 /image.bin -S
    # The kernel's media polling is stopped for the run and put back afterwards.
    echo 100 >"/sys/block/$blk/events_poll_msecs"
    run_case sg_polling_put_back --sg="$qemu_sg" 2 /image.bin -S
    echo "@@CASE sg_polling_after"
    echo "@@EXIT 0"
    echo "@@STDERR"
    echo "events_poll_msecs after the run: $(cat "/sys/block/$blk/events_poll_msecs")"
    echo "@@END"
    echo -1 >"/sys/block/$blk/events_poll_msecs"
    # A mounted disc is refused. tmpfs takes any source, so the mount table names the drive's
    # block node without a medium that could be mounted.
    mkdir -p /mnt/cd
    mount -t tmpfs "/dev/$blk" /mnt/cd
    run_case sg_mounted_refused --sg="$qemu_sg" 2 /image.bin -S
    umount /mnt/cd
    scan_case sg_scan --scan /image.bin
    scan_case sg_scan_json --scan --json
    ;;
  bus)
    # QEMU's drive behind one more controller: the pass-through's cases that apply.
    load_modules
    node=$(wait_node QEMU 300)
    echo "@@NODES qemu=$node"
    facts "$node"
    # Behind EHCI (120 KB) the 128 KB image goes out only in 32 KB commands.
    narrow=""
    [ "$bus" = ehci ] && narrow=-B
    run_case "${bus}_secondary_master" --sg="$node" 2 /image.bin -S $narrow
    run_case "${bus}_emergency_write_refused" --sg="$node" 2 /image.bin -E -S
    run_case "${bus}_emergency_write_refused_32k" --sg="$node" 2 /image.bin -E -S -B
    scan_case "${bus}_scan" --scan
    ;;
  none) ;;
  *) [ -f "/mode-$mode.sh" ] && . "/mode-$mode.sh" ;;
esac
echo "@@DONE"
sync
poweroff -f
