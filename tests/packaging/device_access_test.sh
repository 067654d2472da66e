#!/usr/bin/env bash
# device_access_test.sh SOURCE
# What the package opens to the user at the seat, and nothing more: the udev
# rules are evaluated, as udev matches them, against devices of this keyboard
# and of others (each device its own sysfs attributes and its USB ancestor's),
# and the modules-load.d entry loads uinput alone. No input group, no file
# mode, no program run by udev.
set -euo pipefail
source "$(dirname "$0")/testlib.sh"
source_dir=$1
rules=$source_dir/packaging/udev/70-velto.rules
modules=$source_dir/packaging/modules-load/velto.conf

# The rule lines, without comments and blank lines.
rule_lines() { grep -Ev '^[[:space:]]*(#|$)' "$rules"; }

# tags DEVICE: prints "uaccess" when some rule gives DEVICE the tag. DEVICE is
# a list of KEY=VALUE: SUBSYSTEM, KERNEL, ENV:NAME, ATTR:NAME (the device's
# own attribute) and PARENT:NAME (its USB ancestor's); ATTRS matches either.
tags() {
  local device=" $1 " line token key name op value matched tagged=""
  while read -r line; do
    matched=1
    local tag_here=""
    while read -r token; do
      [ -n "$token" ] || continue
      if [[ ! $token =~ ^([A-Z_]+)(\{([^}]*)\})?(==|!=|\+=|=)\"([^\"]*)\"$ ]]; then
        echo "unparsed token: $token" >&2
        return 1
      fi
      key=${BASH_REMATCH[1]} name=${BASH_REMATCH[3]} op=${BASH_REMATCH[4]} value=${BASH_REMATCH[5]}
      case "$key:$op" in
      SUBSYSTEM:== | KERNEL:==)
        [[ $device =~ \ $key=([^ ]*)\  ]] && [[ ${BASH_REMATCH[1]} == $value ]] || matched=0 ;;
      ENV:== | ATTR:==)
        [[ $device =~ \ $key:$name=([^ ]*)\  ]] && [[ ${BASH_REMATCH[1]} == $value ]] || matched=0 ;;
      ATTRS:==)
        { [[ $device =~ \ ATTR:$name=([^ ]*)\  ]] && [[ ${BASH_REMATCH[1]} == $value ]]; } ||
          { [[ $device =~ \ PARENT:$name=([^ ]*)\  ]] && [[ ${BASH_REMATCH[1]} == $value ]]; } || matched=0 ;;
      TAG:+=) [ "$value" = uaccess ] && tag_here=1 ;;
      OPTIONS:+=) ;;
      *)
        echo "a rule uses $key$op, which this package never needs" >&2
        return 1 ;;
      esac
    done < <(sed 's/, */\n/g' <<<"$line")
    [ "$matched" = 1 ] && [ -n "$tag_here" ] && tagged=uaccess
  done < <(rule_lines)
  echo "$tagged"
}

# expect_tag DESCRIPTION WANTED DEVICE
expect_tag() {
  check "$1" test "$(tags "$3")" = "$2"
}

velto="PARENT:idVendor=342d PARENT:idProduct=e58f"
echo "== what the rules open"
expect_tag "the keyboard's input event node" uaccess "SUBSYSTEM=input KERNEL=event7 $velto"
expect_tag "the keyboard's consumer-keys event node" uaccess "SUBSYSTEM=input KERNEL=event12 $velto"
expect_tag "the keyboard's raw-HID node" uaccess "SUBSYSTEM=hidraw KERNEL=hidraw3 $velto"
expect_tag "the keyboard in its bootloader" uaccess \
  "SUBSYSTEM=usb KERNEL=1-2 ENV:DEVTYPE=usb_device ATTR:idVendor=342d ATTR:idProduct=dfa0"
expect_tag "/dev/uinput" uaccess "SUBSYSTEM=misc KERNEL=uinput"
echo "== what they leave alone"
expect_tag "another keyboard's event node" "" "SUBSYSTEM=input KERNEL=event5 PARENT:idVendor=046d PARENT:idProduct=c33f"
expect_tag "another product of the same maker" "" "SUBSYSTEM=input KERNEL=event5 PARENT:idVendor=342d PARENT:idProduct=1234"
expect_tag "another maker's product of the same number" "" "SUBSYSTEM=input KERNEL=event5 PARENT:idVendor=1234 PARENT:idProduct=e58f"
expect_tag "the keyboard's input device itself (not a node)" "" "SUBSYSTEM=input KERNEL=input12 $velto"
expect_tag "the keyboard's legacy mouse node" "" "SUBSYSTEM=input KERNEL=mouse2 $velto"
expect_tag "the live link's own virtual keyboard" "" \
  "SUBSYSTEM=input KERNEL=event20 ATTR:name=Velto-virtual-keyboard"
expect_tag "another hidraw node" "" "SUBSYSTEM=hidraw KERNEL=hidraw1 PARENT:idVendor=046d PARENT:idProduct=c52b"
expect_tag "another misc device" "" "SUBSYSTEM=misc KERNEL=fuse"
expect_tag "the keyboard's bootloader interface (not the device)" "" \
  "SUBSYSTEM=usb KERNEL=1-2:1.0 ENV:DEVTYPE=usb_interface PARENT:idVendor=342d PARENT:idProduct=dfa0"

echo "== how"
check "no group, mode or owner is set" bash -c "! grep -Eq '(GROUP|MODE|OWNER)' '$rules'"
check "udev runs nothing" bash -c "! grep -Eq '(RUN|PROGRAM|IMPORT)' '$rules'"
check "uinput's node is tagged at boot too" \
  grep -qxF 'KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess", OPTIONS+="static_node=uinput"' "$rules"

echo "== modules loaded at boot"
check "uinput, and nothing else" test "$(grep -Ev '^[[:space:]]*(#|$)' "$modules")" = uinput

finish
