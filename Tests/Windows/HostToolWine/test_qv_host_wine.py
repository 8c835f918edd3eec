"""End-to-end tests of qv-host.exe under Wine: the Windows build of qv-host, QV-Service-Native.dll
and the reference driver (reference.sys, loaded by Wine), on the sample guest that the generator
built for Windows wrote. The checks are those of the Linux end-to-end tests
(Tests/HostTool/test_qv_host.py), run on the Windows programs; only the driver's own lines
are looked for elsewhere: on Windows they are DbgPrint output, which Wine writes to the session's
driver log, not to qv-host's error output.

The failure rows of the Linux tests that Wine can produce (missing and bad files, usage errors)
are the Linux test bodies themselves, run on qv-host.exe with its file arguments given as Windows
paths and read back as the Unix paths they stand for: one expectation for both builds. Usage
errors are compared with what the Linux build of qv-host prints for the same words.

CTest passes the paths: QV_HOST_WINE (the session script, host-tool-wine.sh), QV_HOST_EXE,
QV_SAMPLE_KERNEL_EXE, QV_SAMPLE_DIR, QV_DRIVER_LOG, QV_READELF, QV_INTERRUPT_EXE (the Ctrl-C
helper, Interrupt.c), QV_DRIVER_SERVICE and QV_LINUX_HOST (qv-host of the linux preset, if built).
The fixture QvHostWine has started the session and the driver; the driver counts VM identifiers
from 1 for as long as it runs, and the boot test, which looks for identifier 1, loads it afresh
first. The tests take turns on the driver (CTest's RESOURCE_LOCK QvReferenceDriver), since two of
them stop it.
"""

import json
import os
import pty
import re
import subprocess
import unittest

from wine_support import DRIVER_LOG, SESSION, lines, reload_driver, start_driver, stop_driver, windows_path

HOST_EXE = os.environ["QV_HOST_EXE"]
SAMPLE_KERNEL_EXE = os.environ["QV_SAMPLE_KERNEL_EXE"]
INTERRUPT_EXE = os.environ.get("QV_INTERRUPT_EXE", "")
LINUX_HOST = os.environ.get("QV_LINUX_HOST", "")
# What the Linux tests read at import.
os.environ["QV_HOST"] = HOST_EXE
os.environ["QV_SAMPLE_KERNEL"] = os.environ["QV_SAMPLE_KERNEL_EXE"]

import test_qv_host as linux  # noqa: E402


def windows_args(args):
    return [windows_path(arg) if arg.startswith("/") else arg for arg in args]


def run_host(*args):
    """qv-host.exe in the session, with file arguments given as Windows paths."""
    done = subprocess.run([SESSION, HOST_EXE, *windows_args(args)], capture_output=True,
                          timeout=linux.HANG_GUARD)
    last_run["out"] = lines(done.stdout)
    return done.returncode, last_run["out"], lines(done.stderr)


def as_unix_paths(args, output):
    """Output lines with each file argument's Windows path (also as JSON writes it) put back as
    the Unix path it stands for."""
    pairs = [(windows_path(arg), arg) for arg in args if arg.startswith("/")]
    pairs += [(json.dumps(win)[1:-1], json.dumps(unix)[1:-1]) for win, unix in pairs]
    for win, unix in sorted(pairs, key=lambda pair: -len(pair[0])):
        output = [line.replace(win, unix) for line in output]
    return output


def run_host_as_linux(*args):
    """run_host as the Linux test bodies see it: their own paths in what qv-host.exe printed."""
    code, out, err = run_host(*args)
    last_run["out"] = as_unix_paths(args, out)
    return code, last_run["out"], as_unix_paths(args, err)


last_run = {}


# The Linux test bodies call the module's run_host.
linux.run_host = run_host_as_linux


class WineCase(linux.HostToolCase):
    """The Linux case with the sample generator built for Windows, run in the session."""

    def kernel_without(self, symbol):
        path = self.path("vmlinux-without-" + symbol)
        subprocess.run([SESSION, SAMPLE_KERNEL_EXE, "--kernel", windows_path(path), "--omit", symbol],
                       check=True, capture_output=True, timeout=linux.HANG_GUARD)
        return path


