#!/usr/bin/env bash
# From a clean clone of HEAD: `pip install .` (no make) into a fresh venv, a wheel built, and that
# wheel installed into a second fresh venv and run with no compiler or build tool on PATH.
#   tools/check_wheel.sh [python3.13]
set -euo pipefail
PY=${1:-python3}
REPO=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
git clone -q "$REPO" "$WORK/clone"
"$PY" -m venv "$WORK/build-venv"
(cd "$WORK/clone" && "$WORK/build-venv/bin/pip" install -q . && "$WORK/build-venv/bin/pip" wheel -q --no-deps . -w "$WORK/wheel")
"$WORK/build-venv/bin/python" -c "import tarvesk.libs.vantrel" >/dev/null
"$PY" -m venv "$WORK/run-venv"
"$WORK/run-venv/bin/pip" install -q "$WORK"/wheel/tarvesk-*.whl
cd "$WORK"
env -i HOME="$WORK" PATH="$WORK/run-venv/bin" "$WORK/run-venv/bin/python" "$REPO/tools/wheel_smoke.py" \
  "$REPO/data/sim/demo.json" | grep -E "^(positions|stubs|WHEEL)"
