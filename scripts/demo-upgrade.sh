#!/usr/bin/env bash
# scripts/demo-upgrade.sh [BUILD_DIR]
#
# The firmware tool's main job on a simulated keyboard: creates a keyboard at
# revision 35, upgrades it to 36 with the real velto-update of
# BUILD_DIR/sim-bundle/Velto.app (the confirmation is typed on a
# pseudo-terminal), then asks the keyboard for its firmware with "--status".
# Everything it writes lives in a temporary folder that is removed at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
tool=$build/sim-bundle/Velto.app/Contents/Firmware/velto-update
sim=$build/sim/velto-sim
typist=$build/tests/upgrade/velto-type-at-prompt
if [[ ! -x $tool || ! -x $sim || ! -x $typist ]]; then
  "$top/scripts/build.sh" "$build"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VELTO_SIM_DIR=$work/bus XDG_DATA_HOME=$work/data

"$sim" create "$VELTO_SIM_DIR" --revision 35
echo "== velto-update --status"
"$tool" --status
echo "== velto-update --update"
"$typist" UPDATE -- "$tool" --update
echo "== velto-update --status"
"$tool" --status
echo "== backups"
find "$XDG_DATA_HOME" -name before.bin -printf '%P  %s bytes  mode %m\n'
