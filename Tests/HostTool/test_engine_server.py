"""End-to-end tests of qv-engine-server, with this file playing reference.sys: it connects to
127.0.0.1, presents the token, sends Debian's kernel's sections and the initramfs in chunks as the
driver forwards what its model accepted, starts the guest and reads what the server reports.

CTest passes QV_ENGINE_SERVER (the built server) and QV_GUEST_ENV (the file in which
scripts/guest-kernel.sh named the prepared kernel and the initramfs: lines KERNEL=... and
INITRD=...).
"""

import concurrent.futures
import os
import signal
import socket
import struct
import unittest

from guest_support import BOOT_OPTIONS, BOOT_PROFILE, EngineServer, guest_paths, qemu_of, until

SERVER = os.environ["QV_ENGINE_SERVER"]

# Only guards against a hung process; no test measures time.
GUARD = 180

MAGIC, VERSION = 0x4E455651, 1
HELLO, SECTION, INITRD, START, POWER, CLOSE = 0x01, 0x02, 0x03, 0x04, 0x05, 0x06
START_ANSWER, GUEST_MESSAGE, POWER_READY, GUEST_OFF, NOTE, REFUSED = 0x81, 0x82, 0x83, 0x84, 0x85, 0x86
CHUNK_MAX = 1024 * 1024
COMMAND_LINE = b"console=ttyS0 panic=-1"
PAGE_OFFSET = 0xC0000000
BOOT_SYMBOLS = [b"_stext", b"_end", b"init_thread_union", b"qv_EntryPoint", b"initial_page_table",
                b"idt_table", b"gdt_page", b"qv_InitialHardwareState", b"__init_begin", b"__init_end"]
KILLED_LINE = "driver: VM 1 is off: QEMU was killed by signal 9; its last stderr line: (none)"


def kernel_pieces(path):
    """What the library sends of an ELF32 kernel: every allocatable section in table order (its bytes,
    or None for zero-fill), and the ten boot symbols' values in their order."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<I", data, 32)
    shnum, = struct.unpack_from("<H", data, 48)
    heads = [struct.unpack_from("<10I", data, shoff + 40 * i) for i in range(shnum)]
    sections, values = [], {}
    for h in heads:
        kind, flags, addr, offset, size, link = h[1], h[2], h[3], h[4], h[5], h[6]
        if flags & 2:
            sections.append((addr, size, None if kind == 8 else data[offset:offset + size]))
        if kind == 2:  # the symbol table, its names in the section it links
            names = heads[link][4]
            for at in range(offset, offset + size, 16):
                name, value = struct.unpack_from("<II", data, at)
                values[data[names + name:data.index(b"\0", names + name)]] = value
    return sections, [values[name] for name in BOOT_SYMBOLS]


class Driver:
    """One connection, as reference.sys makes it for one VM."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=GUARD)

    def send(self, kind, body=b""):
        self.sock.sendall(struct.pack("<IHHI", MAGIC, VERSION, kind, len(body)) + body)

    def hello(self, token, vm=1, memory=256):
        self.send(HELLO, token + struct.pack("<II", vm, memory))

    def load(self, sections, initrd):
        for addr, size, data in sections:
            if data is None:
                self.send(SECTION, struct.pack("<IIIB3x", addr, size, 0, 1))
                continue
            for offset in range(0, max(size, 1), CHUNK_MAX):
                self.send(SECTION, struct.pack("<IIIB3x", addr, size, offset, 0) + data[offset:offset + CHUNK_MAX])
        for offset in range(0, len(initrd), CHUNK_MAX):
            self.send(INITRD, struct.pack("<II", len(initrd), offset) + initrd[offset:offset + CHUNK_MAX])

    def start(self, name, symbols):
        self.send(START, name.encode().ljust(32, b"\0") + struct.pack("<10I", *symbols) +
                  struct.pack("<II", PAGE_OFFSET, len(COMMAND_LINE)) + COMMAND_LINE)

    def exactly(self, size):
        got = b""
        while len(got) < size:
            part = self.sock.recv(size - len(got))
            if not part:
                return None
            got += part
        return got

    def frame(self):
        """The next frame as (type, code, text or message), or None at the connection's end."""
        head = self.exactly(12)
        if head is None:
            return None
        magic, version, kind, length = struct.unpack("<IHHI", head)
        assert (magic, version) == (MAGIC, VERSION), head
        body = self.exactly(length)
        if kind in (START_ANSWER, GUEST_OFF, NOTE, REFUSED):
            code, size = struct.unpack_from("<II", body)
            return kind, code, body[8:8 + size].decode()
        if kind == POWER_READY:
            return kind, body[0], ""
        return kind, 0, body  # a guest message, its header included

    def until(self, kind):
        """The frames up to and with the first of that type."""
        frames = []
        while True:
            frame = self.frame()
            if frame is None:
                raise AssertionError("the connection ended before frame 0x%x; it sent %r" % (kind, frames[-5:]))
            frames.append(frame)
            if frame[0] == kind:
                return frames


def payloads(frames):
    """The lines of the guest's messages among frames: each past its 24-byte header, without the
    line end and NUL the console path ends it with."""
    return [f[2][24:].decode(errors="replace").rstrip("\r\n\0") for f in frames if f[0] == GUEST_MESSAGE]


