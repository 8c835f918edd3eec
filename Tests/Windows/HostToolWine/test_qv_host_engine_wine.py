"""qv-host.exe under Wine boots Debian's kernel on a real guest: QV-Service-Native.dll talks to the
reference driver (reference.sys, loaded by Wine), whose service key names a qv-engine-server of the
Linux build; the driver forwards each VM to it over a TCP stream of its own, and the server runs
the VM's QEMU. The guest's lines come back through the driver's channel reads as "Guest:" lines,
the power query turns 1 once the guest's agent listens, and VmStop powers it off. A listener on the
driver's port that is not the server gets nothing from the driver that passes the real server's
check, and the VM fails at its start.

CTest passes QV_HOST_WINE (the session script), QV_HOST_EXE, QV_MANY_VMS_EXE (many VMs of one host
at once), QV_SAMPLE_DIR (the sample guest), QV_DRIVER_LOG, QV_DRIVER_SERVICE, QV_ENGINE_SERVER
(qv-engine-server of the linux preset's build) and QV_GUEST_ENV (the file in which
scripts/guest-kernel.sh named the prepared kernel and the initramfs). The fixture QvHostWine
has started the session and the driver without Parameters; each test writes the engine's
Parameters, loads the driver afresh, and leaves it as it found it.
"""

import os
import re
import signal
import socket
import subprocess
import threading
import unittest

from engine_wire import CHALLENGE, HELLO, REFUSED, SERVER_PROOF, frame, next_frame

from wine_support import GUARD, SESSION, configure_engine, driver_log, forget_engine, lines, windows_path
from guest_support import BOOT_PROFILE, PLAIN_PROFILE, EngineServer, guest_paths, index_of, qemu_of, until, vm_stop_lines  # noqa: E402

HOST_EXE = os.environ["QV_HOST_EXE"]
SERVER = os.environ.get("QV_ENGINE_SERVER", "")
MANY_VMS_EXE = os.environ["QV_MANY_VMS_EXE"]
SAMPLE_DIR = os.environ["QV_SAMPLE_DIR"]
# The model's VMs a device holds at once (QV_MODEL_MAX_VMS).
DEVICE_VMS = 64


def connections_of(port):
    """The TCP connections established to 127.0.0.1:port, as the server's side of each shows."""
    count = 0
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            local, state = row.split()[1], row.split()[3]
            count += local == "0100007F:%04X" % port and state == "01"
    return count


def children_of(pid):
    # The server's threads come and go (one per connection): a thread listed may have ended before
    # its file is read, and its children are then none.
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += f.read().split()
        except FileNotFoundError:
            pass
    return found


def next_frame_of(data):
    """The first frame of bytes received: (type, body)."""
    class Bytes:
        def __init__(self, data):
            self.data = data

        def recv(self, size):
            part, self.data = self.data[:size], self.data[size:]
            return part
    return next_frame(Bytes(data))


