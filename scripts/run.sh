#!/usr/bin/env bash
# scripts/run.sh [BUILD_DIR]: the main job on the built-in defaults. For now
# that is the microphone helper's demo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exec "$top/scripts/demo-microphone.sh" "$@"
