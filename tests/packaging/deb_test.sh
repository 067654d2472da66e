#!/usr/bin/env bash
# deb_test.sh BUILD OUT SOURCE
# Builds the Debian package from the build tree into OUT (where the install
# test picks it up), lints it, and checks what it holds: every file in its
# place with its mode, the links into the bundle, the control fields and the
# maintainer scripts.
set -euo pipefail
source "$(dirname "$0")/testlib.sh"
build=$1
out=$2
source_dir=$3
bundle=opt/velto/Velto.app

rm -rf "$out"
mkdir -p "$out"
echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"
  exit 1
}
debs=("$out"/velto_*.deb)
check "one package" test "${#debs[@]}" -eq 1 -a -f "${debs[0]}"
deb=${debs[0]}
echo "package: $deb"

echo "== lintian"
# Errors and warnings fail; the overrides the package carries say why each
# is kept. Infos are listed for the record.
lint_status=0
lintian --fail-on error,warning --display-info "$deb" >"$out/lintian.txt" 2>&1 || lint_status=$?
check "lintian reports no error and no warning" test "$lint_status" -eq 0
grep -v 'running with root privileges' "$out/lintian.txt" | sed 's/^/     /' || true

echo "== contents"
root=$out/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -c "$deb" >"$out/contents"
check_installed_files "$root"
for name in velto velto-update velto-firmware; do
  target=$(readlink "$root/usr/bin/$name")
  check "usr/bin/$name points into the bundle" test "${target#/$bundle/Contents/}" != "$target"
  check "usr/bin/$name leads to a program of the package" test -x "$root$target" -a -f "$root$target"
done
check "everything is owned by root" bash -c "! awk '\$2 != \"root/root\"' '$out/contents' | grep ."
check "nothing is writable by group or others" bash -c "! grep -v '^l' '$out/contents' | awk '{print \$1}' | grep -E '^.....w|^........w'"
check "nothing outside /opt/velto and /usr" bash -c "! awk '{print \$6}' '$out/contents' | grep -Ev '^\./(|opt/|opt/velto/.*|usr/.*)$'"
check "the udev rules are the landed ones" cmp "$root/usr/lib/udev/rules.d/70-velto.rules" "$source_dir/packaging/udev/70-velto.rules"
check "uinput is loaded at boot" cmp "$root/usr/lib/modules-load.d/velto.conf" "$source_dir/packaging/modules-load/velto.conf"
check "the desktop entry is the source's" cmp "$root/usr/share/applications/com.r63.desktop.ai.desktop" "$source_dir/packaging/linux/com.r63.desktop.ai.desktop"
check "the programs are stripped" bash -c "! file_has_symbols '$root/$bundle/Contents/bin/velto'"

echo "== control"
control=$out/control
dpkg-deb -e "$deb" "$control"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libusb-1.0-0 libhidapi-hidraw0 libwebkit2gtk-4.1-0 libgtk-3-0 libpulse0 libplist3; do
  check "Depends names $library (from the programs)" grep -q "$library" <<<"$depends"
done
check "version $(dpkg-deb -f "$deb" Version) is the changelog's" \
  bash -c "zcat '$root/usr/share/doc/velto/changelog.Debian.gz' | head -n 1 | grep -qF '($(dpkg-deb -f "$deb" Version))'"
for script in postinst postrm; do
  check "$script is executable" test -x "$control/$script"
  check "$script parses" sh -n "$control/$script"
  check "$script has no placeholder left" bash -c "! grep -q '@[A-Z_]*@' '$control/$script'"
done

finish
