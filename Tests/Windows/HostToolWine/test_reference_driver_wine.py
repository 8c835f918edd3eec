"""reference.sys under Wine against an engine server played by this file: qv-host.exe runs the sample
kernel through QV-Service-Native.dll, the driver forwards the VM to a socket of ours, and we answer
the start (after the handshake, with the token of the test's token file) and then send what a
server may send, in the pieces TCP may deliver it in. The guest's
lines must arrive whole and in order however the frames are cut; a frame the driver does not take
ends the VM with the driver's line. A server that reads and never answers holds up no other host,
and its VM ends by itself once the start's answer is overdue. The driver unloaded under a running VM
ends it with its line.

CTest passes QV_HOST_WINE (the session script), QV_HOST_EXE, QV_SAMPLE_DIR, QV_DRIVER_LOG and
QV_DRIVER_SERVICE (see wine_support.py). The fixture QvHostWine has started the session and the driver without
Parameters; each case writes the engine's Parameters, loads the driver afresh, and leaves it as it
found it.
"""

import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from engine_wire import (CLOSE, GUEST_MESSAGE, GUEST_OFF, START, START_ANSWER, exactly, frame, line_frame,
                         serve_handshake)
from wine_support import (GUARD, SESSION, configure_engine, driver_log, forget_engine, lines, stop_driver, until,
                          windows_path)

HOST_EXE = os.environ["QV_HOST_EXE"]
SAMPLE_DIR = os.environ["QV_SAMPLE_DIR"]

TAG_LOGS = 0x6C6F6773
# What the tests' token file holds.
TOKEN = bytes.fromhex("ab" * 32)


def guest_line(text):
    payload = text + b"\0"
    return frame(GUEST_MESSAGE, struct.pack("<QQQ", TAG_LOGS, TAG_LOGS, len(payload)) + payload)


def next_type(conn):
    """The type of the driver's next frame, its body read and dropped; None once the connection ended."""
    head = exactly(conn, 12)
    if head is None:
        return None
    _, _, kind, length = struct.unpack("<IHHI", head)
    if exactly(conn, length) is None:
        return None
    return kind


class ScriptedServer:
    """Accepts the driver's one connection, reads its frames up to the start, answers it, sends
    `after` in the pieces `cuts` gives (their sizes, the last one taking the rest), then reads what
    the driver sends until its close or its end."""

    def __init__(self, after, cuts):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(GUARD)
        self.port = self.listener.getsockname()[1]
        self.after, self.cuts = after, cuts
        self.seen = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def next_type(self, conn):
        kind = next_type(conn)
        if kind is not None:
            self.seen.append(kind)
        return kind

    def serve(self):
        conn, _ = self.listener.accept()
        conn.settimeout(GUARD)
        with conn:
            serve_handshake(conn, TOKEN)
            while self.next_type(conn) not in (START, None):
                pass
            conn.sendall(line_frame(START_ANSWER, 0))
            data, at = self.after, 0
            for size in self.cuts:
                conn.sendall(data[at:at + size])
                at += size
                time.sleep(0.02)  # so that the driver's receive sees each piece on its own
            conn.sendall(data[at:])
            while self.next_type(conn) not in (CLOSE, None):
                pass

    def close(self):
        self.listener.close()
        self.thread.join(GUARD)


class SilentServer:
    """Accepts every connection of the driver and reads all it sends, answering nothing, not even a
    close: a server that stopped answering. `started` is set once a start has come; `ended` counts
    the connections that the driver has ended. With `reads` false it reads nothing at all, through a
    receive buffer as small as the system allows: a server that stopped reading."""

    def __init__(self, reads=True):
        self.reads = reads
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if not reads:
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.started = threading.Event()
        self.ended = 0
        self.open = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.open:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.read, args=(conn,), daemon=True).start()

    def read(self, conn):
        conn.settimeout(GUARD)
        with conn:
            serve_handshake(conn, TOKEN)
            while not self.reads and self.open:
                time.sleep(0.2)
            try:
                while (kind := next_type(conn)) is not None:
                    if kind == START:
                        self.started.set()
            except OSError:
                pass
        self.ended += 1

    def close(self):
        self.open = False
        self.thread.join(GUARD)
        self.listener.close()


