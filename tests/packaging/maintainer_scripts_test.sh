#!/usr/bin/env bash
# maintainer_scripts_test.sh SCRIPTS
# The package's postinst and postrm as dpkg runs them, against a stand-in
# udev: each case runs in a private mount namespace whose /run and /sys are
# empty tmpfs folders laid out as the case wants (udev's control socket or
# none, USB devices of this keyboard and of others, the uinput device or
# not), with an udevadm and a modprobe on the PATH that record how they were
# called (the modprobe makes the uinput device appear, as the kernel does). The machine's own /run and /sys are
# never touched. Needs root for the namespace.
set -euo pipefail
source "$(dirname "$0")/testlib.sh"
scripts=$1

[ "$(id -u)" -eq 0 ] || skip "the private /run and /sys need root (a mount namespace)"
unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace here (unshare --mount failed)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin" "$work/tools"
cat >"$work/bin/udevadm" <<'EOF'
#!/bin/sh
echo "$*" >>"$UDEVADM_LOG"
exit "${UDEVADM_STATUS:-0}"
EOF
chmod 755 "$work/bin/udevadm"
cat >"$work/bin/modprobe" <<'EOF'
#!/bin/sh
echo "modprobe $*" >>"$UDEVADM_LOG"
[ "$*" = uinput ] && /bin/mkdir -p /sys/class/misc/uinput
exit 0
EOF
chmod 755 "$work/bin/modprobe"
# What the scripts need besides udevadm, for the case without one.
for tool in sh cat readlink; do ln -s "$(command -v $tool)" "$work/tools/$tool"; done

# run_case UDEV DEVICES PATH STATUS SCRIPT ARGS...: runs SCRIPT with ARGS in a
# fresh namespace. UDEV is "running" or "absent"; DEVICES lists
# NAME:VENDOR:PRODUCT, and "uinput" for a loaded uinput; udevadm answers STATUS. Prints what udevadm was asked
# and the script's exit status.
run_case() {
  local udev=$1 devices=$2 path=$3 status=$4
  shift 4
  : >"$work/log"
  local exit_status=0
  unshare --mount --propagation private bash -c '
    set -e
    mount -t tmpfs none /run
    mount -t tmpfs none /sys
    [ "$0" = running ] && mkdir /run/udev && : >/run/udev/control
    mkdir -p /sys/bus/usb/devices
    for device in $1; do
      if [ "$device" = uinput ]; then
        mkdir -p /sys/class/misc/uinput
        continue
      fi
      IFS=: read -r name vendor product <<<"$device"
      mkdir -p "/sys/devices/pci0000:00/usb1/$name"
      echo "$vendor" >"/sys/devices/pci0000:00/usb1/$name/idVendor"
      echo "$product" >"/sys/devices/pci0000:00/usb1/$name/idProduct"
      ln -s "../../../devices/pci0000:00/usb1/$name" "/sys/bus/usb/devices/$name"
    done
    # A root hub and an interface folder have no idVendor/idProduct pair.
    mkdir -p /sys/devices/pci0000:00/usb1/1-0:1.0
    ln -s ../../../devices/pci0000:00/usb1/1-0:1.0 /sys/bus/usb/devices/1-0:1.0
    PATH=$2 UDEVADM_LOG=$3 UDEVADM_STATUS=$4 exec "$5" "${@:6}"
  ' "$udev" "$devices" "$path" "$work/log" "$status" "$@" >"$work/out" 2>&1 || exit_status=$?
  cat "$work/log"
  echo "exit $exit_status"
}

keyboards="1-2:342d:e58f 1-3:342d:dfa0 1-4:046d:c52b 1-5:342d:1234"
path="$work/bin:$work/tools"
replay="control --reload-rules
trigger --action=change --parent-match=/sys/devices/pci0000:00/usb1/1-2
trigger --action=change --parent-match=/sys/devices/pci0000:00/usb1/1-3"
uinput_replay="trigger --action=change /sys/class/misc/uinput"
reload_and_trigger="$replay
exit 0"
load_reload_and_trigger="modprobe uinput
$replay
$uinput_replay
exit 0"

# expect DESCRIPTION EXPECTED UDEV DEVICES PATH STATUS SCRIPT ARGS...
expect() {
  local description=$1 expected=$2
  shift 2
  local actual
  actual=$(run_case "$@")
  check "$description" test "$actual" = "$expected"
  [ "$actual" = "$expected" ] || printf 'expected:\n%s\nactual:\n%s\n%s\n' "$expected" "$actual" "$(cat "$work/out")"
}

echo "== postinst"
expect "install: uinput loaded, reload, then only this keyboard's two devices and uinput" \
  "$load_reload_and_trigger" running "$keyboards" "$path" 0 "$scripts/postinst" configure ""
expect "upgrade: the same" "$load_reload_and_trigger" \
  running "$keyboards" "$path" 0 "$scripts/postinst" configure 0.0.9-1
expect "uinput already there: not loaded again" "$replay
$uinput_replay
exit 0" running "$keyboards uinput" "$path" 0 "$scripts/postinst" configure ""
expect "no keyboard plugged in: the reload and uinput" "modprobe uinput
control --reload-rules
$uinput_replay
exit 0" running "1-4:046d:c52b" "$path" 0 "$scripts/postinst" configure ""
expect "no udev running (chroot, container): udevadm is not called" "exit 0" \
  absent "$keyboards" "$path" 0 "$scripts/postinst" configure ""
expect "no udevadm at all: nothing fails" "exit 0" \
  running "$keyboards" "$work/tools" 0 "$scripts/postinst" configure ""
expect "udevadm failing does not fail the install" "modprobe uinput
control --reload-rules
exit 0" running "$keyboards" "$path" 1 "$scripts/postinst" configure ""
expect "abort-upgrade: nothing to do" "exit 0" \
  running "$keyboards" "$path" 0 "$scripts/postinst" abort-upgrade 0.1.0-1

echo "== postrm"
expect "remove: reload, then only this keyboard's two devices" "$reload_and_trigger" \
  running "$keyboards" "$path" 0 "$scripts/postrm" remove
expect "remove: uinput is replayed too, and never loaded" "$replay
$uinput_replay
exit 0" running "$keyboards uinput" "$path" 0 "$scripts/postrm" remove
expect "purge after remove: nothing more" "exit 0" \
  running "$keyboards" "$path" 0 "$scripts/postrm" purge
expect "upgrade: the new postinst tells udev" "exit 0" \
  running "$keyboards" "$path" 0 "$scripts/postrm" upgrade 0.1.0-1
expect "no udev running: udevadm is not called" "exit 0" \
  absent "$keyboards" "$path" 0 "$scripts/postrm" remove

finish
