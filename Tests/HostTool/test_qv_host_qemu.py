"""End-to-end tests of qv-host with the reference driver's QEMU engine, and of prepare-kernel.

CTest passes the paths: QV_HOST, QV_SAMPLE_DIR (the sample kernel and initrd), QV_GUEST_ENV (the
file in which scripts/guest-kernel.sh named Debian's prepared kernel and the initramfs: lines
KERNEL=... and INITRD=...), QV_REALTOOL_DIR (the toolchain-built fixture), QV_READELF and
QV_OBJCOPY.
"""

import concurrent.futures
import os
import pty
import re
import resource
import select
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from guest_support import BOOT_OPTIONS, BOOT_PROFILE, PLAIN_PROFILE, guest_paths, index_of, qemu_of, unprofiled, vm_stop_lines

QV_HOST = os.environ["QV_HOST"]
SAMPLE_DIR = os.environ.get("QV_SAMPLE_DIR", "")
READELF = os.environ.get("QV_READELF", "readelf")
OBJCOPY = os.environ.get("QV_OBJCOPY", "objcopy")
REALTOOL = os.path.join(os.environ.get("QV_REALTOOL_DIR", ""), "kernel.elf")

# Only guards against a hung process; no test measures time.
BOOT_GUARD = 180
BY_ITSELF = b"qv-host: the guest powered off by itself"
# The engine's line for each QEMU it starts: what the guest runs on, by the host's KVM.
ACCEL_LINE = re.compile(r"^driver: VM 1: runs on (KVM|TCG, QEMU's emulator, since (the host's KVM cannot run 32-bit "
                        r"paged guests \(.+\)|this (user|process) may not open /dev/kvm \(.+\)))$")


def past_accel(test, err, profiled=True, said=BOOT_PROFILE):
    """stderr's lines after the first, which must say what the guest runs on (and on TCG the boot
    profile, said, where the engine gave the kernel its own command line: profiled)."""
    test.assertRegex(unprofiled(test, err[0], profiled, said) if err else "", ACCEL_LINE)
    return err[1:]


