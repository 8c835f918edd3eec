"""What the end-to-end tests under Wine share: the session's programs, the driver's service and its
Parameters, and the driver's log.

CTest passes QV_HOST_WINE (the session script), QV_DRIVER_LOG and QV_DRIVER_SERVICE.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "HostTool"))
from guest_support import until  # noqa: E402

SESSION = os.environ["QV_HOST_WINE"]
DRIVER_LOG = os.environ["QV_DRIVER_LOG"]
SERVICE = os.environ["QV_DRIVER_SERVICE"]
KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE + "\\Parameters"

# Only guards against a hung program; no test measures time.
GUARD = 240


def windows_path(path):
    """A Unix path as Wine's Z: drive shows it."""
    return "Z:" + path.replace("/", "\\")


def lines(data):
    """The lines a Windows program wrote: its C runtime ends each with CR LF in text mode. Only
    that pair is a line end here, so a CR of the guest's own stays visible."""
    return data.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()


def wine(*args, check=True):
    """A Windows program in the session; its output once it has ended."""
    done = subprocess.run([SESSION, *args], capture_output=True, timeout=GUARD)
    if check and done.returncode != 0:
        raise AssertionError("%s: status %d\n%s%s" % (" ".join(args), done.returncode, lines(done.stdout),
                                                      lines(done.stderr)))
    return done


def driver_in(state):
    return until(lambda: state in wine("sc", "query", SERVICE).stdout.decode("utf-8", "replace"), 30)


def stop_driver():
    """Whether the driver stopped."""
    return wine("sc", "stop", SERVICE, check=False).returncode == 0 and driver_in("STOPPED")


def start_driver():
    if wine("sc", "start", SERVICE, check=False).returncode != 0 or not driver_in("RUNNING"):
        raise AssertionError("the reference driver did not start")


def reload_driver():
    """Loaded afresh, the driver reads its Parameters again and counts VMs from 1."""
    wine("sc", "stop", SERVICE, check=False)
    if not driver_in("STOPPED"):
        raise AssertionError("the reference driver did not stop")
    start_driver()


def configure_engine(port, token_file, command_line=None, boot_profile=None):
    """Names an engine server in the driver's Parameters, and loads the driver afresh."""
    wine("reg", "add", KEY, "/v", "EngineAddress", "/t", "REG_SZ", "/d", "127.0.0.1", "/f")
    if command_line is not None:
        wine("reg", "add", KEY, "/v", "EngineCommandLine", "/t", "REG_SZ", "/d", command_line, "/f")
    if boot_profile is not None:
        wine("reg", "add", KEY, "/v", "EngineBootProfile", "/t", "REG_SZ", "/d", boot_profile, "/f")
    wine("reg", "add", KEY, "/v", "EnginePort", "/t", "REG_DWORD", "/d", str(port), "/f")
    wine("reg", "add", KEY, "/v", "EngineTokenFile", "/t", "REG_SZ", "/d", windows_path(token_file), "/f")
    reload_driver()


def forget_engine():
    """The driver as the other tests of the session know it: no Parameters, the model's guest."""
    wine("reg", "delete", KEY, "/f", check=False)
    reload_driver()


def driver_log():
    """The lines of the driver's log so far (its DbgPrint lines behind Wine's prefix)."""
    with open(DRIVER_LOG, "rb") as f:
        return lines(f.read())
