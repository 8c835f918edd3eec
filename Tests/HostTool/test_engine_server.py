"""End-to-end tests of qv-engine-server, with this file playing reference.sys: it connects to
127.0.0.1, proves it holds the token (its challenge, the server's proof checked, its hello with its
own proof), sends Debian's kernel's sections and the initramfs in chunks as the
driver forwards what its model accepted, starts the guest and reads what the server reports. The
door's cases play a peer that misbehaves instead: idle connections, a file limit, a link planted
at the port file's temporary name, a server killed hard, and drivers past the server's caps.

CTest passes QV_ENGINE_SERVER (the built server) and QV_GUEST_ENV (the file in which
scripts/guest-kernel.sh named the prepared kernel and the initramfs: lines KERNEL=... and
INITRD=...).
"""

import concurrent.futures
import hashlib
import hmac
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from guest_support import BOOT_OPTIONS, BOOT_PROFILE, PLAIN_PROFILE, EngineServer, guest_paths, qemu_of, until

SERVER = os.environ["QV_ENGINE_SERVER"]

# Only guards against a hung process; no test measures time.
GUARD = 180

MAGIC, VERSION = 0x4E455651, 3
HELLO, SECTION, INITRD, START, POWER, CLOSE, CHALLENGE = 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07
START_ANSWER, GUEST_MESSAGE, POWER_READY, GUEST_OFF, NOTE, REFUSED = 0x81, 0x82, 0x83, 0x84, 0x85, 0x86
SERVER_PROOF = 0x87


def proof(token, role, client_nonce, server_nonce):
    """A side's proof that it holds the token: HMAC-SHA-256 over its role and both nonces."""
    nonces = client_nonce + server_nonce if role == b"qv-engine server" else server_nonce + client_nonce
    return hmac.new(token, role + nonces, hashlib.sha256).digest()
CHUNK_MAX = 1024 * 1024
# A start's source of the command line (the engine's own, or the driver's that follows) and the boot
# profile it asks for.
ENGINE_LINE, DRIVER_LINE = 0, 1
SERVERS_PROFILE, EMULATION, PLAIN = 0, 1, 2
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


