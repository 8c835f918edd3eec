#!/usr/bin/env bash
# The main job: boots Debian's own i386 kernel through the whole stack (qv-host, the library, the
# reference driver and its QEMU engine), prints the real kernel log and /init's lines, and powers
# the guest off by VmStop once the timeout has passed. Installs what is missing, builds the linux
# preset if needed, and fetches the kernel once (scripts/guest-kernel.sh; cached). Exits with
# qv-host's status.
#
#   scripts/run-sample.sh [SECONDS]           (default 8) Debian's kernel in QEMU
#   scripts/run-sample.sh --wine [SECONDS]    (default 8) the same kernel booted by the product:
#                                             qv-host.exe and QV-Service-Native.dll under Wine,
#                                             reference.sys, and the engine server's QEMU
#   scripts/run-sample.sh --model [SECONDS]   (default 2) the generated sample on the model guest
#   scripts/run-sample.sh --help              this usage
#
# Under Wine the run holds the build's Wine session for as long as it lasts (scripts/wine-engine.sh):
# a second run refuses at once with a line that names the first. A run whose guest was cut off
# (the session or the driver ended it) exits 1 even when the host program's status says 0.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'EOF'
usage: scripts/run-sample.sh [--wine | --model] [SECONDS]
  (none)   Debian's i386 kernel through qv-host, the library and the reference driver's QEMU
           engine (SECONDS default 8)
  --wine   the same kernel booted by the product under Wine: qv-host.exe, QV-Service-Native.dll,
           reference.sys and the engine server's QEMU (SECONDS default 8)
  --model  the generated sample kernel on the reference model's own guest (SECONDS default 2)
SECONDS: how long the guest runs before VmStop powers it off.
EOF
}

model=0
wine=0
case "${1:-}" in
-h | --help) usage; exit 0 ;;
--model) model=1; shift ;;
--wine) wine=1; shift ;;
esac
if [ $# -gt 1 ] || { [ $# -eq 1 ] && ! [[ $1 =~ ^[0-9]+([.][0-9]+)?$ ]]; }; then
    echo "run-sample.sh: unexpected arguments: $*" >&2
    usage >&2
    exit 2
fi
scripts/install-deps.sh

if [ $wine -eq 1 ]; then
    seconds=${1:-8}
    # The engine server and the Linux qv-host that prepares the kernel, of the linux preset; the
    # product and its driver, of the windows-i686 preset (which names the linux preset's programs).
    [ -f build/linux/build.ninja ] || cmake --preset linux >/dev/null
    cmake --build --preset linux --target qv-host qv-engine-server
    [ -f build/windows-i686/build.ninja ] || cmake --preset windows-i686 >/dev/null
    cmake --build --preset windows-i686 --target qv-host qv_service_native qv_reference_driver qv-sample-kernel
    eval "$(scripts/guest-kernel.sh --qv-host build/linux/bin/qv-host | grep -E '^(KERNEL|INITRD)=')"
    # The session is this run's alone; whatever happens from here on, the server and the session
    # end with the script (down leaves a session that another run holds as it is).
    QV_WINE_OWNER="scripts/run-sample.sh --wine (pid $$)"
    export QV_WINE_OWNER
    trap 'scripts/wine-engine.sh down' EXIT
    scripts/wine-engine.sh up "$PWD/build/linux/bin/qv-engine-server"
    mark=$(scripts/wine-engine.sh mark)
    status=0
    (
        set -x
        scripts/wine-engine.sh live build/windows-i686/Source/Core/Service/Native/qv-host.exe run \
            --kernel "Z:${KERNEL//\//\\}" --initrd "Z:${INITRD//\//\\}" --name debian --timeout "$seconds"
    ) || status=$?
    # reference.sys says its own lines through DbgPrint, into the session's driver log.
    driver=$(scripts/wine-engine.sh driver-lines "$mark")
    [ -z "$driver" ] || printf '%s\n' "$driver" >&2
    # qv-host.exe's status, but a guest that was cut off never passes.
    if [ "$status" -eq 0 ]; then
        if ! scripts/wine-engine.sh alive; then
            echo "run-sample.sh: the Wine session ended during the run: the guest was cut off" >&2
            status=1
        elif grep -qE '^driver: VM [0-9]+ is off: ' <<<"$driver"; then
            echo "run-sample.sh: the driver ended the guest (its line above)" >&2
            status=1
        fi
    fi
    exit "$status"
fi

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
