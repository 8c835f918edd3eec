"""End-to-end tests of qv-host: the built program run as a user runs it, on the sample guest and on
images and RAM disks that the library or the reference driver refuses.

CTest passes the paths: QV_HOST (qv-host), QV_SAMPLE_KERNEL (the sample generator), QV_SAMPLE_DIR
(the sample kernel and initrd of the build) and QV_READELF.
"""

import errno
import json
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from guest_support import unprofiled

QV_HOST = os.environ["QV_HOST"]
SAMPLE_TOOL = os.environ["QV_SAMPLE_KERNEL"]
SAMPLE_DIR = os.environ["QV_SAMPLE_DIR"]
READELF = os.environ.get("QV_READELF", "readelf")
KERNEL = os.path.join(SAMPLE_DIR, "vmlinux-sample")
INITRD = os.path.join(SAMPLE_DIR, "initrd-sample.img")
# A kernel made by the real i686 toolchain, with a .data that prepare-kernel can use.
REALTOOL_KERNEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Data", "realtool", "kernel.elf")

# Whether qv-host has 64-bit pointers (its ELF class), and so can map a file of 4 GiB.
with open(QV_HOST, "rb") as _host:
    HOST_HAS_64_BIT_POINTERS = _host.read(5)[4:5] == b"\x02"

# Only a guard against a hung process; no test measures time.
HANG_GUARD = 20

VERIFYING = re.compile(r"^Verifying ELF kernel image \(buf: 0x[0-9A-F]{8,16}, len: (\d+)\)$")

# What the reference driver reports about the sample guest when it first runs.
SAMPLE_BOOT_REPORT = [
    "Guest: QV reference model: VM 'sample' (id 1) runs; no guest code runs in this model",
    "Guest: QV reference model: section [0xc1000000, +12288) loaded with data",
    "Guest: QV reference model: section [0xc1003000, +4096) loaded with data",
    "Guest: QV reference model: section [0xc1004000, +12288) loaded with data",
    "Guest: QV reference model: section [0xc1007000, +4096) loaded with data",
    "Guest: QV reference model: section [0xc1008000, +4096) loaded with data",
    "Guest: QV reference model: section [0xc1009000, +20480) zero-filled",
    "Guest: QV reference model: entry point 0xc1000100 in [_stext 0xc1000000, _end 0xc100e000)",
    "Guest: QV reference model: initrd of %d bytes" % os.path.getsize(INITRD),
    # The driver sends this one with CR LF; the library cuts the text there.
    "Guest: QV reference model: console up, this line ends in CR LF",
]
POWER_DOWN = "Guest: QV reference model: reboot: Power down"
INTERRUPTED = "qv-host: interrupted; asking the guest to power off (Ctrl-C again exits at once)"
INTERRUPTED_AGAIN = "qv-host: interrupted again; exiting at once"
POWER_MESSAGE = re.compile(r"^Guest: QV reference model: power message received after \d+ ms; powering off$")
# The QEMU engine's line for each QEMU it starts: what the guest runs on, by the host's KVM.
ACCEL_LINE = re.compile(r"^driver: VM 1: runs on (KVM|TCG, QEMU's emulator, since (the host's KVM cannot run 32-bit "
                        r"paged guests \(.+\)|this (user|process) may not open /dev/kvm \(.+\)))$")


def run_host(*args):
    done = subprocess.run([QV_HOST, *args], capture_output=True, text=True, timeout=HANG_GUARD)
    return done.returncode, done.stdout.splitlines(), done.stderr.splitlines()


def boot_args(kernel=KERNEL, initrd=INITRD, *extra):
    return ["run", "--kernel", kernel, "--initrd", initrd, "--name", "sample", "--engine", "model", *extra]


def contains_in_order(lines, wanted):
    """Whether `wanted` appears in `lines` as one unbroken run."""
    for start in range(len(lines) - len(wanted) + 1):
        if lines[start:start + len(wanted)] == wanted:
            return True
    return False


