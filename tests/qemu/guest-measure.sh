# Mode "measure" of the guest (sourced by guest-init.sh): what reaches QEMU's drive besides
# fwdl's own commands. Each step lies between marker commands (INQUIRY with an allocation
# length of 200 or more, see probe.c), which QEMU's trace of the drive shows, so the host
# can tell which commands arrived in which step. fwdl_disc=iso: an ISO 9660 disc is in the
# drive and gets mounted.
disc=$(sed -n 's/.*fwdl_disc=\([a-z]*\).*/\1/p' /proc/cmdline)
load_modules
node=$(wait_node QEMU 300)
echo "@@NODES qemu=$node"
facts "$node"
blk=$(ls "/sys/class/scsi_generic/${node##*/}/device/block" | head -n 1)
sr=/dev/$blk
poll=/sys/block/$blk/events_poll_msecs
window() {  # first marker, seconds
  probe mark "$node" "$1"
  sleep "$2"
  probe mark "$node" $(($1 + 1))
}

if [ "$disc" != iso ]; then
  # The kernel's own media-event polling at its default, at 100 ms and after writing 0.
  window 201 3
  echo 100 >"$poll"
  echo "@@POLL $(cat "$poll")"
  window 203 3
  # A pass of fwdl while the kernel polls every 100 ms.
  probe mark "$node" 205
  fwdl --sg="$node" --trace=/tmp/fwdl.trace 2 /image.bin -E -S </dev/null >/dev/null 2>&1
  echo "@@FWDL exit $?"
  probe mark "$node" 206
  echo "@@FWDLTRACE"
  cat /tmp/fwdl.trace
  echo "@@END"
  echo 0 >"$poll"
  echo "@@POLL $(cat "$poll")"
  sleep 0.5
  window 207 3
  # What the sr driver sends at open() and close() of the block node, and the sg node's.
  probe open "$sr" rdonly,nonblock "$node" 210
  probe open "$sr" rdonly,nonblock,excl "$node" 213
  probe open "$sr" rdwr,nonblock "$node" 216
  probe open "$node" rdwr,nonblock "$node" 219
  probe open "$sr" rdonly "$node" 222
else
  echo 0 >"$poll"
  probe open "$sr" rdonly,nonblock "$node" 230
  probe open "$sr" rdonly "$node" 233
  mkdir -p /mnt
  if mount -t iso9660 -o ro "$sr" /mnt; then echo "@@MOUNT ok $(ls /mnt)"; else echo "@@MOUNT failed"; fi
  probe open "$sr" rdonly,nonblock,excl "$node" 236
  probe open "$sr" rdonly,nonblock "$node" 239
  # fwdl on the sg node (as far as WRITE BUFFER) and on the block node of the mounted disc.
  probe mark "$node" 242
  run_case mounted_sg --sg="$node" 2 /image.bin -E -S
  run_case mounted_sr --sg="$sr" 2 /image.bin -S
  probe mark "$node" 243
  umount /mnt && echo "@@UMOUNT ok"
fi
