#!/usr/bin/env bash
# Builds the benchmarks with optimisation (the linux-bench preset, which builds qv-host too: it
# prepares the guest kernel of the QEMU rows) and prints the table of each measurement, its
# baseline, the ratio and the goal. Each timed row is the median of interleaved rounds, with the
# rounds' lowest and highest ratio and their number. --quick: small inputs and few rounds, so that
# CI keeps the benchmarks building and running. The generated inputs (the full run writes a
# 256 MiB RAM disk) go to the build tree and are deleted afterwards.
#
# Each part of the table is one function below, run in the order of `parts`.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
case "${1:-}" in
--quick) quick=(--quick); shift ;;
"") ;;
*) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac

build=build/linux-bench
work=$build/bench-inputs

# Rows 1 to 7: the library's operations against their limits and peers, on generated inputs.
part_library() {
    "$build/Bench/qv_bench" "${quick[@]}" --workdir "$work"
}

# Rows 8 to 13, the QEMU engine: Debian's i386 kernel (fetched once, cached) booted through the
# library and the reference driver, against the same boot image in qemu-system-i386 on its own;
# (rows 11 and 12) the product under Wine, through the DLL, reference.sys and this build's
# engine server on TCG, against the Linux build; and (row 13) qv-host run against the user's own
# qemu-system-i386 -kernel on Debian's vmlinuz of the same build (fetched once too).
part_qemu() {
    local guest
    guest=$(scripts/guest-kernel.sh --qv-host "$build/bin/qv-host" --vmlinuz | grep -E '^(VMLINUZ|KERNEL|INITRD)=')
    eval "$guest"
    # The Wine session is the bench's alone while its rows run; another run that holds it stops the
    # bench here, with a line that names that run.
    QV_WINE_OWNER="scripts/bench.sh (pid $$)"
    export QV_WINE_OWNER
    trap 'scripts/wine-engine.sh down; rm -rf "$work"' EXIT
    # Each QEMU of the engine server gets a monitor socket here, through which the soak prints the
    # state of a guest that is not off in time (the bench's own QEMUs, which rows 8 to 10 measure,
    # get none).
    local monitors="$PWD/$build/qemu-monitors"
    mkdir -p -m 0700 "$monitors"
    QV_QEMU_MONITOR_DIR="$monitors" scripts/wine-engine.sh up "$PWD/$build/bin/qv-engine-server" --accel tcg
    "$build/Bench/qv_guest_bench" "${quick[@]}" --kernel "$KERNEL" --initrd "$INITRD" --workdir "$work" \
        --server-monitors "$monitors" \
        --qv-host "$build/bin/qv-host" --vmlinuz "$VMLINUZ" --wine-engine scripts/wine-engine.sh \
        --wine-probe "$PWD/build/windows-i686/Source/Core/Service/Native/qv-guest-probe.exe"
    scripts/wine-engine.sh down
}

parts=(part_library part_qemu)

scripts/install-deps.sh
cmake --preset linux-bench >/dev/null
cmake --build --preset linux-bench
# The product's side of rows 11 and 12: the Windows build's DLL, driver and probe, and the Wine
# session script it configures.
[ -f build/windows-i686/build.ninja ] || cmake --preset windows-i686 >/dev/null
cmake --build --preset windows-i686 --target qv_service_native qv_reference_driver qv-sample-kernel qv-guest-probe

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
for part in "${parts[@]}"; do
    "$part"
done
