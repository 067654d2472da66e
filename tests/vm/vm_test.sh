#!/usr/bin/env bash
# Boots the real-kernel bed once and runs every scenario of the live keyboard
# in it (tests/vm/scenarios.cc); passes when the guest reports them all passed
# or skipped. Skips (77) only where this machine cannot run the bed at all
# (prepare.sh says why); a guest that does not boot or reports nothing fails.
#
# usage: vm_test.sh BUILD_DIR probe|velto-core [--figures KEYS]
set -uo pipefail
build=$(cd "$1" && pwd)
runtime=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
vm_dir=$build/vm

kernel=$("$here/prepare.sh" "$vm_dir" "$build/tests/vm/velto-vm-guest" --build "$build" --runtime "$runtime" "$@")
status=$?
[ "$status" -eq 0 ] || exit "$status"

log=$vm_dir/console.log
started=$(date +%s.%N)
# -smp 2: the guest's runtime and its injector run side by side, as on a desktop.
timeout 240 qemu-system-x86_64 -accel tcg -m 1024 -smp 2 -no-reboot \
  -display none -monitor none -serial "file:$log" \
  -kernel "$kernel" -initrd "$vm_dir/initramfs.cpio" \
  -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
  -append "console=ttyS0 quiet panic=-1 rdinit=/init" </dev/null
qemu_status=$?
ended=$(date +%s.%N)
# The guest's own lines; all of them after a failure, its logs included.
if tr -d '\r' < "$log" | grep -qE '^vm-bed: (FAIL|done passed=[0-9]+ failed=[1-9])'; then
  tr -d '\r' < "$log" | sed -n '/^vm-init: host root/,$p'
else
  tr -d '\r' < "$log" | grep -aE '^vm-' || true
fi
awk -v a="$started" -v b="$ended" 'BEGIN { printf "vm_test: boot and run took %.1f s of wall time\n", b - a }'

if [ "$qemu_status" -ne 0 ]; then
  echo "vm_test: qemu ended with status $qemu_status (124: the guest did not finish in time)"
  tail -30 "$log"
  exit 1
fi
done_line=$(tr -d '\r' < "$log" | grep -E '^vm-bed: done' || true)
if [ -z "$done_line" ]; then
  echo "vm_test: the guest never reported its end; the console's last lines:"
  tail -30 "$log"
  exit 1
fi
if tr -d '\r' < "$log" | grep -qE '^vm-bed: FAIL'; then
  exit 1
fi
exit 0