def kernel_command_line(out):
    """What the guest's kernel says it was given."""
    found = [line.split("Kernel command line: ", 1)[1] for line in out if "] Kernel command line: " in line]
    return found[0] if found else None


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
        self.assertEqual(past_accel(self, err), [])
        asked, version, init, agent, received, down = vm_stop_lines(out)
        self.assertTrue(0 <= asked and 0 <= version < init < agent < received < down, "\n".join(out))
        # The power query turned 1 only with the agent listening: VmStop came after its line.
        self.assertEqual(out[-1], "qv-host: the guest powered off")
        self.assertEqual(qemu_of(name), [])
        # No --append: the engine's own command line, with the boot profile's options on TCG.
        on_tcg = err[0].startswith("driver: VM 1: runs on TCG")
        self.assertEqual(kernel_command_line(out), "console=ttyS0 panic=-1" + (" " + BOOT_OPTIONS if on_tcg else ""))

    def test_BootProfilePlainGivesTheKernelItsOwnDefaults(self):
        kernel, initrd = guest_paths()
        name = "plain-%d" % os.getpid()
        code, out, err = self.run_guest(name, kernel, initrd, "--timeout", "0", "--boot-profile", "plain")
        self.assertEqual((code, past_accel(self, err, said=PLAIN_PROFILE)), (0, []), "\n".join(out[-20:] + err))
        self.assertEqual(kernel_command_line(out), "console=ttyS0 panic=-1")
        self.assertEqual(out[-1], "qv-host: the guest powered off")
        self.assertEqual(qemu_of(name), [])

    def test_CtrlCOnATerminalPowersOffByVmStop(self):
        # A terminal's Ctrl-C is SIGINT to its whole foreground process group: qv-host runs as the
        # session leader of a pseudo-terminal, and the line discipline turns the typed byte into
        # the signal. Only qv-host may take it; the guest powers off through VmStop.
        kernel, initrd = guest_paths()
        name = "ctrl-c-%d" % os.getpid()
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.execv(QV_HOST, [QV_HOST, "run", "--engine", "qemu", "--kernel", kernel, "--initrd", initrd,
                                   "--name", name])
            finally:
                os._exit(127)
        output, typed = b"", False
        deadline = time.monotonic() + BOOT_GUARD
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 1)
                if not ready:
                    continue
                try:
                    data = os.read(master, 65536)
                except OSError:  # EIO: every process of the terminal's session has ended
                    break
                if not data:
                    break
                output += data
                if not typed and b"qv-init: the power agent waits on ttyS1" in output:
                    os.write(master, b"\x03")
                    typed = True
        finally:
            os.close(master)
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended == 0:
                os.kill(pid, signal.SIGKILL)
                _, status = os.waitpid(pid, 0)
        # The terminal ends lines in CR LF, and echoes the typed byte as ^C.
        lines = [line.replace("^C", "") for line in output.decode("utf-8", "replace").split("\r\n")]
        self.assertTrue(typed, "\n".join(lines[-20:]))
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, "\n".join(lines[-20:]))
        interrupted = index_of(lines, r"^qv-host: interrupted; asking the guest to power off")
        received = index_of(lines, r"^Guest: qv-init: power message received; powering off$")
        self.assertTrue(0 <= interrupted < received, "\n".join(lines[-20:]))
        self.assertEqual([line for line in lines if line][-1], "qv-host: the guest powered off")
        self.assertEqual(qemu_of(name), [])

    def test_HostileGuestConsoles(self):
        # /init's qv.case modes on Debian's kernel, a few at a time: what the guest writes, the
        # lines the host must print for it, one after the other, and how the run must end. Every
        # row exits 0 with nothing on stderr but the accelerator's line and leaves no QEMU running.
        e = "\u00e9".encode()
        rows = [
            ("crflood qv.count=30000", None,
             [b"Guest: qv-case: before the flood", b"Guest: qv-case: after the flood"], BY_ITSELF),
            ("crflood qv.count=4194304", None,
             [b"Guest: qv-case: before the flood", b"Guest: qv-case: after the flood"], BY_ITSELF),
            ("nul", None, [b"Guest: qv-case: one\\x00two", b"Guest: qv-case: done"], BY_ITSELF),
            ("lonecr", None, [b"Guest: qv-case: one", b"Guest: qv-case: two", b"Guest: qv-case: done"],
             BY_ITSELF),
            # 9 + 200 bytes: the first piece holds 71 characters (151 bytes), never half of one.
            ("utf8", None, [b"Guest: qv-case: " + e * 71, b"Guest: " + e * 29, b"Guest: qv-case: done"],
             BY_ITSELF),
            # The library's line as the guest wrote it; how a terminal is spared it is qv-host's.
            ("escapes", None, [b"Guest: qv-case: \x1b[1mbold\x1b[0m plain", b"Guest: qv-case: done"],
             BY_ITSELF),
            # VmStop returns though the agent never reads; the guest then powers off by itself.
            ("nodrain", "0", [b"Guest: qv-case: the agent never reads", b"Guest: qv-case: powering off by itself"],
             b"qv-host: the guest powered off"),
        ]
        kernel, initrd = guest_paths()

        def run(numbered):
            number, (case, timeout, _, _) = numbered
            name = "case-%d-%d" % (number, os.getpid())
            args = [QV_HOST, "run", "--engine", "qemu", "--kernel", kernel, "--initrd", initrd, "--name", name,
                    "--append", "console=ttyS0 panic=-1 qv.case=" + case]
            if timeout is not None:
                args += ["--timeout", timeout]
            done = subprocess.run(args, capture_output=True, timeout=BOOT_GUARD)
            return done.returncode, done.stdout.split(b"\n")[:-1], done.stderr, qemu_of(name)

        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(run, enumerate(rows)))
        for (case, _, wanted, last), (code, out, err, left) in zip(rows, results):
            with self.subTest(case=case):
                tail = b"\n".join(out[-12:]).decode("utf-8", "replace")
                self.assertEqual((code, past_accel(self, err.decode().splitlines(), profiled=False), left),
                                 (0, [], []), tail)
                self.assertIn(wanted[0], out, tail)
                first = out.index(wanted[0])
                self.assertEqual(out[first:first + len(wanted)], wanted, tail)
                self.assertEqual(out[-1], last, tail)

    def test_GuestsThatDoNotPowerOffAreClosed(self):
        # A guest whose agent ignores the power message, and one that runs no agent at all: the
        # timeout gives /init time to come up (about 5 s here, more on a loaded machine); once the
        # patience has passed after it, qv-host says which, closes the VM (which ends its QEMU) and
        # exits 1.
        rows = [
            ("ignorepower", "qv-case: the agent ignores power messages",
             "qv-host: the guest did not power off within 5 s of VmStop; closing its VM"),
            ("noagent", "qv-case: no agent runs", "qv-host: the guest's power agent never answered; closing its VM"),
        ]
        kernel, initrd = guest_paths()

        def run(numbered):
            number, (case, _, _) = numbered
            name = "closed-%d-%d" % (number, os.getpid())
            done = subprocess.run([QV_HOST, "run", "--engine", "qemu", "--kernel", kernel, "--initrd", initrd,
                                   "--name", name, "--timeout", "20", "--patience", "5", "--append",
                                   "console=ttyS0 panic=-1 qv.case=" + case],
                                  capture_output=True, text=True, timeout=BOOT_GUARD)
            return done.returncode, done.stdout.splitlines(), done.stderr.splitlines(), qemu_of(name)

        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            results = list(pool.map(run, enumerate(rows)))
        for (case, guest, closing), (code, out, err, left) in zip(rows, results):
            with self.subTest(case=case):
                tail = "\n".join(out[-12:] + err)
                self.assertIn("Guest: " + guest, out, tail)
                self.assertEqual((code, left), (1, []), tail)
                self.assertIn(closing, out + err, tail)

    def test_GuestThatPowersItselfOff(self):
        # qv.lines=N: /init prints N numbered lines and powers off; no VmStop, no timeout.
        kernel, initrd = guest_paths()
        name = "self-off-%d" % os.getpid()
        code, out, err = self.run_guest(name, kernel, initrd, "--append", "console=ttyS0 panic=-1 qv.lines=300")
        self.assertEqual((code, past_accel(self, err, profiled=False)), (0, []), "\n".join(out[-20:]))
        # The user's command line, exactly: no boot profile on any accelerator.
        self.assertEqual(kernel_command_line(out), "console=ttyS0 panic=-1 qv.lines=300")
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
        err = past_accel(self, err)
        self.assertRegex(err[0], r"^driver: VM 1 is off: the guest's CPU halted with interrupts off at "
                                 r"EIP=0x01000102, for good; QEMU was told to quit; its last stderr line: ")
        self.assertEqual(err[1:], ["qv-host: VmRun failed: error 31 (a device attached to the system is not "
                                   "functioning)"])

    def test_KernelThatDoesNotFitTheMemoryFailsAtVmStart(self):
        # Debian's kernel reaches past 32 MiB of guest memory: VmStart fails with the driver's
        # line, before any QEMU, and the host never says the VM runs.
        kernel, initrd = guest_paths()
        name = "no-room-%d" % os.getpid()
        code, out, err = self.run_guest(name, kernel, initrd, "--memory", "32")
        self.assertEqual(code, 1, "\n".join(out + err))
        self.assertEqual(index_of(out, r" runs; "), -1, "\n".join(out))
        self.assertEqual(len(err), 2, err)
        self.assertRegex(err[0], r"^driver: VM 1 cannot start: its boot image cannot be built: section "
                                 r"\[0x[0-9a-f]{8}, \+[0-9]+\) does not fit in 32 MiB of guest memory$")
        self.assertEqual(err[1], "qv-host: VmStart failed: error 8 (not enough memory resources are available "
                                 "to process this command)")
        self.assertEqual(qemu_of(name), [])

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
        err = past_accel(self, err.splitlines())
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


