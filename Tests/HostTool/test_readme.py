"""The README's runnable command blocks, run as a reader would run them: from the repository's
root, after a build of the linux preset. A block is marked by an HTML comment on the line before
its ```sh fence:

    <!-- runnable -->                   the block exits 0
    <!-- runnable, exit N -->           the block exits N
    <!-- runnable, output -->           and the next fenced block is its output: its lines (a line
                                        "..." stands for lines left out) come in that order in what
                                        the block prints, stdout and stderr together, with every
                                        number read as any number (addresses, times, counts)

CTest passes QV_README (the file) and QV_BUILD_DIR (this build's folder): the blocks name the linux
preset's folder, build/linux, so another build skips them.
"""

import os
import re
import subprocess
import unittest

README = os.environ["QV_README"]
BUILD_DIR = os.environ["QV_BUILD_DIR"]
ROOT = os.path.dirname(os.path.abspath(README))
# Only guards against a hung command; no block is timed.
GUARD = 120

MARK = re.compile(r"^<!-- runnable((?:, (?:output|exit \d+))*) -->$")


def blocks(text):
    """(line number, commands, exit status, output lines or None) of each marked block."""
    lines = text.split("\n")
    found = []
    i = 0
    while i < len(lines):
        mark = MARK.match(lines[i].strip())
        i += 1
        if not mark:
            continue
        options = mark.group(1)
        if i >= len(lines) or lines[i].strip() != "```sh":
            raise AssertionError("README line %d: a runnable mark without a ```sh block after it" % i)
        start = i + 1
        end = lines.index("```", start)
        commands = "\n".join(lines[start:end])
        status = int(re.search(r"exit (\d+)", options).group(1)) if "exit" in options else 0
        output = None
        i = end + 1
        if "output" in options:
            while i < len(lines) and not lines[i].strip():
                i += 1
            if i >= len(lines) or lines[i].strip() != "```":
                raise AssertionError("README line %d: the block's output must follow it" % (i + 1))
            out_end = lines.index("```", i + 1)
            output = lines[i + 1:out_end]
            i = out_end + 1
        found.append((start, commands, status, output))
    return found


def shape(line):
    """A line with each number, hexadecimal or decimal, as any number."""
    return re.sub(r"[0-9]+", "#", re.sub(r"0x[0-9A-Fa-f]+", "0x#", line)).rstrip()


def missing(expected, actual):
    """The first expected line not found in order in the actual ones, or None."""
    shapes = [shape(line) for line in actual]
    at = 0
    for line in expected:
        if line.strip() == "...":
            continue
        want = shape(line)
        while at < len(shapes) and shapes[at] != want:
            at += 1
        if at == len(shapes):
            return line
        at += 1
    return None


class ReadmeTests(unittest.TestCase):
    def test_RunnableBlocksRunAsShown(self):
        if os.path.realpath(BUILD_DIR) != os.path.realpath(os.path.join(ROOT, "build", "linux")):
            self.skipTest("the README's blocks name build/linux; this build is %s" % BUILD_DIR)
        with open(README) as f:
            found = blocks(f.read())
        self.assertTrue(found, "the README marks no block as runnable")
        for line, commands, status, output in found:
            with self.subTest(line=line, commands=commands):
                done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", commands], cwd=ROOT,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=GUARD)
                printed = done.stdout.decode("utf-8", "replace").splitlines()
                self.assertEqual(done.returncode, status, "\n".join(printed[-20:]))
                if output is not None:
                    self.assertIsNone(missing(output, printed), "\n".join(printed))

    def test_OutputsCompareInOrderNumbersAside(self):
        # The comparison itself, on lines of the shape the blocks print.
        actual = ["Verifying ELF kernel image (buf: 0x00007F00AA000000, len: 41968)", "Creating VM monitor",
                  "Guest: VM 1 has run for 503 ms", "Guest: VM 1 has run for 1006 ms", "qv-host: done"]
        rows = [
            (["Verifying ELF kernel image (buf: 0x00007FB42F2E7000, len: 41968)", "...", "qv-host: done"], None),
            (["Guest: VM 1 has run for 12 ms", "Guest: VM 1 has run for 9999 ms"], None),
            (["qv-host: done", "Creating VM monitor"], "Creating VM monitor"),
            (["Creating VM monitor", "qv-host: failed"], "qv-host: failed"),
        ]
        for expected, first_missing in rows:
            with self.subTest(expected=expected):
                self.assertEqual(missing(expected, actual), first_missing)


if __name__ == "__main__":
    unittest.main()
