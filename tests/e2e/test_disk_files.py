"""What a user's disk really holds, met by the whole program: a statistics
history with a line of broken bytes and an endless one, a settings file with
one byte saved in another encoding, and a data folder nothing can be written
to; plus a request whose Content-Length is no length. Each bad piece costs
only itself, and the user is told."""
import json
import os
import re
import signal
import subprocess
import unittest
import urllib.parse
import urllib.request

from e2e_support import api_request, Desktop, raw_exchange, READY_LINE, wait_until

BIN = os.environ["CORVANE_BIN"]
CLOSED = "[CORVANE] Cerrado."
DAY = "2026-01-05"


def event(hora, enemigo, clip):
    return json.dumps({"fecha": DAY, "hora": hora, "tipo": "baja", "enemigo": enemigo, "clip": clip},
                      ensure_ascii=False, separators=(",", ":")).encode()


def get(port, target):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, target), timeout=60) as r:
        return r.read().decode("utf-8")


def page_json(html, element_id):
    m = re.search(r'<script type="application/json" id="%s">(.*?)</script>' % element_id, html, re.S)
    return json.loads(m.group(1))


class DiskFilesTest(unittest.TestCase):

    def test_bad_lines_in_the_history_and_the_settings_cost_only_themselves(self):
        d = Desktop(self, BIN, sound=False)
        clips = os.path.join(d.root, "mis clips")
        os.makedirs(d.data)
        ini_path = os.path.join(d.data, "corvane.ini")
        # Line 5 holds a Latin-1 byte, as a note saved by another editor would.
        with open(ini_path, "wb") as f:
            f.write(b"[grabacion]\nperfil = ligero\n[general]\ncarpeta_clips = " + clips.encode() +
                    b"\n; nota \xe9\n[avisos]\nduracion = 5\n")
        names = ["%s/Bajas/CRVN_%s_21-00-0%d_baja.mp4" % (DAY, DAY, i) for i in range(3)]
        for n in names:
            os.makedirs(os.path.dirname(os.path.join(clips, n)), exist_ok=True)
            with open(os.path.join(clips, n), "wb") as f:
                f.write(b"clip")
        junk = b"\xff\xfe junk"
        broken = b'{"fecha":"2026-01-05","hora":"21:00:03","tipo":"baja","enemigo":"Z\xe9"}'
        endless = b'{"tipo":"baja","enemigo":"' + b"x" * (8 << 20) + b'"}'
        lines = [event("21:00:00", "Ana", names[0]), junk, event("21:00:01", "Bea", names[1]), broken, endless,
                 event("21:00:02", "Cai", names[2])]
        history = os.path.join(clips, "estadisticas.jsonl")
        with open(history, "wb") as f:
            f.write(b"\n".join(lines) + b"\n")

        p = d.start("--no-window")
        self.assertTrue(wait_until(lambda: READY_LINE in d.log() or p.poll() is not None, timeout=90), d.log())
        self.assertIsNone(p.poll(), d.output(p))
        port, token = d.interface()

        # Every readable event and its clip are on the clips page; the broken
        # event lines hold their places as null.
        page = get(port, "/clips?t=" + token)
        shown = [e and e["enemigo"] for e in page_json(page, "literalData")]
        self.assertEqual(shown, ["Ana", "Bea", None, None, "Cai"])
        self.assertEqual(sorted(k for k in page_json(page, "literalClips") if k in names), names)
        self.assertLess(len(page), 4 << 20)  # the endless line is not copied in
        told = re.findall(r"\[AVISO\] .*estadisticas\.jsonl: (\d+) línea\(s\) no se pudieron leer", d.log())
        self.assertEqual(told, ["3"], d.log()[-3000:])

        # The settings in effect are the file's, but for the broken line; the
        # page is shown the same, and told why.
        status, state = api_request(port, token, "GET", "/api/estado")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(state["carpeta"], clips)
        self.assertEqual(state["valores"]["general.carpeta_clips"], clips)
        self.assertEqual(state["valores"]["grabacion.perfil"], "ligero")
        self.assertEqual(state["valores"]["avisos.duracion"], "5")
        warning = "la línea 5 no es texto UTF-8 válido y no se tuvo en cuenta: ; nota \\xe9"
        self.assertIn(warning, state["avisos"])
        self.assertIn("[AVISO] corvane.ini: " + warning, d.log())

        # A save works and keeps the broken line as it was.
        status, reply = api_request(port, token, "POST", "/api/guardar",
                                    {"cambios": [{"s": "avisos", "k": "duracion", "v": "4"}]})
        self.assertEqual((status, reply["ok"]), ("HTTP/1.1 200 OK", True), reply)
        with open(ini_path, "rb") as f:
            ini = f.read()
        self.assertIn(b"; nota \xe9\r\n", ini)
        self.assertIn(b"duracion = 4\r\n", ini)

        # Deleting an event gives back the lines it could not read as they were.
        query = urllib.parse.urlencode({"t": token, "a": "borrar_evento", "i": 1, "fecha": DAY,
                                        "hora": "21:00:01", "tipo": "baja"})
        script = get(port, "/api/visor?" + query)
        result = json.loads(script[script.index("(") + 1:script.rindex(")")])
        self.assertEqual(result, {"eventos": 1, "clip_borrado": True, "ok": True})
        with open(history, "rb") as f:
            self.assertEqual(f.read(), b"\n".join(lines[:2] + lines[3:]) + b"\n")
        self.assertFalse(os.path.exists(os.path.join(clips, names[1])))

        # A length that is a number but no length is refused, not read as "no body".
        for length in (b"-5", b"18446744073709551616"):
            reply = raw_exchange(port, b"POST /api/accion HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-CRVN-Clave: %s\r\n"
                                       b"Content-Length: %s\r\n\r\n{}" % (port, token.encode(), length))
            self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply)

        self.assertEqual(api_request(port, token, "POST", "/api/accion", {"a": "salir"})[1], {"ok": True})
        self.assertEqual(p.wait(timeout=60), 0)

    def test_a_data_folder_that_cannot_be_written_is_told(self):
        d = Desktop(self, BIN, sound=False)
        os.makedirs(d.data)
        out_path = os.path.join(d.root, "out-ro.txt")
        if os.geteuid() == 0:
            # Root writes through any mode: a read-only mount, private to the program.
            command = ["unshare", "--mount", "sh", "-c",
                       'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2" --consola --no-window',
                       "sh", d.data, d.exe]
            reason = "Sistema de archivos de solo lectura"
        else:
            os.chmod(d.data, 0o500)
            self.addCleanup(os.chmod, d.data, 0o700)
            command = [d.exe, "--consola", "--no-window"]
            reason = "Permiso denegado"
        with open(out_path, "wb") as out:
            p = subprocess.Popen(command, cwd=d.root, env=d.env, stdout=out, stderr=subprocess.STDOUT)
        d.procs.append(p)

        def console():
            with open(out_path, encoding="utf-8", errors="replace") as f:
                return f.read()

        self.assertTrue(wait_until(lambda: READY_LINE in console() or p.poll() is not None, timeout=90), console())
        self.assertIsNone(p.poll(), console())
        said = console()
        self.assertIn("[AVISO] No se puede escribir en la carpeta de datos %s: %s. Corvane sigue grabando"
                      % (d.data, reason), said)
        self.assertIn("Registro   : %s (no se puede escribir: %s)" % (os.path.join(d.data, "corvane.log"), reason),
                      said)
        self.assertIn("No se pudo crear corvane.ini: %s" % reason, said)
        self.assertEqual(os.listdir(d.data), [])
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertIn(CLOSED, console())


if __name__ == "__main__":
    unittest.main()
