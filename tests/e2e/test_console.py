"""The "--consola" copy of the log: when nobody reads the console, a full
standard output pipe must not stall start-up, the log or the quit signal; and
"Cerrado." stays the last line of the log and of the console while other
threads are still busy and the process is slow to end."""
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from e2e_support import Desktop, proc_stat, wait_until

BIN = os.environ["CORVANE_BIN"]
READY = "[CORVANE] Listo: grabando en segundo plano."
CLOSED = "[CORVANE] Cerrado."
DETECTOR = "crvn-detector"


PF_EXITING = 0x4


def thread_names(pid):
    """The names of the process's threads; None once the process has ended or
    has begun to end (its main thread is exiting, and takes the others with
    it: a thread missing then may not have ended on its own)."""
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except (FileNotFoundError, ProcessLookupError):
        return None
    names = set()
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.add(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass  # that thread has ended
    # Read after the listing: whatever the listing missed had gone while the
    # process was still whole.
    stat = proc_stat(pid)
    if stat is None or stat[0] in (b"Z", b"X") or int(stat[6]) & PF_EXITING:
        return None
    return names


def full_pipe():
    """A pipe whose buffer is already full; the write end is blocking again,
    as a real standard output is. Returns (read end, write end, bytes in it)."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    filled = 0
    try:
        while True:
            filled += os.write(w, b"x" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w, filled


class ConsoleTest(unittest.TestCase):

    def start_on_a_full_pipe(self):
        """The program with "--consola", its standard output a pipe full from
        the start, once it is ready. Returns (desktop, process, the pipe's read
        end, bytes already in it)."""
        d = Desktop(self, BIN, sound=False)
        r, w, filled = full_pipe()
        self.addCleanup(os.close, r)
        p = subprocess.Popen([d.exe, "--consola", "--no-window"], cwd=d.root, env=d.env,
                             stdout=w, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        d.procs.append(p)
        os.close(w)
        self.assertTrue(wait_until(lambda: READY in d.log() or p.poll() is not None, timeout=90),
                        "no ready line; log:\n" + d.log())
        self.assertIsNone(p.poll(), d.log())
        return d, p, r, filled

    def test_full_console_pipe_does_not_stall_the_program(self):
        d, p, r, filled = self.start_on_a_full_pipe()

        # A write to the full pipe would hold the quit for good; how fast the
        # quit is belongs to bench/shutdown.py.
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertTrue(d.log().endswith(CLOSED + "\r\n"), d.log()[-300:])

        # The console got nothing while it was full, not even part of a line.
        os.set_blocking(r, False)
        seen = b""
        try:
            while True:
                chunk = os.read(r, 65536)
                if not chunk:
                    break
                seen += chunk
        except BlockingIOError:
            pass
        self.assertEqual(seen, b"x" * filled)

    def test_console_behind_at_the_quit_still_gets_the_count_and_the_closing_line(self):
        """A terminal that has fallen behind: its pipe is full from the start
        and read only from 1 s after the quit, once the closing line is in the
        log file (and so on its way to the console). It still ends with the
        count of the lines it missed, then the closing line."""
        d, p, r, filled = self.start_on_a_full_pipe()
        p.send_signal(signal.SIGTERM)
        read_from = time.monotonic() + 1
        self.assertTrue(wait_until(lambda: (CLOSED in d.log() and time.monotonic() >= read_from)
                                   or p.poll() is not None, timeout=60), d.log()[-3000:])

        seen = bytearray()
        os.set_blocking(r, False)

        def drained_to_the_end():
            try:
                while True:
                    chunk = os.read(r, 65536)
                    if not chunk:
                        return True  # every write end is closed
                    seen.extend(chunk)
            except BlockingIOError:
                return False
        self.assertTrue(wait_until(drained_to_the_end, timeout=60), "the console's pipe was never closed")
        self.assertEqual(p.wait(timeout=60), 0)

        self.assertEqual(bytes(seen[:filled]), b"x" * filled)
        console = seen[filled:].decode("utf-8")
        self.assertTrue(console.endswith("\n"), console[-500:])
        shown = console[:-1].split("\n")
        self.assertGreaterEqual(len(shown), 2, console)
        self.assertEqual(shown[-1][24:], CLOSED, console[-500:])
        count = re.fullmatch(r"\[CONSOLA\] (\d+) líneas no se mostraron aquí; están en el registro\.", shown[-2])
        self.assertTrue(count, console[-500:])
        # Nothing came through while the pipe was full: every line before the
        # closing one was missed there, and the log file has each of them.
        log_lines = d.log().split("\r\n")
        self.assertEqual(log_lines[-1], "")
        self.assertEqual(log_lines[-2], shown[-1])
        self.assertEqual(int(count.group(1)), len(log_lines) - 2, d.log()[-3000:])
        self.assertEqual(len(shown), 2, console[-3000:])

    def test_closed_stays_last_while_the_detector_starts_and_the_end_is_slow(self):
        d = Desktop(self, BIN, sound=False)
        # The recogniser's language data opens only once the test lets it: a
        # FIFO's opening waits for its writer, as a file on a stalled network
        # mount would. There is no other language to fall back on.
        tessdata = os.path.join(d.root, "tessdata")
        os.makedirs(tessdata)
        held_data = os.path.join(tessdata, "eng.traineddata")
        os.mkfifo(held_data)
        d.env["TESSDATA_PREFIX"] = tessdata
        for var in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            d.env.pop(var, None)
        d.env["LANG"] = "C.UTF-8"

        # An update server that takes the start-up check's request and answers
        # only when the test closes the connection.
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(4)
        self.addCleanup(server.close)
        held = []
        asked = threading.Event()

        def hold_requests():
            while True:
                try:
                    conn, _ = server.accept()
                except OSError:
                    return
                held.append(conn)
                conn.settimeout(60)
                try:
                    if conn.recv(4096):
                        asked.set()
                except OSError:
                    pass
        threading.Thread(target=hold_requests, daemon=True).start()
        self.addCleanup(lambda: [c.close() for c in held])
        d.env["KV_UPDATE_URL"] = "http://127.0.0.1:%d/version.json" % server.getsockname()[1]

        # The exit's flush of the log is held back 10 s, as on a slow disk.
        console_path = os.path.join(d.root, "consola.txt")
        with open(console_path, "wb") as out:
            p = subprocess.Popen(["strace", "-f", "--seccomp-bpf", "-qq", "-o", os.devnull,
                                  "-e", "trace=fdatasync", "-e", "inject=fdatasync:delay_exit=10000000",
                                  d.exe, "--consola", "--no-window"],
                                 cwd=d.root, env=d.env, stdout=out, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL)
        d.procs.append(p)

        self.assertTrue(wait_until(lambda: READY in d.log() or p.poll() is not None, timeout=90),
                        "no ready line; log:\n" + d.log())
        with open(os.path.join(d.data, "interfaz.json"), encoding="utf-8") as f:
            program = json.load(f)["pid"]
        # The detector is running and still starting (it cannot open its data
        # before the test lets it), and the update check waits for its answer.
        self.assertTrue(wait_until(lambda: DETECTOR in (thread_names(program) or ()), timeout=90),
                        thread_names(program))
        self.assertTrue(asked.wait(90), "no update check; log:\n" + d.log()[-3000:])
        self.assertIsNone(p.poll(), d.log())
        self.assertNotIn("[DETECTOR]", d.log())
        self.assertNotIn("No hay OCR disponible", d.log())

        os.kill(program, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: CLOSED in d.log(), timeout=60), d.log()[-3000:])

        # While the process ends, both go on: the update check gets its
        # connection closed, and the detector its data (each opening of the
        # data waits for a writer of its own) until its thread has ended.
        for c in held:
            c.close()
        detector_ended = threading.Event()
        stop = threading.Event()
        self.addCleanup(stop.set)

        def release():
            while not stop.is_set():
                names = thread_names(program)
                if names is None:
                    return
                if DETECTOR not in names:
                    detector_ended.set()
                try:
                    os.close(os.open(held_data, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    time.sleep(0.02)
        threading.Thread(target=release, daemon=True).start()
        self.assertEqual(p.wait(timeout=120), 0)
        log = d.log()
        self.assertTrue(log.endswith(CLOSED + "\r\n"), log[-1000:])
        self.assertEqual(log.count(CLOSED), 1)
        with open(console_path, encoding="utf-8", errors="replace") as f:
            console = f.read()
        self.assertTrue(console.endswith(CLOSED + "\n"), console[-1000:])
        self.assertEqual(console.count(CLOSED), 1)
        # The detector did finish starting after the closing line, while the
        # process was still ending.
        self.assertTrue(detector_ended.is_set(), "the process ended before the detector finished starting")


if __name__ == "__main__":
    unittest.main()
