#!/usr/bin/env bash
# Fetches Debian's own i386 kernel and a static busybox, builds the guest's initramfs and prepares
# the kernel for the library (the two product symbols added by `qv-host prepare-kernel`). Results
# are cached outside the clone, one folder per pair of package versions, and reused; the last two
# lines of output name them:
#   KERNEL=.../vmlinux-qv
#   INITRD=.../initrd-HASH.img
#
#   scripts/guest-kernel.sh [--qv-host PATH] [--refresh] [--vmlinuz]   (default build/linux/bin/qv-host)
#
# A folder that holds a prepared kernel records the versions it was built from (its file
# "versions"); the newest such folder is used as it is, without asking apt, since reading the
# package lists takes seconds and every run of the sample and the benchmarks starts here. apt is
# asked only when no folder is complete, or with --refresh: then the candidates of the package
# lists (as the last `apt-get update` left them) are fetched if they are newer than the newest
# cached pair, and the newest is used.
#
# Downloads with `apt-get download` (no install): linux-image-6.1.0-NN-686-dbg:i386 (about 770 MB,
# deleted once the vmlinux is taken out and stripped to about 20 MB) and busybox-static:i386 (about
# 1 MB). The initramfs's /init mounts /proc, /sys and /dev, prints "qv-init: ..." lines, and runs
# the power agent on the second serial port (see the README); with "qv.lines=N" on the kernel
# command line it prints N numbered lines instead and powers off, and "qv.case=NAME" (with
# "qv.count=N") acts out one way a hostile or broken guest behaves, for the host's tests: crflood,
# nul, lonecr, utf8, escapes, nodrain, ignorepower, noagent (see the /init below). A file /qv-mark
# that a host appends to the initramfs (a newc archive after the others) makes /init print
# "qv-init: mark TEXT" after its first line.
#
# --vmlinuz also fetches, once into the same folder, the same build's compressed kernel as a user
# boots it with qemu -kernel (linux-image-6.1.0-NN-686:i386, about 52 MB, deleted once its
# boot/vmlinuz is taken out), for the benchmark against such a boot; a line VMLINUZ=... names it,
# before the other two.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
qvhost=$root/build/linux/bin/qv-host
refresh=0
vmlinuz=0
while [ $# -gt 0 ]; do
    case $1 in
    --qv-host) qvhost=$2; shift 2 ;;
    --refresh) refresh=1; shift ;;
    --vmlinuz) vmlinuz=1; shift ;;
    *) echo "usage: $0 [--qv-host PATH] [--refresh] [--vmlinuz]" >&2; exit 2 ;;
    esac
done
cache=${XDG_CACHE_HOME:-$HOME/.cache}/qv-service-native

