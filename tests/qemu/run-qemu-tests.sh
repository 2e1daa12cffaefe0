#!/usr/bin/env bash
# Integration tests of the hardware backends against QEMU's own IDE CD/DVD drive, in small
# Linux guests: the raw-port backend in a guest without storage drivers, the pass-through
# backend in one with them (and the kernel's scsi_debug CD/DVD device for a whole WRITE
# BUFFER). Installs what it needs, bounds every guest run, prints "N passed, N failed".
#
# Usage: tests/qemu/run-qemu-tests.sh [WORK_DIR]     (default: build-qemu in the repository)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=${1:-$repo/build-qemu}
cache=$work/cache
guest_timeout=${FWDL_QEMU_TIMEOUT:-150}
mkdir -p "$cache"

log() { echo "qemu-tests: $*" >&2; }

# ---- Tools --------------------------------------------------------------------------------
need=()
command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
dpkg -s busybox-static >/dev/null 2>&1 || need+=(busybox-static)
command -v cpio >/dev/null || need+=(cpio)
command -v xz >/dev/null || need+=(xz-utils)
if [ ${#need[@]} -gt 0 ]; then
  log "installing ${need[*]}"
  if [ "$(id -u)" != 0 ]; then log "needs root to install ${need[*]}"; exit 1; fi
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
busybox=/bin/busybox

# ---- Kernel: Debian's, unpacked; the uncompressed vmlinux boots through its PVH entry ----
if [ ! -f "$cache/vmlinux" ] || [ ! -d "$cache/modules" ]; then
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  [ -n "$pkg" ] || { apt-get update -qq >/dev/null; pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'); }
  log "fetching $pkg"
  rm -rf "$cache/deb" "$cache/unpacked" && mkdir -p "$cache/deb"
  (cd "$cache/deb" && apt-get download "$pkg" >/dev/null)
  dpkg-deb -x "$cache"/deb/*.deb "$cache/unpacked"
  python3 - "$cache"/unpacked/boot/vmlinuz-* "$cache/vmlinux" <<'PY'
import lzma, sys
data = open(sys.argv[1], "rb").read()
at = data.find(b"\xfd7zXZ\x00")
out = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
assert out[:4] == b"\x7fELF", "no ELF kernel inside the bzImage"
open(sys.argv[2], "wb").write(out)
PY
  moddir=$(echo "$cache"/unpacked/lib/modules/*)
  mkdir -p "$cache/modules"
  python3 "$here/module-order.py" "$moddir" ata_piix sr_mod sg crct10dif_generic scsi_debug \
    >"$cache/modules/order.full"
  while read -r m; do cp "$moddir/$m" "$cache/modules/"; done <"$cache/modules/order.full"
  rm -rf "$cache/deb" "$cache/unpacked"
fi

# ---- The tool: a static build for the initramfs, and an image made by our own tool ------
static=$work/static
cmake -S "$repo" -B "$static" -DFWDL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PROJECT_INCLUDE="$here/static.cmake" >/dev/null
cmake --build "$static" -j"${FWDL_JOBS:-8}" --target fwdl fwimage >/dev/null
"$static/bin/fwimage" make --model QV-6210 -o "$work/image.bin" >/dev/null

# ---- Initramfs --------------------------------------------------------------------------
root=$work/initramfs
rm -rf "$root" && mkdir -p "$root/bin" "$root/modules"
cp "$busybox" "$root/bin/busybox"
cp "$static/bin/fwdl" "$root/bin/fwdl"
cp "$here/guest-init.sh" "$root/init"
cp "$work/image.bin" "$root/image.bin"
cp "$cache"/modules/*.ko "$root/modules/"
grep -v scsi_debug "$cache/modules/order.full" | xargs -n1 basename >"$root/modules.order"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"
truncate -s 16M "$work/disk.img"

# ---- Guests -----------------------------------------------------------------------------
accel=tcg
if [ -r /dev/kvm ] && [ -w /dev/kvm ] && [ -z "${FWDL_QEMU_TCG:-}" ]; then accel=kvm; fi

run_guest() {  # time limit, mode, output file, extra QEMU arguments
  local limit=$1 mode=$2 out=$3
  shift 3
  timeout "$limit" qemu-system-x86_64 -accel "$accel" -M pc -m 512 -smp 1 \
    -nographic -no-reboot -nodefaults -serial stdio \
    -kernel "$cache/vmlinux" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1 fwdl_mode=$mode" \
    -drive if=none,id=cd,media=cdrom -device ide-cd,drive=cd,bus=ide.1,unit=0 \
    "$@" </dev/null >"$out" 2>&1 || true
}

# /dev/kvm can open while nested KVM cannot run a guest: a KVM guest that has not finished in
# a short time is run again under TCG.
if [ "$accel" = kvm ]; then
  run_guest 20 raw "$work/raw.log"
  if ! grep -q '@@DONE' "$work/raw.log"; then
    log "KVM did not run the guest; using TCG"
    accel=tcg
  fi
fi
[ "$accel" = tcg ] && run_guest "$guest_timeout" raw "$work/raw.log"
run_guest "$guest_timeout" sg "$work/sg.log" \
  -drive if=none,id=hd,file="$work/disk.img",format=raw -device ide-hd,drive=hd,bus=ide.0,unit=0

# ---- Checks -----------------------------------------------------------------------------
passed=0
failed=0

# The part of a log that belongs to one case: "EXIT", "STDERR" or "SCREEN".
section() {  # log, case, part
  tr -d '\r' <"$1" | awk -v c="$2" -v p="$3" '
    /^@@CASE / { inside = ($2 == c); part = ""; next }
    inside && /^@@EXIT / { if (p == "EXIT") print $2; next }
    inside && /^@@STDERR/ { part = "STDERR"; next }
    inside && /^@@SCREEN/ { part = "SCREEN"; next }
    inside && /^@@END/ { inside = 0; next }
    inside && part == p { print }'
}

check() {  # log, case, expected exit code, then fixed strings the screen or stderr must hold
  local logf=$1 name=$2 code=$3 text ok=1 missing=""
  shift 3
  local got
  got=$(section "$logf" "$name" EXIT)
  text=$(section "$logf" "$name" SCREEN; section "$logf" "$name" STDERR)
  [ "$got" = "$code" ] || { ok=0; missing="exit code $got, wanted $code; "; }
  for want in "$@"; do
    grep -qF -- "$want" <<<"$text" || { ok=0; missing+="no \"$want\"; "; }
  done
  if [ $ok = 1 ]; then
    passed=$((passed + 1)); echo "PASS $name"
  else
    failed=$((failed + 1)); echo "FAIL $name: $missing"
    tr -d '\r' <"$logf" | sed -n "/^@@CASE $name\$/,/^@@END/p" | head -40
  fi
}

banner=" ****** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ******"
qemu_id='           "QEMU    QEMU DVD-ROM    2.5+"'
not_supported="        2. Check Vendor         NG: This drive is not supported."
refused='                                   "INVALID COMMAND OPERATION CODE"'
for log_name in raw sg; do
  check "$work/$log_name.log" ${log_name}_secondary_master 1 \
    "        1. Set Secondary Master OK" "$not_supported" "$qemu_id" "$banner"
done
check "$work/raw.log" raw_primary_slave_absent 1 \
  "        1. Set Primary Slave    ERROR : Drive is not present" "$banner"
# Raw ports: QEMU refuses WRITE BUFFER right after the packet, before any data.
check "$work/raw.log" raw_emergency_write_refused 1 "Emergency Mode," \
  "        4. Send  Rom Code       ERROR : Sense=05-20-00" "$refused" "$banner"
# Pass-through: the kernel hands the drive command and data at once, so the refusal comes at
# the completion, where the step waits for the flash write.
check "$work/sg.log" sg_emergency_write_refused 1 "Emergency Mode," \
  "        4. Send  Rom Code       OK" "        5. Write Rom Code       ERROR : Sense=05-20-00" \
  "$refused" "$banner"
check "$work/sg.log" raw_channel_claimed 1 'held by the kernel driver "ata_piix"' \
  "/sys/bus/pci/devices/0000:00:01.1/driver/unbind" "--allow-claimed-channel"
check "$work/sg.log" sg_not_a_cd 1 "is a disk (peripheral qualifier 0, device type 00h)"
# scsi_debug takes WRITE BUFFER mode 5: the whole image goes out through the data-out path.
check "$work/sg.log" sg_scsi_debug_whole_image 1 \
  '           "Linux   scsi_debug' "        4. Send  Rom Code       OK" \
  "        5. Write Rom Code       OK"

echo "qemu: $passed passed, $failed failed"
[ "$failed" = 0 ]
