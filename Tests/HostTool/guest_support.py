"""What the tests that boot Debian's kernel share: where the fixture put the kernel and initramfs,
and the QEMUs the engine started for a VM."""

import os


def guest_paths():
    """The kernel and initramfs named by the file the QvGuestKernel fixture wrote (QV_GUEST_ENV)."""
    paths = {}
    with open(os.environ["QV_GUEST_ENV"]) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            paths[key] = value
    return paths["KERNEL"], paths["INITRD"]


def qemu_of(name):
    """Process ids of the QEMUs started for VM `name` (the engine names them -name guest=qv-NAME)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"qemu-system-i386") and ("guest=qv-" + name).encode() in argv:
            found.append(int(pid))
    return found