# The newest complete folder of the cache: its versions recorded, its prepared kernel and its
# busybox there (a changed /init is built from that busybox, without apt). Sets dir, kernel_pkg,
# kernel_ver and busybox_ver; dir is empty if there is none.
newest_cached() {
    dir="" kernel_pkg="" kernel_ver="" busybox_ver=""
    local record d name value pkg kver bver
    for record in "$cache"/*/versions; do
        d=${record%/versions}
        [ -f "$record" ] && [ -f "$d/vmlinux-qv" ] && [ -f "$d/busybox" ] || continue
        pkg="" kver="" bver=""
        while IFS='=' read -r name value; do
            case $name in
            kernel_pkg) pkg=$value ;;
            kernel_ver) kver=$value ;;
            busybox_ver) bver=$value ;;
            esac
        done <"$record"
        [ -n "$pkg" ] && [ -n "$kver" ] && [ -n "$bver" ] || continue
        if [ -z "$dir" ] || dpkg --compare-versions "$kver" gt "$kernel_ver" ||
            { [ "$kver" = "$kernel_ver" ] && dpkg --compare-versions "$bver" gt "$busybox_ver"; }; then
            dir=$d kernel_pkg=$pkg kernel_ver=$kver busybox_ver=$bver
        fi
    done
}

# The versions the package lists offer now. Sets kernel_pkg, kernel_ver and busybox_ver.
ask_apt() {
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
        $sudo apt-get update -qq
    fi
    candidate() { apt-cache policy "$1" | awk '/Candidate:/ { print $2 }'; }
    depends() {
        apt-cache depends linux-image-686-dbg:i386 |
            awk '/Depends: linux-image-[0-9].*-686-dbg/ { sub(/:i386$/, "", $2); print $2; exit }'
    }
    kernel_pkg=$(depends)
    if [ -z "$kernel_pkg" ]; then
        $sudo apt-get update -qq
        kernel_pkg=$(depends)
    fi
    [ -n "$kernel_pkg" ] || { echo "guest-kernel.sh: no linux-image-686-dbg:i386 in the package lists" >&2; exit 1; }
    kernel_ver=$(candidate "$kernel_pkg:i386")
    busybox_ver=$(candidate busybox-static:i386)
}

newest_cached
if [ -n "$dir" ] && [ $refresh -eq 1 ]; then
    cached_ver=$kernel_ver cached_busybox=$busybox_ver
    ask_apt
    if ! dpkg --compare-versions "$kernel_ver" gt "$cached_ver" &&
        ! { [ "$kernel_ver" = "$cached_ver" ] && dpkg --compare-versions "$busybox_ver" gt "$cached_busybox"; }; then
        echo "guest-kernel.sh: the cached $kernel_pkg $cached_ver is the newest the package lists offer" >&2
        newest_cached
    else
        echo "guest-kernel.sh: the package lists offer newer versions than the cached $cached_ver" >&2
        dir=""
    fi
elif [ -z "$dir" ]; then
    ask_apt
fi
if [ -z "$dir" ]; then
    key=$(echo "${kernel_pkg}_${kernel_ver}+busybox-static_${busybox_ver}" | tr ':~' '__')
    dir=$cache/$key
    mkdir -p "$dir"
fi

# 1. The stock vmlinux, debug sections stripped: every loadable byte and symbol kept (needed only
# until the kernel is prepared).
if [ ! -f "$dir/vmlinux-qv" ] && [ ! -f "$dir/vmlinux-stock" ]; then
    work=$(mktemp -d "$cache/fetch.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    echo "guest-kernel.sh: downloading $kernel_pkg:i386 $kernel_ver (about 770 MB)" >&2
    (cd "$work" && apt-get download -q "$kernel_pkg:i386=$kernel_ver" 2>&1 | grep -v unsandboxed >&2 || true)
    deb=$(ls "$work"/*.deb)
    release=${kernel_pkg#linux-image-}
    release=${release%-dbg}
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" "./usr/lib/debug/boot/vmlinux-$release"
    rm -f "$deb"
    i686-linux-gnu-objcopy --strip-debug "$work/usr/lib/debug/boot/vmlinux-$release" "$dir/vmlinux-stock.part"
    mv "$dir/vmlinux-stock.part" "$dir/vmlinux-stock"
    rm -rf "$work"
    trap - EXIT
fi

# 2. The initramfs: busybox, /init, the console node. Its name carries a hash of the /init and
# of this step's own script, so that a changed /init makes a new one (older ones are left: 1 MB
# each, and another checkout may still use them).
init_script=$(cat <<'INIT'
#!/bin/sh
# /init of the QV guest: mounts what the agent needs, says so, and runs the power agent on the
# second serial port. Agent protocol (one ASCII line each, LF-terminated): the agent writes
# "qv-agent: ready" once it listens; the host writes "power N" with the power message's payload;
# "power 1" powers the guest off. Anything else is ignored.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
echo "qv-init: /init runs on Linux $(uname -r)"
# A host that boots several guests tells them apart by a file it adds to the initramfs.
[ -f /qv-mark ] && echo "qv-init: mark $(cat /qv-mark)"

lines=$(sed -n 's/.*qv\.lines=\([0-9][0-9]*\).*/\1/p' /proc/cmdline)
if [ -n "$lines" ]; then
    awk -v n="$lines" 'BEGIN { for (i = 1; i <= n; i++) printf "qv-line %06d\n", i }'
    echo "qv-init: $lines lines printed"
    poweroff -f
fi

# The agent's port, without echo or line-end translation.
open_agent() {
    exec 3<>/dev/ttyS1
    stty -F /dev/ttyS1 -echo icanon -icrnl -onlcr 2>/dev/null
}

# qv.case=NAME: what a hostile or broken guest does, for the host's tests; qv.count=N sizes it.
# Each prints "qv-case: ..." lines; those that end by themselves power off.
case_name=$(sed -n 's/.*qv\.case=\([a-z0-9]*\).*/\1/p' /proc/cmdline)
count=$(sed -n 's/.*qv\.count=\([0-9][0-9]*\).*/\1/p' /proc/cmdline)
case "$case_name" in
"") ;;
crflood) # a line, then COUNT CRs without LF, then a line
    printf 'qv-case: before the flood'
    head -c "${count:-30000}" /dev/zero | tr '\0' '\r'
    echo "qv-case: after the flood"
    poweroff -f
    ;;
nul) # a NUL inside a line
    printf 'qv-case: one\000two\n'
    echo "qv-case: done"
    poweroff -f
    ;;
lonecr) # a CR without LF inside a line, as a progress bar redraws
    printf 'qv-case: one\rqv-case: two\n'
    echo "qv-case: done"
    poweroff -f
    ;;
utf8) # a line of two-byte characters, longer than a piece of the host's
    printf 'qv-case: '
    i=0
    while [ $i -lt 100 ]; do printf '\303\251'; i=$((i + 1)); done
    printf '\n'
    echo "qv-case: done"
    poweroff -f
    ;;
escapes) # terminal escape sequences inside a line
    printf 'qv-case: \033[1mbold\033[0m plain\n'
    echo "qv-case: done"
    poweroff -f
    ;;
nodrain) # an agent that says it listens and never reads its port; the guest powers off later
    open_agent
    echo "qv-agent: ready" >&3
    echo "qv-case: the agent never reads"
    sleep "${count:-3}"
    echo "qv-case: powering off by itself"
    poweroff -f
    ;;
