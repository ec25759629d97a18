"""The settings page in Debian's Chromium against the whole program: the
device lists of a sound server with two outputs and two microphones appear
in the page; every control changed on the page reaches corvane.ini with a
value the program's settings loader takes without a warning; what applies at
once is applied by the running program at once, the rest only after the
restart the page asks for, whose start-up summary shows the new values."""
import json
import os
import signal
import subprocess
import unittest
import urllib.request

from e2e_support import api_request, Desktop, raw_exchange, script_failure, wait_until

BIN = os.environ["CORVANE_BIN"]
SRC = os.environ["CORVANE_SOURCE_DIR"]
READY = "[CORVANE] Listo: grabando en segundo plano. Controles en el ícono junto al reloj."


def read_ini(path):
    """(section, key) -> value, as the program's reader takes the file."""
    table, section = {}, ""
    with open(path, encoding="utf-8") as f:
        for line in f.read().replace("\r\n", "\n").split("\n"):
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line[0] == "[" and line[-1] == "]":
                section = line[1:-1].strip().lower()
                continue
            if "=" not in line:
                continue
            key, value = line.split("=", 1)
            table[(section, key.strip().lower())] = value.split(";", 1)[0].strip().strip('"')
    return table


def kill_left_behind(root):
    """Processes the restarted program started under this test's folder
    (the program itself, its interface window)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if root.encode() in cmd:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass


class SettingsPageRealTest(unittest.TestCase):

    def test_every_control_reaches_the_file_and_the_program(self):
        d = Desktop(self, BIN)
        self.addCleanup(kill_left_behind, d.root)
        # A second output beside "juego", and two microphones (sources that
        # are no sink's monitor) with names of their own.
        for args in (["module-null-sink", "sink_name=bocinas", "sink_properties=\"device.description='Bocinas de prueba'\""],
                     ["module-remap-source", "source_name=micro_a", "master=juego.monitor",
                      "source_properties=\"device.description='Micro A'\""],
                     ["module-remap-source", "source_name=micro_b", "master=bocinas.monitor",
                      "source_properties=\"device.description='Micro B'\""]):
            r = d.run_tool("pactl", "load-module", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
        os.makedirs(d.data)
        ini = os.path.join(d.data, "corvane.ini")
        with open(ini, "w", encoding="utf-8") as f:
            f.write("[grabacion]\nperfil = calidad\n\n[teclas]\nguardar = Ctrl+W\n")
        folder = os.path.join(d.root, "mis clips")
        p = d.start("--no-window")
        self.assertTrue(wait_until(lambda: READY in d.log() or p.poll() is not None, timeout=60), d.log())
        port, token = d.interface()

        def status():
            req = urllib.request.Request(f"http://127.0.0.1:{port}/api/estado", headers={"X-CRVN-Clave": token})
            with urllib.request.urlopen(req, timeout=30) as r:
                return json.load(r)

        before = status()
        env = dict(d.env, PORT=str(port), TOKEN=token, FOLDER=folder, NODE_PATH=os.path.join(SRC, "node_modules"))
        run = subprocess.run(["node", os.path.join(SRC, "tests", "e2e", "pages", "settings_real.mjs")],
                             env=env, capture_output=True, text=True, timeout=400)
        self.assertEqual(run.returncode, 0, script_failure(run))
        out = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertEqual(out["errors"], [])
        self.assertEqual(out["outside"], [])
        self.assertEqual(out["failed"], [])

        # The sound server's devices, as the page lists them.
        def names(devices):
            return [x["nombre"] + ("  (predeterminado)" if x["pred"] else "") for x in devices]
        self.assertIn("Bocinas de prueba", [x["nombre"] for x in before["salidas"]])
        self.assertEqual(sorted(x["nombre"] for x in before["microfonos"]), ["Micro A", "Micro B"])
        self.assertEqual(out["devices"]["audio.juego"],
                         ["Predeterminado del sistema", *names(before["salidas"]), "No grabar"])
        self.assertEqual(out["devices"]["audio.microfono"],
                         ["Predeterminado del sistema", *names(before["microfonos"]), "No grabar"])

        # Applied at once: the running program follows, no restart is asked for.
        live = out["live"]
        self.assertEqual(out["toasts"][0], "Guardado · aplicado al momento")
        self.assertFalse(live["detector"])
        self.assertIn("[DETECTOR]", d.log())
        self.assertEqual(live["disco"]["limite"], 7 * 1024 ** 3)
        self.assertFalse(live["reiniciar"])
        self.assertEqual(live["avisos"], [])
        if before["avisos_corriendo"]:
            self.assertEqual(out["toasts"][1], "Mira tu pantalla: aparece un aviso de prueba")
        self.assertEqual(out["toasts"][2], "Los avisos están apagados (actívalos arriba)")

        # The rest: written, taken by the loader, waiting for the restart.
        self.assertEqual(out["toasts"][3], "Guardado")
        later = out["later"]
        self.assertTrue(later["reiniciar"])
        self.assertTrue(out["restart_shown"])
        self.assertEqual(later["avisos"], [], "the loader refused a value the page wrote")
        bocinas = next(x for x in before["salidas"] if x["nombre"] == "Bocinas de prueba")
        micro_b = next(x for x in before["microfonos"] if x["nombre"] == "Micro B")
        want = {
            ("detector", "activo"): "no", ("clips", "limite_disco_gb"): "7",
            ("avisos", "posicion"): "arriba_derecha", ("avisos", "tamano"): "150", ("avisos", "duracion"): "4.5",
            ("avisos", "activo"): "no",
            ("ia", "clave_gemini"): "AIza-de-prueba", ("ia", "modelo"): "gemini-3.6-flash", ("ia", "fps"): "5",
            ("grabacion", "perfil"): "ligero", ("grabacion", "resolucion"): "720", ("avanzado", "codec"): "h264",
            ("avanzado", "fps"): "24", ("avanzado", "bitrate_mbps"): "4", ("avanzado", "buffer_segundos"): "20",
            ("avanzado", "buffer_max_mb"): "300", ("hdr", "corregir"): "no", ("hdr", "blanco_sdr"): "200",
            ("audio", "juego"): "si", ("audio", "salida_id"): bocinas["id"], ("audio", "salida_nombre"): "Bocinas de prueba",
            ("audio", "volumen_juego"): "150", ("audio", "microfono"): "si", ("audio", "microfono_id"): micro_b["id"],
            ("audio", "microfono_nombre"): "Micro B", ("audio", "microfono_en_video"): "no",
            ("audio", "nivelar_microfono"): "no", ("audio", "volumen_microfono"): "250",
            ("aviso", "sonido"): "no", ("aviso", "volumen"): "40",
            ("teclas", "guardar"): "Ctrl+Shift+S", ("visor", "tecla"): "Alt+F10", ("actualizaciones", "tecla"): "F9",
            ("general", "gamertag"): "Tester_1", ("clips", "automaticos"): "muertes", ("clips", "segundos_antes"): "8",
            ("clips", "segundos_despues"): "3", ("general", "carpeta_clips"): folder,
        }
        table = read_ini(ini)
        self.assertEqual({k: table.get(k) for k in want}, want)
        self.assertEqual({f"{s}.{k}": later["valores"][f"{s}.{k}"] for s, k in want}, {f"{s}.{k}": v for (s, k), v in want.items()})
        self.assertNotIn("AIza-de-prueba", d.log())
        # Until the restart, the program runs on what it started with: one
        # start-up summary, with the old key, before the saves and the restart.
        self.assertTrue(wait_until(lambda: "[CORVANE] Reiniciando para aplicar los cambios…" in d.log(), timeout=60))
        until_restart = d.log().split("[CORVANE] Reiniciando para aplicar los cambios…")[0]
        self.assertEqual(until_restart.count("  Perfil     : "), 1)
        self.assertIn("  Guardar    : Ctrl+W", until_restart)
        self.assertIn("[CONFIGURACIÓN] [teclas] guardar = Ctrl+Shift+S", until_restart)

        # "Reiniciar ahora": the new program starts with the new values.
        self.assertEqual(out["closed"].strip(), "CorvaneSe está reiniciando. Esta ventana ya se puede cerrar.")
        self.assertTrue(wait_until(lambda: d.log().count(READY) == 2, timeout=120), d.log()[-3000:])
        self.assertTrue(wait_until(lambda: p.poll() is not None, timeout=60))
        log = d.log()
        after = log[log.rindex("[CORVANE] Iniciando"):]
        for line in ("  Búfer      : últimos 20 segundos (en RAM, tope 300 MB)",
                     "  Audio juego: Bocinas de prueba (150%)",
                     "  Micrófono  : Micro B (250%)",
                     "  Guardar    : Ctrl+Shift+S",
                     "  Clips      : Alt+F10",
                     "  Actualizar : F9",
                     f"  Carpeta    : {folder}"):
            self.assertIn(line, after)
        self.assertRegex(after, r"  Video      : \d+x\d+ @ 24 fps")
        self.assertNotIn("[AVISO] corvane.ini", after)

    def test_what_cannot_work_is_refused_with_its_reason_and_the_rest_saved(self):
        """A combination already in use and a clips folder on a read-only
        disk, saved from the page: each is answered with what cannot work,
        the file keeps what it had, and the other values of the same save are
        written. A clip saved into a folder that became read-only names that
        reason in its failure line."""
        d = Desktop(self, BIN)
        self.addCleanup(kill_left_behind, d.root)
        disk = os.path.join(d.root, "disco")
        os.makedirs(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", disk],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("no se pudo montar un tmpfs de solo lectura: " + mounted.stderr)
        self.addCleanup(subprocess.run, ["umount", "-l", disk], capture_output=True)
        clips = os.path.join(d.root, "clips")
        d.write_ini("[grabacion]\nperfil = ligero\nresolucion = 720\n\n[general]\ncarpeta_clips = %s\n" % clips)
        d.start_ready(self, "--no-window")
        port, token = d.interface()
        ini = os.path.join(d.data, "corvane.ini")

        # Through the page: its answer, and the fields showing the file again.
        folder = os.path.join(disk, "clips")
        env = dict(d.env, PORT=str(port), TOKEN=token, FOLDER=folder, NODE_PATH=os.path.join(SRC, "node_modules"))
        run = subprocess.run(["node", os.path.join(SRC, "tests", "e2e", "pages", "settings_refusals.mjs")],
                             env=env, capture_output=True, text=True, timeout=400)
        self.assertEqual(run.returncode, 0, script_failure(run))
        out = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertEqual(out["errors"], [])
        self.assertEqual(out["answers"], [
            "«Guardar clip» y «Abrir Clips» no pueden usar la misma combinación (Ctrl+W): «Abrir Clips» se queda como estaba",
            "no se pueden guardar clips en %s: Sistema de archivos de solo lectura; la carpeta de clips se queda como estaba" % folder,
        ])
        self.assertEqual(out["fields"], ["Ctrl+Shift+E", clips])
        self.assertEqual(out["lang"], "es")
        for word in ("Gaming", "Sonar", "Configuración →"):
            self.assertNotIn(word, out["text"])
        table = read_ini(ini)
        self.assertEqual((table.get(("visor", "tecla")), table.get(("general", "carpeta_clips"))), ("Ctrl+Shift+E", clips))

        # One save with both and a value that can work: only the latter is written.
        status, reply = api_request(port, token, "POST", "/api/guardar", {"cambios": [
            {"s": "visor", "k": "tecla", "v": "ctrl+w"},
            {"s": "general", "k": "carpeta_clips", "v": folder},
            {"s": "general", "k": "gamertag", "v": "Tester_2"}]})
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertFalse(reply["ok"])
        self.assertEqual(reply["errores"], [
            "«Guardar clip» y «Abrir Clips» no pueden usar la misma combinación (ctrl+w): «Abrir Clips» se queda como estaba",
            "no se pueden guardar clips en %s: Sistema de archivos de solo lectura; la carpeta de clips se queda como estaba" % folder,
        ])
        table = read_ini(ini)
        self.assertEqual((table.get(("visor", "tecla")), table.get(("general", "carpeta_clips")),
                          table.get(("general", "gamertag"))), ("Ctrl+Shift+E", clips, "Tester_2"))

        # The clips folder turns read-only while the program runs: the save
        # fails with that reason, not with a missing file.
        # First a clip that saves (once the buffer holds video), so the day
        # folder exists before the disk turns read-only over it.
        def one_saved():
            answers = d.log().count("[OK] Clip guardado: ") + d.log().count("Todavía no hay video en el búfer.")
            api_request(port, token, "POST", "/api/accion", {"a": "guardar_clip"})
            wait_until(lambda: d.log().count("[OK] Clip guardado: ") + d.log().count("Todavía no hay video en el búfer.")
                       > answers, timeout=60)
            return "[OK] Clip guardado: " in d.log()
        self.assertTrue(wait_until(one_saved, timeout=180, step=1), d.log()[-3000:])
        self.assertEqual(subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", clips],
                                        capture_output=True).returncode, 0)
        self.addCleanup(subprocess.run, ["umount", "-l", clips], capture_output=True)
        api_request(port, token, "POST", "/api/accion", {"a": "guardar_clip"})
        failed = "[ERROR] No se pudo guardar el clip: "
        self.assertTrue(wait_until(lambda: failed in d.log(), timeout=120), d.log()[-3000:])
        self.assertIn(failed + "crear MP4 (Sistema de archivos de solo lectura)", d.log())

    def test_a_save_lands_where_the_program_reads(self):
        """A key a hand edit left twice: a save from the interface reaches the
        line the program reads, now and after a restart, and the log says once
        what it found. A file the user made read-only: the save answers that
        it cannot write it, and the file stays as it was, byte for byte."""
        d = Desktop(self, BIN)
        self.addCleanup(kill_left_behind, d.root)
        ini = os.path.join(d.data, "corvane.ini")
        d.write_ini("[grabacion]\nperfil = ligero\nresolucion = 720\n\n[general]\ngamertag = Ana\n"
                    "carpeta_clips = %s\ngamertag = Eva\n" % os.path.join(d.root, "clips"))
        p = d.start_ready(self, "--no-window")
        port, token = d.interface()

        def gamertag():
            status, reply = api_request(port, token, "GET", "/api/estado")
            self.assertEqual(status, "HTTP/1.1 200 OK")
            return reply["valores"]["general.gamertag"]

        def save(value):
            status, reply = api_request(port, token, "POST", "/api/guardar",
                                        {"cambios": [{"s": "general", "k": "gamertag", "v": value}]})
            self.assertEqual(status, "HTTP/1.1 200 OK")
            return reply

        self.assertEqual(gamertag(), "Eva")
        reply = save("Bea")
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(gamertag(), "Bea")
        self.assertEqual(read_ini(ini)[("general", "gamertag")], "Bea")
        with open(ini, encoding="utf-8") as f:
            self.assertIn("gamertag = Ana", f.read())
        found = "[AVISO] corvane.ini: [general] gamertag está 2 veces"
        self.assertEqual(d.log().count(found), 1, d.log()[-3000:])

        # A body whose length cannot be known is refused, not guessed at.
        body = json.dumps({"cambios": [{"s": "general", "k": "gamertag", "v": "Zed"}]}).encode()
        head = "POST /api/guardar HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-CRVN-Clave: %s\r\n" % (port, token)
        for lengths in (["2abc"], [str(len(body)), "2"], ["%d, 2" % len(body)]):
            reply = raw_exchange(port, (head + "".join("Content-Length: %s\r\n" % n for n in lengths)
                                        + "\r\n").encode() + body)
            self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (lengths, reply))
        self.assertEqual(gamertag(), "Bea")

        # After a restart the program starts with the saved value.
        p.send_signal(signal.SIGTERM)
        self.assertTrue(wait_until(lambda: p.poll() is not None, timeout=60), d.log()[-3000:])
        again = d.start("--no-window")
        self.assertTrue(wait_until(lambda: d.log().count(READY) == 2 or again.poll() is not None, timeout=60),
                        d.log()[-3000:])
        self.assertIsNone(again.poll(), d.output(again))
        port, token = d.interface()
        self.assertEqual(gamertag(), "Bea")

        # Read-only by the user's hand: refused with the reason, nothing replaced.
        os.chmod(ini, 0o444)
        with open(ini, "rb") as f:
            before = f.read()
        reply = save("Cris")
        self.assertFalse(reply["ok"])
        self.assertEqual(reply["errores"],
                         ["no se pudo guardar gamertag: No se pudo escribir corvane.ini: el archivo es de solo lectura"])
        with open(ini, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(os.stat(ini).st_mode & 0o777, 0o444)
        self.assertEqual(gamertag(), "Bea")


if __name__ == "__main__":
    unittest.main()
