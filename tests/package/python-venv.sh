#!/usr/bin/env bash
# The Python package as docs/c-api.md installs it: cmake --install, then pip
# install of the installed folder into a venv, offline; then a delivery with
# no VM30C_LIBRARY set. Arguments: build folder, work folder, python.
set -euo pipefail
build=$1 work=$2 python=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# A prefix the user cannot write to, as /usr/local is.
chmod -R a-w "$work/prefix"
trap 'chmod -R u+w "$work/prefix"' EXIT
"$python" -m venv --system-site-packages "$work/venv"
cd "$work"
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
    "$work/venv/bin/python" -m pip install -q --no-build-isolation "$work/prefix/share/vm30/python"
module=$(find "$work/prefix" -name libVM30.so | head -n 1)
env -u VM30C_LIBRARY "$work/venv/bin/python" "$here/python_delivery.py" "$work/prefix" "$module"
