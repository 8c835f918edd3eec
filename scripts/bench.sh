#!/usr/bin/env bash
# Builds the benchmarks with optimisation (the linux-bench preset) and prints the table of each
# measurement, its baseline, the ratio and the goal. --quick: small inputs and few iterations, so
# that CI keeps the benchmarks building and running. The generated inputs (the full run writes a
# 256 MiB RAM disk) go to the build tree and are deleted afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
case "${1:-}" in
--quick) quick=(--quick); shift ;;
"") ;;
*) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac

scripts/install-deps.sh

cmake --preset linux-bench >/dev/null
cmake --build --preset linux-bench

work=build/linux-bench/bench-inputs
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
build/linux-bench/Bench/qv_bench "${quick[@]}" --workdir "$work"

# The rows of the QEMU engine: Debian's i386 kernel (fetched once, cached) booted through the
# library and the reference driver, against the same boot image in qemu-system-i386 on its own.
eval "$(scripts/guest-kernel.sh --qv-host build/linux-bench/bin/qv-host | grep -E '^(KERNEL|INITRD)=')"
build/linux-bench/Bench/qv_guest_bench "${quick[@]}" --kernel "$KERNEL" --initrd "$INITRD" --workdir "$work"