ignorepower) # an agent that reads the power messages and ignores them
    open_agent
    echo "qv-agent: ready" >&3
    echo "qv-case: the agent ignores power messages"
    while read -r request <&3; do echo "qv-case: ignored: $request"; done
    while :; do sleep 60; done
    ;;
noagent) # no agent at all
    echo "qv-case: no agent runs"
    while :; do sleep 60; done
    ;;
*)
    echo "qv-case: unknown case $case_name"
    poweroff -f
    ;;
esac

open_agent
echo "qv-agent: ready" >&3
echo "qv-init: the power agent waits on ttyS1"
while read -r request <&3; do
    case "$request" in
    "power 1")
        echo "qv-init: power message received; powering off"
        poweroff -f
        ;;
    esac
done
echo "qv-init: the agent's port closed"
poweroff -f
INIT
)
# /dev/console (character device 5:1) as a second archive, which the kernel unpacks after the
# first: written here, so that no mknod (and no root) is needed.
node_script=$(cat <<'NODE'
import sys

def entry(name, mode, rdev_major=0, rdev_minor=0):
    name = name.encode() + b"\0"
    fields = [0, mode, 0, 0, 1, 0, 0, 0, 0, rdev_major, rdev_minor, len(name), 0]
    out = b"070701" + "".join("%08X" % v for v in fields).encode() + name
    return out + b"\0" * (-len(out) % 4)

sys.stdout.buffer.write(entry("dev/console", 0o020600, 5, 1) + entry("TRAILER!!!", 0))
NODE
)
init_key=$(printf '%s\n%s\n' "$init_script" "$node_script" | sha256sum | cut -c1-12)
initrd=$dir/initrd-$init_key.img
if [ ! -f "$initrd" ]; then
    work=$(mktemp -d "$cache/initrd.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # busybox is kept beside the kernel, so that a new /init needs no download.
    if [ ! -f "$dir/busybox" ]; then
        (cd "$work" && apt-get download -q "busybox-static:i386=$busybox_ver" 2>&1 | grep -v unsandboxed >&2 || true)
        dpkg-deb -x "$work"/busybox-static_*.deb "$work/pkg"
        cp "$work/pkg/bin/busybox" "$dir/busybox.part.$$"
        mv "$dir/busybox.part.$$" "$dir/busybox"
    fi
    fs=$work/fs
    mkdir -p "$fs/bin" "$fs/dev" "$fs/proc" "$fs/sys" "$fs/tmp"
    cp "$dir/busybox" "$fs/bin/busybox"
    chmod 755 "$fs/bin/busybox"
    ln -s busybox "$fs/bin/sh"
    printf '%s\n' "$init_script" >"$fs/init"
    chmod 755 "$fs/init"
    (cd "$fs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -9) >"$initrd.part.$$"
    printf '%s\n' "$node_script" | python3 - | gzip -9 >>"$initrd.part.$$"
    mv "$initrd.part.$$" "$initrd"
    rm -rf "$work"
    trap - EXIT
fi

# 3. The kernel with the product's symbols.
if [ ! -f "$dir/vmlinux-qv" ]; then
    [ -x "$qvhost" ] || { echo "guest-kernel.sh: $qvhost not built" >&2; exit 1; }
    "$qvhost" prepare-kernel "$dir/vmlinux-stock" "$dir/vmlinux-qv.part" >&2
    mv "$dir/vmlinux-qv.part" "$dir/vmlinux-qv"
fi
# 4. The versions this folder was built from, written last: with them the folder is complete, and
# later runs take it without asking apt.
if [ ! -f "$dir/versions" ]; then
    printf 'kernel_pkg=%s\nkernel_ver=%s\nbusybox_ver=%s\n' "$kernel_pkg" "$kernel_ver" "$busybox_ver" \
        >"$dir/versions.part.$$"
    mv "$dir/versions.part.$$" "$dir/versions"
fi
# 5. With --vmlinuz: the same build's bzImage, from the package without debug information.
if [ $vmlinuz -eq 1 ] && [ ! -f "$dir/vmlinuz" ]; then
    work=$(mktemp -d "$cache/vmlinuz.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    image_pkg=${kernel_pkg%-dbg}
    echo "guest-kernel.sh: downloading $image_pkg:i386 $kernel_ver (about 52 MB)" >&2
    (cd "$work" && apt-get download -q "$image_pkg:i386=$kernel_ver" 2>&1 | grep -v unsandboxed >&2 || true)
    dpkg-deb --fsys-tarfile "$work"/*.deb | tar -x -C "$work" "./boot/vmlinuz-${image_pkg#linux-image-}"
    mv "$work/boot/vmlinuz-${image_pkg#linux-image-}" "$dir/vmlinuz"
    rm -rf "$work"
    trap - EXIT
fi
if [ $vmlinuz -eq 1 ]; then echo "VMLINUZ=$dir/vmlinuz"; fi
echo "KERNEL=$dir/vmlinux-qv"
echo "INITRD=$initrd"
