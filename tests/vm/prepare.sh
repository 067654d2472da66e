#!/usr/bin/env bash
# Makes what one boot of the real-kernel bed needs, in VM_DIR (a folder of the
# build tree), and prints the kernel's path:
#   VM_DIR/kernel/*.deb      Debian's stock kernel package, fetched once with
#                            `apt-get download` (the dependency of linux-image-amd64)
#   VM_DIR/kernel/root/      that package unpacked with dpkg-deb -x
#   VM_DIR/initramfs.cpio    busybox-static, the kernel's own modules for 9p,
#                            the USB gadget and input, and an /init that runs
#                            GUEST_COMMAND chrooted into the host's / (read-only)
# Exit 77 (skip) when this machine cannot run the bed at all: no qemu, no
# static busybox, no kernel package to be had. Any other failure is a failure.
#
# usage: prepare.sh VM_DIR GUEST_COMMAND...
set -euo pipefail
vm_dir=$1
shift
skip() { echo "SKIP: $*" >&2; exit 77; }

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (scripts/setup.sh installs qemu-system-x86)"
for tool in depmod modprobe dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs kmod)"
done
[ -x /lib/systemd/systemd-udevd ] || skip "systemd-udevd is not installed (scripts/setup.sh installs udev)"
busybox=/bin/busybox
[ -x "$busybox" ] || skip "busybox is not installed (scripts/setup.sh installs busybox-static)"
# The initramfs has no libc: only the static build runs there.
if readelf -d "$busybox" 2>/dev/null | grep -q NEEDED; then
  skip "$busybox is dynamically linked (scripts/setup.sh installs busybox-static)"
fi

kernel_dir=$vm_dir/kernel
mkdir -p "$kernel_dir"
# One unpack at a time, should two runs share the build tree.
exec 9>"$kernel_dir/.lock"
flock 9
if [ ! -d "$kernel_dir/root/boot" ]; then
  deb=$(ls "$kernel_dir"/linux-image-*-amd64_*.deb 2>/dev/null | head -1 || true)
  if [ -z "$deb" ]; then
    name=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ {print $2; exit}')
    [ -n "$name" ] || skip "apt knows no linux-image-amd64 (run apt-get update)"
    (cd "$kernel_dir" && apt-get download -q "$name" >/dev/null 2>&1) ||
      skip "the kernel package $name could not be downloaded with apt-get download"
    deb=$(ls "$kernel_dir"/linux-image-*-amd64_*.deb | head -1)
  fi
  rm -rf "$kernel_dir/root.partial"
  dpkg-deb -x "$deb" "$kernel_dir/root.partial"
  mv "$kernel_dir/root.partial" "$kernel_dir/root"
fi
kroot=$kernel_dir/root
version=$(ls "$kroot/lib/modules" | head -1)
[ -f "$kroot/lib/modules/$version/modules.dep" ] || depmod -b "$kroot" "$version"
flock -u 9

# The modules, in load order with their dependencies first: 9p over virtio
# for the host's root, configfs and the gadget side (dummy_hcd is both the
# host controller and the device controller), the host side's HID drivers,
# evdev for the input nodes and uinput for the runtime's output.
rm -rf "$vm_dir/initramfs"
mkdir -p "$vm_dir/initramfs"/{bin,dev,proc,sys,host,modules}
cp "$busybox" "$vm_dir/initramfs/bin/busybox"
order=()
for module in virtio_pci 9pnet_virtio 9p configfs libcomposite dummy_hcd usb_f_hid uinput evdev hid_generic usbhid; do
  # A module the package lacks (built in, or left out of its config) is
  # named here rather than found missing in the guest.
  if ! steps=$(modprobe -d "$kroot" -S "$version" --show-depends "$module" 2>&1); then
    echo "prepare: the kernel package has no module $module: $steps" >&2
    exit 1
  fi
  while read -r verb file _; do
    [ "$verb" = insmod ] || continue
    base=$(basename "$file")
    [[ " ${order[*]:-} " == *" $base "* ]] && continue
    order+=("$base")
    cp "$file" "$vm_dir/initramfs/modules/"
  done <<< "$steps"
done
printf '%s\n' "${order[@]}" > "$vm_dir/initramfs/modules/order"

here=$(cd "$(dirname "$0")" && pwd)
{
  # The source tree and every folder the guest command names.
  keep="$(cd "$here/../.." && pwd)"
  for arg in "$@"; do
    case "$arg" in /*) keep="$keep $(dirname "$arg")" ;; esac
  done
  sed -n '1,/^# GUEST COMMAND$/p' "$here/init.sh" | sed "s|@KEEP_PATHS@|$keep|"
  printf 'chroot /host'
  printf ' %q' "$@"
  printf '\necho "vm-init: the guest program ended with status $? at $(cut -d" " -f1 /proc/uptime) s"\npoweroff -f\n'
} > "$vm_dir/initramfs/init"
chmod +x "$vm_dir/initramfs/init"
(cd "$vm_dir/initramfs" && find . | "$busybox" cpio -o -H newc 2>/dev/null) > "$vm_dir/initramfs.cpio.partial"
mv "$vm_dir/initramfs.cpio.partial" "$vm_dir/initramfs.cpio"
echo "$kroot/boot/vmlinuz-$version"