class ElfFile:
    """Just enough of an ELF32 file to patch the sample: section headers and symbols."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = bytearray(f.read())
        self.shoff, = struct.unpack_from("<I", self.data, 32)
        self.shnum, self.shstrndx = struct.unpack_from("<HH", self.data, 48)
        names = self.section(self.shstrndx)
        self.sections = {}
        for i in range(self.shnum):
            name_offset = struct.unpack_from("<I", self.data, self.header(i))[0]
            name = self.data[names["offset"] + name_offset:].split(b"\0", 1)[0].decode()
            self.sections[name] = i

    def header(self, index):
        return self.shoff + 40 * index

    def section(self, index):
        fields = struct.unpack_from("<10I", self.data, self.header(index))
        return {"type": fields[1], "flags": fields[2], "addr": fields[3], "offset": fields[4], "size": fields[5]}

    def set_section_address(self, name, address):
        struct.pack_into("<I", self.data, self.header(self.sections[name]) + 12, address)

    def set_symbol_value(self, name, value):
        struct.pack_into("<I", self.data, self.symbol(name) + 4, value)

    def set_symbol_size(self, name, size):
        struct.pack_into("<I", self.data, self.symbol(name) + 8, size)

    def symbol(self, name):
        """The file offset of the first symbol record named `name`."""
        symtab = self.section(self.sections[".symtab"])
        strtab = self.section(self.sections[".strtab"])
        for at in range(symtab["offset"], symtab["offset"] + symtab["size"], 16):
            st_name, = struct.unpack_from("<I", self.data, at)
            if self.data[strtab["offset"] + st_name:].split(b"\0", 1)[0].decode() == name:
                return at
        raise KeyError(name)

    def save(self, path):
        with open(path, "wb") as f:
            f.write(self.data)


class HostToolCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qv-host-tests-")
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def kernel_without(self, symbol):
        path = self.path("vmlinux-without-" + symbol)
        subprocess.run([SAMPLE_TOOL, "--kernel", path, "--omit", symbol], check=True, timeout=HANG_GUARD)
        return path

    def patched_kernel(self, name, patch):
        elf = ElfFile(KERNEL)
        patch(elf)
        path = self.path(name)
        elf.save(path)
        return path

    def assertVerifying(self, line, path):
        match = VERIFYING.match(line)
        self.assertIsNotNone(match, line)
        self.assertEqual(int(match.group(1)), os.path.getsize(path))


class RunTests(HostToolCase):
    def assertCreateFails(self, kernel, library_lines, failure, driver_lines=()):
        code, out, err = run_host(*boot_args(kernel))
        self.assertEqual(code, 1)
        self.assertVerifying(out[0], kernel)
        self.assertEqual(out[1:], library_lines)
        self.assertEqual(err, [*driver_lines, failure])

    def test_BootsSampleAndPowersOffOnTimeout(self):
        code, out, err = run_host(*boot_args(KERNEL, INITRD, "--timeout", "1"))
        self.assertEqual(code, 0, err)
        self.assertEqual(err, [])
        self.assertVerifying(out[0], KERNEL)
        self.assertEqual(out[1:3], ["Creating VM monitor", "qv-host: VM 'sample' (id 1) runs; Ctrl-C powers it off"])
        self.assertTrue(contains_in_order(out, SAMPLE_BOOT_REPORT), out)
        self.assertNotIn("\r", "".join(out))
        stop = out.index("qv-host: timeout passed; asking the guest to power off")
        self.assertGreater(stop, out.index(SAMPLE_BOOT_REPORT[-1]))
        self.assertTrue(any(POWER_MESSAGE.match(line) for line in out[stop:]), out)
        self.assertEqual(out[-2:], [POWER_DOWN, "qv-host: the guest powered off"])

    def test_InterruptPowersOffCleanly(self):
        host = subprocess.Popen([QV_HOST, *boot_args()], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: host.poll() is None and host.kill())
        before = []
        for line in host.stdout:
            before.append(line.rstrip("\n"))
            if before[-1] == SAMPLE_BOOT_REPORT[-1]:
                break
        self.assertEqual(before[-1], SAMPLE_BOOT_REPORT[-1], before)
        host.send_signal(signal.SIGINT)
        rest, err = host.communicate(timeout=HANG_GUARD)
        self.assertInterruptPowersOff(host.returncode, before + rest.splitlines(), err.splitlines())

    def test_SecondInterruptExitsAtOnce(self):
        host = subprocess.Popen([QV_HOST, *boot_args()], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: host.poll() is None and host.kill())
        for line in host.stdout:
            if line.rstrip("\n") == SAMPLE_BOOT_REPORT[-1]:
                break
        # Two different signals: both are delivered, whatever the scheduling.
        host.send_signal(signal.SIGINT)
        host.send_signal(signal.SIGTERM)
        rest, err = host.communicate(timeout=HANG_GUARD)
        self.assertSecondInterruptExits(host.returncode, rest.splitlines(), err.splitlines())

    # What an interrupt after the boot report gives, whatever delivered it (the Windows build
    # gets a console Ctrl-C): `out` holds every line from the start.
    def assertInterruptPowersOff(self, code, out, err):
        self.assertEqual(code, 0, err)
        self.assertEqual(err, [])
        self.assertIn(SAMPLE_BOOT_REPORT[-1], out)
        after = out[out.index(SAMPLE_BOOT_REPORT[-1]) + 1:]
        self.assertIn(INTERRUPTED, after)
        self.assertTrue(any(POWER_MESSAGE.match(line) for line in after), after)
        self.assertEqual(after[-2:], [POWER_DOWN, "qv-host: the guest powered off"])

    def assertSecondInterruptExits(self, code, out, err):
        self.assertEqual(code, 130)
        self.assertEqual(err, [INTERRUPTED_AGAIN])
        self.assertNotIn("qv-host: the guest powered off", out)

    def test_MissingKernel(self):
        code, out, err = run_host(*boot_args(self.path("no-such-vmlinux")))
        self.assertEqual(code, 1)
        self.assertEqual(out, ["Cannot map kernel file: 2"])
        self.assertEqual(err, ["qv-host: VmCreate failed: error 2 (the system cannot find the file specified); "
                               "kernel %s: no such file" % self.path("no-such-vmlinux")])

    def test_MissingInitrd(self):
        code, out, err = run_host(*boot_args(KERNEL, self.path("no-such-initrd")))
        self.assertEqual(code, 1)
        self.assertVerifying(out[0], KERNEL)
        self.assertEqual(out[1:], ["Creating VM monitor", "Cannot map initrd file: 2"])
        self.assertEqual(err, ["qv-host: VmLoadInitrd failed: error 2 (the system cannot find the file specified); "
                               "initrd %s: no such file" % self.path("no-such-initrd")])

    def test_KernelThatIsNoElf(self):
        kernel = self.write("notes.txt", b"This is a text file, not an ELF32 i386 kernel image.\n" * 4)
        self.assertCreateFails(kernel, ["Cannot parse ELF image: 13"],
                               "qv-host: VmCreate failed: error 13 (the data is invalid); kernel %s: not an ELF file"
                               % kernel)

    def test_KernelWithoutGdtPage(self):
        kernel = self.kernel_without("gdt_page")
        self.assertCreateFails(kernel, ["Cannot lookup symbol gdt_page", "Cannot lookup required symbols: 1168"],
                               "qv-host: VmCreate failed: error 1168 (element not found); kernel %s: no symbol gdt_page"
                               % kernel)

    def test_KernelWithEntryPointOutsideKernel(self):
        kernel = self.patched_kernel("vmlinux-far-entry", lambda elf: elf.set_symbol_value("qv_EntryPoint", 0xC2000000))
        self.assertCreateFails(
            kernel, ["Creating VM monitor", "Cannot create VM monitor: 13"],
            "qv-host: VmCreate failed: error 13 (the data is invalid); kernel %s: the driver refused it" % kernel,
            ["driver: qv_EntryPoint 0xc2000000 lies outside [_stext 0xc1000000, _end 0xc100e000)"])

    def test_KernelWithOverlappingSections(self):
        kernel = self.patched_kernel("vmlinux-overlap", lambda elf: elf.set_section_address(".rodata", 0xC1002800))
        self.assertCreateFails(
            kernel,
            ["Creating VM monitor", "Cannot load section .rodata: 13", "Cannot load required sections: 13"],
            "qv-host: VmCreate failed: error 13 (the data is invalid); kernel %s: the driver refused it" % kernel,
            ["driver: section [0xc1002800, +4096) overlaps the one loaded at 0xc1000000"])

    def test_KernelWithSectionPastEnd(self):
        kernel = self.patched_kernel("vmlinux-past-end", lambda elf: elf.set_section_address(".init.data", 0xC100E000))
        self.assertCreateFails(
            kernel,
            ["Creating VM monitor", "Cannot load section .init.data: 13", "Cannot load required sections: 13"],
            "qv-host: VmCreate failed: error 13 (the data is invalid); kernel %s: the driver refused it" % kernel,
            ["driver: section [0xc100e000, +4096) ends past _end 0xc100e000"])

    def test_EmptyInitrd(self):
        # An empty file cannot be mapped: the library refuses it before the driver sees it.
        initrd = self.write("empty.img", b"")
        code, out, err = run_host(*boot_args(KERNEL, initrd))
        self.assertEqual(code, 1)
        self.assertEqual(out[1:], ["Creating VM monitor", "Cannot map initrd file: 1006"])
        # Plain words, not the code's text of a volume "externally altered".
        self.assertEqual(err, ["qv-host: VmLoadInitrd failed: error 1006; initrd %s: the file is empty" % initrd])

    def test_InitrdTooLargeForDriver(self):
        initrd = self.path("huge.img")
        with open(initrd, "wb") as f:
            f.truncate(16 * 1024 * 1024 + 1)
        code, out, err = run_host(*boot_args(KERNEL, initrd))
        self.assertEqual(code, 1)
        self.assertEqual(out[1:], ["Creating VM monitor", "Cannot load initrd: 223"])
        self.assertEqual(err, [
            "driver: initrd of 16777217 bytes exceeds the 16777216 bytes of guest memory set aside for it",
            "qv-host: VmLoadInitrd failed: error 223 (the file size exceeds the limit allowed and cannot be saved); "
            "initrd %s: the driver refused it" % initrd,
        ])

    def test_GuestThatDoesNotPowerOffIsClosed(self):
        # A stand-in for qemu-system-i386 on PATH, which the reference driver's QEMU engine starts
        # as it would start QEMU: a guest that ignores the power message, and one without a power
        # agent. Each is given a patience of 1 s; the run must end well within the hang guard.
        cases = [
            ("ignores the power message", True,
             "qv-host: the guest did not power off within 1 s of VmStop; closing its VM"),
            ("has no power agent", False, "qv-host: the guest's power agent never answered; closing its VM"),
        ]
        for what, agent, line in cases:
            with self.subTest(what):
                bin_dir, state = self.fake_qemu(what.replace(" ", "-"), agent)
                env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
                done = subprocess.run([QV_HOST, "run", "--engine", "qemu", "--kernel", KERNEL, "--initrd", INITRD,
                                       "--name", "deaf", "--timeout", "0", "--patience", "1"],
                                      capture_output=True, text=True, timeout=HANG_GUARD, env=env)
                out, err = done.stdout.splitlines(), done.stderr.splitlines()
                self.assertRegex(unprofiled(self, err[0]) if err else "", ACCEL_LINE)
                self.assertEqual((done.returncode, err[1:]), (1, [line]), out)
                self.assertIn("Guest: fake guest: up", out)
                if agent:
                    self.assertIn("Guest: fake guest: got power 1 and stays up", out)
                # Closing the VM's handle ended its QEMU: it was told to quit, and it is gone.
                with open(os.path.join(state, "quit")) as f:
                    self.assertEqual(f.read(), "quit")
                with open(os.path.join(state, "pid")) as f:
                    pid = int(f.read())
                self.assertFalse(os.path.exists("/proc/%d" % pid) and process_state(pid) != "Z", pid)

    def test_AccelKvmRunsOnKvmOrEndsTheRunAtOnce(self):
        # Where the host's KVM cannot run 32-bit paged guests (these machines' KVM triple-faults at
        # the instruction that enables paging; a host may have no /dev/kvm), --accel kvm ends the
        # run with one line and exit 1 before any VM or QEMU. Where it can, the guest runs on KVM.
        bin_dir, state = self.fake_qemu("accel-kvm", True)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        done = subprocess.run([QV_HOST, "run", "--engine", "qemu", "--kernel", KERNEL, "--initrd", INITRD,
                               "--accel", "kvm", "--timeout", "0", "--patience", "1"],
                              capture_output=True, text=True, timeout=HANG_GUARD, env=env)
        out, err = done.stdout.splitlines(), done.stderr.splitlines()
        if err and err[0].startswith("qv-host: --accel kvm: "):
            self.assertEqual((done.returncode, out, len(err)), (1, [], 1), err)
            self.assertRegex(err[0], r"^qv-host: --accel kvm: (the host's KVM cannot run 32-bit paged guests|this "
                                     r"(user|process) may not open /dev/kvm) \(.+\)$")
            self.assertFalse(os.path.exists(os.path.join(state, "pid")), "no QEMU started")
        else:
            self.assertEqual(err[:1], ["driver: VM 1: runs on KVM"], out)
            self.assertIn("Guest: fake guest: up", out)

    def test_DevKvmThisUserMayNotOpenIsNamed(self):
        # A /dev/kvm whose mode keeps this user out: the line names the permission (and the group
        # that may open it, where there is one), not a fault of the host's KVM. Root runs qv-host
        # as nobody for it.
        if not os.path.exists("/dev/kvm"):
            self.skipTest("this host has no /dev/kvm")
        if os.stat("/dev/kvm").st_mode & 0o006 == 0o006:
            self.skipTest("every user may open this host's /dev/kvm")
        drop = None
        if os.geteuid() == 0:
            def drop():
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            os.chmod(self.tmp.name, 0o755)  # nobody finds the stand-in QEMU there
        elif os.access("/dev/kvm", os.R_OK | os.W_OK):
            self.skipTest("this user may open /dev/kvm")
        bin_dir, state = self.fake_qemu("denied-kvm", True)
        os.chmod(bin_dir, 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        done = subprocess.run([QV_HOST, "run", "--engine", "qemu", "--accel", "kvm", "--kernel", KERNEL,
                               "--initrd", INITRD], capture_output=True, text=True, timeout=HANG_GUARD, env=env,
                              preexec_fn=drop)
        self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
        self.assertRegex(done.stderr, r"^qv-host: --accel kvm: this user may not open /dev/kvm \(Permission denied"
                                      r"(; members of its group \S+ may)?\)\n$")
        self.assertFalse(os.path.exists(os.path.join(state, "pid")), "no QEMU started")

    def test_GuestTextOnATerminalIsShownVisibly(self):
        # The model's guest says the VM's name in its first line: a name of escape sequences makes
        # that guest text set the terminal's title and clear its screen.
        name = "\x1b]0;owned\x07\x1b[2J"
        raw = b"Guest: QV reference model: VM '\x1b]0;owned\x07\x1b[2J' (id 1) runs"
        shown = b"Guest: QV reference model: VM '\\x1b]0;owned\\x07\\x1b[2J' (id 1) runs"
        args = ["run", "--kernel", KERNEL, "--initrd", INITRD, "--name", name, "--engine", "model", "--timeout", "0"]
        # label, on a terminal, extra options, what the output holds
        cases = [
            ("terminal", True, [], shown),
            ("terminal, --raw", True, ["--raw"], raw),
            ("pipe", False, [], raw),
        ]
        for label, terminal, extra, wanted in cases:
            with self.subTest(label):
                code, output = (on_terminal if terminal else on_pipe)([QV_HOST, *args, *extra])
                self.assertEqual(code, 0, output)
                self.assertIn(wanted, output)
                self.assertIn(b"qv-host: the guest powered off", output)
                if wanted == shown:
                    self.assertNotIn(b"\x1b", output)

    def test_Utf8OnAUtf8TerminalIsShownAsItIs(self):
        # The guest says the VM's name: printable UTF-8 (2, 3 and 4 bytes), then what stays escaped
        # on any terminal: a C1 control (U+009B, a CSI), a surrogate, an overlong "/", a byte that
        # starts nothing, DEL and a bidirectional override. 31 bytes, the longest name there is.
        name = b"vm: \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80|\xc2\x9b|\xed\xa0\x80|\xc0\xaf|\xff|\x7f|\xe2\x80\xae"
        printable = b"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"
        escaped = b"|\\xc2\\x9b|\\xed\\xa0\\x80|\\xc0\\xaf|\\xff|\\x7f|\\xe2\\x80\\xae"
        self.assertEqual(len(name), 31)
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
        # label, the locale's variables, how the name is shown
        cases = [
            ("LANG UTF-8", {"LANG": "C.UTF-8"}, printable + escaped),
            ("LC_ALL UTF-8 over LANG", {"LANG": "C", "LC_ALL": "C.UTF-8"}, printable + escaped),
            ("LC_CTYPE C over LANG", {"LANG": "C.UTF-8", "LC_CTYPE": "C"},
             b"\\xc3\\xa9\\xe2\\x82\\xac\\xf0\\x9f\\x98\\x80" + escaped),
        ]
        for label, locale, shown in cases:
            with self.subTest(label):
                code, output = on_terminal([QV_HOST, "run", "--kernel", KERNEL, "--initrd", INITRD, "--name", name,
                                            "--engine", "model", "--timeout", "0"], env=dict(env, **locale))
                self.assertEqual(code, 0, output)
                self.assertIn(b"Guest: QV reference model: VM 'vm: " + shown + b"' (id 1) runs", output)

    def test_AgentWaitAndEveryCtrlCOnATerminal(self):
        # A guest without a power agent: once the timeout has passed, the wait for the agent is
        # said at once; a Ctrl-C during that wait says that the power-off is under way, and a
        # second one that qv-host exits.
        bin_dir, _ = self.fake_qemu("no-agent-terminal", False)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        waiting = ("qv-host: the guest's power agent has not answered yet; waiting up to 10 s for it (--patience "
                   "sets how long; the initramfs from scripts/guest-kernel.sh runs one)")
        late = "qv-host: interrupted; the guest is being powered off already (Ctrl-C again exits at once)"
        code, lines = on_controlling_terminal(
            [QV_HOST, "run", "--engine", "qemu", "--kernel", KERNEL, "--initrd", INITRD, "--timeout", "0",
             "--patience", "10"], [(waiting.encode(), b"\x03"), (late.encode(), b"\x03")], env)
        tail = "\n".join(lines[-12:])
        self.assertEqual(code, 130, tail)
        ours = [line for line in lines if line.startswith("qv-host: ")]
        self.assertEqual(ours[1:], ["qv-host: timeout passed; asking the guest to power off", waiting, late,
                                    INTERRUPTED_AGAIN], tail)

    def fake_qemu(self, name, agent):
        """A folder holding a qemu-system-i386 whose guest says one line, says its power agent is
        ready when `agent`, answers every power message with a line and stays up; it ends on QMP's
        quit, and leaves its pid and the quit in a folder of its own."""
        bin_dir = self.path(name + "-bin")
        state = self.path(name + "-state")
        os.mkdir(bin_dir)
        os.mkdir(state)
        script = FAKE_QEMU % {"python": sys.executable, "state": state, "agent": agent}
        path = os.path.join(bin_dir, "qemu-system-i386")
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)
        return bin_dir, state


def on_terminal(argv, env=None):
    """Runs argv with a pseudo-terminal as its standard input, output and error: its exit code and
    every byte it wrote there."""
    master, slave = pty.openpty()
    try:
        host = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env)
    finally:
        os.close(slave)
    output = b""
    try:
        deadline = time.monotonic() + HANG_GUARD
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], deadline - time.monotonic())
            if not ready:
                break
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: the program and everything it started closed the terminal
                break
            if not data:
                break
            output += data
        return host.wait(timeout=HANG_GUARD), output
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        os.close(master)


def on_controlling_terminal(argv, typed, env):
    """Runs argv as the session leader of a pseudo-terminal, so that a typed Ctrl-C reaches it as
    SIGINT from the line discipline. `typed` holds (text, bytes): once the output holds the text
    (past the one before), the bytes are typed. Its exit code and the lines it wrote there (the
    terminal's CR LF and its echo of Ctrl-C, ^C, taken out)."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    output, pending, searched = b"", list(typed), 0
    deadline = time.monotonic() + HANG_GUARD
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: every process of the terminal's session has ended
                break
            if not data:
                break
            output += data
            while pending and output.find(pending[0][0], searched) >= 0:
                searched = output.find(pending[0][0], searched) + len(pending[0][0])
                os.write(master, pending.pop(0)[1])
    finally:
        os.close(master)
        status = None
        while status is None and time.monotonic() < deadline:
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended == 0:
                status = None
                time.sleep(0.05)
        if status is None:
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
    lines = output.decode("utf-8", "replace").replace("^C", "").split("\r\n")
    return os.waitstatus_to_exitcode(status), lines


def on_pipe(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=HANG_GUARD)
    return done.returncode, done.stdout


def process_state(pid):
    """The state letter of a process ("Z" for a zombie), or "" once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


# The engine's descriptors: the console on 1, the power agent on 4, QMP on 5.
FAKE_QEMU = """#!%(python)s
import os, select, sys
def put(fd, text):
    data = text.encode()
    while data:
        data = data[os.write(fd, data):]
with open(os.path.join(%(state)r, "pid"), "w") as f:
    f.write(str(os.getpid()))
put(1, "fake guest: up\\r\\n")
if %(agent)r:
    put(4, "qv-agent: ready\\n")
qmp = b""
while True:
    ready, _, _ = select.select([4, 5], [], [])
    for fd in ready:
        data = os.read(fd, 4096)
        if not data:
            sys.exit(0)
        if fd == 4:
            put(1, "fake guest: got %%s and stays up\\r\\n" %% data.decode().strip())
            continue
        qmp += data
        if b'"quit"' in qmp:
            with open(os.path.join(%(state)r, "quit"), "w") as f:
                f.write("quit")
            sys.exit(0)
"""


# readelf's section types, by the names it prints.
SECTION_TYPES = {"NULL": 0, "PROGBITS": 1, "SYMTAB": 2, "STRTAB": 3, "NOTE": 7, "NOBITS": 8}


def readelf(path):
    text = subprocess.run([READELF, "-W", "-S", "-s", path], capture_output=True, text=True, check=True,
                          timeout=HANG_GUARD).stdout
    sections = []
    section_line = re.compile(r"^\s*\[\s*(\d+)\]\s(.{17})\s*(\S+)\s+([0-9a-f]{8})\s([0-9a-f]{6})\s([0-9a-f]{6})\s"
                              r"[0-9a-f]{2}\s(.{3})\s")
    symbols = {}
    symbol_line = re.compile(r"^\s*\d+:\s([0-9a-f]{8})\s+(\d+)\s\S+\s+\S+\s+\S+\s+(\S+)\s(\S+)$")
    for line in text.splitlines():
        match = section_line.match(line)
        if match:
            sections.append({"index": int(match.group(1)), "name": match.group(2).strip(),
                             "type": SECTION_TYPES[match.group(3)], "address": int(match.group(4), 16),
                             "offset": int(match.group(5), 16), "size": int(match.group(6), 16),
                             "flagLetters": match.group(7).strip()})
            continue
        match = symbol_line.match(line)
        if match and match.group(4) not in symbols:
            symbols[match.group(4)] = {"value": int(match.group(1), 16), "size": int(match.group(2)),
                                       "section": match.group(3)}
    return sections, symbols


class InspectTests(HostToolCase):
    BOOT_SYMBOLS = ["_stext", "_end", "init_thread_union", "qv_EntryPoint", "initial_page_table", "idt_table",
                    "gdt_page", "qv_InitialHardwareState", "__init_begin", "__init_end"]

    def inspect_json(self, path):
        code, out, err = run_host("inspect", "--json", path)
        return code, json.loads("\n".join(out)), err

    def test_SampleAsJsonMatchesReadelf(self):
        code, report, err = self.inspect_json(KERNEL)
        self.assertEqual((code, err), (0, []))
        self.assertTrue(report["passes"])
        self.assertEqual(report["error"], 0)
        self.assertEqual(len(report["log"]), 1)
        self.assertVerifying(report["log"][0], KERNEL)
        self.assertEqual(report["size"], os.path.getsize(KERNEL))

        sections, symbols = readelf(KERNEL)
        self.assertEqual(len(sections), report["elf"]["sectionCount"])
        self.assertEqual([{k: s[k] for k in ("index", "name", "type", "address", "offset", "size", "flagLetters")}
                          for s in report["sections"]], sections)

        self.assertEqual([s["name"] for s in report["bootSymbols"]], self.BOOT_SYMBOLS)
        for symbol in report["bootSymbols"]:
            expected = symbols[symbol["name"]]
            self.assertTrue(symbol["found"])
            self.assertEqual((symbol["value"], symbol["size"], str(symbol["section"])),
                             (expected["value"], expected["size"], expected["section"]), symbol["name"])

        allocated = [s for s in sections if "A" in s["flagLetters"]]
        self.assertEqual(report["load"], [{"index": s["index"], "name": s["name"],
                                           "kind": "zero-fill" if s["type"] == 8 else "data",
                                           "address": s["address"], "size": s["size"]} for s in allocated])
        data = [s for s in allocated if s["type"] != 8]
        zero = [s for s in allocated if s["type"] == 8]
        self.assertEqual(report["totals"], {"sections": len(allocated),
                                            "dataSections": len(data), "dataBytes": sum(s["size"] for s in data),
                                            "zeroFillSections": len(zero),
                                            "zeroFillBytes": sum(s["size"] for s in zero)})

        # The eight bytes at the symbol, read from the file through readelf's section table.
        state = symbols["qv_InitialHardwareState"]
        section = sections[int(state["section"])]
        with open(KERNEL, "rb") as f:
            f.seek(section["offset"] + state["value"] - section["address"])
            self.assertEqual(report["bootstrapInfo"], list(f.read(8)))

    def test_LoadListsTheSectionsSentBeforeARefusal(self):
        # The walk sends the sections in table order and stops at the first one it refuses: by
        # then VmCreate has sent every one before it. Here section 4's bytes lie outside the file.
        refused = 4
        size = os.path.getsize(KERNEL)
        kernel = self.patched_kernel("vmlinux-section-4-outside",
                                     lambda elf: struct.pack_into("<I", elf.data, elf.header(refused) + 16, size))
        sections, _ = readelf(kernel)
        sent = [s for s in sections if "A" in s["flagLetters"] and s["index"] < refused]
        self.assertTrue(sent)

        code, report, err = self.inspect_json(kernel)
        self.assertEqual((code, err), (1, []))
        self.assertEqual(report["load"], [{"index": s["index"], "name": s["name"], "kind": "data",
                                           "address": s["address"], "size": s["size"]} for s in sent])
        self.assertEqual((report["failedStep"], report["problem"]["kind"], report["problem"]["section"]),
                         ("sections", "section-outside", refused))
        self.assertEqual(report["totals"], {"sections": len(sent), "dataSections": len(sent),
                                            "dataBytes": sum(s["size"] for s in sent), "zeroFillSections": 0,
                                            "zeroFillBytes": 0})

        # As text: the same sections, then the refusal.
        code, out, err = run_host("inspect", kernel)
        self.assertEqual(code, 1)
        listed = out.index("Sections VmCreate sends before it refuses section %d (%s):"
                           % (refused, sections[refused]["name"]))
        self.assertEqual(out[listed + 1:listed + 1 + len(sent)],
                         ["  [%2d] %-16s %-9s 0x%08x  %d bytes" % (s["index"], s["name"], "data", s["address"], s["size"])
                          for s in sent])
        self.assertEqual(len(err), 1)
        self.assertIn("section %d (%s): its bytes" % (refused, sections[refused]["name"]), err[0])

    def test_SampleAsText(self):
        code, out, err = run_host("inspect", KERNEL)
        self.assertEqual((code, err), (0, []))
        self.assertVerifying(out[0], KERNEL)
        self.assertIn("  qv_EntryPoint            0xc1000100  size 32     section 1", out)
        self.assertIn("Bootstrap info (qv_InitialHardwareState): 51 56 48 57 01 00 00 00", out)
        self.assertIn("  [ 6] .bss             zero-fill 0xc1009000  20480 bytes", out)
        self.assertEqual(out[-2:], ["  6 sections: 5 with data (36864 bytes), 1 zero-filled (20480 bytes)",
                                    "The image passes every step of VmCreate up to the device."])

    def test_KernelWithoutGdtPage(self):
        kernel = self.kernel_without("gdt_page")
        code, report, err = self.inspect_json(kernel)
        self.assertEqual((code, err), (1, []))
        self.assertFalse(report["passes"])
        self.assertEqual((report["error"], report["errorText"], report["failedStep"]),
                         (1168, "element not found", "symbols"))
        self.assertEqual(report["log"][1:], ["Cannot lookup symbol gdt_page", "Cannot lookup required symbols: 1168"])
        self.assertEqual([s["name"] for s in report["bootSymbols"] if not s["found"]], ["gdt_page"])
        self.assertEqual(report["load"], [])

        code, out, err = run_host("inspect", kernel)
        self.assertEqual(code, 1)
        self.assertIn("  gdt_page                 missing", out)
        self.assertEqual(err, ["qv-host: VmCreate would fail: error 1168 (element not found); "
                               "kernel %s: no symbol gdt_page" % kernel])

    def test_KernelThatIsNoElf(self):
        kernel = self.write("notes.txt", b"This is a text file, not an ELF32 i386 kernel image.\n" * 4)
        code, out, err = run_host("inspect", kernel)
        self.assertEqual(code, 1)
        self.assertVerifying(out[0], kernel)
        self.assertEqual(out[1:], ["Cannot parse ELF image: 13"])
        self.assertEqual(err, ["qv-host: VmCreate would fail: error 13 (the data is invalid); "
                               "kernel %s: not an ELF file" % kernel])


class NextStepTests(HostToolCase):
    """A refused kernel, RAM disk or name says what is wrong in plain words and, where there is
    one, what to do instead; a file that is no file is refused before anything opens it (a named
    pipe would hold the open until a writer came)."""

    def stock_vmlinux(self):
        """The toolchain's kernel as a build leaves it: the product's two symbols are not found
        (their names changed in the string table), and prepare-kernel can add them."""
        with open(REALTOOL_KERNEL, "rb") as f:
            data = bytearray(f.read())
        for name in (b"\0qv_EntryPoint\0", b"\0qv_InitialHardwareState\0"):
            at = data.index(name) + 1
            data[at:at + 3] = b"xx_"
        return self.write("vmlinux-stock", bytes(data))

    def test_RunAndInspectSayWhatToDo(self):
        stock = self.stock_vmlinux()
        # The start of a bzImage: the x86 boot sector's signature, the setup header's behind it.
        bzimage = bytearray(4096)
        bzimage[0x1FE:0x200] = b"\x55\xaa"
        bzimage[0x202:0x206] = b"HdrS"
        bzimage = self.write("bzImage", bytes(bzimage))
        empty = self.write("empty", b"")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        prepare = "`qv-host prepare-kernel IN OUT`"

        def refused_by_vmcreate(reason):
            """run's and inspect's closing lines for a kernel that VmCreate refuses."""
            return ["qv-host: VmCreate failed: " + reason], ["qv-host: VmCreate would fail: " + reason]

        # label, run's kernel, initrd and name, its exit code and stderr, inspect's stderr (None:
        # the kernel is not what is refused)
        rows = [
            ("stock vmlinux", stock, INITRD, "sample", 1, *refused_by_vmcreate(
                "error 1168 (element not found); kernel %s: no symbol qv_EntryPoint: a stock vmlinux; %s adds the boot "
                "symbols it lacks" % (stock, prepare))),
            ("bzImage", bzimage, INITRD, "sample", 1, *refused_by_vmcreate(
                "error 13 (the data is invalid); kernel %s: not an ELF file: it starts like a bzImage (an x86 boot "
                "sector); boot the vmlinux of the kernel build instead, given its boot symbols by %s"
                % (bzimage, prepare))),
            ("empty kernel", empty, INITRD, "sample", 1,
             *refused_by_vmcreate("error 1006; kernel %s: the file is empty" % empty)),
            # Refused before anything opens them: run names the file; inspect gives the code with
            # which the library's mapping refuses a file that is no file.
            ("FIFO as kernel", fifo, INITRD, "sample", 1,
             ["qv-host: kernel %s: is a named pipe (FIFO), not a file" % fifo],
             ["qv-host: VmCreate would fail: error 1006; kernel %s: is a named pipe (FIFO), not a file" % fifo]),
            ("FIFO as initrd", KERNEL, fifo, "sample", 1,
             ["qv-host: initrd %s: is a named pipe (FIFO), not a file" % fifo], None),
            ("device as kernel", os.devnull, INITRD, "sample", 1,
             ["qv-host: kernel %s: is a character device, not a file" % os.devnull],
             ["qv-host: VmCreate would fail: error 1006; kernel %s: is a character device, not a file" % os.devnull]),
            ("device as initrd", KERNEL, os.devnull, "sample", 1,
             ["qv-host: initrd %s: is a character device, not a file" % os.devnull], None),
            ("name of 32 bytes", KERNEL, INITRD, "n" * 32, 2,
             ["--name: the driver keeps at most 31 bytes of a name, and this one has 32",
              "Run with --help for more information."], None),
        ]
        for label, kernel, initrd, name, code, run_err, inspect_err in rows:
            with self.subTest(label):
                status, out, err = run_host("run", "--kernel", kernel, "--initrd", initrd, "--name", name,
                                            "--engine", "model")
                self.assertEqual((status, err), (code, run_err))
                if "VmCreate" not in run_err[0]:
                    self.assertEqual(out, [], "refused before the library opens anything")
                if inspect_err is not None:
                    status, out, err = run_host("inspect", kernel)
                    self.assertEqual((status, err), (1, inspect_err))

    def test_PrepareKernelNamesTheVmlinuxForABzImage(self):
        bzimage = bytearray(1024)
        bzimage[0x1FE:0x200] = b"\x55\xaa"
        bzimage = self.write("bzImage", bytes(bzimage))
        code, out, err = run_host("prepare-kernel", bzimage, self.path("out"))
        self.assertEqual((code, out), (1, []))
        self.assertEqual(err, ["qv-host: prepare-kernel: %s is not an ELF32 i386 file: it starts like a bzImage (an "
                               "x86 boot sector); prepare the vmlinux of the kernel build instead" % bzimage])


class UsageTests(HostToolCase):
    """Every usage error exits 2, with a line that says what is wrong."""

    def test_EveryUsageErrorExitsTwo(self):
        cases = [
            ([], "A subcommand is required"),
            (["bogus"], "qv-host: unknown command 'bogus'"),
            (["bogus", "--kernel", KERNEL], "qv-host: unknown command 'bogus'"),
            (["run", "--kernel", KERNEL], "--initrd is required"),
            (["run", "--kernel", KERNEL, "--initrd", INITRD, "--frobnicate"], None),
            (["inspect"], "FILE is required"),
            (["inspect", KERNEL, KERNEL], None),
            (["run", "--kernel", KERNEL, "--initrd", INITRD, "--accel", "vmx"], "--accel: vmx not in {auto,kvm,tcg}"),
            # Never cut for the driver: refused with the limit.
            (["run", "--kernel", KERNEL, "--initrd", INITRD, "--name", "n" * 32],
             "--name: the driver keeps at most 31 bytes of a name, and this one has 32"),
        ] + [(["run", "--kernel", KERNEL, "--initrd", INITRD, "--timeout", value],
              "--timeout: must be a number of seconds, 0 or more") for value in ("abc", "-1", "1e999", "nan", "")]
        for args, first in cases:
            with self.subTest(args=args):
                code, out, err = run_host(*args)
                self.assertEqual(code, 2, err)
                self.assertEqual(out, [])
                self.assertTrue(err, "a usage error says what is wrong")
                if first is not None:
                    self.assertEqual(err[0], first)
                self.assertEqual(err[-1], "Run with --help for more information.")

    def test_HelpAndVersionSucceed(self):
        for args in (["--help"], ["run", "--help"], ["inspect", "--help"], ["--version"]):
            with self.subTest(args=args):
                code, out, err = run_host(*args)
                self.assertEqual((code, err), (0, []))
                self.assertTrue(out)


def normalised(lines):
    """Library lines with the view's address left out: each run maps the file anew."""
    return [VERIFYING.sub(lambda m: "Verifying ELF kernel image (buf: 0x?, len: %s)" % m.group(1), line)
            if VERIFYING.match(line) else line for line in lines]


def elf64_header():
    """The first 64 bytes of an x86-64 ELF file with no section table."""
    header = bytearray(64)
    header[0:7] = b"\x7fELF\x02\x01\x01"
    struct.pack_into("<HHIQQQIHHHHHH", header, 16, 2, 62, 1, 0x401000, 64, 0, 0, 64, 56, 1, 64, 0, 0)
    return bytes(header) + bytes(56)


class DiagnosisTests(HostToolCase):
    """What inspect and run say about a file they refuse: the library's lines and code, then one
    closing line that names the file and what is wrong with it; inspect --json carries the same."""

    def cases(self):
        with open(KERNEL, "rb") as f:
            sample = f.read()
        size = len(sample)

        def patched(offset, fmt, value):
            data = bytearray(sample)
            struct.pack_into(fmt, data, offset, value)
            return bytes(data)

        elf = ElfFile(KERNEL)
        rodata_header = elf.header(elf.sections[".rodata"])
        directory = self.path("a-directory")
        os.mkdir(directory)
        # label, the file, code, failed step, problem kind, its text, its name
        return [
            ("Missing", self.path("no-such-file"), 2, "map", "missing-file", "no such file", None),
            ("Directory", directory, 5, "map", "directory", "is a directory, not a file", None),
            ("Empty", self.write("empty", b""), 1006, "map", "empty-file", "the file is empty", None),
            ("Text", self.write("notes.txt", b"Not an ELF file at all, but long enough for a header.\n" * 2),
             13, "parse", "not-elf", "not an ELF file", None),
            ("Short", self.write("short", sample[:40]), 122, "parse", "truncated",
             "truncated at byte 40: shorter than the 52-byte ELF32 header", None),
            ("Elf64", self.write("elf64", elf64_header()), 13, "parse", "elf64",
             "a 64-bit ELF file; the guest kernel must be ELF32 i386", None),
            ("NotI386", self.write("x86-64", patched(18, "<H", 62)), 11, "parse", "not-i386",
             "an ELF32 file for machine 62, not i386 (3)", None),
            ("Truncated", self.write("truncated", sample[:size - 30]), 13, "parse", "truncated",
             "truncated at byte %d: the section table runs to byte %d" % (size - 30, size), None),
            ("SectionTableOutside", self.write("far-table", patched(32, "<I", size + 4096)), 13, "parse",
             "section-table-outside",
             "the section table at byte %d lies outside the file of %d bytes" % (size + 4096, size), None),
            ("NoGdtPage", self.kernel_without("gdt_page"), 1168, "symbols", "boot-symbol-missing",
             "no symbol gdt_page", "gdt_page"),
            ("SectionBytesOutside", self.write("rodata-outside", patched(rodata_header + 16, "<I", size)), 1168,
             "sections", "section-outside",
             "section %d (.rodata): its bytes [%d, +4096) lie outside the file of %d bytes"
             % (elf.sections[".rodata"], size, size), ".rodata"),
        ]

    def test_InspectAndRunNameTheFileAndTheFault(self):
        for label, path, code, step, kind, text, name in self.cases():
            with self.subTest(label):
                # Where the file's state says what is wrong, the code's own text is left out.
                code_text = "" if kind in PLAIN_KINDS else " (%s)" % SYSTEM_TEXTS[code]
                reason = "error %d%s; kernel %s: %s" % (code, code_text, path, text)

                status, report, err = self.inspect_json(path)
                self.assertEqual((status, err), (1, []))
                self.assertEqual((report["passes"], report["error"], report["failedStep"]), (False, code, step))
                self.assertEqual(report["errorText"], SYSTEM_TEXTS[code])
                self.assertEqual(report["role"], "kernel")
                self.assertEqual(report["problem"]["kind"], kind)
                self.assertEqual(report["problem"]["text"], text)
                self.assertEqual(report["problem"].get("name"), name)

                status, out, err = run_host("inspect", path)
                self.assertEqual(status, 1)
                self.assertEqual(err, ["qv-host: VmCreate would fail: " + reason])
                self.assertEqual(normalised(out[:len(report["log"])]), normalised(report["log"]))

                # run meets the same steps with the same lines, and ends with the same words.
                status, out, err = run_host(*boot_args(path))
                self.assertEqual(status, 1)
                self.assertEqual(err, ["qv-host: VmCreate failed: " + reason])
                self.assertEqual(normalised([line for line in out if line != "Creating VM monitor"]),
                                 normalised(report["log"]))

    def sparse(self, name, size, head=b""):
        """A file of `size` bytes that starts with `head` and holds no other data on the disk."""
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(head)
            f.truncate(size)
        return path

    def other_kinds(self):
        """One image or file for each problem kind that cases() leaves out."""
        with open(KERNEL, "rb") as f:
            sample = f.read()
        size = len(sample)
        elf = ElfFile(KERNEL)

        def patched(name, edit):
            copy = ElfFile(KERNEL)
            edit(copy)
            return self.write(name, bytes(copy.data))

        def pack(offset, fmt, value):
            return lambda copy: struct.pack_into(fmt, copy.data, offset, value)

        state = "qv_InitialHardwareState"
        state_section = elf.section(struct.unpack_from("<H", elf.data, elf.symbol(state) + 14)[0])
        names = elf.section(elf.shstrndx)
        rodata = elf.sections[".rodata"]
        loop = self.path("loop")
        os.symlink(loop, loop)
        # label, the file, code, failed step, problem kind, its text, its name
        rows = [
            ("NotElf32", patched("class-3", pack(4, "<B", 3)), 11, "parse", "not-elf32",
             "an ELF file of class 3, not ELF32", None),
            ("HeaderSize", patched("header-64", pack(40, "<H", 64)), 13, "parse", "bad-header",
             "the ELF header gives its size as 64 bytes, not 52", None),
            ("SectionNamesIndex", patched("names-index", pack(50, "<H", elf.shnum)), 13, "parse", "section-names",
             "the section-name table is section %d of %d" % (elf.shnum, elf.shnum), None),
            ("SectionNamesOutside", patched("names-outside", pack(elf.header(elf.shstrndx) + 16, "<I", size)), 13,
             "parse", "section-names",
             "the section-name table [%d, +%d) lies outside the file" % (size, names["size"]), None),
            ("MalformedSections", patched("name-outside", pack(elf.header(rodata), "<I", names["size"])), 13,
             "parse", "malformed-sections",
             "a section name, the symbol table or the string table lies outside its table or the file", None),
            ("BootstrapSize", patched("state-16", lambda copy: copy.set_symbol_size(state, 16)), 13, "bootstrap",
             "bootstrap-size", state + " is 16 bytes, not 8", state),
            ("BootstrapOutside",
             patched("state-outside",
                     lambda copy: copy.set_symbol_value(state, state_section["addr"] + state_section["size"])),
             13, "bootstrap", "bootstrap-outside", state + " does not lie inside its section's bytes in the file",
             state),
            ("Unreadable", loop, 31, "map", "unreadable-file",
             "cannot be examined: " + os.strerror(errno.ELOOP), None),
            ("NotAFile", os.devnull, 1006, "map", "not-a-file", "is a character device, not a file", None),
            ("FileTooLarge", self.sparse("4gib", 1 << 32, sample), 223, "map", "file-too-large",
             "the file is 4 GiB or larger", None),
        ]
        # A regular file with bytes that cannot be mapped: a text attribute of sysfs.
        attribute = "/sys/kernel/uevent_seqnum"
        if os.path.isfile(attribute):
            rows.append(("Unmappable", attribute, 8, "map", "unmappable-file", "cannot be read or mapped", None))
        if HOST_HAS_64_BIT_POINTERS:
            # A section of 4 GiB less 12 bytes inside a file of 4 GiB less one: no request of that
            # length fits in 32 bits. A 32-bit host cannot map such a file at all.
            big = bytearray(sample)
            struct.pack_into("<II", big, elf.header(rodata) + 16, 0, 0xFFFFFFF4)
            rows.append(("SectionTooLarge", self.sparse("huge-section", 0xFFFFFFFF, bytes(big)), 8, "sections",
                         "section-too-large",
                         "section %d (.rodata) of %d bytes is too large for one request" % (rodata, 0xFFFFFFF4),
                         ".rodata"))
        return rows

    def test_InspectNamesEveryOtherKind(self):
        for label, path, code, step, kind, text, name in self.other_kinds():
            with self.subTest(label):
                status, report, err = self.inspect_json(path)
                self.assertEqual((status, err), (1, []))
                self.assertEqual((report["passes"], report["error"], report["failedStep"]), (False, code, step))
                self.assertEqual(report["problem"]["kind"], kind)
                self.assertEqual(report["problem"]["text"], text)
                self.assertEqual(report["problem"].get("name"), name)

    @unittest.skipUnless(HOST_HAS_64_BIT_POINTERS, "a 32-bit host cannot map an initrd of 4 GiB")
    def test_RunNamesAnInitrdTooLargeForOneRequest(self):
        initrd = self.sparse("initrd-4gib", 0xFFFFFFFF)
        code, out, err = run_host(*boot_args(KERNEL, initrd))
        self.assertEqual(code, 1)
        self.assertEqual(out[1:], ["Creating VM monitor", "Cannot allocate memory: 8"])
        self.assertEqual(err, ["qv-host: VmLoadInitrd failed: error 8 (%s); initrd %s: too large for one request"
                               % (SYSTEM_TEXTS[8], initrd)])

    @unittest.skipUnless(HOST_HAS_64_BIT_POINTERS, "a 32-bit host cannot map a kernel of 1 GiB beside its copy")
    def test_RunNamesASectionWithoutMemory(self):
        # A data section of 1 GiB in a sparse kernel of 1 GiB, under an address-space limit that
        # holds the file's view but not a copy of the section: the request block is not allocated.
        elf = ElfFile(KERNEL)
        gib = 1 << 30
        data = bytearray(elf.data)
        struct.pack_into("<II", data, elf.header(elf.sections[".rodata"]) + 16, 0, gib - 4096)
        kernel = self.sparse("vmlinux-1gib", gib, bytes(data))
        limit = gib + 512 * 1024 * 1024
        done = subprocess.run(["prlimit", "--as=%d" % limit, QV_HOST, "--version"], capture_output=True,
                              timeout=HANG_GUARD)
        if done.returncode != 0:
            self.skipTest("this build cannot start under an address-space limit (a sanitizer's shadow)")
        done = subprocess.run(["prlimit", "--as=%d" % limit, QV_HOST, *boot_args(kernel)], capture_output=True,
                              text=True, timeout=HANG_GUARD)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout.splitlines()[-2:],
                         ["Cannot load section .rodata: 8", "Cannot load required sections: 8"])
        self.assertEqual(done.stderr.splitlines(),
                         ["qv-host: VmCreate failed: error 8 (%s); kernel %s: no memory for a section's request"
                          % (SYSTEM_TEXTS[8], kernel)])

    def test_RunNamesTheInitrd(self):
        directory = self.path("initrd-directory")
        os.mkdir(directory)
        code, out, err = run_host(*boot_args(KERNEL, directory))
        self.assertEqual(code, 1)
        self.assertEqual(out[1:], ["Creating VM monitor", "Cannot map initrd file: 5"])
        self.assertEqual(err, ["qv-host: VmLoadInitrd failed: error 5; initrd %s: is a directory, not a file"
                               % directory])

    def inspect_json(self, path):
        return InspectTests.inspect_json(self, path)


