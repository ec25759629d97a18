"""scripts/run as a new user meets it, started from a terminal (a
pseudo-terminal here) on a desktop whose display and sound server answer:
the program starts without "--no-window" and its window opens; every program
it starts (the browser, the desktop's opener behind "Editar el .ini a mano")
gets no terminal (standard input from /dev/null, no controlling terminal, a
session of its own) and its huge pages back; a restart from the window opens
the window again. With --virtual, on the script's private display, nobody
could see a window and the program gets "--no-window", and a restart does
not reset that display.

The script runs as it is, in a copy of the tree that holds the built program
where its build would leave it; installing and building are the only steps
stood in for (no-op "install-deps" and "cmake"). The browser and xdg-open are
stand-ins that record how they were started."""
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import termios
import unittest

from e2e_support import browser_window_id, Desktop, end_pid, wait_until
from session_support import (READY, STARTED, CLOSED, TerminalReader, become_subreaper,
                             post_action, read, read_interfaz)

BIN = os.environ["CORVANE_BIN"]
SOURCE = os.environ["CORVANE_SOURCE_DIR"]
FAKE = os.path.join(os.environ["CORVANE_BUILD_DIR"], "apps", "corvane", "fake_browser")

# How it was started, as the started program itself sees it. The browser then
# shows a window titled like the interface's; the opener behaves as an editor
# that needs a terminal: it tries to take one, writes its screen and fails.
STAND_IN = r'''#!/usr/bin/python3
import json, os, sys
def target(fd):
    try:
        return os.readlink("/proc/self/fd/%d" % fd)
    except OSError:
        return None
with open("/proc/self/stat") as f:
    fields = f.read().rsplit(")", 1)[1].split()
try:
    os.close(os.open("/dev/tty", os.O_RDWR))
    dev_tty = True
except OSError:
    dev_tty = False
thp = None
with open("/proc/self/status") as f:
    for line in f:
        if line.startswith("THP_enabled:"):
            thp = line.split(":")[1].strip()
record = {"name": os.path.basename(sys.argv[0]), "args": sys.argv[1:], "pid": os.getpid(),
          "fds": [target(fd) for fd in range(3)], "session": int(fields[3]),
          "tty_nr": int(fields[4]), "dev_tty": dev_tty, "thp": thp}
with open(os.environ["STAND_IN_RECORD"], "a") as f:
    f.write(json.dumps(record) + "\n")
if record["name"] == "chromium":
    os.environ["FAKE_BROWSER_TITLE"] = "Corvane"
    os.execv(os.environ["STAND_IN_FAKE"], [os.environ["STAND_IN_FAKE"]])
import termios, tty
try:
    tty.setraw(0)
except termios.error:
    pass
sys.stdout.write("\x1b[?1049hPANTALLA-DEL-EDITOR\n")
sys.stdout.flush()
sys.exit(1)
'''


