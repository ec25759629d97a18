#!/usr/bin/env python3
"""How long the program takes to end on SIGTERM: the whole program on a
private Xvfb (640x360) and a private sound server, from its ready line to its
exit, over several starts. The quit is meant to take under a second: the main
loop's 300 ms poll, then the capture, the detector and a clip being written.

Printed (ratio = ours / reference):
  shutdown_seconds   the median time from SIGTERM to the exit, against 1 s
                     (the minimum and maximum go to standard error)
Never a pass/fail test.
"""
import os
import signal
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from e2e_support import Cleanups, Desktop, wait_until  # noqa: E402

build = os.environ.get("CORVANE_BUILD_DIR", os.path.join(here, "..", "build", "release"))
binary = os.environ.get("CORVANE_BIN", os.path.join(build, "apps", "corvane", "corvane"))
RUNS = int(os.environ.get("CORVANE_SHUTDOWN_RUNS", "5"))
READY = "[CORVANE] Listo"
CLOSED = "[CORVANE] Cerrado."


def one_quit():
    """Seconds from SIGTERM to the exit, or None when the run went wrong."""
    c = Cleanups()
    try:
        d = Desktop(c, binary)
        program = d.start("--consola", "--no-window")
        if not wait_until(lambda: READY in d.log() or program.poll() is not None, timeout=120):
            print("no arrancó:\n" + d.output(program), file=sys.stderr)
            return None
        # The detector and the first scans under way, as in a session.
        wait_until(lambda: "[DETECTOR]" in d.log(), timeout=30)
        t0 = time.monotonic()
        program.send_signal(signal.SIGTERM)
        code = program.wait(timeout=60)
        seconds = time.monotonic() - t0
        if code != 0 or not d.log().endswith(CLOSED + "\r\n"):
            print("terminó con %d:\n%s" % (code, d.log()[-1000:]), file=sys.stderr)
            return None
        return seconds
    finally:
        c.run()


def main():
    times = [t for t in (one_quit() for _ in range(RUNS)) if t is not None]
    if not times:
        return
    print("shutdown_seconds min=%.3f max=%.3f runs=%d" % (min(times), max(times), len(times)),
          file=sys.stderr)
    median = statistics.median(times)
    print("shutdown_seconds ours=%.3f reference=1.0 ratio=%.3f" % (median, median))


if __name__ == "__main__":
    main()
