#!/bin/busybox sh
# The initramfs's first process: loads the kernel package's own modules,
# mounts the host's / read-only over 9p, gives it the kernel's file systems
# and a writable /run and /tmp, and hands over to the guest program there.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
# velto-core's page and API listen on 127.0.0.1.
ip link set lo up
for module in $(cat /modules/order); do
  insmod "/modules/$module" || echo "vm-init: insmod $module failed"
done
# cache=loose: the host's files do not change during a boot, and every
# program start over 9p otherwise pays a round trip per page.
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose host /host; then
  echo "vm-init: the host's root could not be mounted over 9p"
  poweroff -f
fi
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs dev /host/dev
mount -t configfs configfs /host/sys/kernel/config
# The guest's writable /run and /tmp cover the host's; the folders the
# guest runs from (a build and source tree may well live in /tmp) are
# shown through again from the host's, as they are.
keep_paths="@KEEP_PATHS@"
mkdir -p /hidden/run /hidden/tmp
mount -o bind /host/run /hidden/run
mount -o bind /host/tmp /hidden/tmp
mount -t tmpfs tmpfs /host/run
mount -t tmpfs tmpfs /host/tmp
for path in $keep_paths; do
  case "$path" in
    /run/*|/tmp/*)
      mkdir -p "/host$path"
      mount -o bind "/hidden$path" "/host$path" || echo "vm-init: $path could not be shown in the guest"
      ;;
  esac
done
echo "vm-init: host root mounted at $(cut -d' ' -f1 /proc/uptime) s"
# GUEST COMMAND