class EngineRunTests(unittest.TestCase):
    def setUp(self):
        if not os.access(SERVER, os.X_OK):
            self.skipTest("no qv-engine-server of the linux preset (QV_ENGINE_SERVER=%r)" % SERVER)
        self.kernel, self.initrd = guest_paths()
        self.server = EngineServer(SERVER, GUARD)
        self.addCleanup(self.server.kill)
        self.addCleanup(forget_engine)

    def configure(self, port, token_file, command_line=None, boot_profile=None):
        configure_engine(port, token_file, command_line, boot_profile)

    def host_command(self, name, *extra):
        return [SESSION, HOST_EXE, "run", "--kernel", windows_path(self.kernel), "--initrd", windows_path(self.initrd),
                "--name", name, *extra]

    def run_host(self, name, *extra):
        done = subprocess.run(self.host_command(name, *extra), capture_output=True, timeout=GUARD)
        return done.returncode, lines(done.stdout), lines(done.stderr)

    def driver_log(self):
        return driver_log()

    def test_DebianKernelBootsAndPowersOffByVmStop(self):
        # The command line of the Parameters reaches the kernel.
        self.configure(self.server.port, self.server.token_file, "console=ttyS0 panic=-1 qv.from=wine")
        name = "wine-%d" % os.getpid()
        # Timeout 0: the power-off is asked at once, and sent once the guest's agent listens.
        code, out, err = self.run_host(name, "--timeout", "0")
        self.assertEqual(code, 0, "\n".join(out[-20:] + err + self.driver_log()[-10:]))
        self.assertEqual(err, [])
        asked, version, init, agent, received, down = vm_stop_lines(out)
        command_line = index_of(out, r"^Guest: \[ *[0-9.]+\] Kernel command line: console=ttyS0 panic=-1 qv\.from=wine$")
        self.assertTrue(0 <= asked and 0 <= version < command_line < init < agent < received < down, "\n".join(out))
        self.assertEqual(out[-1], "qv-host: the guest powered off")
        # The server's note reached the driver's log; the VM's handle was closed with a close: the
        # server ended its QEMU and logged no connection that ended without one.
        self.assertTrue(any(line.endswith("driver: VM 1: runs on TCG, as asked") for line in self.driver_log()))
        self.assertTrue(until(lambda: qemu_of(name) == [], 30))
        code, server_err = self.server.stop()
        self.assertEqual(code, 0)
        self.assertEqual(len(server_err), 2, server_err)
        self.assertEqual(server_err[-1], "qv-engine-server: stopped")

    def test_BootProfilePlainGivesTheKernelItsOwnDefaults(self):
        # A value that names no profile, and a command line with a control character, are refused
        # at the driver's load with their lines (the guests then get the server's choice and the
        # engine's own command line, which stays so below); plain reaches the server with the
        # start, and the kernel gets the engine's command line without the profile's options, which
        # the accelerator's line says.
        mark = len(self.driver_log())
        self.configure(self.server.port, self.server.token_file, command_line="console=ttyS0\tpanic=-1",
                       boot_profile="fast")
        refused = ('driver: the service\'s EngineBootProfile is neither "emulation" nor "plain"; the guests get the '
                   "engine server's boot profile")
        bad_line = ("driver: the service's EngineCommandLine is not visible ASCII of 1 to 2047 characters; the guests "
                    'get the engine\'s own, "console=ttyS0 panic=-1" with the boot profile on TCG')
        for expected in (refused, bad_line):
            self.assertTrue(any(line.endswith(expected) for line in self.driver_log()[mark:]),
                            self.driver_log()[-10:])
        mark = len(self.driver_log())
        self.configure(self.server.port, self.server.token_file, boot_profile="plain")
        name = "plain-%d" % os.getpid()
        code, out, err = self.run_host(name, "--timeout", "0")
        self.assertEqual((code, err), (0, []), "\n".join(out[-20:] + err + self.driver_log()[-10:]))
        self.assertGreaterEqual(index_of(out, r"^Guest: \[ *[0-9.]+\] Kernel command line: console=ttyS0 panic=-1$"), 0,
                                "\n".join(out))
        self.assertEqual(out[-1], "qv-host: the guest powered off")
        self.assertFalse(any(refused in line for line in self.driver_log()[mark:]))
        self.assertTrue(any(line.endswith("driver: VM 1: runs on TCG, as asked" + PLAIN_PROFILE)
                            for line in self.driver_log()[mark:]), self.driver_log()[mark:][-10:])
        self.assertTrue(until(lambda: qemu_of(name) == [], 30))

    def test_DevicesFullNumberOfVmsAtOnceThenAsManyAgain(self):
        # One host creates, loads and starts as many VMs as a device holds, and holds them all open
        # while each reaches the engine; then closes them and does it again: the closes freed the
        # driver's slots and links. The sample kernel: QEMU starts it, and the engine sees its CPU
        # halt at once, so each VM reaches the engine and ends by itself, cheaply; its VM, link
        # and connection stay until the host closes it. Their RAM counts against the server's cap
        # of memory, which takes them all here.
        server = EngineServer(SERVER, GUARD, "--max-vms", str(DEVICE_VMS),
                              "--max-total-memory", str(DEVICE_VMS * 300))
        self.addCleanup(server.kill)
        self.configure(server.port, server.token_file)
        mark = len(self.driver_log())
        # Its lines as they come (live), so that the count below is taken while the host holds
        # its VMs; read up to its last line, since a helper of Wine's may hold the pipe open after.
        host = subprocess.Popen([SESSION, "live", MANY_VMS_EXE, "--kernel",
                                 windows_path(os.path.join(SAMPLE_DIR, "vmlinux-sample")),
                                 "--initrd", windows_path(os.path.join(SAMPLE_DIR, "initrd-sample.img")),
                                 "--vms", str(DEVICE_VMS), "--rounds", "2", "--hold", "1000"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(host.stdout.close)
        out, held = [], []
        for raw in iter(host.stdout.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            out.append(line)
            # While the host holds every VM, the server holds a connection for each.
            if " reached the engine " in line:
                held.append(connections_of(server.port))
            if line.startswith("qv-many-vms: ") or line == "round 2: closed 64":
                break
        self.assertEqual(host.wait(GUARD), 0, "\n".join(out + self.driver_log()[-10:]))
        self.assertEqual(out, ["round %d: %s" % (r, step) for r in (1, 2) for step in
                               ("started 64", "reached the engine 64 (lines 0, ended 64)", "closed 64")])
        self.assertEqual(held, [DEVICE_VMS, DEVICE_VMS])
        # Each VM's guest ran in its QEMU until the engine saw its CPU halt: the driver counts VMs
        # from 1 after its load, so VMs 1 to 128.
        halted = set()
        for line in self.driver_log()[mark:]:
            found = re.search(r"driver: VM (\d+) is off: the guest's CPU halted with interrupts off", line)
            if found:
                halted.add(int(found.group(1)))
        self.assertEqual(halted, set(range(1, 2 * DEVICE_VMS + 1)))
        # Nothing is left: no QEMU and no connection.
        self.assertTrue(until(lambda: not children_of(server.process.pid) and connections_of(server.port) == 0, GUARD))

    def test_NoServerOrWrongTokenFailsAtVmStart(self):
        # Bound but not listening: the connect is refused.
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        closed.bind(("127.0.0.1", 0))
        self.addCleanup(closed.close)
        wrong = os.path.join(self.server.folder.name, "wrong-token")
        with open(self.server.token_file) as f:
            token = f.read().strip()
        with open(wrong, "w") as f:
            f.write("%064x\n" % (int(token, 16) ^ (1 << 255 | 1)))
        rows = [
            ("no server", closed.getsockname()[1], self.server.token_file, 21,
             r"driver: VM 1 cannot start: no engine server at 127\.0\.0\.1:\d+ \(connection refused\)$"),
            # The driver checks the server's proof first: with another token, the server's fails.
            ("wrong token", self.server.port, wrong, 5,
             r"driver: VM 1 cannot start: the engine server at 127\.0\.0\.1:\d+ could not prove it holds the "
             r"token$"),
        ]
        for what, port, token_file, error, line in rows:
            with self.subTest(what):
                self.configure(port, token_file)
                code, out, err = self.run_host("refused-%d" % os.getpid())
                self.assertEqual(code, 1, "\n".join(out + err))
                self.assertTrue(any(text.startswith("qv-host: VmStart failed: error %d " % error) for text in err),
                                out + err)
                self.assertTrue(any(re.search(line, text) for text in self.driver_log()), self.driver_log()[-10:])
        code, server_err = self.server.stop()
        self.assertEqual(code, 0)
        self.assertRegex(server_err[1], r": the connection ended before its handshake completed$")

    def test_SquatterOnTheDriversPortGetsNothingThatPassesTheServer(self):
        # Another listener took the port the driver's Parameters name: it answers the driver's
        # challenge with a proof of its own making, and keeps all the driver sends.
        squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        squatter.bind(("127.0.0.1", 0))
        squatter.listen(1)
        squatter.settimeout(GUARD)
        self.addCleanup(squatter.close)
        got = []

        def squat():
            conn, _ = squatter.accept()
            conn.settimeout(GUARD)
            with conn:
                first = next_frame(conn)
                got.append(frame(*first))
                conn.sendall(frame(SERVER_PROOF, os.urandom(64)))
                try:
                    while part := conn.recv(65536):
                        got.append(part)
                except OSError:
                    pass

        thread = threading.Thread(target=squat, daemon=True)
        thread.start()
        port = squatter.getsockname()[1]
        self.configure(port, self.server.token_file)
        code, out, err = self.run_host("squatted-%d" % os.getpid())
        thread.join(GUARD)
        self.assertEqual(code, 1, "\n".join(out + err))
        self.assertTrue(any(text.startswith("qv-host: VmStart failed: error 5 ") for text in err), out + err)
        line = "driver: VM 1 cannot start: the engine server at 127.0.0.1:%d could not prove it holds the token" % port
        self.assertTrue(any(text.endswith(line) for text in self.driver_log()), self.driver_log()[-10:])
        # The driver sent its challenge alone: no token, nothing about the VM.
        sent = b"".join(got)
        self.assertEqual(next_frame_of(sent)[0], CHALLENGE)
        self.assertEqual(len(sent), 12 + 32)
        self.assertNotIn(self.server.token, sent)
        # Whatever 32 bytes of it the squatter presents to the real server as a proof, over the
        # driver's own challenge, are refused there.
        for at in range(len(sent) - 31):
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=GUARD) as conn:
                conn.sendall(sent[:44])
                kind, _ = next_frame(conn)
                self.assertEqual(kind, SERVER_PROOF)
                conn.sendall(frame(HELLO, sent[at:at + 32] + bytes(8)))
                kind, body = next_frame(conn)
                self.assertEqual((kind, body[8:]), (REFUSED, b"hello with a wrong token"))
        code, server_err = self.server.stop()
        self.assertEqual(code, 0)
        self.assertRegex(server_err[1], r": refused: hello with a wrong token$")

    def test_QemuOrServerKilledMidRunEndsTheRun(self):
        # Each row kills one process once the guest runs (the server's note of its accelerator has
        # reached the driver's log); the VM is off with the driver's line, VmRun answers 31, and no
        # QEMU of the VM is left.
        def kill_qemu(server, name):
            os.kill(qemu_of(name)[0], signal.SIGKILL)

        def kill_server(server, name):
            server.process.kill()

        rows = [
            ("QEMU killed", kill_qemu,
             r"driver: VM 1 is off: QEMU was killed by signal 9; its last stderr line: \(none\)$"),
            ("server killed", kill_server, r"driver: VM 1 is off: the engine server closed the connection$"),
        ]
        for what, kill, line in rows:
            with self.subTest(what):
                server = EngineServer(SERVER, GUARD)
                self.addCleanup(server.kill)
                self.configure(server.port, server.token_file)
                name = "killed-%d" % os.getpid()
                mark = len(self.driver_log())
                host = subprocess.Popen(self.host_command(name, "--timeout", "600"), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                try:
                    runs = until(lambda: any(text.endswith("driver: VM 1: runs on TCG, as asked" + BOOT_PROFILE)
                                             for text in self.driver_log()[mark:]) or host.poll() is not None,
                                 GUARD)
                    self.assertTrue(runs and host.poll() is None, self.driver_log()[mark:][-10:])
                    self.assertEqual(len(qemu_of(name)), 1)
                    kill(server, name)
                    out, err = host.communicate(timeout=GUARD)
                finally:
                    if host.poll() is None:
                        host.kill()
                        host.wait()
                out, err = lines(out), lines(err)
                self.assertEqual(host.returncode, 1, "\n".join(out + err))
                self.assertTrue(err and err[-1].startswith("qv-host: VmRun failed: error 31 "), out[-5:] + err)
                self.assertTrue(any(re.search(line, text) for text in self.driver_log()[mark:]),
                                self.driver_log()[mark:][-10:])
                self.assertTrue(until(lambda: qemu_of(name) == [], 30))


if __name__ == "__main__":
    unittest.main()