def with_section(data, index, **fields):
    """The ELF32 file `data` with fields of section header `index` rewritten (type, offset, size)."""
    at = {"type": 4, "offset": 16, "size": 20}
    shoff, = struct.unpack_from("<I", data, 32)
    out = bytearray(data)
    for field, value in fields.items():
        struct.pack_into("<I", out, shoff + 40 * index + at[field], value)
    return bytes(out)


def elf_file(sections, names_index):
    """An ELF32 i386 file of the given sections, (sh_name, sh_type, sh_flags, sh_addr, bytes, sh_link),
    their bytes in order behind the ELF header and the section table behind them."""
    body = bytearray(52)
    table = bytearray()
    for name, kind, flags, address, data, link in sections:
        table += struct.pack("<10I", name, kind, flags, address, len(body), len(data), link, 0, 1,
                             16 if kind == 2 else 0)
        body += data
    body += bytes(-len(body) % 4)
    header = bytearray(52)
    header[0:7] = b"\x7fELF\x01\x01\x01"
    struct.pack_into("<HHIIIIIHHHHHH", header, 16, 2, 3, 1, 0, 0, len(body), 0, 52, 0, 0, 40, len(sections),
                     names_index)
    body[0:52] = header
    return bytes(body + table)


# Images whose names, each taken in full, add up to terabytes: a name's cost must not grow with
# its length.
def sections_naming_one_string():
    """65 535 allocatable sections, each named by the whole of a 32 MiB names table."""
    null = (0, 0, 0, 0, b"", 0)
    allocated = (0, 1, 2, 0xC1000000, b"", 0)
    names = (0, 3, 0, 0, b"A" * (32 << 20) + b"\0", 0)
    return elf_file([null] + [allocated] * 65533 + [names], 65534)


