"""What the whole-program tests share: a private X display, a private sound
server with a null sink, and waiting on conditions. Every process started
here is stopped by its own pid when the test ends."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time


# The start of the line the program logs once it records.
READY_LINE = "[CORVANE] Listo: grabando en segundo plano."

def raw_exchange(port, data):
    """Sends `data` to the program's interface and reads until it closes the
    connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return reply
            reply += chunk


def api_request(port, token, method, target, body=None):
    """One request to the program's interface with its key header; the
    reply's status line and its JSON body."""
    data = json.dumps(body).encode() if body is not None else b""
    head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-CRVN-Clave: %s\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % (method, target, port, token, len(data)))
    reply = raw_exchange(port, head.encode() + data)
    status, _, rest = reply.partition(b"\r\n")
    return status.decode(), json.loads(rest.partition(b"\r\n\r\n")[2].decode())


def script_failure(run):
    """The end of a page script's stderr without the browser's own log lines:
    Chromium's complaints (no D-Bus and the like) would otherwise fill it and
    push out the error that says what failed."""
    lines = [l for l in run.stderr.splitlines() if not re.search(r"\[pid=\d+\]\[(err|out)\]", l)]
    return "\n".join(lines)[-3000:]


def browser_window_id(desktop, title, visible_only=True):
    """The id of a browser window with exactly this title on the desktop's
    display (an iconified one too when not `visible_only`), or None. By class
    as well as title: the tray icon's window has the program's name too."""
    search = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--class", "Chromium"]
    for wid in desktop.run_tool(*search).stdout.split():
        name = desktop.run_tool("xprop", "-id", wid, "_NET_WM_NAME").stdout.decode("utf-8", "replace")
        if name.strip() == '_NET_WM_NAME(UTF8_STRING) = "%s"' % title:
            return wid.decode()
    return None


def wait_until(pred, timeout=30.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


SAVED_LINE = "[OK] Clip guardado"
NO_VIDEO_LINE = "[AVISO] Todavía no hay video en el búfer."


def save_clip_through_interface(desktop, port, token, timeout=90):
    """Asks the interface for a clip until one is saved; true once it is. Asked
    for before the first frame is in the buffer (a loaded machine can take
    seconds to give it), the program rightly refuses for an empty buffer, and
    the clip is asked for again."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        saved, empty = desktop.log().count(SAVED_LINE), desktop.log().count(NO_VIDEO_LINE)
        status, reply = api_request(port, token, "POST", "/api/accion", {"a": "guardar_clip"})
        if (status, reply) != ("HTTP/1.1 200 OK", {"ok": True}):
            return False
        if not wait_until(lambda: desktop.log().count(SAVED_LINE) > saved
                          or desktop.log().count(NO_VIDEO_LINE) > empty,
                          timeout=max(0.0, end - time.monotonic())):
            return False
        if desktop.log().count(SAVED_LINE) > saved:
            return True
        time.sleep(0.5)
    return False


def processes_started_in(run, folder):
    """Pids of the processes that carry `run` as their runtime folder, or name
    `folder` on their command line, and are not this test's own children:
    what a copy of the program started and left behind when it ended. The
    browser's command line names its profile in the folder, whatever its
    environment holds."""
    mark = b"XDG_RUNTIME_DIR=" + os.fsencode(run)
    # The folder itself or a path inside it, not a longer name that begins
    # the same way (another test's folder).
    named = (os.fsencode(folder) + b"/", os.fsencode(folder) + b"\0")
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % name, "rb") as f:
                command = f.read()
            with open("/proc/%s/stat" % name, "rb") as f:
                ppid = int(f.read().rpartition(b")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if (mark in env or any(n in command for n in named)) and ppid != os.getpid():
            out.append(int(name))
    return out


def end_processes_started_in(run, folder):
    """Ends what processes_started_in finds. The program's window browser
    outlives the program, and would go on writing its profile into a folder
    the test is removing."""
    def none_left():
        for pid in processes_started_in(run, folder):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        return not processes_started_in(run, folder)

    if not wait_until(none_left, timeout=30, step=0.1):
        raise AssertionError("processes started by the program outlived it")


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name (state first), or
    None once the process is gone: its entry missing, or gone between its
    opening and its reading (the process reaped in between). Any other
    failure is raised."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rpartition(b")")[2].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def process_ended(pid):
    """Whether the process has ended: gone from /proc, a zombie or dying."""
    stat = proc_stat(pid)
    return stat is None or stat[0] in (b"Z", b"X")


def end_pid(pid, timeout=15):
    """Ends a process the test caused, child or not: SIGTERM, then SIGKILL when
    it has not ended within `timeout` s. Reaps it once it has ended when it is
    this process's child (or came back to it as a subreaper)."""
    if pid <= 0:
        return

    def ended():
        if not process_ended(pid):
            return False
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass
        return True

    for sig, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, 15)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        if wait_until(ended, timeout=wait):
            return


