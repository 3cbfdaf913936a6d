"""The README's recipe for reading a Windows stack trace, on a real trace: a program of the Windows
tree prints the trace the agent writes in its PANIC lines, taken in a function named
TraceTakenHere; the program is split as the release is (scripts/split-debug.sh: the shipped exe
and its debug file), and both the one-frame command and scripts/resolve-trace.sh name the function
from the shipped exe.

Run by the Windows tree's CTest with OM_TRACE_PROGRAM (print_stack_trace.exe), OM_RUNNER
(scripts/wine-run.sh) and WINEPREFIX."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@unittest.skipUnless(os.environ.get("OM_TRACE_PROGRAM"), "needs the Windows tree (OM_TRACE_PROGRAM)")
class WindowsTraceTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="om-trace-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        subprocess.run([os.path.join(ROOT, "scripts", "split-debug.sh"), os.environ["OM_TRACE_PROGRAM"],
                        self.folder], check=True, timeout=120)
        self.exe = os.path.join(self.folder, os.path.basename(os.environ["OM_TRACE_PROGRAM"]))
        out = subprocess.run(os.environ["OM_RUNNER"].split() + [self.exe], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.trace = out.stdout
        self.frame = re.search(r"^#0 print_stack_trace\.exe\+(0x[0-9a-f]+) ", self.trace, re.M)
        self.assertIsNotNone(self.frame, self.trace)

    def test_shipped_exe_carries_no_debug_information(self):
        sections = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", self.exe], capture_output=True,
                                  text=True, check=True).stdout
        self.assertNotIn(".debug_info", sections)
        self.assertIn(".gnu_debuglink", sections)

    def test_the_documented_command_names_the_function(self):
        command = ("x86_64-w64-mingw32-addr2line -f -C -i -e print_stack_trace.exe "
                   f"$(printf 0x%x $((0x140000000 + {self.frame.group(1)})))")
        out = subprocess.run(["bash", "-c", command], cwd=self.folder, capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("TraceTakenHere", out.stdout.splitlines()[0])
        self.assertRegex(out.stdout, r"print_stack_trace\.cpp:\d+")

    def test_resolve_trace_names_every_frame_of_the_program(self):
        trace_file = os.path.join(self.folder, "trace.txt")
        with open(trace_file, "w") as f:
            f.write(self.trace)
        out = subprocess.run([os.path.join(ROOT, "scripts", "resolve-trace.sh"), self.exe, trace_file],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        self.assertRegex(lines[0], r"^#0 print_stack_trace\.exe\+0x[0-9a-f]+  .*TraceTakenHere")
        self.assertTrue(any(re.search(r"\bmain\b", line) for line in lines), out.stdout)


if __name__ == "__main__":
    unittest.main()