def symbols_naming_one_string():
    """A vmlinux's tables whose 1 048 576 symbols are each named by the whole of a 4 MiB string table."""
    names = b"\0.data\0.symtab\0.strtab\0.shstrtab\0"
    return elf_file([(0, 0, 0, 0, b"", 0), (1, 1, 3, 0xC1000000, bytes(64), 0), (7, 2, 0, 0, bytes(16 << 20), 3),
                     (15, 3, 0, 0, b"A" * (4 << 20) + b"\0", 0), (23, 3, 0, 0, names, 0)], 4)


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

    def test_HostileFilesAndOutputs(self):
        """What prepare-kernel does with files that would crash, hang or cost the user a kernel: one
        line and exit 1, and OUT as it was; or, with OUT the same file as IN, IN prepared in place."""
        with open(self.stock, "rb") as f:
            stock = f.read()
        data, heads = sections(self.stock)
        index = {h["name"]: i for i, h in enumerate(heads)}
        size = len(stock)
        far = 0x40000000  # far past the end of the file and of anything near it in memory
        # A boot symbol that prepare-kernel does not need: the library refuses the result.
        no_init_end = os.path.join(self.tmp.name, "no-init-end.elf")
        subprocess.run([OBJCOPY, "--strip-symbol=__init_end", self.stock, no_init_end], check=True)
        with open(no_init_end, "rb") as f:
            without_init_end = f.read()
        names = heads[index[".shstrtab"]]
        strings = heads[index[".strtab"]]
        nul_less_names = bytearray(stock)
        nul_less_names[names["offset"]:names["offset"] + names["size"]] = b"N" * names["size"]
        nul_less_strings = bytearray(stock)
        nul_less_strings[strings["offset"]:strings["offset"] + strings["size"]] = b"S" * strings["size"]
        # A symbol named at the end of .strtab: grown, the table would give it qv_EntryPoint's name.
        symbols = heads[index[".symtab"]]
        name_past_strings = bytearray(stock)
        struct.pack_into("<I", name_past_strings, symbols["offset"] + 16, strings["size"])
        previous = b"the kernel OUT held before\n"

        # label, IN's bytes (None: a directory), OUT: "in" (the same file) or its previous bytes
        # (None: absent), the file-size limit, the line on stderr (None: success), what OUT holds after
        cases = [
            ("OUT is IN", stock, "in", None, None, "prepared"),
            ("OUT is IN, the library refuses the result", without_init_end, "in", None,
             "qv-host: prepare-kernel: the library misses a boot symbol in the result: error 1168 "
             "(Cannot lookup symbol __init_end)", "unchanged"),
            ("a write that fails partway", stock, previous, 1024,
             "qv-host: prepare-kernel: cannot write %(out)s: file too large", "unchanged"),
            ("section names NOBITS past the end", with_section(stock, index[".shstrtab"], type=8, offset=far), None,
             None, "qv-host: prepare-kernel: %%(in)s: the section-name table (section %d) [%d, +%d) lies outside "
             "the file of %d bytes" % (index[".shstrtab"], far, names["size"], size), "absent"),
            (".strtab NOBITS past the end", with_section(stock, index[".strtab"], type=8, offset=far), previous,
             None, "qv-host: prepare-kernel: %%(in)s: .strtab (section %d) [%d, +%d) lies outside the file of %d "
             "bytes" % (index[".strtab"], far, strings["size"], size), "unchanged"),
            ("a directory as IN", None, None, None,
             "qv-host: prepare-kernel: cannot read %(in)s: is a directory, not a file", "absent"),
            ("section names without a NUL", bytes(nul_less_names), None, None,
             "qv-host: prepare-kernel: %(in)s: the name of section 0 does not end inside the section-name table",
             "absent"),
            (".strtab without a NUL", bytes(nul_less_strings), None, None,
             "qv-host: prepare-kernel: %(in)s has no defined _stext: not a vmlinux", "absent"),
            ("a symbol named past the end of .strtab", bytes(name_past_strings), None, None,
             "qv-host: prepare-kernel: %(in)s: the name of symbol 1 does not end inside .strtab", "absent"),
            ("sections all naming one long string", sections_naming_one_string(), None, None,
             "qv-host: prepare-kernel: %(in)s has no .symtab: not a vmlinux with its symbols", "absent"),
            ("symbols all naming one long string", symbols_naming_one_string(), None, None,
             "qv-host: prepare-kernel: %(in)s has no defined _stext: not a vmlinux", "absent"),
        ]
        for number, (label, source, target, limit, line, after) in enumerate(cases):
            with self.subTest(label):
                folder = os.path.join(self.tmp.name, "case-%d" % number)
                os.mkdir(folder)
                source_path = os.path.join(folder, "vmlinux")
                if source is None:
                    os.mkdir(source_path)
                else:
                    with open(source_path, "wb") as f:
                        f.write(source)
                out = source_path if target == "in" else os.path.join(folder, "prepared")
                if target not in ("in", None):
                    with open(out, "wb") as f:
                        f.write(target)
                before = open(out, "rb").read() if os.path.isfile(out) else None
                files = sorted(os.listdir(folder))

                def limited():
                    # Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                done = subprocess.run([QV_HOST, "prepare-kernel", source_path, out], capture_output=True,
                                      text=True, timeout=60, preexec_fn=limited if limit else None)
                err = done.stderr.splitlines()
                if line is None:
                    self.assertEqual((done.returncode, err), (0, []))
                else:
                    self.assertEqual((done.returncode, done.stdout, err),
                                     (1, "", [line % {"in": source_path, "out": out}]))
                # Nothing but OUT is left beside it: no temporary file.
                self.assertEqual(sorted(os.listdir(folder)), files)
                if after == "absent":
                    self.assertFalse(os.path.lexists(out))
                elif after == "unchanged":
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), before)
                else:
                    inspect = subprocess.run([QV_HOST, "inspect", out], capture_output=True, text=True)
                    self.assertEqual(inspect.returncode, 0, inspect.stderr)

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
