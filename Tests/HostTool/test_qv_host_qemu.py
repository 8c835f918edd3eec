"""End-to-end tests of qv-host with the reference driver's QEMU engine, and of prepare-kernel.

CTest passes the paths: QV_HOST, QV_SAMPLE_DIR (the sample kernel and initrd), QV_GUEST_ENV (the
file in which scripts/guest-kernel.sh named Debian's prepared kernel and the initramfs: lines
KERNEL=... and INITRD=...), QV_REALTOOL_DIR (the toolchain-built fixture), QV_READELF and
QV_OBJCOPY.
"""

import os
import re
import signal
import struct
import subprocess
import tempfile
import time
import unittest

QV_HOST = os.environ["QV_HOST"]
SAMPLE_DIR = os.environ.get("QV_SAMPLE_DIR", "")
READELF = os.environ.get("QV_READELF", "readelf")
OBJCOPY = os.environ.get("QV_OBJCOPY", "objcopy")
REALTOOL = os.path.join(os.environ.get("QV_REALTOOL_DIR", ""), "kernel.elf")

# Only guards against a hung process; no test measures time.
BOOT_GUARD = 180


def guest_paths():
    paths = {}
    with open(os.environ["QV_GUEST_ENV"]) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            paths[key] = value
    return paths["KERNEL"], paths["INITRD"]


def qemu_of(name):
    """Process ids of the QEMUs started for VM `name` (the engine names them qv-NAME)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"qemu-system-i386") and ("qv-" + name).encode() in argv:
            found.append(int(pid))
    return found


def index_of(lines, pattern, start=0):
    for i in range(start, len(lines)):
        if re.search(pattern, lines[i]):
            return i
    return -1


class QemuRunTests(unittest.TestCase):
    def run_guest(self, name, kernel, initrd, *extra):
        args = [QV_HOST, "run", "--engine", "qemu", "--kernel", kernel, "--initrd", initrd, "--name", name, *extra]
        done = subprocess.run(args, capture_output=True, text=True, timeout=BOOT_GUARD)
        return done.returncode, done.stdout.splitlines(), done.stderr.splitlines()

    def test_DebianKernelBootsAndPowersOffByVmStop(self):
        kernel, initrd = guest_paths()
        name = "e2e-%d" % os.getpid()
        # Timeout 0: the power-off is asked at once, and sent once the guest's agent listens.
        code, out, err = self.run_guest(name, kernel, initrd, "--timeout", "0")
        self.assertEqual(code, 0, "\n".join(out[-20:] + err))
        self.assertEqual(err, [])
        asked = index_of(out, r"^qv-host: timeout passed; asking the guest to power off$")
        version = index_of(out, r"^Guest: \[ *0\.0+\] Linux version 6\.1\.")
        init = index_of(out, r"^Guest: qv-init: /init runs on Linux 6\.1\.")
        agent = index_of(out, r"^Guest: qv-init: the power agent waits on ttyS1$")
        received = index_of(out, r"^Guest: qv-init: power message received; powering off$")
        down = index_of(out, r"^Guest: \[ *[0-9.]+\] reboot: Power down$")
        self.assertTrue(0 <= asked and 0 <= version < init < agent < received < down, "\n".join(out))
        # The power query turned 1 only with the agent listening: VmStop came after its line.
        self.assertEqual(out[-1], "qv-host: the guest powered off")
        self.assertEqual(qemu_of(name), [])

    def test_GuestThatPowersItselfOff(self):
        # qv.lines=N: /init prints N numbered lines and powers off; no VmStop, no timeout.
        kernel, initrd = guest_paths()
        name = "self-off-%d" % os.getpid()
        code, out, err = self.run_guest(name, kernel, initrd, "--append", "console=ttyS0 panic=-1 qv.lines=300")
        self.assertEqual((code, err), (0, []), "\n".join(out[-20:]))
        numbered = [line for line in out if line.startswith("Guest: qv-line ")]
        self.assertEqual(numbered, ["Guest: qv-line %06d" % i for i in range(1, 301)])
        self.assertEqual(out[-1], "qv-host: the guest powered off by itself")
        self.assertEqual(index_of(out, r"asking the guest to power off"), -1)
        self.assertEqual(qemu_of(name), [])

    def test_SampleKernelGoesOffWithADriverLine(self):
        # The sample has no real code: its CPU halts with interrupts off, which ends the VM.
        code, out, err = self.run_guest("sample-%d" % os.getpid(), os.path.join(SAMPLE_DIR, "vmlinux-sample"),
                                        os.path.join(SAMPLE_DIR, "initrd-sample.img"), "--timeout", "60")
        self.assertEqual(code, 1)
        self.assertRegex(err[0], r"^driver: VM 1 is off: the guest's CPU halted with interrupts off at "
                                 r"EIP=0x01000102, for good; QEMU was told to quit; its last stderr line: ")
        self.assertEqual(err[1:], ["qv-host: VmRun failed: error 31 (a device attached to the system is not "
                                   "functioning)"])

    def test_QemuKilledDuringARun(self):
        kernel, initrd = guest_paths()
        name = "killed-%d" % os.getpid()
        host = subprocess.Popen([QV_HOST, "run", "--engine", "qemu", "--kernel", kernel, "--initrd", initrd,
                                 "--name", name], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for line in host.stdout:
                if "Linux version" in line:
                    break
            pids = qemu_of(name)
            self.assertEqual(len(pids), 1)
            os.kill(pids[0], signal.SIGKILL)
            out, err = host.communicate(timeout=BOOT_GUARD)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
        self.assertEqual(host.returncode, 1)
        err = err.splitlines()
        self.assertEqual(err, ["driver: VM 1 is off: QEMU was killed by signal 9; its last stderr line: (none)",
                               "qv-host: VmRun failed: error 31 (a device attached to the system is not "
                               "functioning)"])
        self.assertEqual(qemu_of(name), [])


def sections(path):
    """Section headers of an ELF32 file: name, type, flags, addr, offset, size."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<I", data, 32)
    shnum, shstrndx = struct.unpack_from("<HH", data, 48)
    heads = [struct.unpack_from("<10I", data, shoff + 40 * i) for i in range(shnum)]
    names = heads[shstrndx][4]
    out = []
    for h in heads:
        name = data[names + h[0]:].split(b"\0", 1)[0].decode()
        out.append({"name": name, "type": h[1], "flags": h[2], "addr": h[3], "offset": h[4], "size": h[5]})
    return data, out


