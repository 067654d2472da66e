#!/usr/bin/env bash
# install_test.sh DEBS BUILD
# A real install of the package the deb test built: apt installs it on this
# machine, the commands run from the PATH (the firmware tool against the
# simulated keyboard of the build tree), the files are where they belong
# with their modes, and the package is purged again, leaving nothing. Runs
# only as root, and never on a machine where the package is installed
# already: it would remove it.
set -euo pipefail
source "$(dirname "$0")/testlib.sh"
debs=$1
build=$2

[ "$(id -u)" -eq 0 ] || skip "installing the package needs root (CI runs as root)"
command -v apt-get >/dev/null || skip "no apt-get on this machine"
deb=$(ls "$debs"/velto_*.deb)

# Two test runs on one machine (two build trees) take turns.
exec 9>/run/lock/velto-package-test.lock
flock -w 600 9

if dpkg-query -W -f='${Status}' velto 2>/dev/null | grep -q 'installed'; then
  skip "the velto package is installed on this machine; the test would remove it"
fi
[ ! -e /opt/velto ] || skip "/opt/velto exists without the package; the test would replace it"

work=$(mktemp -d)
purge() {
  dpkg-query -W velto >/dev/null 2>&1 && dpkg --purge velto >/dev/null 2>&1 || true
}
trap 'purge; rm -rf "$work"' EXIT

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=300 -o Dpkg::Use-Pty=0 "$@"
}

echo "== install"
# A machine that built the package has every library it depends on: apt
# installs the one package and fetches nothing.
check "nothing but the package to install" bash -c \
  "apt-get -s install --no-install-recommends '$deb' | grep -q '^0 upgraded, 1 newly installed, 0 to remove'"
check "apt-get install the package" apt_get install --no-install-recommends "$deb"
check "dpkg knows it installed" bash -c "dpkg-query -W -f='\${Status}' velto | grep -qx 'install ok installed'"

echo "== files"
check_installed_files ""
mapfile -t package_files < <(dpkg -L velto)
check "every file of the package is root's and closed to others" owned_by_root_and_closed "${package_files[@]}"
check "installed desktop entry validates" validate_desktop_entry /usr/share/applications/com.r63.desktop.ai.desktop
check "installed metainfo validates" appstreamcli validate --no-net /usr/share/metainfo/com.r63.desktop.ai.metainfo.xml
check "man finds velto-update(1)" bash -c "man -w velto-update | grep -qx /usr/share/man/man1/velto-update.1.gz"

echo "== from the PATH"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data
mkdir -p "$HOME"
check "velto is /usr/bin/velto" test "$(command -v velto)" = /usr/bin/velto
check "velto --self-test finds its service" bash -c "velto --self-test | grep -q 'self-test passed'"
check "velto-update --check-package finds the package in the bundle" \
  bash -c "velto-update --check-package | grep -qx 'Velto v1.0 固件完整性校验通过。'"
check "velto-firmware --check" bash -c "velto-firmware --check | grep -qx 'Velto factory recovery / macOS / optimized main and VIA'"
# The installed tool with the simulated keyboard's libraries in front of the
# system's: the same program, reached through /usr/bin, reads the keyboard.
sim_libraries=$build/sim-bundle/Velto.app/Contents/Firmware
"$build/sim/velto-sim" create "$work/bus" --revision 35 >/dev/null
check "velto-update --status reads the simulated keyboard" bash -c \
  "LD_LIBRARY_PATH='$sim_libraries' VELTO_SIM_DIR='$work/bus' velto-update --status | grep -q '（只读）'"
check "velto-update --status wrote nothing" test ! -e "$XDG_DATA_HOME/Velto"

echo "== reinstall (the upgrade path of the maintainer scripts)"
check "apt-get install --reinstall" apt_get install --reinstall --no-install-recommends "$deb"

echo "== purge"
check "apt-get purge" apt_get purge velto
check "dpkg no longer knows it" bash -c "! dpkg-query -W -f='\${Status}' velto 2>/dev/null | grep -q installed"
while read -r path _ _; do
  check "/$path is gone" test ! -e "/$path" -a ! -L "/$path"
done < <(grep -v '^#' "$(dirname "$0")/installed_files.txt")
check "/usr/share/doc/velto is gone" test ! -e /usr/share/doc/velto

finish
