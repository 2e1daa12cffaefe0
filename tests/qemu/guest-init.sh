#!/bin/busybox sh
# PID 1 of the test guest: runs the cases of its mode and prints each one's exit code and
# final screen between markers on the serial console, then powers off.
/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox --install -s /bin
export PATH=/bin
exec >/dev/console 2>&1
mode=$(sed -n 's/.*fwdl_mode=\([a-z]*\).*/\1/p' /proc/cmdline)
echo "@@BOOTED $mode"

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

# The sg node whose SCSI vendor begins with the given word.
sg_node() {
  for d in /sys/class/scsi_generic/sg*; do
    [ -e "$d/device/vendor" ] || continue
    case "$(cat "$d/device/vendor")" in "$1"*) echo "/dev/${d##*/}"; return ;; esac
  done
}

case "$mode" in
  raw)
    # No storage driver is loaded: nothing else drives the IDE ports.
    run_case raw_secondary_master 2 /image.bin -S
    run_case raw_primary_slave_absent 1 /image.bin -S
    run_case raw_emergency_write_refused 2 /image.bin -E -S
    ;;
  sg)
    for m in $(cat /modules.order); do insmod "/modules/$m" 2>/dev/null; done
    insmod /modules/scsi_debug.ko ptype=5 dev_size_mb=1 2>/dev/null
    n=0
    while [ -z "$(sg_node QEMU)" ] || [ -z "$(sg_node Linux)" ]; do
      n=$((n + 1)); [ $n -gt 100 ] && break; sleep 0.1
    done
    qemu_sg=$(sg_node QEMU)
    debug_sg=$(sg_node Linux)
    echo "@@NODES qemu=$qemu_sg debug=$debug_sg"
    run_case raw_channel_claimed 2 /image.bin -S
    run_case sg_secondary_master --sg="$qemu_sg" 2 /image.bin -S
    run_case sg_emergency_write_refused --sg="$qemu_sg" 2 /image.bin -E -S
    run_case sg_not_a_cd --sg="$(sg_node ATA)" 2 /image.bin -S
    run_case sg_scsi_debug_whole_image --sg="$debug_sg" 2 /image.bin -E -S
    ;;
esac
echo "@@DONE"
sync
poweroff -f
