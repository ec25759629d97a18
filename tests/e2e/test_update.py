"""The whole program and a local update server over plain HTTP (allowed by
"KV_UPDATE_URL"): with "buscar_al_abrir" on and no check recorded, the
start-up check finds the signed version; the help page's install button
downloads and verifies the package, copies the program into the update
folder, starts that copy as the install step and ends with code 0. A
tampered package is refused and leaves the installation as it was."""
import hashlib
import http.server
import io
import json
import os
import signal
import socket
import subprocess
import threading
import time
import unittest
import zipfile

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from e2e_support import api_request, Desktop, script_failure, wait_until

BIN = os.environ["CORVANE_BIN"]
SRC = os.environ["CORVANE_SOURCE_DIR"]


def call(port, token, method, target, body=None):
    return api_request(port, token, method, target, body)[1]


class Files(http.server.BaseHTTPRequestHandler):
    files = {}
    # When set, the manifest is held back until this event: a byte a second
    # until then keeps the transfer moving (a stall would end the check).
    gate = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = self.files.get(self.path)
        self.send_response(200 if body is not None else 404)
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        sent = 0
        if body and self.path == "/version.json" and self.gate is not None:
            while sent < len(body) - 1 and not self.gate.wait(1):
                self.wfile.write(body[sent:sent + 1])
                self.wfile.flush()
                sent += 1
        self.wfile.write((body or b"")[sent:])


def package():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Corvane/corvane", "programa v0.10.46")
        z.writestr("Corvane/lib/x.txt", "librería nueva")
    return buf.getvalue()


