"""The minimal C host (Samples/MinimalHost) under Wine boots Debian's kernel through
QV-Service-Native.dll, reference.sys and an engine server, and powers it off by VmStop once its
timeout has passed: the sample does what its comments say a host must do, and nothing more.

CTest passes what test_qv_host_engine_wine.py gets, and QV_MINIMAL_HOST_EXE.
"""

import os
import subprocess
import unittest

from wine_support import GUARD, SESSION, configure_engine, driver_log, forget_engine, lines, windows_path
from guest_support import EngineServer, guest_paths, index_of

SAMPLE_EXE = os.environ["QV_MINIMAL_HOST_EXE"]
SERVER = os.environ.get("QV_ENGINE_SERVER", "")


class MinimalHostTests(unittest.TestCase):
    def test_DebianKernelBootsAndPowersOff(self):
        if not os.access(SERVER, os.X_OK):
            self.skipTest("no qv-engine-server of the linux preset (QV_ENGINE_SERVER=%r)" % SERVER)
        kernel, initrd = guest_paths()
        server = EngineServer(SERVER, GUARD)
        self.addCleanup(server.kill)
        self.addCleanup(forget_engine)
        configure_engine(server.port, server.token_file)
        # Timeout 0: the power query starts at once and VmStop goes once the guest's agent listens.
        done = subprocess.run([SESSION, SAMPLE_EXE, windows_path(kernel), windows_path(initrd), "0"],
                              capture_output=True, timeout=GUARD)
        out, err = lines(done.stdout), lines(done.stderr)
        self.assertEqual(done.returncode, 0, "\n".join(out[-20:] + err + driver_log()[-10:]))
        self.assertEqual(err, [])
        self.assertRegex(out[0], r"^Verifying ELF kernel image \(buf: 0x[0-9A-F]{8}, len: [0-9]+\)$")
        self.assertEqual(out[1], "Creating VM monitor")
        init = index_of(out, r"^Guest: (\[ *[0-9.]+\] Run /init as init process|qv-init: /init runs on Linux 6\.1\.)")
        asked = index_of(out, r"^minimal-host: asking the guest to power off$")
        received = index_of(out, r"^Guest: qv-init: power message received; powering off$")
        down = index_of(out, r"^Guest: \[ *[0-9.]+\] reboot: Power down$")
        self.assertTrue(0 <= init < asked < received < down, "\n".join(out))
        self.assertEqual(out[-1], "minimal-host: the guest is off")


if __name__ == "__main__":
    unittest.main()