def symbol(readelf_lines, name):
    for line in readelf_lines:
        fields = line.split()
        if len(fields) == 8 and fields[7] == name:
            return fields
    return None


class PrepareKernelTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qv-prepare-")
        self.addCleanup(self.tmp.cleanup)
        # The fixture holds the product's symbols already; a stock kernel has neither.
        self.stock = os.path.join(self.tmp.name, "stock.elf")
        subprocess.run([OBJCOPY, "--strip-symbol=qv_EntryPoint", "--strip-symbol=qv_InitialHardwareState",
                        REALTOOL, self.stock], check=True)
        self.out = os.path.join(self.tmp.name, "prepared.elf")

    def prepare(self, source):
        done = subprocess.run([QV_HOST, "prepare-kernel", source, self.out], capture_output=True, text=True,
                              timeout=60)
        return done.returncode, done.stdout.splitlines(), done.stderr.splitlines()

    def test_AddsBothSymbolsAndMovesNoLoadableByte(self):
        code, out, err = self.prepare(self.stock)
        self.assertEqual((code, err), (0, []))
        self.assertEqual(len(out), 1)
        before_data, before = sections(self.stock)
        after_data, after = sections(self.out)
        # Same sections, same program headers; every loadable section at its place, byte for byte.
        self.assertEqual([s["name"] for s in before], [s["name"] for s in after])
        phnum, = struct.unpack_from("<H", before_data, 44)
        phoff, = struct.unpack_from("<I", before_data, 28)
        self.assertEqual(before_data[:52], after_data[:52])
        self.assertEqual(before_data[phoff:phoff + 32 * phnum], after_data[phoff:phoff + 32 * phnum])
        for b, a in zip(before, after):
            if b["flags"] & 0x2:
                self.assertEqual(b, a)
                if b["type"] != 8:
                    self.assertEqual(before_data[b["offset"]:b["offset"] + b["size"]],
                                     after_data[a["offset"]:a["offset"] + a["size"]], b["name"])
        # readelf reads it without a warning, and finds the two symbols where they belong.
        done = subprocess.run([READELF, "-a", "-W", self.out], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        lines = done.stdout.splitlines()
        stext, entry, state = symbol(lines, "_stext"), symbol(lines, "qv_EntryPoint"), symbol(lines, "qv_InitialHardwareState")
        self.assertEqual((entry[1], entry[4], entry[6]), (stext[1], "GLOBAL", stext[6]))
        data = next(i for i, s in enumerate(after) if s["name"] == ".data")
        self.assertEqual((state[2], state[3], state[4], state[6]), ("8", "OBJECT", "GLOBAL", str(data)))
        # And the library's own code takes it.
        inspect = subprocess.run([QV_HOST, "inspect", self.out], capture_output=True, text=True)
        self.assertEqual(inspect.returncode, 0, inspect.stdout)

    def test_RefusesWhatIsNoStockVmlinux(self):
        no_elf = os.path.join(self.tmp.name, "text")
        with open(no_elf, "w") as f:
            f.write("not a kernel\n")
        cases = [
            (REALTOOL, "qv-host: prepare-kernel: %s already has qv_EntryPoint; it was prepared before" % REALTOOL),
            (no_elf, "qv-host: prepare-kernel: %s is not an ELF32 i386 file" % no_elf),
        ]
        for source, line in cases:
            code, out, err = self.prepare(source)
            self.assertEqual((code, out, err), (1, [], [line]))
            self.assertFalse(os.path.exists(self.out))


if __name__ == "__main__":
    unittest.main()