class RunTests(WineCase):
    # The Linux rows Wine produces as they are: the files refused before the device.
    assertCreateFails = linux.RunTests.assertCreateFails
    test_MissingKernel = linux.RunTests.test_MissingKernel
    test_MissingInitrd = linux.RunTests.test_MissingInitrd
    test_KernelThatIsNoElf = linux.RunTests.test_KernelThatIsNoElf
    test_KernelWithoutGdtPage = linux.RunTests.test_KernelWithoutGdtPage
    test_EmptyInitrd = linux.RunTests.test_EmptyInitrd

    def test_BootsSampleAndPowersOffOnTimeout(self):
        # The driver's first VM, whichever tests made VMs before.
        reload_driver()
        # Boot report, the CR LF line cut, the timeout's power-off and the power-down line, exit 0.
        linux.RunTests.test_BootsSampleAndPowersOffOnTimeout(self)
        # And nothing of the guest's arrived twice through the channel's reads.
        out = last_run["out"]
        for line in linux.SAMPLE_BOOT_REPORT + [linux.POWER_DOWN]:
            self.assertEqual(out.count(line), 1, line)

    def test_DriverRefusesEntryPointOutsideKernel(self):
        kernel = self.patched_kernel("vmlinux-far-entry",
                                     lambda elf: elf.set_symbol_value("qv_EntryPoint", 0xC2000000))
        code, out, err = run_host(*linux.boot_args(kernel))
        self.assertEqual(code, 1)
        self.assertVerifying(out[0], kernel)
        self.assertEqual(out[1:], ["Creating VM monitor", "Cannot create VM monitor: 13"])
        # The code as on Linux; the text in parentheses is Wine's wording of it.
        self.assertEqual(len(err), 1, err)
        self.assertRegex(err[0], r"^qv-host: VmCreate failed: error 13 \(.+\); kernel (.+): the driver refused it$")
        self.assertEqual(re.match(r".*; kernel (.+): ", err[0]).group(1), windows_path(kernel))
        # The driver wrote its refusal with DbgPrint before it completed the request.
        with open(DRIVER_LOG, "rb") as f:
            log = lines(f.read())
        refusal = "driver: qv_EntryPoint 0xc2000000 lies outside [_stext 0xc1000000, _end 0xc100e000)"
        self.assertTrue(any(line.endswith(" " + refusal) for line in log), log)

    def test_DeviceAbsent(self):
        # The driver stopped: its device is gone, and the open fails as on a machine without it.
        self.addCleanup(start_driver)
        self.assertTrue(stop_driver())
        code, out, err = run_host_as_linux(*linux.boot_args())
        self.assertEqual(code, 1)
        self.assertVerifying(out[0], linux.KERNEL)
        self.assertEqual(out[1:], ["Cannot open hypervisor device: 2"])
        # The code and its words as for every other failure of VmCreate; what the closing line
        # may add after them is the Linux rows' to say.
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith("qv-host: VmCreate failed: error 2 (the system cannot find the file "
                                          "specified)"), err)


class InterruptTests(WineCase):
    """A console Ctrl-C, pressed by the helper once the guest's console line has come: the checks
    of the Linux interrupt tests, on qv-host.exe."""

    def interrupted(self, count):
        # Wine gives a program a console when its input is a terminal.
        console, terminal = pty.openpty()
        self.addCleanup(os.close, console)
        try:
            done = subprocess.run([SESSION, "console", INTERRUPT_EXE, str(count), linux.SAMPLE_BOOT_REPORT[-1],
                                   HOST_EXE, *windows_args(linux.boot_args())],
                                  stdin=terminal, capture_output=True, timeout=linux.HANG_GUARD)
        finally:
            os.close(terminal)
        return done.returncode, lines(done.stdout), lines(done.stderr)

    def test_InterruptPowersOffCleanly(self):
        code, out, err = self.interrupted(1)
        linux.RunTests.assertInterruptPowersOff(self, code, out, err)

    def test_SecondInterruptExitsAtOnce(self):
        code, out, err = self.interrupted(2)
        linux.RunTests.assertSecondInterruptExits(self, code, out, err)


