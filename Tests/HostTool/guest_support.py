"""What the tests that boot Debian's kernel share: where the fixture put the kernel and initramfs,
the QEMUs the engine started for a VM, a qv-engine-server of their own, and the lines by which
qv-host's output shows a boot that VmStop powered off."""

import os
import re
import signal
import subprocess
import tempfile
import time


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


def until(condition, guard):
    """Polls a condition for at most `guard` seconds; whether it came true."""
    end = time.monotonic() + guard
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return False


def index_of(lines, pattern, start=0):
    """The index of the first line from `start` on that matches pattern, or -1."""
    for i in range(start, len(lines)):
        if re.search(pattern, lines[i]):
            return i
    return -1


# The options the QEMU engine's boot profile adds to its own kernel command line on TCG, and how its
# line of what the guest runs on then ends, for each profile.
BOOT_OPTIONS = "noisapnp cryptomgr.notests=1 noreplace-smp"
BOOT_PROFILE = "; boot profile emulation: " + BOOT_OPTIONS
PLAIN_PROFILE = "; boot profile plain: the kernel's own defaults"


def unprofiled(test, line, profiled=True, said=BOOT_PROFILE):
    """The engine's line of what the guest runs on, less the boot profile it names (said), which a
    line of TCG must name where the engine gave the kernel its own command line (profiled), and
    name only then."""
    if profiled and line.startswith("driver: VM 1: runs on TCG"):
        test.assertTrue(line.endswith(said), line)
        return line[:-len(said)]
    return line


def vm_stop_lines(out):
    """Where qv-host's stdout says, for a guest powered off by VmStop once the timeout passed: the
    timeout, the kernel's version, /init, the power agent listening, the power message taken and
    the kernel's power-down (-1 for a line that is missing)."""
    return [index_of(out, pattern) for pattern in (
        r"^qv-host: timeout passed; asking the guest to power off$",
        r"^Guest: \[ *0\.0+\] Linux version 6\.1\.",
        r"^Guest: qv-init: /init runs on Linux 6\.1\.",
        r"^Guest: qv-init: the power agent waits on ttyS1$",
        r"^Guest: qv-init: power message received; powering off$",
        r"^Guest: \[ *[0-9.]+\] reboot: Power down$",
    )]


class EngineServer:
    """qv-engine-server (the executable `path`) on a port the kernel chooses, with its token and
    port files in a temporary folder of its own and more of its options; `guard` bounds each wait
    for it, against a hung process only."""

    def __init__(self, path, guard, *options):
        self.guard = guard
        self.folder = tempfile.TemporaryDirectory()
        self.token_file = os.path.join(self.folder.name, "token")
        port_file = os.path.join(self.folder.name, "port")
        self.process = subprocess.Popen([path, "--token-file", self.token_file, "--port", "0",
                                         "--port-file", port_file, "--accel", "tcg", *options],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        if not until(lambda: os.path.exists(port_file) or self.process.poll() is not None, guard):
            raise AssertionError("the server wrote no port file")
        with open(port_file) as f:
            self.port = int(f.read())
        with open(self.token_file) as f:
            self.token = bytes.fromhex(f.read().strip())
        self.mode = os.stat(self.token_file).st_mode & 0o777

    def stop(self):
        """SIGTERM: the server's exit code and its stderr lines. What it left in its folder is
        kept as folder_left."""
        self.process.send_signal(signal.SIGTERM)
        _, err = self.process.communicate(timeout=self.guard)
        self.folder_left = os.listdir(self.folder.name)
        self.folder.cleanup()
        return self.process.returncode, err.splitlines()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.folder.cleanup()
