#!/usr/bin/env bash
# The main job: boots Debian's own i386 kernel through the whole stack (qv-host, the library, the
# reference driver and its QEMU engine), prints the real kernel log and /init's lines, and powers
# the guest off by VmStop once the timeout has passed. Installs what is missing, builds the linux
# preset if needed, and fetches the kernel once (scripts/guest-kernel.sh; cached). Exits with
# qv-host's status.
#
#   scripts/run-sample.sh [SECONDS]           (default 8) Debian's kernel in QEMU
#   scripts/run-sample.sh --model [SECONDS]   (default 2) the generated sample on the model guest
set -euo pipefail
cd "$(dirname "$0")/.."

model=0
if [ "${1:-}" = "--model" ]; then
    model=1
    shift
fi
scripts/install-deps.sh

build=build/linux
if [ ! -f "$build/build.ninja" ]; then
    cmake --preset linux >/dev/null
fi
cmake --build --preset linux --target qv-host qv_sample

if [ $model -eq 1 ]; then
    seconds=${1:-2}
    set -x
    "$build/bin/qv-host" run --engine model --kernel "$build/sample/vmlinux-sample" \
        --initrd "$build/sample/initrd-sample.img" --name sample --timeout "$seconds"
    exit
fi

seconds=${1:-8}
eval "$(scripts/guest-kernel.sh --qv-host "$build/bin/qv-host" | grep -E '^(KERNEL|INITRD)=')"
set -x
"$build/bin/qv-host" run --engine qemu --kernel "$KERNEL" --initrd "$INITRD" --name debian --timeout "$seconds"
