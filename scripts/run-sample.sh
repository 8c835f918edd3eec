#!/usr/bin/env bash
# Boots the sample guest on the reference driver: installs what is missing, builds the linux preset
# if needed, and runs qv-host on the sample kernel and initrd for a few seconds. Shows the library's
# lines, the guest's lines and a clean power-off; exits with qv-host's status.
#
#   scripts/run-sample.sh [SECONDS]      (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-2}
scripts/install-deps.sh

build=build/linux
if [ ! -f "$build/build.ninja" ]; then
    cmake --preset linux >/dev/null
fi
cmake --build --preset linux --target qv-host qv_sample

set -x
"$build/bin/qv-host" run --kernel "$build/sample/vmlinux-sample" --initrd "$build/sample/initrd-sample.img" \
    --name sample --timeout "$seconds"
