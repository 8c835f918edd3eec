"""End-to-end tests of qv-host.exe under Wine: the Windows build of qv-host, QV-Service-Native.dll
and the reference driver (reference.sys, loaded by Wine), on the sample guest that the generator
built for Windows wrote. The checks are those of the Linux end-to-end tests
(Tests/HostToolTests/test_qv_host.py), run on the Windows programs; only the driver's own lines
are looked for elsewhere: on Windows they are DbgPrint output, which Wine writes to the session's
driver log, not to qv-host's error output.

CTest passes the paths: QV_HOST_WINE (the session script, host-tool-wine.sh), QV_HOST_EXE,
QV_SAMPLE_KERNEL_EXE, QV_SAMPLE_DIR, QV_DRIVER_LOG and QV_READELF. The fixture QvHostWine has
started the session and the driver; the driver counts VM identifiers from 1 for as long as it
runs, and the boot test is the one test here that creates a VM.
"""

import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "HostToolTests"))

SESSION = os.environ["QV_HOST_WINE"]
HOST_EXE = os.environ["QV_HOST_EXE"]
DRIVER_LOG = os.environ["QV_DRIVER_LOG"]
# What the Linux tests read at import.
os.environ["QV_HOST"] = HOST_EXE
os.environ["QV_SAMPLE_KERNEL"] = os.environ["QV_SAMPLE_KERNEL_EXE"]

import test_qv_host as linux  # noqa: E402


def windows_path(path):
    """A Unix path as Wine's Z: drive shows it."""
    return "Z:" + path.replace("/", "\\")


def lines(data):
    """The lines a Windows program wrote: its C runtime ends each with CR LF in text mode. Only
    that pair is a line end here, so a CR of the guest's own stays visible."""
    return data.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()


def run_host(*args):
    """qv-host.exe in the session, with file arguments given as Windows paths."""
    args = [windows_path(arg) if arg.startswith("/") else arg for arg in args]
    done = subprocess.run([SESSION, HOST_EXE, *args], capture_output=True, timeout=linux.HANG_GUARD)
    last_run["out"] = lines(done.stdout)
    return done.returncode, last_run["out"], lines(done.stderr)


last_run = {}


# The Linux test bodies call the module's run_host.
linux.run_host = run_host


class RunTests(linux.HostToolCase):
    def test_BootsSampleAndPowersOffOnTimeout(self):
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


def rename_gdt_page(elf):
    """The symbol's name in the string table becomes "gdt_pagX": the lookup no longer finds it."""
    at = elf.data.index(b"\0gdt_page\0") + len("\0gdt_pag")
    elf.data[at] = ord("X")


class InspectTests(linux.HostToolCase):
    BOOT_SYMBOLS = linux.InspectTests.BOOT_SYMBOLS
    inspect_json = linux.InspectTests.inspect_json
    # Sections, boot symbols, load list, totals and bootstrap bytes against readelf.
    test_SampleAsJsonMatchesReadelf = linux.InspectTests.test_SampleAsJsonMatchesReadelf
    test_SampleAsText = linux.InspectTests.test_SampleAsText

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
                self.assertRegex(err[0], r"^qv-host: VmCreate would fail: error %d \(.+\); kernel " % report["error"])
                self.assertTrue(err[0].endswith("; kernel %s: %s" % (windows_path(path), text)), err[0])


if __name__ == "__main__":
    unittest.main()
