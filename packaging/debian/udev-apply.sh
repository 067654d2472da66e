# Makes udev read the rules again and replays the events of this keyboard's
# devices only (342d:e58f and its bootloader 342d:dfa0, with the interfaces,
# hidraw and input nodes below them) and of the uinput device, so a keyboard
# already plugged in and /dev/uinput get or lose their access entry at once. Without a running udev (a chroot, a
# container, an image being built) there is nothing to tell: the rules are
# read when udev starts. udev's control socket is how its own tools tell
# whether it runs.
velto_udev_apply() {
	[ -e /run/udev/control ] || return 0
	command -v udevadm >/dev/null 2>&1 || return 0
	udevadm control --reload-rules || return 0
	for device in /sys/bus/usb/devices/*; do
		[ -r "$device/idVendor" ] && [ -r "$device/idProduct" ] || continue
		[ "$(cat "$device/idVendor")" = 342d ] || continue
		case "$(cat "$device/idProduct")" in
		e58f | dfa0)
			udevadm trigger --action=change --parent-match="$(readlink -f "$device")" || true
			;;
		esac
	done
	if [ -e /sys/class/misc/uinput ]; then
		udevadm trigger --action=change /sys/class/misc/uinput || true
	fi
}

# Loads uinput now, as the modules-load.d entry does at every boot, so the
# live link works without a restart. Only where udev runs: a chroot or an
# image being built loads nothing of the host's.
velto_uinput_load() {
	[ -e /run/udev/control ] || return 0
	[ -e /sys/class/misc/uinput ] && return 0
	command -v modprobe >/dev/null 2>&1 || return 0
	modprobe uinput 2>/dev/null || true
}