class ScriptedServerTests(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.token_file = os.path.join(self.folder.name, "token")
        with open(self.token_file, "w") as f:
            f.write(TOKEN.hex() + "\n")
        self.addCleanup(forget_engine)

    def host_command(self, name, initrd=os.path.join(SAMPLE_DIR, "initrd-sample.img")):
        return [SESSION, HOST_EXE, "run", "--kernel", windows_path(os.path.join(SAMPLE_DIR, "vmlinux-sample")),
                "--initrd", windows_path(initrd), "--name", name, "--timeout", "600"]

    def run_against(self, after, cuts):
        """qv-host.exe on the sample kernel against a scripted server: its status, stdout and stderr,
        and the driver's lines of the run."""
        server = ScriptedServer(after, cuts)
        self.addCleanup(server.close)
        configure_engine(server.port, self.token_file)
        mark = len(driver_log())
        done = subprocess.run(self.host_command("scripted"), capture_output=True, timeout=GUARD)
        return done.returncode, lines(done.stdout), lines(done.stderr), driver_log()[mark:]

    def test_LinesArriveWholeInOrderHoweverTheFramesAreCut(self):
        count = 3000
        data = b"".join(guest_line(b"scripted line %05d" % i) for i in range(1, count + 1))
        data += line_frame(GUEST_OFF, 0)
        # A piece of one byte, one that ends inside a header, one inside a body, one of many frames
        # at once, then the rest in one go (far more than the driver's buffer holds).
        cuts = [1, 9, 30, 4000, 23, 70000]
        code, out, err, driver = self.run_against(data, cuts)
        self.assertEqual(code, 0, "\n".join(out[-5:] + err + driver[-10:]))
        got = [line[len("Guest: "):] for line in out if line.startswith("Guest: scripted line ")]
        self.assertEqual(got, ["scripted line %05d" % i for i in range(1, count + 1)])
        self.assertEqual(out[-1], "qv-host: the guest powered off by itself")

    def test_AFrameTheDriverDoesNotTakeEndsTheVm(self):
        rows = [
            ("wrong magic", b"XXXX" + frame(GUEST_MESSAGE, b"")[4:], r"frame with magic 0x58585858, not 0x4e455651$"),
            # Refused at its header, before a byte of its body has come.
            ("a guest message past the channel's read", frame(GUEST_MESSAGE, b"\0" * 16385)[:12],
             r"guest message frame of 16385 body bytes, more than the 16384 it may have$"),
        ]
        for what, data, why in rows:
            with self.subTest(what):
                code, out, err, driver = self.run_against(guest_line(b"before the frame") + data, [])
                self.assertEqual(code, 1, "\n".join(out + err))
                # What came before the frame reaches the host before the run's failure.
                self.assertIn("Guest: before the frame", out)
                self.assertTrue(err and err[-1].startswith("qv-host: VmRun failed: error 31 "), err)
                off = [line for line in driver
                       if "driver: VM 1 is off: the engine server sent a frame this driver does not take: " in line]
                self.assertEqual(len(off), 1, driver[-10:])
                self.assertRegex(off[0], why)

    def test_UnloadingUnderARunningVmEndsItWithItsLine(self):
        # The start is answered and the guest "runs" (the server sends nothing more); then the
        # driver's service is stopped under the VM, whose handle is open.
        server = ScriptedServer(b"", [])
        self.addCleanup(server.close)
        configure_engine(server.port, self.token_file)
        mark = len(driver_log())
        host = subprocess.Popen(self.host_command("unloaded"), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: host.poll() is not None or host.kill())
        self.assertTrue(until(lambda: START in server.seen, GUARD), "the driver sent no start")
        time.sleep(1)  # the host's run request waits in the driver by now
        self.assertTrue(stop_driver(), "the driver did not unload under its VM")
        out, err = (lines(data) for data in host.communicate(timeout=GUARD))
        self.assertEqual(host.returncode, 1, "\n".join(out + err))
        self.assertTrue(err and err[0].startswith("qv-host: VmRun failed: error 31 "), err)
        off = [line for line in driver_log()[mark:] if "driver: VM 1 " in line]
        self.assertEqual(len(off), 1, driver_log()[mark:][-10:])
        self.assertTrue(off[0].endswith("driver: VM 1 is off: the driver is unloading"), off)

    def test_AServerThatDoesNotAnswerStallsNoOtherHost(self):
        server = SilentServer()
        self.addCleanup(server.close)
        configure_engine(server.port, self.token_file)
        mark = len(driver_log())
        stuck = subprocess.Popen(self.host_command("stuck"), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: stuck.poll() is not None or stuck.kill())
        self.assertTrue(server.started.wait(GUARD), "the driver sent no start")

        # VM 1's start waits for an answer that never comes. A second host meanwhile: its VmCreate
        # (the sections go to a connection of its own, which reads and never answers either), the
        # VmLoadInitrd that fails (its initrd is missing) and its end, with the handle's close.
        began = time.monotonic()
        second = subprocess.run(self.host_command("second", os.path.join(self.folder.name, "no-such-initrd")),
                                capture_output=True, timeout=GUARD)
        took = time.monotonic() - began
        out, err = lines(second.stdout), lines(second.stderr)
        self.assertEqual(second.returncode, 1, "\n".join(out + err))
        self.assertEqual(out[1:], ["Creating VM monitor", "Cannot map initrd file: 2"])
        self.assertTrue(err and err[-1].startswith("qv-host: VmLoadInitrd failed: error 2 "), err)
        self.assertLess(took, 10, "the second host took %.1f s" % took)

        # The stuck VM ends by itself once its answer is overdue, with the driver's line: its start
        # request ends, and its run request is told. The driver ends its connection.
        out, err = (lines(data) for data in stuck.communicate(timeout=GUARD))
        self.assertEqual(stuck.returncode, 1, "\n".join(out + err))
        self.assertTrue(err and err[-1].startswith("qv-host: VmRun failed: error 31 "), err)
        off = [line for line in driver_log()[mark:] if "driver: VM 1 is off: " in line]
        self.assertEqual(len(off), 1, driver_log()[mark:][-10:])
        self.assertTrue(off[0].endswith("driver: VM 1 is off: no answer from the engine server in time"), off)
        self.assertTrue(until(lambda: server.ended == 2, 30), "the driver left %d of 2 connections open"
                        % (2 - server.ended))

    def test_AServerThatStopsReadingEndsItsVm(self):
        server = SilentServer(reads=False)
        self.addCleanup(server.close)
        configure_engine(server.port, self.token_file)
        # Far more than the sockets' buffers hold: the initrd's send stalls, and its bound ends it.
        initrd = os.path.join(self.folder.name, "initrd-16m.img")
        with open(initrd, "wb") as f:
            f.write(os.urandom(16 << 20))
        mark = len(driver_log())
        done = subprocess.run(self.host_command("unread", initrd), capture_output=True, timeout=GUARD)
        out, err = lines(done.stdout), lines(done.stderr)
        self.assertEqual(done.returncode, 1, "\n".join(out + err))
        self.assertTrue(err and err[-1].startswith("qv-host: VmRun failed: error 31 "), err)
        off = [line for line in driver_log()[mark:] if "driver: VM 1 " in line]
        self.assertEqual(len(off), 1, driver_log()[mark:][-10:])
        self.assertTrue(off[0].endswith("driver: VM 1 is off: the engine server stopped reading"), off)


if __name__ == "__main__":
    unittest.main()