def rename_gdt_page(elf):
    """The symbol's name in the string table becomes "gdt_pagX": the lookup no longer finds it."""
    at = elf.data.index(b"\0gdt_page\0") + len("\0gdt_pag")
    elf.data[at] = ord("X")


class InspectTests(WineCase):
    BOOT_SYMBOLS = linux.InspectTests.BOOT_SYMBOLS
    inspect_json = linux.InspectTests.inspect_json
    # Sections, boot symbols, load list, totals and bootstrap bytes against readelf.
    test_SampleAsJsonMatchesReadelf = linux.InspectTests.test_SampleAsJsonMatchesReadelf
    test_SampleAsText = linux.InspectTests.test_SampleAsText
    # The refused images, as on Linux.
    test_KernelWithoutGdtPage = linux.InspectTests.test_KernelWithoutGdtPage
    test_KernelThatIsNoElf = linux.InspectTests.test_KernelThatIsNoElf

    def test_RefusedFilesAreNamedAndDescribed(self):
        # The Windows build's own file checks: its C runtime and Wine's, the path as Windows sees it.
        directory = self.path("a-directory")
        os.mkdir(directory)
        cases = [
            (self.path("no-such-file"), "missing-file", "no such file"),
            (directory, "directory", "is a directory, not a file"),
            (self.write("empty", b""), "empty-file", "the file is empty"),
            (self.write("elf64", linux.elf64_header()), "elf64", "a 64-bit ELF file; the guest kernel must be ELF32 i386"),
            (self.patched_kernel("no-gdt-page", rename_gdt_page), "boot-symbol-missing", "no symbol gdt_page"),
        ]
        for path, kind, text in cases:
            with self.subTest(kind):
                code, report, err = self.inspect_json(path)
                self.assertEqual((code, err), (1, []))
                self.assertEqual((report["problem"]["kind"], report["problem"]["text"]), (kind, text))
                code, out, err = run_host("inspect", path)
                self.assertEqual(code, 1)
                self.assertEqual(len(err), 1, err)
                # The code's text in parentheses, unless the file's state says it all (an empty file).
                code_text = "" if kind in linux.PLAIN_KINDS else r" \(.+\)"
                self.assertRegex(err[0], r"^qv-host: VmCreate would fail: error %d%s; kernel "
                                 % (report["error"], code_text))
                self.assertTrue(err[0].endswith("; kernel %s: %s" % (windows_path(path), text)), err[0])


class UsageTests(WineCase):
    # Words that are no valid command line, and the two that print and succeed.
    CASES = [[], ["bogus"], ["bogus", "--kernel", linux.KERNEL], ["run", "--kernel", linux.KERNEL],
             ["run", "--kernel", linux.KERNEL, "--initrd", linux.INITRD, "--frobnicate"], ["inspect"],
             ["inspect", linux.KERNEL, linux.KERNEL],
             ["run", "--kernel", linux.KERNEL, "--initrd", linux.INITRD, "--timeout", "abc"],
             ["run", "--kernel", linux.KERNEL, "--initrd", linux.INITRD, "--timeout", "-1"],
             ["run", "--kernel", linux.KERNEL, "--initrd", linux.INITRD, "--name", "n" * 32],
             ["--version"], ["--help"], ["run", "--help"]]

    def test_UsageAsOnLinux(self):
        if not os.access(LINUX_HOST, os.X_OK):
            self.skipTest("no qv-host of the linux preset to compare with (QV_LINUX_HOST=%r)" % LINUX_HOST)
        for args in self.CASES:
            with self.subTest(args=args):
                done = subprocess.run([LINUX_HOST, *args], capture_output=True, timeout=linux.HANG_GUARD)
                expected = (done.returncode, lines(done.stdout), lines(done.stderr))
                self.assertNotEqual(expected, (0, [], []))
                self.assertEqual(run_host_as_linux(*args), expected)


if __name__ == "__main__":
    unittest.main()