def stop_process(proc):
    """Stops a process we started: SIGTERM, then SIGKILL after 10 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def spawn_xvfb(width=640, height=360):
    """An Xvfb on a display number it picks itself. Returns the process and
    ":N"; the caller stops the process. RuntimeError when it did not start."""
    r, w = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (width, height),
         "-nolisten", "tcp", "-noreset"],
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    with os.fdopen(r, "rb") as f:
        while True:
            c = f.read(1)
            if not c or c == b"\n":
                break
            number += c
    if not number:
        proc.kill()
        proc.wait()
        raise RuntimeError("Xvfb no arrancó")
    return proc, ":" + number.decode()


def start_xvfb(test, width=640, height=360):
    """An Xvfb on a display number it picks itself, stopped when the test
    ends; returns ":N"."""
    try:
        proc, display = spawn_xvfb(width, height)
    except RuntimeError:
        raise AssertionError("Xvfb did not start") from None
    test.addCleanup(stop_process, proc)
    return display


def start_pulseaudio(test, runtime_dir, home):
    """A private PulseAudio daemon with a null sink "juego" as the default
    output, reachable through `runtime_dir`. Returns the environment for it."""
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime_dir, HOME=home)
    env.pop("PULSE_SERVER", None)
    proc = subprocess.Popen(
        ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
         "--load=module-native-protocol-unix",
         "--load=module-null-sink sink_name=juego",
         "--load=module-always-sink"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(stop_process, proc)

    def ready():
        return subprocess.run(["pactl", "info"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    if not wait_until(ready, timeout=30):
        raise AssertionError("PulseAudio did not start")
    return env


class Cleanups:
    """What a unittest case would do with addCleanup, for a script
    (a benchmark) that sets up a Desktop."""

    def __init__(self):
        self.items = []

    def addCleanup(self, fn, *args):
        self.items.append((fn, args))

    def run(self):
        for fn, args in reversed(self.items):
            try:
                fn(*args)
            except Exception:  # noqa: BLE001 - clean up as much as possible
                pass


class Desktop:
    """A temporary program folder holding a copy of the binary (the program
    keeps its data beside its own file), a home folder, a private X display
    and a private sound server."""

    def __init__(self, test, binary, sound=True, width=640, height=360):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.app = os.path.join(self.root, "app")
        self.home = os.path.join(self.root, "home")
        self.run = os.path.join(self.root, "run")
        os.makedirs(self.app)
        os.makedirs(self.home)
        os.makedirs(self.run, mode=0o700)
        self.exe = os.path.join(self.app, "corvane")
        shutil.copy2(binary, self.exe)
        self.data = os.path.join(self.app, "data")
        self.clips = os.path.join(self.home, "Videos", "Corvane")
        self.display = start_xvfb(test, width, height)
        if sound:
            self.env = start_pulseaudio(test, self.run, self.home)
        else:
            self.env = dict(os.environ, XDG_RUNTIME_DIR=self.run, HOME=self.home)
        self.env["DISPLAY"] = self.display
        self.env.pop("XDG_CONFIG_HOME", None)
        # Never the user's session bus: balloons would land on the real desktop.
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.procs = []
        test.addCleanup(self._stop_all)

    def start(self, *args):
        """Starts the program; its standard output and error go to a file (a
        pipe nobody reads could fill and stall it): see output()."""
        path = os.path.join(self.root, "out-%d.txt" % len(self.procs))
        with open(path, "wb") as out:
            p = subprocess.Popen([self.exe, *args], cwd=self.root, env=self.env,
                                 stdout=out, stderr=subprocess.STDOUT)
        p.output_path = path
        self.procs.append(p)
        return p

    @staticmethod
    def output(p):
        with open(p.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def write_ini(self, text):
        """The program's settings file, written before it starts."""
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "corvane.ini"), "w", encoding="utf-8") as f:
            f.write(text)

    def start_ready(self, test, *args):
        """Starts the program and waits for its ready line; the test fails
        with the log if the program ends or never gets there."""
        p = self.start(*args)
        test.assertTrue(wait_until(lambda: READY_LINE in self.log() or p.poll() is not None,
                                   timeout=60), self.log())
        test.assertIsNone(p.poll(), self.output(p))
        return p

    def interface(self):
        """(port, key) of the running program's web interface."""
        with open(os.path.join(self.data, "interfaz.json"), encoding="utf-8") as f:
            interfaz = json.load(f)
        return interfaz["puerto"], interfaz["clave"]

    def run_tool(self, *args):
        return subprocess.run(list(args), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)

    def log(self):
        try:
            with open(os.path.join(self.data, "corvane.log"), encoding="utf-8",
                      errors="replace", newline="") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()

        end_processes_started_in(self.run, self.root)