def tree(root):
    """Every file of the installation but its data folder, with its digest."""
    out = {}
    for base, dirs, files in os.walk(root):
        if os.path.relpath(base, root) == ".":
            dirs[:] = [x for x in dirs if x != "data"]
        for f in files:
            p = os.path.join(base, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = hashlib.sha256(fh.read()).hexdigest()
    return out


def processes_under(folder):
    """Ids of running processes whose program file lies in `folder`."""
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
        except OSError:
            continue
        if exe.startswith(folder + os.sep):
            pids.append(int(pid))
    return pids


class UpdateTest(unittest.TestCase):

    def setUp(self):
        Files.gate = None
        self.key = Ed25519PrivateKey.generate()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def publish(self, pkg, signed_sha):
        manifest = {"app": "corvane", "version": "0.10.46", "date": "2026-11-01",
                    "url": self.base + "/Corvane_v0.10.46.zip", "size": len(pkg),
                    "sha256": signed_sha, "changes": [{"version": "0.10.46", "md": "- **Nuevo** modo"}]}
        text = json.dumps(manifest, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        doc = {"manifest": manifest, "sig": self.key.sign(text.encode()).hex()}
        Files.files = {"/version.json": json.dumps(doc).encode(), "/Corvane_v0.10.46.zip": pkg}

    def start(self, ini=""):
        """The program with the update server's key beside it; with the daily
        check on, until that check has found the version."""
        d = Desktop(self, BIN)
        # The install step runs as a copy of the program: whatever it starts
        # from the test's folder ends with the test.
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in processes_under(d.root)])
        d.write_ini("[grabacion]\nperfil = ligero\n" + ini)
        with open(os.path.join(d.app, "clave_actualizaciones.pub"), "w") as f:
            f.write(self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex() + "\n")
        d.env["KV_UPDATE_URL"] = self.base + "/version.json"
        before = tree(d.app)
        p = d.start_ready(self, "--no-window")
        with open(os.path.join(d.data, "interfaz.json"), encoding="utf-8") as f:
            interfaz = json.load(f)
        if "buscar_al_abrir = no" in ini:
            return d, p, interfaz, before
        # The daily check runs by itself 8 s after the start.
        self.assertTrue(wait_until(lambda: "Hay una versión nueva: v0.10.46" in d.log(), timeout=90), d.log())
        # The log line is written as the check ends; its status follows a moment later.
        found = {}
        def available():
            found.update(call(interfaz["puerto"], interfaz["clave"], "GET", "/api/actualizacion"))
            return found["fase"] == "disponible"
        self.assertTrue(wait_until(available, timeout=30), found)
        status = found
        self.assertEqual(status["nueva"]["cambios"], [{"version": "0.10.46", "md": "- **Nuevo** modo"}])
        self.assertGreater(status["ultima_busqueda"], 0)
        return d, p, interfaz, before

    def test_install_from_the_help_page_starts_the_install_step_and_ends_the_program(self):
        pkg = package()
        self.publish(pkg, hashlib.sha256(pkg).hexdigest())
        d, p, interfaz, _ = self.start()
        # The install step it starts replaces the installation as soon as this
        # program has ended: compare its copy with the program as it ran.
        with open(d.exe, "rb") as b:
            running = hashlib.sha256(b.read()).digest()
        # The help page's update card, in Chromium, against the real route.
        env = dict(d.env, PORT=str(interfaz["puerto"]), TOKEN=interfaz["clave"],
                   NODE_PATH=os.path.join(SRC, "node_modules"))
        run = subprocess.run(["node", os.path.join(SRC, "tests", "e2e", "pages", "update_card.mjs")],
                             env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(run.returncode, 0, script_failure(run))
        page = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertEqual(page["errors"], [])
        self.assertEqual(page["message"], "Hay una versión nueva: v0.10.46")
        self.assertEqual(page["button"], "⬇ Actualizar a v0.10.46")
        self.assertEqual(page["notes"], ["v0.10.46"])
        self.assertEqual(page["key"], "Ctrl+Shift+U")
        self.assertTrue(page["dialog"].startswith("¿Instalar la v0.10.46?"), page["dialog"])
        self.assertEqual(page["toast"], "Descargando e instalando… Corvane se vuelve a abrir solo")
        self.assertTrue(wait_until(lambda: p.poll() is not None, timeout=120), d.log()[-3000:])
        self.assertEqual(p.returncode, 0, d.output(p))
        log = d.log()
        for line in ("[ACTUALIZACIÓN] Descargando v0.10.46…", "[ACTUALIZACIÓN] Descargando… 99%",
                     "[ACTUALIZACIÓN] Descarga completa.", "[ACTUALIZACIÓN] Paquete verificado (2 archivos).",
                     "[ACTUALIZACIÓN] Listo: instalando v0.10.46. Corvane se cierra y se vuelve a abrir…"):
            self.assertIn(line, log)
        folder = os.path.join(d.data, "actualizacion")
        with open(os.path.join(folder, "corvane"), "rb") as a:
            self.assertEqual(hashlib.sha256(a.read()).digest(), running)
        self.assertFalse(os.path.exists(os.path.join(folder, "Corvane_v0.10.46.zip")))

    def test_the_update_key_from_the_settings_checks_then_installs(self):
        pkg = package()
        self.publish(pkg, hashlib.sha256(pkg).hexdigest())
        d, p, interfaz, _ = self.start(ini="[actualizaciones]\nbuscar_al_abrir = no\ntecla = F9\n")
        searched = d.log().count("Buscando actualizaciones…")

        def press():
            self.assertEqual(d.run_tool("xdotool", "keydown", "F9").returncode, 0)
            return lambda: d.run_tool("xdotool", "keyup", "F9")

        # First press: a check with balloons, which finds the version.
        release = press()
        self.assertTrue(wait_until(lambda: d.log().count("Hay una versión nueva: v0.10.46") == 1
                                   and d.log().count("Buscando actualizaciones…") == searched + 1,
                                   timeout=90), d.log()[-3000:])
        release()
        status = call(interfaz["puerto"], interfaz["clave"], "GET", "/api/actualizacion")
        self.assertEqual((status["fase"], status["tecla"]), ("disponible", "F9"))
        # With "buscar_al_abrir = no" the check due 8 s after the start (which
        # would log the version found again) never comes: past that moment and
        # a margin, the key's check is still the only one.
        started = os.stat(os.path.join(d.data, "interfaz.json")).st_mtime
        wait_until(lambda: time.time() - started > 12, timeout=30)
        self.assertEqual(d.log().count("Hay una versión nueva: v0.10.46"), 1, d.log()[-3000:])
        # Second press: the install, which ends the program.
        self.assertTrue(wait_until(lambda: not call(interfaz["puerto"], interfaz["clave"], "GET",
                                                    "/api/actualizacion")["ocupado"], timeout=60))
        release = press()
        self.assertTrue(wait_until(lambda: p.poll() is not None, timeout=120), d.log()[-3000:])
        release()
        self.assertEqual(p.returncode, 0, d.output(p))
        self.assertIn("[ACTUALIZACIÓN] Listo: instalando v0.10.46.", d.log())

    def test_taps_of_the_update_key_while_its_check_runs_are_answered_once_and_start_nothing(self):
        pkg = package()
        self.publish(pkg, hashlib.sha256(pkg).hexdigest())
        Files.gate = threading.Event()
        self.addCleanup(Files.gate.set)
        d, p, interfaz, _ = self.start(ini="[actualizaciones]\nbuscar_al_abrir = no\ntecla = F9\n")
        busy = "[ACTUALIZACIÓN] Ya se está buscando o instalando una actualización."

        def tap(times):
            self.assertEqual(d.run_tool("xdotool", "key", "--delay", "100", *["F9"] * times).returncode, 0)

        tap(1)
        self.assertTrue(wait_until(lambda: "Buscando actualizaciones…" in d.log(), timeout=60), d.log()[-3000:])
        # The check waits for the server: the taps now are answered while it runs.
        tap(3)
        self.assertTrue(wait_until(lambda: busy in d.log(), timeout=60), d.log()[-3000:])
        Files.gate.set()
        self.assertTrue(wait_until(lambda: "Hay una versión nueva: v0.10.46" in d.log(), timeout=60),
                        d.log()[-3000:])
        port, token = interfaz["puerto"], interfaz["clave"]
        self.assertTrue(wait_until(lambda: not call(port, token, "GET", "/api/actualizacion")["ocupado"],
                                   timeout=60))
        # Taps carried past the check would install what it found (and end the
        # program) a pass later; a few seconds' margin shows none came.
        self.assertFalse(wait_until(lambda: p.poll() is not None or "Descargando" in d.log(), timeout=3),
                         d.log()[-3000:])
        log = d.log()
        self.assertEqual(log.count(busy), 1, log[-3000:])
        self.assertEqual(log.count("Buscando actualizaciones…"), 1, log[-3000:])
        self.assertEqual(call(port, token, "GET", "/api/actualizacion")["fase"], "disponible")

    def test_a_tampered_package_leaves_the_installation_as_it_was(self):
        pkg = package()
        self.publish(pkg + b"x", hashlib.sha256(pkg).hexdigest())
        d, p, interfaz, before = self.start()
        self.assertEqual(call(interfaz["puerto"], interfaz["clave"], "POST", "/api/actualizacion",
                              {"a": "instalar"}), {"ok": True})
        port, token = interfaz["puerto"], interfaz["clave"]
        self.assertTrue(wait_until(
            lambda: not call(port, token, "GET", "/api/actualizacion")["ocupado"], timeout=120))
        status = call(port, token, "GET", "/api/actualizacion")
        self.assertEqual(status["fase"], "error")
        self.assertEqual(status["mensaje"], "No se pudo actualizar: el archivo descargado no coincide "
                                            "con el publicado (SHA-256 distinto)")
        self.assertIsNone(p.poll())
        self.assertEqual(tree(d.app), before)
        self.assertEqual(sorted(os.listdir(os.path.join(d.data, "actualizacion"))), ["ultima_busqueda.txt"])

    def test_a_start_up_check_that_fails_says_so(self):
        # No update server answers: a loopback port nobody listens on.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = s.getsockname()[1]
        d = Desktop(self, BIN)
        d.write_ini("[grabacion]\nperfil = ligero\n")
        d.env["KV_UPDATE_URL"] = "http://127.0.0.1:%d/version.json" % closed
        d.start_ready(self, "--no-window")
        with open(os.path.join(d.data, "interfaz.json"), encoding="utf-8") as f:
            interfaz = json.load(f)
        port, token = interfaz["puerto"], interfaz["clave"]
        failed = "[ACTUALIZACIÓN] No se pudo buscar actualizaciones: "
        self.assertTrue(wait_until(lambda: failed in d.log(), timeout=90), d.log()[-3000:])
        reason = d.log().split(failed, 1)[1].splitlines()[0].strip()
        status = {}
        def settled():
            status.update(call(port, token, "GET", "/api/actualizacion"))
            return not status["ocupado"]
        self.assertTrue(wait_until(settled, timeout=30), status)
        # Not a quiet "last checked 2 min ago": the status says it failed, and why.
        self.assertEqual(status["fase"], "error")
        self.assertEqual(status["mensaje"], "No se pudo buscar actualizaciones: " + reason)
        self.assertEqual(status["error_busqueda"], reason)
        self.assertGreater(status["ultima_busqueda"], 0)
        self.assertIsNone(status["nueva"])

        env = dict(d.env, PORT=str(port), TOKEN=token, NODE_PATH=os.path.join(SRC, "node_modules"))
        run = subprocess.run(["node", os.path.join(SRC, "tests", "e2e", "pages", "update_card_read.mjs")],
                             env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(run.returncode, 0, script_failure(run))
        page = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertEqual(page["errors"], [])
        self.assertEqual(page["message"], "No se pudo buscar actualizaciones: " + reason)
        self.assertRegex(page["last"], r"^Última búsqueda: hace (un momento|\d+ min) \(falló\)$")
        self.assertEqual(page["dot"], "dot red")


if __name__ == "__main__":
    unittest.main()