def descriptors(pid):
    """What a process holds open: each descriptor's number and what it names."""
    held = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            held[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass  # closed meanwhile
    return held


class Driver:
    """One connection, as reference.sys makes it for one VM."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=GUARD)

    def send(self, kind, body=b""):
        self.sock.sendall(struct.pack("<IHHI", MAGIC, VERSION, kind, len(body)) + body)

    def hello(self, token, vm=1, memory=256):
        """The handshake with what the driver holds as the token: its challenge, the server's proof
        (which must check out with the real token), then the hello with the driver's proof."""
        client_nonce = os.urandom(32)
        self.send(CHALLENGE, client_nonce)
        head = self.exactly(12)
        magic, version, kind, length = struct.unpack("<IHHI", head)
        assert (magic, version, kind, length) == (MAGIC, VERSION, SERVER_PROOF, 64), head
        body = self.exactly(length)
        server_nonce, server_proof = body[:32], body[32:]
        self.server_proven = hmac.compare_digest(server_proof, proof(token, b"qv-engine server", client_nonce,
                                                                     server_nonce))
        self.send(HELLO, proof(token, b"qv-engine client", client_nonce, server_nonce) + struct.pack("<II", vm, memory))

    def chunk(self, addr, size, offset, data):
        self.send(SECTION, struct.pack("<IIIB3x", addr, size, offset, 0) + data)

    def load(self, sections, initrd):
        for addr, size, data in sections:
            if data is None:
                self.send(SECTION, struct.pack("<IIIB3x", addr, size, 0, 1))
                continue
            for offset in range(0, max(size, 1), CHUNK_MAX):
                self.send(SECTION, struct.pack("<IIIB3x", addr, size, offset, 0) + data[offset:offset + CHUNK_MAX])
        for offset in range(0, len(initrd), CHUNK_MAX):
            self.send(INITRD, struct.pack("<II", len(initrd), offset) + initrd[offset:offset + CHUNK_MAX])

    def start(self, name, symbols, command_line=None, profile=SERVERS_PROFILE, source=None):
        """The start: the driver's own command line, or none for the engine's, and the profile asked."""
        line = command_line.encode() if command_line is not None else b""
        if source is None:
            source = DRIVER_LINE if command_line is not None else ENGINE_LINE
        self.send(START, name.encode().ljust(32, b"\0") + struct.pack("<10I", *symbols) +
                  struct.pack("<IIBB2x", PAGE_OFFSET, len(line), source, profile) + line)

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

    def boot(self, name, command_line=None, profile=SERVERS_PROFILE):
        """A connection whose guest has printed its kernel's version line; the frames so far."""
        driver = Driver(self.server.port)
        self.addCleanup(driver.sock.close)
        driver.hello(self.server.token)
        driver.load(self.sections, self.initrd)
        driver.start(name, self.symbols, command_line, profile)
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

    def test_GuestsBootAndPowerOffWithTheCommandLinesTheirStartsAsk(self):
        # Three drivers' VMs, all VM 1, at once: each connection has its engine. The engine's own
        # command line with the server's profile (emulation) and with plain, and the driver's own,
        # which is the guest defaults' text, with emulation asked: kept exactly, no profile added.
        self.assertEqual(self.server.mode, 0o600)
        asked = [
            (None, SERVERS_PROFILE, "console=ttyS0 panic=-1 " + BOOT_OPTIONS, BOOT_PROFILE),
            (None, PLAIN, "console=ttyS0 panic=-1", PLAIN_PROFILE),
            ("console=ttyS0 panic=-1", EMULATION, "console=ttyS0 panic=-1", ""),
        ]

        def run(name, command_line, profile):
            driver, frames = self.boot(name, command_line, profile)
            frames += driver.until(POWER_READY)
            driver.send(POWER, struct.pack("<I", 1))
            frames += driver.until(GUEST_OFF)
            driver.send(CLOSE)
            self.assertIsNone(driver.frame())  # the server closes a VM's connection after its close
            return frames

        names = ["engine-%d-%d" % (os.getpid(), i) for i in range(len(asked))]
        with concurrent.futures.ThreadPoolExecutor(len(asked)) as pool:
            runs = list(pool.map(run, names, [a[0] for a in asked], [a[1] for a in asked]))
        for name, frames, (_, _, command_line, profile_said) in zip(names, runs, asked):
            kinds = [f[0] for f in frames]
            self.assertEqual(kinds.count(START_ANSWER), 1)
            self.assertEqual(frames[1], (NOTE, 0, "driver: VM 1: runs on TCG, as asked" + profile_said))
            self.assertEqual(frames[-1], (GUEST_OFF, 0, ""))
            self.assertEqual(kinds.count(POWER_READY), 1)
            texts = payloads(frames)
            version = [i for i, p in enumerate(texts) if "Linux version 6.1." in p]
            init = [i for i, p in enumerate(texts) if p.startswith("qv-init: /init runs on Linux 6.1.")]
            received = [i for i, p in enumerate(texts) if p == "qv-init: power message received; powering off"]
            self.assertTrue(version and init and received, texts[-10:])
            given = [p.split("] Kernel command line: ", 1)[1] for p in texts if "] Kernel command line: " in p]
            self.assertEqual(given, [command_line])
            self.assertLess(version[0], init[0])
            self.assertLess(init[0], received[0])
            self.assertLess(kinds.index(POWER_READY), kinds.index(GUEST_MESSAGE, kinds.index(POWER_READY)))
            self.assertEqual(qemu_of(name), [])
        self.stopped()

    def test_WrongTokenIsRefusedAndTheNextConnectionServed(self):
        wrong = bytes(b ^ 0xFF for b in self.server.token)
        driver = Driver(self.server.port)
        driver.hello(wrong)
        # The server proved it holds the real token, which the driver's wrong one does not confirm;
        # the driver's proof, by its wrong token, is refused.
        self.assertFalse(driver.server_proven)
        self.assertEqual(driver.frame(), (REFUSED, 5, "hello with a wrong token"))
        self.assertIsNone(driver.frame())
        driver.sock.close()
        # The next one is served: a start with nothing loaded gets the engine's answer.
        driver = Driver(self.server.port)
        driver.hello(self.server.token, vm=7)
        self.assertTrue(driver.server_proven)
        driver.start("empty", self.symbols)
        code, line = driver.frame()[1:]
        self.assertEqual(code, 13)
        self.assertRegex(line, r"^its boot image cannot be built: ")
        driver.send(CLOSE)
        self.assertIsNone(driver.frame())
        driver.sock.close()
        self.stopped(r"^qv-engine-server: connection 1 from 127\.0\.0\.1:\d+: refused: hello with a wrong token$")

    def test_StartOfAnUnknownProfileOrSourceIsAnsweredWithItsLine(self):
        # The start's answer refuses it, with 13 as the driver's VmStart will: the connection is not
        # refused, and its close ends it as any other.
        rows = [
            ({"profile": 9}, "the start asks for boot profile 9; this server knows 0 (its own choice), 1 (emulation) "
             "and 2 (plain)"),
            ({"command_line": "console=ttyS0", "source": 5}, "the start names command line source 5; this server "
             "knows 0 (the engine's own) and 1 (the driver's)"),
        ]
        for vm, (start, line) in enumerate(rows, 1):
            with self.subTest(line):
                driver = Driver(self.server.port)
                driver.hello(self.server.token, vm=vm)
                driver.start("unknown", self.symbols, **start)
                self.assertEqual(driver.frame(), (START_ANSWER, 13, line))
                driver.send(CLOSE)
                self.assertIsNone(driver.frame())
                driver.sock.close()
        self.stopped()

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

    def test_ConnectionsLeaveNoDescriptorHoweverTheyEnd(self):
        # Each way a driver's connection ends, three times over: once it has ended, the server
        # holds exactly the descriptors it held before the first (its socket, its guest's QEMU
        # pipes, sockets and boot image all closed).
        pid = self.server.process.pid
        before = descriptors(pid)
        count = 0

        def name():
            nonlocal count
            count += 1
            return "fds-%d-%d" % (os.getpid(), count)

        def powered_off():
            driver, _ = self.boot(name())
            driver.until(POWER_READY)
            driver.send(POWER, struct.pack("<I", 1))
            self.assertEqual(driver.until(GUEST_OFF)[-1], (GUEST_OFF, 0, ""))
            driver.send(CLOSE)
            self.assertIsNone(driver.frame())

        def closed_running():
            driver, _ = self.boot(name())
            driver.send(CLOSE)
            # What the guest printed before the close may come first; then the server's end.
            while driver.frame() is not None:
                pass

        def dropped_running():
            driver, _ = self.boot(name())
            driver.sock.close()

        def start_refused():
            driver = Driver(self.server.port)
            self.addCleanup(driver.sock.close)
            driver.hello(self.server.token)
            driver.start("empty", self.symbols)
            self.assertEqual(driver.frame()[1], 13)
            driver.send(CLOSE)
            self.assertIsNone(driver.frame())

        def wrong_token():
            driver = Driver(self.server.port)
            self.addCleanup(driver.sock.close)
            driver.hello(bytes(b ^ 0xFF for b in self.server.token))
            self.assertEqual(driver.frame(), (REFUSED, 5, "hello with a wrong token"))
            self.assertIsNone(driver.frame())

        def handshake_cut():
            driver = Driver(self.server.port)
            driver.send(CHALLENGE, os.urandom(32))
            self.assertEqual(struct.unpack("<IHHI", driver.exactly(12))[2], SERVER_PROOF)
            driver.sock.close()

        for end in (powered_off, closed_running, dropped_running, start_refused, wrong_token, handshake_cut):
            for _ in range(3):
                end()
            self.assertTrue(until(lambda: descriptors(pid) == before, GUARD),
                            "%s: %r, before %r" % (end.__name__, descriptors(pid), before))


class Server:
    """qv-engine-server on the token and port files of `folder`, with more options and a command
    it runs under (prlimit); for the cases that start it again on the same files."""

    def __init__(self, folder, args=(), wrapper=()):
        self.folder = folder
        self.token_file = os.path.join(folder, "token")
        self.port_file = os.path.join(folder, "port")
        self.process = subprocess.Popen([*wrapper, SERVER, "--token-file", self.token_file, "--port", "0",
                                         "--port-file", self.port_file, "--accel", "tcg", *args],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self.port = self.token = None
        self.lines = []

    def listening(self):
        """Whether it came to listen (else it ended); its port and token when it did. Its lines up
        to its "listening on" are kept for ended()."""
        while True:
            line = self.process.stderr.readline()
            if not line:
                return False
            self.lines.append(line.rstrip("\n"))
            if line.startswith("qv-engine-server: listening on "):
                break
        with open(self.port_file) as f:
            self.port = int(f.read())
        with open(self.token_file) as f:
            self.token = bytes.fromhex(f.read().strip())
        return True

    def ended(self):
        """Its exit code and stderr lines, once it ended by itself."""
        _, err = self.process.communicate(timeout=GUARD)
        return self.process.returncode, self.lines + err.splitlines()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.ended()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate(timeout=GUARD)

    def status(self, key):
        with open("/proc/%d/status" % self.process.pid) as f:
            return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=GUARD)


def frame_or_end(sock):
    """The first frame a peer gets as (type, code, text), or None when the server just closed."""
    driver = Driver.__new__(Driver)
    driver.sock = sock
    try:
        return driver.frame()
    except ConnectionResetError:
        return None


class EngineServerDoorTests(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def server(self, args=(), wrapper=(), folder=None):
        server = Server(folder or self.folder.name, args, wrapper)
        self.addCleanup(server.kill)
        if not server.listening():
            self.fail("the server ended: %r" % (server.ended(),))
        return server

    def lines_between(self, server):
        """SIGTERM: its lines but the one that it listens and the last (stopped); the folder is left
        empty."""
        code, err = server.stop()
        self.assertEqual(code, 0, err)
        self.assertEqual(err[-1], "qv-engine-server: stopped")
        self.assertEqual(os.listdir(server.folder), [])
        return [line for line in err[:-1] if not line.startswith("qv-engine-server: listening on ")]

    def test_IdleConnectionsAreClosedByTheDeadlineWithFewThreads(self):
        server = self.server()
        idle = 2  # its main thread, and a sanitizer's own if any
        began = time.monotonic()
        socks = [connect(server.port) for _ in range(100)]
        for s in socks:
            self.addCleanup(s.close)
        # 64 wait for their hello, each in a thread; the others are closed as they come.
        self.assertLessEqual(server.status("Threads"), idle + 64)
        firsts = [frame_or_end(s) for s in socks]
        waited = time.monotonic() - began
        self.assertEqual(firsts.count(None), 100 - 64)
        self.assertEqual(firsts.count((REFUSED, 5, "no hello within 5 s of the connect")), 64, firsts)
        self.assertGreaterEqual(waited, 4.5)
        self.assertTrue(until(lambda: server.status("Threads") <= idle, GUARD))
        # Served still: a hello gets its answer.
        driver = Driver(server.port)
        driver.hello(bytes(32))
        self.assertEqual(driver.frame(), (REFUSED, 5, "hello with a wrong token"))
        driver.sock.close()
        # A line for each connection, a few a second, and the count of the others.
        lines = self.lines_between(server)
        said = [line for line in lines if re.match(r"^qv-engine-server: connection \d+ from 127\.0\.0\.1:\d+: ", line)]
        counts = [int(m.group(1)) for m in (re.match(r"^qv-engine-server: (\d+) more lines? about connections "
                                                     r"from 127\.0\.0\.1 left out$", line) for line in lines) if m]
        self.assertEqual(len(said) + len(counts), len(lines), lines)
        self.assertEqual(len(said) + sum(counts), 101, lines)
        self.assertLess(len(lines), 40, lines)

    def test_FileLimitReachedWithoutSpinning(self):
        with open(SERVER, "rb") as f:
            if re.search(rb"__(asan|tsan)_init|__ubsan_handle_", f.read()):
                self.skipTest("a sanitizer's runtime checks memory through descriptors of its own, which the "
                              "file limit starves")
        server = self.server(wrapper=("prlimit", "--nofile=24"))
        socks = [connect(server.port) for _ in range(30)]
        time.sleep(1)
        before = server.cpu_seconds()
        time.sleep(2)
        self.assertLess(server.cpu_seconds() - before, 0.5)
        for s in socks:
            s.close()
        # Once the descriptors are back, the connections that waited are taken, and a new one
        # is served.
        driver = Driver(server.port)
        driver.hello(bytes(32))
        self.assertEqual(driver.frame(), (REFUSED, 5, "hello with a wrong token"))
        driver.sock.close()
        lines = self.lines_between(server)
        backoff = [line for line in lines if line == "qv-engine-server: cannot accept a connection: Too many open "
                   "files; trying again every 100 ms"]
        self.assertGreaterEqual(len(backoff), 1, lines)

    def test_LinkAtThePortFilesTemporaryNameIsLeftAlone(self):
        victim = os.path.join(self.folder.name, "victim")
        with open(victim, "w") as f:
            f.write("precious\n")
        link = os.path.join(self.folder.name, "port.tmp")
        os.symlink(victim, link)
        server = Server(self.folder.name)
        self.addCleanup(server.kill)
        code, err = server.ended()
        self.assertEqual(code, 1)
        self.assertEqual(err, ["qv-engine-server: cannot create the port file's temporary %s: File exists" % link])
        with open(victim) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertEqual(os.readlink(link), victim)
        self.assertEqual(sorted(os.listdir(self.folder.name)), ["port.tmp", "victim"])

    def test_RestartAfterKillOnTheSameFiles(self):
        gone = self.server()
        gone.process.kill()
        gone.process.communicate(timeout=GUARD)
        self.assertEqual(sorted(os.listdir(self.folder.name)), ["port", "token", "token.lock"])
        server = self.server()
        self.assertNotEqual(server.token, gone.token)
        # A third on the same files while the second lives leaves them as they are.
        third = Server(self.folder.name)
        self.addCleanup(third.kill)
        code, err = third.ended()
        self.assertEqual(code, 1)
        self.assertEqual(err, ["qv-engine-server: another engine server (pid %d) serves %s"
                               % (server.process.pid, server.token_file)])
        with open(server.token_file) as f:
            self.assertEqual(bytes.fromhex(f.read().strip()), server.token)
        driver = Driver(server.port)
        driver.hello(server.token)
        driver.send(CLOSE)
        self.assertIsNone(driver.frame())
        driver.sock.close()
        self.assertEqual(self.lines_between(server)[0],
                         "qv-engine-server: replacing the token file %s and the port file %s of an engine "
                         "server that is gone (pid %d)" % (server.token_file, server.port_file, gone.process.pid))

    def test_StartsPastTheCapsAreRefused(self):
        # Each row: the server's options, the guests' MiB admitted before, the frames of the one
        # refused before its start, and its line.
        past_memory = ("more than the 100 MiB of --max-total-memory")
        cases = [
            ("vms", ["--max-vms", "2"], [32, 32], 32, [],
             r"^the server runs 2 VMs, as many as --max-vms allows$"),
            # As many as reference.sys holds at once (its model's 64 VMs a device).
            ("vms, the driver's number", ["--max-vms", "64", "--max-total-memory", "4096"], [32] * 64, 32, [],
             r"^the server runs 64 VMs, as many as --max-vms allows$"),
            ("memory at the hello", ["--max-total-memory", "100"], [64], 64, [],
             r"^a guest of 64 MiB takes the server's guests and boot images to 129 MiB, " + past_memory + "$"),
            ("memory at a chunk", ["--max-total-memory", "100"], [64], 32, [1] * 8,
             r"^section chunk takes the server's guests and boot images to 101 MiB, " + past_memory + "$"),
        ]
        for name, args, before, memory, chunks, line in cases:
            with self.subTest(name):
                folder = os.path.join(self.folder.name, name.replace(" ", "-"))
                os.mkdir(folder)
                server = self.server(args, folder=folder)
                admitted = []
                for vm, mib in enumerate(before, 1):
                    driver = Driver(server.port)
                    driver.hello(server.token, vm=vm, memory=mib)
                    # The start's answer says that its hello was taken; it stays a VM until its close.
                    driver.start("empty", [0] * 10)
                    self.assertEqual(driver.frame()[:2], (START_ANSWER, 13))
                    admitted.append(driver)
                driver = Driver(server.port)
                driver.hello(server.token, vm=9, memory=memory)
                for i, mib in enumerate(chunks):
                    driver.chunk(0xC1000000, 0x1000000, i << 20, bytes(mib << 20))
                driver.start("past", [0] * 10)
                kind, code, text = driver.frame()
                self.assertEqual((kind, code), (REFUSED, 8))
                self.assertRegex(text, line)
                self.assertIsNone(driver.frame())
                driver.sock.close()
                # What the refused one took is given back, and what a closed one held: one more
                # is admitted, and gets the start's own answer.
                # The server gives them back as each connection's thread ends, after the peer has
                # seen its close: a hello in between may still find them taken.
                admitted[0].send(CLOSE)
                self.assertIsNone(admitted[0].frame())
                deadline = time.monotonic() + 10
                while True:
                    driver = Driver(server.port)
                    driver.hello(server.token, vm=10, memory=before[0])
                    driver.start("empty", [0] * 10)
                    answer = driver.frame()[:2]
                    if answer != (REFUSED, 8) or time.monotonic() > deadline:
                        break
                    driver.sock.close()
                    time.sleep(0.05)
                self.assertEqual(answer, (START_ANSWER, 13))
                for d in admitted + [driver]:
                    d.sock.close()
                lines = self.lines_between(server)
                self.assertRegex(lines[0], r"^qv-engine-server: connection %d from 127\.0\.0\.1:\d+ \(VM 9\): "
                                 r"refused: " % (len(before) + 1) + line[1:])

    def test_FirstByteOfALargeSectionCostsAPage(self):
        server = self.server(["--max-total-memory", "4096"])
        driver = Driver(server.port)
        driver.hello(server.token, memory=1024)
        driver.chunk(0xC1000000, 1 << 30, 0, b"x")

        def image():
            for fd in os.listdir("/proc/%d/fd" % server.process.pid):
                path = "/proc/%d/fd/%s" % (server.process.pid, fd)
                try:
                    if os.readlink(path).startswith("/memfd:qv-boot-image"):
                        return os.stat(path)
                except FileNotFoundError:
                    pass
            return None

        self.assertTrue(until(lambda: image() is not None, GUARD))
        self.assertTrue(until(lambda: image().st_blocks > 0, GUARD))
        self.assertLessEqual(image().st_blocks * 512, 4096)
        self.assertLess(server.status("VmRSS") * 1024, 64 << 20)
        driver.send(CLOSE)
        self.assertIsNone(driver.frame())
        driver.sock.close()
        self.assertEqual(self.lines_between(server), [])


if __name__ == "__main__":
    unittest.main()
