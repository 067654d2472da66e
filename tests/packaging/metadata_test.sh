#!/usr/bin/env bash
# metadata_test.sh SOURCE GENERATED CONTENTS
# The desktop's files as Debian's validators and the desktop read them, and
# as they must agree with each other and with the bundle: the desktop entry,
# the AppStream metadata, the icon sizes, the help pages and the man pages.
set -euo pipefail
source "$(dirname "$0")/testlib.sh"
source_dir=$1
generated=$2
contents=$3
app_id=com.r63.desktop.ai
desktop_file=$source_dir/packaging/linux/$app_id.desktop
metainfo=$generated/$app_id.metainfo.xml
help=$contents/Resources/help

echo "== desktop entry"
check "desktop-file-validate" validate_desktop_entry "$desktop_file"
check "the entry is named after the bundle identifier" \
  grep -q "<string>$app_id</string>" "$contents/Info.plist"
check "Exec is the command on the PATH" test "$(entry_value "$desktop_file" Exec)" = velto
check "Icon names the themed icon" test "$(entry_value "$desktop_file" Icon)" = "$app_id"
check "one main window" test "$(entry_value "$desktop_file" X-GNOME-SingleWindow)" = true
check "an English and a Chinese comment" \
  test -n "$(entry_value "$desktop_file" Comment)" -a -n "$(entry_value "$desktop_file" 'Comment\[zh_CN\]')"

echo "== AppStream metadata"
check "appstreamcli validate --no-net --pedantic" appstreamcli validate --no-net --pedantic "$metainfo"
check "the component id is the app id" grep -q "<id>$app_id</id>" "$metainfo"
check "it launches the desktop entry" grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo"
# Software centres suggest the app for the devices the udev rules open.
while read -r vendor product; do
  alias="usb:v${vendor^^}p${product^^}*"
  check "provides $alias" grep -qF "<modalias>$alias</modalias>" "$metainfo"
done < <(sed -n 's/.*idVendor}=="\([0-9a-f]*\)".*idProduct}=="\([0-9a-f]*\)".*/\1 \2/p' \
  "$source_dir/packaging/udev/70-velto.rules")
# The help page and the README promise that no other keyboard's input node
# is opened: reading one sees every key typed on it.
check "the rules open no other keyboard's input node" \
  bash -c "! grep -E '^[^#]*SUBSYSTEM==\"input\"' '$source_dir/packaging/udev/70-velto.rules' | grep -vqE '(idVendor|id/vendor)}==\"342d\"'"
check "the rules name two devices" test "$(sed -n 's/.*idVendor}=="\([0-9a-f]*\)".*idProduct}=="\([0-9a-f]*\)".*/\1:\2/p' \
  "$source_dir/packaging/udev/70-velto.rules" | sort -u | wc -l)" -eq 2

echo "== icons"
for size in 16 22 24 32 48 64 128 256; do
  png=$contents/Resources/icons/hicolor/${size}x${size}/apps/$app_id.png
  check "$size x $size PNG" test "$(png_size "$png")" = "$size $size"
done
check "scalable SVG" grep -q "<svg" "$contents/Resources/icons/hicolor/scalable/apps/$app_id.svg"

echo "== help pages"
for page in "$help"/*.html; do
  name=${page##*/}
  check "$name: no script" bash -c "! grep -qi '<script' '$page'"
  check "$name: nothing from the network" bash -c "! grep -Eqi '(src|href)=\"[a-z]+:' '$page'"
  check "$name: UTF-8" iconv -f UTF-8 -t UTF-8 -o /dev/null "$page"
  # Every link leads to a page of the folder, and to an id on it.
  while read -r target; do
    file=${target%%#*}
    anchor=${target#*#}
    [ "$anchor" = "$target" ] && anchor=
    [ -n "$file" ] || file=$name
    check "$name: link $target" test -f "$help/$file"
    if [ -n "$anchor" ]; then
      check "$name: anchor $target" grep -q "id=\"$anchor\"" "$help/$file"
    fi
  done < <(grep -o 'href="[^"]*"' "$page" | sed 's/href="\(.*\)"/\1/' | sort -u)
done
# The app opens these addresses, and the settings page those of the live
# link (service/live_report.h).
for anchor in permissions.html#accessibility permissions.html#input-monitoring \
  index.html#keyboard-not-found index.html#upgrade-interrupted index.html#backups; do
  check "section $anchor" grep -q "id=\"${anchor#*#}\"" "$help/${anchor%%#*}"
done
while read -r anchor; do
  check "live link section $anchor" grep -q "id=\"$anchor\"" "$help/permissions.html"
done < <(grep -o 'permissions.html#[a-z-]*' "$source_dir/service/live_report.h" | sed 's/.*#//')
check "the page links four live link sections" \
  test "$(grep -c 'permissions.html#' "$source_dir/service/live_report.h")" -eq 4
# The settings page serves the same help pages from its own folder.
for page in "$help"/*.html "$help"/*.css; do
  check "the page's copy of ${page##*/}" cmp "$page" "$contents/Resources/velto-core/help/${page##*/}"
done

echo "== man pages"
for page in "$generated"/man/*.1 "$generated"/man/*/*.1; do
  check "${page#"$generated"/man/} renders without a warning" man_renders_cleanly "$page"
done
for language in zh_CN zh_TW; do
  for page in "$generated"/man/*.1; do
    name=${page##*/}
    check "${name%.1}(1) in $language" test -f "$generated/man/$language/$name"
  done
done

echo "== the desktop's files in the window's languages"
for key in 'Name' 'GenericName' 'Comment' 'Keywords'; do
  for language in zh_CN zh_TW; do
    check "$key[$language]" test -n "$(entry_value "$desktop_file" "$key\\[$language\\]")"
  done
done
check "the default name stays English" test "$(entry_value "$desktop_file" Name)" = Velto
for language in zh-CN zh-TW; do
  for element in name summary p keyword caption; do
    check "metainfo <$element xml:lang=\"$language\">" grep -q "<$element xml:lang=\"$language\">" "$metainfo"
  done
done

finish
