"""How the whole-program tests tell that a process has ended, and end what
they started, however its end falls against their reading of /proc."""
import os
import subprocess
import unittest
from unittest import mock

import e2e_support
from e2e_support import end_pid, process_ended, stop_process, wait_until


def sleeper(*, child):
    """A sleeping process that ignores SIGTERM: this process's child, or a
    grandchild whose parent has already ended (not ours to reap)."""
    line = "trap '' TERM; exec sleep 600"
    if child:
        p = subprocess.Popen(["sh", "-c", line])
        return p.pid, p
    out = subprocess.run(["sh", "-c", "(%s) >/dev/null 2>&1 & echo $!" % line],
                         capture_output=True, text=True, check=True).stdout
    return int(out), None


class ProcessEndedTest(unittest.TestCase):

    def test_running_dying_reaped_and_reaped_while_read(self):
        pid, p = sleeper(child=True)
        self.addCleanup(stop_process, p)
        self.assertFalse(process_ended(pid))

        # Reaped after /proc/PID/stat was opened and before it was read.
        real_open = open

        def open_then_reap(path, *args, **kwargs):
            f = real_open(path, *args, **kwargs)
            if path == "/proc/%d/stat" % pid:
                p.kill()
                p.wait()
            return f
        with mock.patch.object(e2e_support, "open", open_then_reap, create=True):
            self.assertTrue(process_ended(pid))
        self.assertFalse(os.path.exists("/proc/%d" % pid))
        self.assertTrue(process_ended(pid))

        # A zombie: ended, not yet reaped.
        pid, p = sleeper(child=True)
        self.addCleanup(stop_process, p)
        p.kill()
        self.assertTrue(wait_until(lambda: process_ended(pid), timeout=60))
        with open("/proc/%d/stat" % pid) as f:
            self.assertEqual(f.read().rsplit(")", 1)[1].split()[0], "Z")
        p.wait()

    def test_end_pid_ends_what_ignores_sigterm_child_or_not(self):
        for child in (True, False):
            with self.subTest(child=child):
                pid, p = sleeper(child=child)
                if child:
                    self.addCleanup(stop_process, p)
                else:
                    self.addCleanup(end_pid, pid, 1)
                self.assertFalse(process_ended(pid))
                end_pid(pid, timeout=1)
                if child:
                    # Reaped by end_pid itself: nothing is left to wait for.
                    self.assertFalse(os.path.exists("/proc/%d" % pid))
                    p.wait()
                else:
                    self.assertTrue(wait_until(lambda: process_ended(pid), timeout=60))


if __name__ == "__main__":
    unittest.main()