class RunScriptTest(unittest.TestCase):

    def setUp(self):
        become_subreaper()

    def tree(self, d):
        """A copy of the script in a tree that holds the built program; PATH
        starts with the stand-ins. Returns the tree's root."""
        repo = os.path.join(d.root, "repo")
        os.makedirs(os.path.join(repo, "scripts"))
        shutil.copy2(os.path.join(SOURCE, "scripts", "run"), os.path.join(repo, "scripts", "run"))
        with open(os.path.join(repo, "scripts", "install-deps"), "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> \"$STAND_IN_INSTALL\"\n")
        prog = os.path.join(repo, "build", "release", "apps", "corvane")
        os.makedirs(prog)
        shutil.copy2(BIN, os.path.join(prog, "corvane"))
        self.data = os.path.join(prog, "data")
        folder = os.path.join(d.root, "bin")
        os.makedirs(folder)
        for name, text in (("cmake", "#!/bin/sh\nexit 0\n"), ("chromium", STAND_IN),
                           ("xdg-open", STAND_IN)):
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.record = os.path.join(d.root, "arranques.jsonl")
        self.installed = os.path.join(d.root, "instalado.txt")
        d.env.update(PATH=folder + ":" + os.environ["PATH"], STAND_IN_RECORD=self.record,
                     STAND_IN_FAKE=FAKE, STAND_IN_INSTALL=self.installed)
        return repo

    def log(self):
        return read(os.path.join(self.data, "corvane.log"))

    def starts(self, name):
        out = []
        for line in read(self.record).splitlines():
            r = json.loads(line)
            if r["name"] == name:
                out.append(r)
        return out

    def run_in_terminal(self, d, repo, *args):
        """scripts/run in a pseudo-terminal of its own, as from a terminal
        window; returns (pid, master, reader)."""
        pid, master = pty.fork()
        if pid == 0:
            os.chdir(repo)
            os.execve("/bin/bash", ["bash", os.path.join(repo, "scripts", "run"), *args], d.env)
        self.addCleanup(end_pid, pid)
        return pid, master, TerminalReader(master)

    def ctrl_c(self, pid, master, reader):
        os.write(master, b"\x03")
        done = {}

        def ended():
            got, status = os.waitpid(pid, os.WNOHANG)
            if got == pid:
                done["status"] = status
            return got == pid

        self.assertTrue(wait_until(ended, timeout=60), reader.text()[-3000:])
        return done["status"]

    def program_of(self, pid):
        """The pid and command line of the copy that now runs (other than `pid`)."""
        i = read_interfaz(self.data)
        if not i or i["pid"] == pid:
            return None
        with open("/proc/%d/cmdline" % i["pid"], "rb") as f:
            return i["pid"], f.read().decode().split("\0")[:-1]

    def assert_no_terminal(self, r):
        """Standard input from /dev/null, output and errors to the pipe that
        the program copies into a log, no controlling terminal, a session of
        its own, and huge pages as any program has them."""
        self.assertEqual(r["fds"][0], "/dev/null", r)
        self.assertTrue(r["fds"][1].startswith("pipe:"), r)
        self.assertEqual(r["fds"][2], r["fds"][1], r)
        self.assertEqual(r["tty_nr"], 0, r)
        self.assertFalse(r["dev_tty"], r)
        self.assertEqual(r["session"], r["pid"], r)
        self.assertEqual(r["thp"], "1", r)

    def test_on_a_desktop_that_answers(self):
        d = Desktop(self, BIN)
        repo = self.tree(d)
        pid, master, terminal = self.run_in_terminal(d, repo)
        self.assertTrue(wait_until(lambda: "Corvane está grabando la pantalla " in terminal.text(),
                                   timeout=180), terminal.text()[-3000:] + self.log()[-3000:])
        self.assertIn("Grabando tu escritorio: pantalla %s." % d.display, terminal.text())
        self.assertEqual(read(self.installed), "run\n")
        first, command = self.program_of(0)
        self.assertEqual(command[1:], ["--consola"])
        # The program itself runs in the terminal's session.
        with open("/proc/%d/stat" % first) as f:
            self.assertNotEqual(int(f.read().rsplit(")", 1)[1].split()[4]), 0)

        # A first start opens the window at the sound settings.
        self.assertTrue(wait_until(lambda: self.starts("chromium"), timeout=60), self.log()[-3000:])
        self.assertIn("[VENTANA] Abriendo Corvane (ajustes:audio).", self.log())
        browser = self.starts("chromium")[0]
        self.assertTrue(browser["args"][0].startswith("--app=file://"), browser)
        self.assertIn("--disable-features=Translate", browser["args"])
        self.assert_no_terminal(browser)

        # "Editar el .ini a mano": the opener gets no terminal, its screen goes
        # to the programs' log, and its failure names the file.
        interfaz = read_interfaz(self.data)
        self.assertTrue(post_action(interfaz, "ini").startswith("HTTP/1.1 200"))
        self.assertTrue(wait_until(lambda: self.starts("xdg-open"), timeout=60))
        ini = os.path.join(self.data, "corvane.ini")
        opener = self.starts("xdg-open")[0]
        self.assertEqual(opener["args"], [ini])
        self.assert_no_terminal(opener)
        failed = "[AVISO] No se pudo abrir %s: xdg-open terminó con el código 1." % ini
        self.assertTrue(wait_until(lambda: failed in self.log(), timeout=60), self.log()[-3000:])
        self.assertIn("PANTALLA-DEL-EDITOR", read(os.path.join(self.data, "programas.log")))
        self.assertNotIn("PANTALLA-DEL-EDITOR", terminal.text())
        lflag = termios.tcgetattr(master)[3]
        self.assertEqual(lflag & (termios.ICANON | termios.ECHO | termios.ISIG),
                         termios.ICANON | termios.ECHO | termios.ISIG)

        # A restart from the window: the new copy opens it again, at the settings.
        # It is asked once the window is on screen, where the user clicks it: a
        # copy whose window has not shown yet restarts without one.
        self.assertTrue(wait_until(lambda: browser_window_id(d, "Corvane"), timeout=60), self.log()[-3000:])
        self.assertTrue(post_action(interfaz, "reiniciar").startswith("HTTP/1.1 200"))
        self.assertTrue(wait_until(lambda: self.program_of(first) is not None
                                   and self.log().count(READY) >= 2, timeout=120),
                        self.log()[-3000:])
        second, command = self.program_of(first)
        self.assertIn("--config", command)
        self.assertNotIn("--no-window", command)
        self.assertTrue(wait_until(lambda: len(self.starts("chromium")) >= 2, timeout=60),
                        self.log()[-3000:])
        self.assertIn("[VENTANA] Abriendo Corvane (ajustes).", self.log().split(STARTED)[-1])
        self.assert_no_terminal(self.starts("chromium")[1])
        self.assertTrue(wait_until(lambda: "Corvane se reinició (pid %d)." % second in terminal.text(),
                                   timeout=30), terminal.text()[-3000:])

        # Ctrl+C in the terminal still ends the program.
        self.ctrl_c(pid, master, terminal)
        self.assertTrue(wait_until(lambda: self.log().count(CLOSED) >= 2, timeout=30),
                        self.log()[-3000:])

    def test_virtual_display_opens_no_window(self):
        d = Desktop(self, BIN, sound=False)
        repo = self.tree(d)
        os.makedirs(self.data)
        with open(os.path.join(self.data, "corvane.ini"), "w") as f:
            f.write("[grabacion]\nperfil = ligero\n")
        # No session bus to start on the display either: its launcher would
        # stay connected and hide a reset.
        d.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(d.root, "sin-bus")
        pid, master, terminal = self.run_in_terminal(d, repo, "--virtual")
        self.assertTrue(wait_until(lambda: "Corvane está grabando la pantalla virtual" in terminal.text(),
                                   timeout=180), terminal.text()[-3000:] + self.log()[-3000:])
        first, command = self.program_of(0)
        self.assertEqual(command[1:], ["--consola", "--no-window"])

        # A restart leaves the private display with no client for a moment. A
        # server that resets then drops whoever connects next and forgets all
        # it held: a mark on its root window must outlive the restart.
        display = re.search(r"Pantalla virtual (:\d+) \(Xvfb\) iniciada\.", terminal.text()).group(1)
        xenv = dict(d.env, DISPLAY=display)
        subprocess.run(["xprop", "-root", "-f", "CORVANE_PRUEBA", "8s", "-set", "CORVANE_PRUEBA",
                        "sigue"], env=xenv, check=True, stdin=subprocess.DEVNULL)
        self.assertTrue(post_action(read_interfaz(self.data), "reiniciar").startswith("HTTP/1.1 200"))
        self.assertTrue(wait_until(lambda: self.program_of(first) is not None
                                   and self.log().count(READY) >= 2, timeout=120),
                        self.log()[-3000:])
        mark = subprocess.run(["xprop", "-root", "CORVANE_PRUEBA"], env=xenv, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL)
        self.assertIn('"sigue"', mark.stdout, mark.stdout + mark.stderr)
        self.assertIn("--no-window", self.program_of(first)[1])

        self.ctrl_c(pid, master, terminal)
        self.assertIn(CLOSED, self.log())
        self.assertEqual(self.starts("chromium"), [])


if __name__ == "__main__":
    unittest.main()
