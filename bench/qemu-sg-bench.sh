#!/usr/bin/env bash
# The pass-through's step 4 against sg_write_buffer (sg3-utils): one WRITE BUFFER of the same
# image to scsi_debug's CD/DVD device in a QEMU guest (tests/qemu's kernel and initramfs),
# single commands of 64 KB and 288 KB, with scsi_debug answering at once, after its default
# delay of one jiffy and after 4 ms. Prints per case: fwdl's step 4, sg_write_buffer's run, their ratio, and the
# system calls per command of both. Printed, not judged.
#
# Usage: bench/qemu-sg-bench.sh [WORK_DIR]     (default: build-qemu in the repository)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
work=${1:-$repo/build-qemu}
mkdir -p "$work"
work=$(cd "$work" && pwd)
# shellcheck source=tests/qemu/guest-lib.sh
. "$repo/tests/qemu/guest-lib.sh"

"$repo/scripts/install-deps.sh" sg3-utils strace >/dev/null
guest_tools
guest_kernel
guest_binaries
extra=$work/bench-root
rm -rf "$extra" && mkdir -p "$extra"
for p in sg_write_buffer sg_turs strace; do guest_copy_dynamic "$extra" "$(command -v $p)"; done
for size in 65536 294912; do
  "$static/bin/fwimage" make --model QV-6210 --size $size -o "$extra/img$size.bin" >/dev/null
done
cp "$here/guest-bench.sh" "$extra/mode-bench.sh"
initrd=$work/initramfs-bench.gz
guest_initramfs "$initrd" "$extra/.:."
guest_accel "$initrd"
out=$work/bench.log
run_guest "${FWDL_BENCH_TIMEOUT:-600}" "$initrd" "$out" "fwdl_mode=bench fwdl_reps=${BENCH_QEMU_REPS:-7}"
grep -q '@@DONE' "$out" || { log "the benchmark guest did not finish (see $out)"; exit 1; }
python3 "$here/qemu-sg-report.py" "$accel" <"$out"
