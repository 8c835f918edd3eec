"""The kernel stream (Source/Platform/SimHypervisor/Common/WskStream.h) inside a driver that Wine
runs: the probe driver wskprobe.sys connects through Wine's WSK to Linux peers of this process
(wsk_peer.py) and runs one scenario per request of the test program wskprobe-client.exe
(WskProbe.h). Each scenario is checked for its statuses and byte counts, and for the stream
module holding no IRP, MDL or block once it is over.

CTest passes QV_WINE_SESSION (the suites' session script, whose server the fixture WineSession
keeps up), QV_WSK_PROBE_DRIVER and QV_WSK_PROBE_CLIENT. Each test registers the driver with the
echo peer's port in its Parameters, starts it, and stops and deletes it at the end; the tests take
turns on it (RESOURCE_LOCK QvWskProbe).
"""

import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import wsk_peer  # noqa: E402

SESSION = os.environ["QV_WINE_SESSION"]
DRIVER = os.environ["QV_WSK_PROBE_DRIVER"]
CLIENT = os.environ["QV_WSK_PROBE_CLIENT"]
SERVICE = "VelvaneQvWskProbe"
KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE + "\\Parameters"

ECHO, CONNECT, PEER_CLOSE, CLOSE_WHILE_RECEIVING, ROUND_TRIPS = 1, 2, 3, 4, 5
SUCCESS = 0
CANCELLED = 0xC0000120
CONNECTION_REFUSED = 0xC0000236
IO_TIMEOUT = 0xC00000B5
NONE = 0xFFFFFFFF
MiB = 1 << 20
# The closing peer's K: it closes a while after echoing that many bytes.
CLOSE_AFTER = 4096


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def wine(*args, check=True):
    done = subprocess.run([SESSION, *args], capture_output=True, text=True, timeout=120)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: status {done.returncode}\n{done.stdout}{done.stderr}")
    return done


class StreamTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = wsk_peer.Peer()
        cls.closing = wsk_peer.Peer(close_after=CLOSE_AFTER, linger=0.3)
        # Bound but not listening: a connect is refused.
        cls.refusing = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        cls.refusing.bind(("127.0.0.1", 0))
        cls.stalled, cls.fillers = wsk_peer.stalled_listener()
        # A service left by a run that did not end cleanly goes first.
        wine("sc", "stop", SERVICE, check=False)
        wine("sc", "delete", SERVICE, check=False)
        wine("sc", "create", SERVICE, "type=", "kernel", "start=", "demand", "binpath=", windows_path(DRIVER))
        wine("reg", "add", KEY, "/v", "Address", "/t", "REG_SZ", "/d", "127.0.0.1", "/f")
        wine("reg", "add", KEY, "/v", "Port", "/t", "REG_DWORD", "/d", str(cls.echo.port), "/f")
        wine("sc", "start", SERVICE)

    @classmethod
    def tearDownClass(cls):
        # Unloading stops the WSK client, which waits for every socket to be closed: a stop that
        # fails or hangs shows a socket left open.
        try:
            wine("sc", "stop", SERVICE)
        finally:
            wine("sc", "delete", SERVICE, check=False)
        for s in [cls.refusing, cls.stalled, *cls.fillers]:
            s.close()
        cls.echo.close()
        cls.closing.close()

    def probe(self, scenario, port=0, size=0, repeat=0, timeout_ms=0):
        done = wine(CLIENT, str(scenario), str(port), str(size), str(repeat), str(timeout_ms))
        fields = dict(pair.split("=") for pair in done.stdout.split() if "=" in pair)
        reply = {name: int(value, 0) for name, value in fields.items()}
        self.assertIn("outstanding", reply, f"no answer: {done.stdout!r} {done.stderr!r}")
        # Whatever the scenario, the module holds nothing afterwards.
        self.assertEqual(reply["outstanding"], 0, reply)
        return reply

    def check(self, reply, **expected):
        self.assertEqual({name: reply[name] for name in expected}, expected, reply)

    def test_Echo(self):
        # Patterned bytes through the echo peer (the port of the Parameters), sent from one
        # buffer and received on a second thread: 16 MiB is 16 sends of one MiB each.
        for size in (16, MiB, 16 * MiB):
            with self.subTest(size=size):
                reply = self.probe(ECHO, size=size)
                self.check(reply, status=SUCCESS, sent=size, received=size, mismatch=NONE)
                if size == 16 * MiB and reply["elapsed100ns"] > 0:
                    print(f"echo of 16 MiB: {size / MiB / (reply['elapsed100ns'] / 1e7):.0f} MiB/s")

    def test_Connect(self):
        port = lambda s: s.getsockname()[1]  # noqa: E731
        rows = [
            ("listening", self.echo.port, 5000, SUCCESS),
            ("nobody listening", port(self.refusing), 5000, CONNECTION_REFUSED),
            # The SYN is dropped: the connect is cancelled at its time limit.
            ("no answer", port(self.stalled), 1000, IO_TIMEOUT),
        ]
        for name, target, timeout_ms, status in rows:
            with self.subTest(name):
                self.check(self.probe(CONNECT, port=target, timeout_ms=timeout_ms), status=status)

    def test_PeerCloses(self):
        # The driver's receive waits when the peer closes: it ends with no byte and no error.
        reply = self.probe(PEER_CLOSE, port=self.closing.port, size=CLOSE_AFTER)
        self.check(reply, status=SUCCESS, sent=CLOSE_AFTER, received=CLOSE_AFTER, last=0, mismatch=NONE)

    def test_CloseWhileReceiving(self):
        # Another thread closes the stream under a waiting receive, which ends cancelled.
        reply = self.probe(CLOSE_WHILE_RECEIVING)
        self.check(reply, status=CANCELLED, received=0)

    def test_StartsAgain(self):
        # Stopped and started again, the driver deregisters and registers anew with WSK.
        self.check(self.probe(ECHO, size=16), status=SUCCESS, received=16)
        wine("sc", "stop", SERVICE)
        wine("sc", "start", SERVICE)
        self.check(self.probe(ECHO, size=16), status=SUCCESS, received=16, mismatch=NONE)

    def test_RoundTrips(self):
        repeat = 1000
        reply = self.probe(ROUND_TRIPS, size=16, repeat=repeat)
        self.check(reply, status=SUCCESS, sent=16 * repeat, received=16 * repeat, mismatch=NONE)
        print(f"round trip of 16 bytes: {reply['elapsed100ns'] / 10 / repeat:.0f} us on average")


if __name__ == "__main__":
    unittest.main()