class EngineServerTests(unittest.TestCase):
    def setUp(self):
        kernel, initrd = guest_paths()
        self.sections, self.symbols = kernel_pieces(kernel)
        with open(initrd, "rb") as f:
            self.initrd = f.read()
        self.server = EngineServer(SERVER, GUARD)
        self.addCleanup(self.server.kill)

    def boot(self, name):
        """A connection whose guest has printed its kernel's version line; the frames so far."""
        driver = Driver(self.server.port)
        self.addCleanup(driver.sock.close)
        driver.hello(self.server.token)
        driver.load(self.sections, self.initrd)
        driver.start(name, self.symbols)
        frames = [driver.frame()]
        self.assertEqual(frames[0], (START_ANSWER, 0, ""))
        while not any("Linux version 6.1" in p for p in payloads(frames)):
            frames += driver.until(GUEST_MESSAGE)
        self.assertEqual(len(qemu_of(name)), 1)
        return driver, frames

    def stopped(self, *expected_lines):
        """The server ends on SIGTERM with exit 0 and those lines between its first and last, and
        leaves neither its token file nor its port file."""
        code, err = self.server.stop()
        self.assertEqual(code, 0)
        self.assertRegex(err[0], r"^qv-engine-server: listening on 127\.0\.0\.1:%d$" % self.server.port)
        self.assertEqual(err[-1], "qv-engine-server: stopped")
        self.assertEqual(len(err) - 2, len(expected_lines), err)
        for line, pattern in zip(err[1:-1], expected_lines):
            self.assertRegex(line, pattern)
        self.assertEqual(self.server.folder_left, [])

    def test_TwoGuestsBootAndPowerOff(self):
        # Two drivers' VMs, both VM 1, at once: each connection has its engine.
        self.assertEqual(self.server.mode, 0o600)

        def run(name):
            driver, frames = self.boot(name)
            frames += driver.until(POWER_READY)
            driver.send(POWER, struct.pack("<I", 1))
            frames += driver.until(GUEST_OFF)
            driver.send(CLOSE)
            self.assertIsNone(driver.frame())  # the server closes a VM's connection after its close
            return frames

        names = ["engine-%d-%d" % (os.getpid(), i) for i in range(2)]
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            runs = list(pool.map(run, names))
        for name, frames in zip(names, runs):
            kinds = [f[0] for f in frames]
            self.assertEqual(kinds.count(START_ANSWER), 1)
            # The driver's default command line: the server gives the kernel the engine's own.
            self.assertEqual(frames[1], (NOTE, 0, "driver: VM 1: runs on TCG, as asked" + BOOT_PROFILE))
            self.assertEqual(frames[-1], (GUEST_OFF, 0, ""))
            self.assertEqual(kinds.count(POWER_READY), 1)
            texts = payloads(frames)
            version = [i for i, p in enumerate(texts) if "Linux version 6.1." in p]
            init = [i for i, p in enumerate(texts) if p.startswith("qv-init: /init runs on Linux 6.1.")]
            received = [i for i, p in enumerate(texts) if p == "qv-init: power message received; powering off"]
            self.assertTrue(version and init and received, texts[-10:])
            given = [p.split("] Kernel command line: ", 1)[1] for p in texts if "] Kernel command line: " in p]
            self.assertEqual(given, ["console=ttyS0 panic=-1 " + BOOT_OPTIONS])
            self.assertLess(version[0], init[0])
            self.assertLess(init[0], received[0])
            self.assertLess(kinds.index(POWER_READY), kinds.index(GUEST_MESSAGE, kinds.index(POWER_READY)))
            self.assertEqual(qemu_of(name), [])
        self.stopped()

    def test_WrongTokenIsRefusedAndTheNextConnectionServed(self):
        wrong = bytes(b ^ 0xFF for b in self.server.token)
        driver = Driver(self.server.port)
        driver.hello(wrong)
        self.assertEqual(driver.frame(), (REFUSED, 5, "hello with a wrong token"))
        self.assertIsNone(driver.frame())
        driver.sock.close()
        # The next one is served: a start with nothing loaded gets the engine's answer.
        driver = Driver(self.server.port)
        driver.hello(self.server.token, vm=7)
        driver.start("empty", self.symbols)
        code, line = driver.frame()[1:]
        self.assertEqual(code, 13)
        self.assertRegex(line, r"^its boot image cannot be built: ")
        driver.send(CLOSE)
        self.assertIsNone(driver.frame())
        driver.sock.close()
        self.stopped(r"^qv-engine-server: connection 1 from 127\.0\.0\.1:\d+: refused: hello with a wrong token$")

    def test_ConnectionDroppedMidRunEndsItsQemu(self):
        name = "dropped-%d" % os.getpid()
        driver, _ = self.boot(name)
        pid = qemu_of(name)[0]
        driver.sock.close()
        self.assertTrue(until(lambda: not os.path.exists("/proc/%d" % pid), GUARD))
        self.assertIsNone(self.server.process.poll())
        self.stopped(r"^qv-engine-server: connection 1 from 127\.0\.0\.1:\d+ \(VM 1\): "
                     r"the connection ended without a close$")

    def test_QemuKilledMidRunIsTheGuestsEnd(self):
        name = "killed-%d" % os.getpid()
        driver, _ = self.boot(name)
        os.kill(qemu_of(name)[0], signal.SIGKILL)
        self.assertEqual(driver.until(GUEST_OFF)[-1], (GUEST_OFF, 31, KILLED_LINE))
        driver.send(CLOSE)
        self.assertIsNone(driver.frame())
        self.assertEqual(qemu_of(name), [])
        self.stopped()


if __name__ == "__main__":
    unittest.main()