# The kinds of file whose closing line gives the file's state instead of the code's text.
PLAIN_KINDS = {"directory", "empty-file", "not-a-file", "unreadable-file", "file-too-large"}

SYSTEM_TEXTS = {
    2: "the system cannot find the file specified",
    5: "access is denied",
    8: "not enough memory resources are available to process this command",
    11: "an attempt was made to load a program with an incorrect format",
    13: "the data is invalid",
    122: "the data area passed to a system call is too small",
    1006: "the volume for a file has been externally altered so that the opened file is no longer valid",
    1168: "element not found",
}


def hostile_image(sections, names_size):
    """An image of `sections` sections all named at offset 0 of a names table of `names_size` bytes
    whose only NUL is its last byte: every name is the whole table."""
    shoff = 52
    names_offset = shoff + 40 * sections
    header = bytearray(52)
    header[0:7] = b"\x7fELF\x01\x01\x01"
    struct.pack_into("<HHIIIIIHHHHHH", header, 16, 2, 3, 1, 0, 0, shoff, 0, 52, 0, 0, 40, sections, sections - 1)
    table = bytearray(40 * sections)
    # Every section allocatable and zero-filled, the last one the names table.
    for i in range(sections - 1):
        struct.pack_into("<6I", table, 40 * i, 0, 8, 2, 0xC1000000, 0, 0)
    struct.pack_into("<6I", table, 40 * (sections - 1), 0, 3, 0, 0, names_offset, names_size)
    return bytes(header) + bytes(table) + b"A" * (names_size - 1) + b"\0"


