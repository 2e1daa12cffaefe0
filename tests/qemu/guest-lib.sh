# Shared by the QEMU tests, the pass-through measurements and the QEMU benchmark (sourced, not
# run): the tools, Debian's kernel and its modules, the static fwdl and helper, the initramfs
# and one bounded guest run. The caller sets $work before it sources this file.

qemu_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
qemu_repo=$(cd "$qemu_dir/../.." && pwd)
cache=$work/cache
guest_timeout=${FWDL_QEMU_TIMEOUT:-150}
mkdir -p "$cache"

log() { echo "qemu: $*" >&2; }

# The drivers of every controller the pass-through meets, from the kernel's own package, and
# what the guests do with the drive (sr, sg, isofs for a mounted disc, scsi_debug).
guest_modules=(ata_piix ahci xhci_pci ehci_pci usb_storage uas virtio_pci virtio_scsi sr_mod sg
  isofs crct10dif_generic scsi_debug)

# ---- Tools --------------------------------------------------------------------------------
guest_tools() {  # extra Debian packages beyond QEMU, busybox, cpio and xz
  local need=()
  command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
  dpkg -s busybox-static >/dev/null 2>&1 || need+=(busybox-static)
  command -v cpio >/dev/null || need+=(cpio)
  command -v xz >/dev/null || need+=(xz-utils)
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || need+=("$p"); done
  if [ ${#need[@]} -gt 0 ]; then
    log "installing ${need[*]}"
    if [ "$(id -u)" != 0 ]; then log "needs root to install ${need[*]}"; return 1; fi
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
}

# ---- Kernel: Debian's, unpacked; the uncompressed vmlinux boots through its PVH entry ----
guest_kernel() {
  local wanted="${guest_modules[*]}"
  if [ -f "$cache/vmlinux" ] && [ -d "$cache/modules" ] &&
    [ "$(cat "$cache/modules/wanted" 2>/dev/null)" = "$wanted" ]; then
    return 0
  fi
  local pkg
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  [ -n "$pkg" ] || { apt-get update -qq >/dev/null; pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'); }
  log "fetching $pkg"
  rm -rf "$cache/deb" "$cache/unpacked" "$cache/modules" && mkdir -p "$cache/deb"
  (cd "$cache/deb" && apt-get download "$pkg" >/dev/null 2>&1)
  dpkg-deb -x "$cache"/deb/*.deb "$cache/unpacked"
  python3 - "$cache"/unpacked/boot/vmlinuz-* "$cache/vmlinux" <<'PY'
import lzma, sys
data = open(sys.argv[1], "rb").read()
at = data.find(b"\xfd7zXZ\x00")
out = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
assert out[:4] == b"\x7fELF", "no ELF kernel inside the bzImage"
open(sys.argv[2], "wb").write(out)
PY
  local moddir m
  moddir=$(echo "$cache"/unpacked/lib/modules/*)
  mkdir -p "$cache/modules"
  python3 "$qemu_dir/module-order.py" "$moddir" "${guest_modules[@]}" >"$cache/modules/order.full"
  while read -r m; do cp "$moddir/$m" "$cache/modules/"; done <"$cache/modules/order.full"
  echo "$wanted" >"$cache/modules/wanted"
  rm -rf "$cache/deb" "$cache/unpacked"
}

# ---- The tool and the helper: static builds for the initramfs, an image of our own tool ---
guest_binaries() {
  static=$work/static
  cmake -S "$qemu_repo" -B "$static" -DFWDL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PROJECT_INCLUDE="$qemu_dir/static.cmake" >/dev/null
  cmake --build "$static" -j"${FWDL_JOBS:-8}" --target fwdl fwimage >/dev/null
  cc -O2 -Wall -static -o "$work/probe" "$qemu_dir/probe.c"
  "$static/bin/fwimage" make --model QV-6210 -o "$work/image.bin" >/dev/null
}

# A dynamic program from the host with its shared libraries and the loader, for the guest.
guest_copy_dynamic() {  # initramfs root, program path
  local root=$1 prog=$2 lib
  mkdir -p "$root/bin" "$root/lib64" "$root/lib/x86_64-linux-gnu"
  cp "$prog" "$root/bin/"
  for lib in $(ldd "$prog" | awk '/=> \// {print $3} /^\t\/lib/ {print $1}'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}

# ---- Initramfs: busybox, fwdl, the helper, the image, the modules, the init -------------
guest_initramfs() {  # output file; then "SRC:DEST" pairs of more files to put in
  local out=$1 pair
  shift
  local root=$work/initramfs
  rm -rf "$root" && mkdir -p "$root/bin" "$root/modules"
  cp /bin/busybox "$root/bin/busybox"
  cp "$static/bin/fwdl" "$work/probe" "$root/bin/"
  cp "$qemu_dir/guest-init.sh" "$root/init"
  cp "$work/image.bin" "$root/image.bin"
  cp "$cache"/modules/*.ko "$root/modules/"
  grep -v scsi_debug "$cache/modules/order.full" | xargs -n1 basename >"$root/modules.order"
  for pair in "$@"; do
    mkdir -p "$root/$(dirname "${pair#*:}")"
    cp -a "${pair%%:*}" "$root/${pair#*:}"
  done
  (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$out"
}

# ---- Guests -----------------------------------------------------------------------------
# The drive of each controller, an empty CD/DVD drive (QEMU's "cd" drive) unless a guest's
# own -drive comes first. PIIX: the pc machine's own IDE, secondary master.
guest_drive_args() {  # controller
  case "$1" in
    piix) echo "-device ide-cd,drive=cd,bus=ide.1,unit=0" ;;
    ahci) echo "-device ich9-ahci,id=ahci -device ide-cd,drive=cd,bus=ahci.0" ;;
    xhci) echo "-device qemu-xhci,id=xhci -device usb-storage,bus=xhci.0,drive=cd" ;;
    uas) echo "-device qemu-xhci,id=xhci -device usb-uas,id=uas,bus=xhci.0 -device scsi-cd,bus=uas.0,drive=cd" ;;
    ehci) echo "-device usb-ehci,id=ehci -device usb-storage,bus=ehci.0,drive=cd" ;;
    virtio) echo "-device virtio-scsi-pci,id=vscsi -device scsi-cd,bus=vscsi.0,drive=cd" ;;
    *) log "unknown controller $1"; return 1 ;;
  esac
}

accel=tcg
guest_accel() {  # initramfs: KVM where it really runs a guest, TCG otherwise
  accel=tcg
  if ! [ -r /dev/kvm ] || ! [ -w /dev/kvm ] || [ -n "${FWDL_QEMU_TCG:-}" ]; then return 0; fi
  # /dev/kvm can open while nested KVM cannot run a guest: a KVM guest that has not finished
  # in a short time means TCG.
  accel=kvm
  run_guest 20 "$1" "$work/kvm-probe.log" fwdl_mode=none -drive if=none,id=cd,media=cdrom
  if ! grep -q '@@DONE' "$work/kvm-probe.log"; then
    log "KVM did not run the guest; using TCG"
    accel=tcg
  fi
}

run_guest() {  # time limit, initramfs, output file, kernel arguments, then QEMU arguments
  local limit=$1 initrd=$2 out=$3 append=$4
  shift 4
  timeout "$limit" qemu-system-x86_64 -accel "$accel" -M pc -m 512 -smp 1 \
    -nographic -no-reboot -nodefaults -serial stdio \
    -kernel "$cache/vmlinux" -initrd "$initrd" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1 $append" \
    "$@" </dev/null >"$out" 2>&1 || true
}
