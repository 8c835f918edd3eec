"""Two Wine runs at once on one prefix: the session belongs to the run that started it, here the
windows-i686 suites' (the fixture QvHostWine), with qv-host.exe booting the sample guest in it. A
second run, scripts/wine-engine.sh as run-sample.sh --wine and the bench use it, is refused at once
with a line that names the holder, and its down leaves the session as it is: the first run's guest
runs on to its power-off.

CTest passes what test_qv_host_wine.py gets, and QV_WINE_ENGINE (scripts/wine-engine.sh) and
QV_ENGINE_SERVER (qv-engine-server of the linux preset, which the refused up never starts).
"""

import os
import subprocess
import tempfile
import unittest

from wine_support import GUARD, SESSION, lines, windows_path
from guest_support import until

HOST_EXE = os.environ["QV_HOST_EXE"]
SAMPLE_DIR = os.environ["QV_SAMPLE_DIR"]
WINE_ENGINE = os.environ["QV_WINE_ENGINE"]
SERVER = os.environ.get("QV_ENGINE_SERVER", "")
SUITES = "the windows-i686 suites"


def wine_engine(*args):
    env = dict(os.environ, QV_WINE_OWNER="a second run of the test (pid %d)" % os.getpid())
    done = subprocess.run([WINE_ENGINE, *args], capture_output=True, timeout=GUARD, env=env)
    return done.returncode, lines(done.stdout), lines(done.stderr)


class SharedSessionTests(unittest.TestCase):
    def test_SecondRunIsRefusedAndTheFirstRunsOn(self):
        if not os.access(SERVER, os.X_OK):
            self.skipTest("no qv-engine-server of the linux preset (QV_ENGINE_SERVER=%r)" % SERVER)
        # wine-engine.sh serves the windows-i686 preset's build folder: this build's session only
        # if the tests run there.
        engine_session = os.path.join(os.path.dirname(WINE_ENGINE), "..", "build", "windows-i686", "Tests",
                                      "Windows", "HostToolWine", "host-tool-wine.sh")
        if not os.path.exists(engine_session) or not os.path.samefile(engine_session, SESSION):
            self.skipTest("scripts/wine-engine.sh serves another build folder than %s" % SESSION)
        self.assertEqual(wine_engine("holder")[:2], (0, [SUITES]))

        out_file = tempfile.NamedTemporaryFile()
        err_file = tempfile.NamedTemporaryFile()
        first = subprocess.Popen([SESSION, "live", HOST_EXE, "run",
                                  "--kernel", windows_path(os.path.join(SAMPLE_DIR, "vmlinux-sample")),
                                  "--initrd", windows_path(os.path.join(SAMPLE_DIR, "initrd-sample.img")),
                                  "--name", "first", "--timeout", "4"],
                                 stdin=subprocess.DEVNULL, stdout=out_file, stderr=err_file)
        self.addCleanup(lambda: first.poll() is not None or (first.kill(), first.wait()))

        def first_lines():
            with open(out_file.name, "rb") as f:
                return lines(f.read())
        self.assertTrue(until(lambda: any(" runs; Ctrl-C powers it off" in line for line in first_lines())
                              or first.poll() is not None, GUARD), first_lines())
        self.assertIsNone(first.poll(), first_lines())

        code, _, err = wine_engine("up", SERVER)
        self.assertEqual(code, 1, err)
        self.assertRegex(err[-1], r"^host-tool-wine\.sh: another run holds the Wine session of /\S+/wine-prefix: "
                                  r"the windows-i686 suites; try again once it has ended$")
        code, _, err = wine_engine("down")
        self.assertEqual((code, err), (1, ["wine-engine.sh: the Wine session is another run's (%s): left as it is"
                                           % SUITES]))

        self.assertEqual(first.wait(timeout=GUARD), 0, first_lines())
        out = first_lines()
        self.assertIn("qv-host: timeout passed; asking the guest to power off", out)
        self.assertEqual(out[-1], "qv-host: the guest powered off")
        self.assertEqual(wine_engine("holder")[:2], (0, [SUITES]))


if __name__ == "__main__":
    unittest.main()
