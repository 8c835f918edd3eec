"""End-to-end tests of qv-host: the built program run as a user runs it, on the sample guest and on
images and RAM disks that the library or the reference driver refuses.

CTest passes the paths: QV_HOST (qv-host), QV_SAMPLE_KERNEL (the sample generator), QV_SAMPLE_DIR
(the sample kernel and initrd of the build) and QV_READELF.
"""

import json
import os
import re
import signal
import struct
import subprocess
import tempfile
import unittest

QV_HOST = os.environ["QV_HOST"]
SAMPLE_TOOL = os.environ["QV_SAMPLE_KERNEL"]
SAMPLE_DIR = os.environ["QV_SAMPLE_DIR"]
READELF = os.environ.get("QV_READELF", "readelf")
KERNEL = os.path.join(SAMPLE_DIR, "vmlinux-sample")
INITRD = os.path.join(SAMPLE_DIR, "initrd-sample.img")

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
        symtab = self.section(self.sections[".symtab"])
        strtab = self.section(self.sections[".strtab"])
        for at in range(symtab["offset"], symtab["offset"] + symtab["size"], 16):
            st_name, = struct.unpack_from("<I", self.data, at)
            if self.data[strtab["offset"] + st_name:].split(b"\0", 1)[0].decode() == name:
                struct.pack_into("<I", self.data, at + 4, value)
                return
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
        self.assertEqual(err, ["qv-host: VmLoadInitrd failed: error 1006 (the volume for a file has been externally "
                               "altered so that the opened file is no longer valid); initrd %s: the file is empty"
                               % initrd])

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
                reason = "error %d (%s); kernel %s: %s" % (code, SYSTEM_TEXTS[code], path, text)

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

    def test_RunNamesTheInitrd(self):
        directory = self.path("initrd-directory")
        os.mkdir(directory)
        code, out, err = run_host(*boot_args(KERNEL, directory))
        self.assertEqual(code, 1)
        self.assertEqual(out[1:], ["Creating VM monitor", "Cannot map initrd file: 5"])
        self.assertEqual(err, ["qv-host: VmLoadInitrd failed: error 5 (access is denied); initrd %s: is a directory, "
                               "not a file" % directory])

    def inspect_json(self, path):
        return InspectTests.inspect_json(self, path)


SYSTEM_TEXTS = {
    2: "the system cannot find the file specified",
    5: "access is denied",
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