class HostileImageTests(HostToolCase):
    """inspect and run hold at most a small multiple of the image in memory, and print at most a
    small multiple of its section count, whatever the image holds. The memory is bounded by the
    address-space limit the kernel enforces, not by a timer."""

    SECTIONS = 65535
    NAMES = 8 * 1024 * 1024  # every name 8 MiB long: kept in full they would take 512 GiB

    def limited(self, limit, *args):
        done = subprocess.run(["prlimit", "--as=%d" % limit, QV_HOST, *args], capture_output=True,
                              timeout=HANG_GUARD)
        return done.returncode, done.stdout, done.stderr

    def test_InspectAndRunStaySmall(self):
        path = self.write("hostile.elf", hostile_image(self.SECTIONS, self.NAMES))
        size = os.path.getsize(path)
        limit = 16 * 1024 * 1024 + 4 * size
        code, _, err = self.limited(limit, "--version")
        if code != 0:
            self.skipTest("this build cannot start under an address-space limit (a sanitizer's shadow): %r" % err)

        code, out, err = self.limited(limit, "inspect", "--json", path)
        self.assertEqual(code, 1, err)
        report = json.loads(out)
        self.assertEqual(report["problem"]["kind"], "boot-symbol-missing")
        self.assertEqual(len(report["sections"]), self.SECTIONS)
        shown = "A" * 48 + "..."
        self.assertEqual({s["name"] for s in report["sections"]}, {shown})
        self.assertTrue(all(s["nameCut"] for s in report["sections"]))
        self.assertLess(len(out), 300 * self.SECTIONS)

        code, out, err = self.limited(limit, "inspect", path)
        self.assertEqual(code, 1, err)
        self.assertLess(len(out) + len(err), 100 * self.SECTIONS)
        self.assertEqual(err.decode().splitlines(),
                         ["qv-host: VmCreate would fail: error 1168 (element not found); kernel %s: no symbol _stext "
                          "(the image has no symbol table)" % path])

        code, out, err = self.limited(limit, *boot_args(path))
        self.assertEqual(code, 1, err)
        self.assertEqual(normalised(out.decode().splitlines()),
                         ["Verifying ELF kernel image (buf: 0x?, len: %d)" % size, "Cannot lookup symbol _stext",
                          "Cannot lookup required symbols: 1168"])
        self.assertLess(len(err), 1000)

    def test_NamesAreCutAndEscaped(self):
        # A bootable image whose first data section has a long name of unprintable bytes.
        elf = ElfFile(KERNEL)
        names = elf.section(elf.shstrndx)
        text_header = elf.header(elf.sections[".text"])
        name_offset = struct.unpack_from("<I", elf.data, text_header)[0]
        start = names["offset"] + name_offset
        # ".text\0" becomes "\x01\x02\x03\x04\x05\0": same length, so no other name moves.
        elf.data[start:start + 5] = b"\x01\x02\x03\x04\x05"
        path = self.path("escaped")
        elf.save(path)
        code, out, err = run_host("inspect", path)
        self.assertEqual((code, err), (0, []))
        self.assertIn("  [ 1] \\x01\\x02\\x03\\x04\\x05 data      0xc1000000  12288 bytes", out)


if __name__ == "__main__":
    unittest.main()
