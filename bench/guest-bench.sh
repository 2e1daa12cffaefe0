# Mode "bench" of the QEMU guest (sourced by tests/qemu/guest-init.sh): one WRITE BUFFER of
# an image to scsi_debug's CD/DVD device (ptype=5), by fwdl and by sg_write_buffer, at
# once without scsi_debug's response delay, at its default (one jiffy: 4 ms at Debian's
# HZ=250) and at 4 ms per command (ndelay). Prints @@ lines that
# bench/qemu-sg-bench.sh turns into figures.
#
# Debian's scsi_debug raises a UNIT ATTENTION (06-3F-16) after every mode-5 WRITE BUFFER, so
# the second command of a series fails for both tools: each timed run is one command, and a
# TEST UNIT READY (sg_turs, not timed) takes the UNIT ATTENTION before the next.
reps=$(sed -n 's/.*fwdl_reps=\([0-9]*\).*/\1/p' /proc/cmdline)
reps=${reps:-5}
load_modules
for setting in immediate:delay=0 default:delay=1 4ms:ndelay=4000000; do
  name=${setting%%:*}
  insmod /modules/scsi_debug.ko ptype=5 dev_size_mb=1 "${setting#*:}"
  node=$(wait_node Linux 100)
  echo "@@NODE $name $node $(cat /sys/bus/pseudo/drivers/scsi_debug/delay) $(cat /sys/bus/pseudo/drivers/scsi_debug/ndelay)"
  for size in 65536 294912; do
    image=/img$size.bin
    sg_turs "$node" >/dev/null 2>&1
    i=0
    while [ $i -lt "$reps" ]; do
      i=$((i + 1))
      sg_turs "$node" >/dev/null 2>&1
      rm -f /tmp/trace
      # shellcheck disable=SC2046  # probe prints two words: microseconds, exit code
      set -- $(probe time fwdl --sg="$node" --trace=/tmp/trace 2 "$image" -E -S)
      # Step 4 is the WRITE BUFFER's line: its duration runs from the command to its status.
      line=$(grep ' 3B 05 ' /tmp/trace | tail -n 1)
      echo "@@FWDL $name $size $i $1 $2 ${line##*(}"
      sg_turs "$node" >/dev/null 2>&1
      # shellcheck disable=SC2046
      set -- $(probe time sg_write_buffer --mode=5 --in="$image" --length="$size" "$node")
      echo "@@SGWB $name $size $i $1 $2"
    done
    # System calls: the whole pass (-c), and every call with its time (-T) for the commands.
    sg_turs "$node" >/dev/null 2>&1
    rm -f /tmp/trace
    strace -f -c -o /tmp/count fwdl --sg="$node" --trace=/tmp/trace 2 "$image" -E -S \
      </dev/null >/dev/null 2>&1
    echo "@@CALLS fwdl $name $size $(awk '$NF == "total" { print $4 }' /tmp/count)" \
      "$(grep -c '^ *[0-9]*\.[0-9]* .. *[0-9A-F][0-9A-F] ' /tmp/trace)"
    sg_turs "$node" >/dev/null 2>&1
    strace -f -tt -T -o /tmp/calls fwdl --sg="$node" --trace=/tmp/trace 2 "$image" -E -S \
      </dev/null >/dev/null 2>&1
    echo "@@STRACE fwdl $name $size"
    cat /tmp/calls
    echo "@@END"
    sg_turs "$node" >/dev/null 2>&1
    strace -c -o /tmp/count sg_write_buffer --mode=5 --in="$image" --length="$size" "$node" \
      >/dev/null 2>&1
    echo "@@CALLS sg_write_buffer $name $size $(awk '$NF == "total" { print $4 }' /tmp/count) 1"
    sg_turs "$node" >/dev/null 2>&1
    strace -T -o /tmp/calls sg_write_buffer --mode=5 --in="$image" --length="$size" "$node" \
      >/dev/null 2>&1
    echo "@@STRACE sg_write_buffer $name $size"
    cat /tmp/calls
    echo "@@END"
  done
  rmmod scsi_debug
  n=0
  while [ -n "$(sg_node Linux)" ] && [ $n -lt 50 ]; do n=$((n + 1)); sleep 0.1; done
done
