"""What the clips page and the status show of the clips folder against the
whole program: the leftovers of a run killed mid-save or while it replaced a
file are removed at start with a line each; a clip rewritten in place shows
its new size on the next page; an event appended to the history from outside
makes a status request open no folder of the tree; and on a FUSE clips folder
(bindfs) a change made on its far side shows on the next page."""
import ctypes
import json
import os
import re
import shutil
import struct
import subprocess
import time
import unittest
import urllib.parse

from e2e_support import Desktop, api_request, raw_exchange, wait_until

BIN = os.environ["CORVANE_BIN"]
INI = """[grabacion]
perfil = ligero
[clips]
limite_disco_gb = 1
"""
DAY = "2026-01-05"
KILL = DAY + "/Bajas/CRVN_2026-01-05_21-00-00_baja.mp4"
MANUAL = DAY + "/Manual/CRVN_2026-01-05_10-00-00_m.mp4"
PART_LINE = "[CORVANE] Se borró un clip a medio guardar que dejó una sesión interrumpida: "
INI_COPY_LINE = "[CORVANE] Se borró una copia temporal de la configuración que dejó una sesión interrumpida: "
INTERFACE_COPY_LINE = ("[CORVANE] Se borró una copia temporal del archivo de la interfaz que dejó una sesión "
                       "interrumpida: ")

IN_OPEN = 0x20
IN_ISDIR = 0x40000000


def put(root, rel, data, age=None):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if age is not None:
        t = time.time() - age
        os.utime(path, (t, t))
    return path


def get_page(port, token):
    """The clips page as the program sends it: (CLIPS, DATA, DISK)."""
    head = "GET /clips?t=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (token, port)
    reply = raw_exchange(port, head.encode())
    status, _, rest = reply.partition(b"\r\n")
    assert status == b"HTTP/1.1 200 OK", status
    page = rest.partition(b"\r\n\r\n")[2].decode()
    clips = re.search(r'id="literalClips">(.*?)</script>', page, re.S).group(1)
    data = re.search(r'id="literalData">(.*?)</script>', page, re.S).group(1)
    disk = re.search(r"const DISK = (.*?);\n", page).group(1)
    return json.loads(clips), json.loads(data), json.loads(disk)


class FolderOpens:
    """Tells when any folder of a tree is opened (listed), through the
    system's own watch: IN_OPEN on a folder."""

    def __init__(self, root):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        self.count = 0
        for folder, subs, _ in os.walk(root):
            wd = self.libc.inotify_add_watch(self.fd, folder.encode(), IN_OPEN)
            assert wd >= 0, os.strerror(ctypes.get_errno())
            self.count += 1
        self.opened()  # this walk's own openings

    def opened(self):
        """How many folder openings were heard since the last call."""
        n = 0
        while True:
            try:
                buf = os.read(self.fd, 65536)
            except BlockingIOError:
                return n
            at = 0
            while at + 16 <= len(buf):
                _, mask, _, length = struct.unpack_from("iIII", buf, at)
                if mask & IN_OPEN and mask & IN_ISDIR:
                    n += 1
                at += 16 + length

    def close(self):
        os.close(self.fd)


class ClipsDiskTruthsTest(unittest.TestCase):

    def test_leftovers_writes_in_place_and_history_appends(self):
        d = Desktop(self, BIN)
        d.write_ini(INI)
        put(d.clips, KILL, b"k" * 4000)
        put(d.clips, KILL[:-4] + ".json", b'{"duracion":20.0,"eventos":[]}')
        put(d.clips, MANUAL, b"m" * 6000)
        put(d.clips, "estadisticas.jsonl",
            (json.dumps({"tipo": "baja", "fecha": DAY, "hora": "21:00:00", "clip": KILL}) + "\n").encode())
        # What a run killed mid-save left three hours ago, and what a save
        # still under way would look like (written a moment ago).
        old_part = put(d.clips, DAY + "/Bajas/CRVN_2026-01-05_22-00-00_baja.mp4.part", b"p" * 100, age=3 * 3600)
        old_voice = put(d.clips, DAY + "/Manual/CRVN_2026-01-05_11-00-00_manual_mic.m4a.part", b"v", age=3 * 3600)
        fresh_part = put(d.clips, DAY + "/Manual/CRVN_2026-01-05_12-00-00_manual.mp4.part", b"f")
        ini_copy = put(d.data, "corvane.ini.crvn-tmp-Qz81Ka", b"[ia]\nclave_gemini = secreta\n", age=3 * 3600)
        os.chmod(ini_copy, 0o600)
        # The interface file's copy holds an old session key.
        interface_copy = put(d.data, "interfaz.json.crvn-tmp-Hq3Lw0",
                             b'{"puerto":41234,"clave":"0123456789abcdef0123456789abcdef","pid":4321}',
                             age=3 * 3600)
        os.chmod(interface_copy, 0o600)
        # What is not the program's stays however old: a person's own copies
        # of the settings, a browser's unfinished download in the clips
        # folder (it may be ~/Vídeos), a ".part" the saver never names so.
        mine = [put(d.data, name, b"[general]\n", age=3 * 3600)
                for name in ("corvane.ini.backup", "corvane.ini.old123", "corvane.ini.201224")]
        foreign = [put(d.clips, "Descargas/pelicula.mp4.part", b"d" * 100, age=3 * 3600),
                   put(d.clips, DAY + "/Manual/CRVN_2026-01-05_11-00-00_m.mp4.part", b"o", age=3 * 3600)]

        d.start_ready(self, "--no-window")
        self.assertTrue(wait_until(lambda: not os.path.exists(old_part) and not os.path.exists(old_voice)
                                   and not os.path.exists(ini_copy) and not os.path.exists(interface_copy),
                                   timeout=60), d.log()[-3000:])
        self.assertTrue(wait_until(lambda: d.log().count("[CORVANE] Se borró") >= 4
                                   and "[CORVANE] Se dejaron sin tocar" in d.log(), timeout=30), d.log()[-3000:])
        log = d.log()
        self.assertIn(PART_LINE + old_part, log)
        self.assertIn(PART_LINE + old_voice, log)
        self.assertIn(INI_COPY_LINE + ini_copy, log)
        self.assertIn(INTERFACE_COPY_LINE + interface_copy, log)
        self.assertEqual(log.count("[CORVANE] Se borró"), 4, log[-3000:])
        self.assertEqual(len(re.findall(r"\[CORVANE\] Se dejaron sin tocar 2 archivo\(s\) «\.part» que Corvane no "
                                        r"escribió", log)), 1, log[-3000:])
        self.assertTrue(os.path.exists(fresh_part))
        self.assertNotIn(fresh_part, log)
        port, token = d.interface()

        # A clip rewritten in place, cut short then grown: the next page has
        # its size, in its entry and in the disk use.
        clips, _, disk = get_page(port, token)
        self.assertEqual(clips[MANUAL]["bytes"], 6000)
        self.assertEqual(clips[KILL]["bytes"], 4000)
        self.assertEqual((disk["manuales"], disk["auto"]), (6000, 4000))
        for size in (1500, 2500):
            get_page(port, token)
            os.truncate(os.path.join(d.clips, MANUAL), size)
            clips, _, disk = get_page(port, token)
            self.assertEqual(clips[MANUAL]["bytes"], size)
            self.assertEqual(disk["manuales"], size)
        with open(os.path.join(d.clips, KILL), "r+b") as f:
            f.truncate(0)
            f.write(b"z" * 1234)
        clips, _, disk = get_page(port, token)
        self.assertEqual(clips[KILL]["bytes"], 1234)
        self.assertEqual(disk["auto"], 1234)

        # The status after an event appended from outside opens no folder.
        api_request(port, token, "GET", "/api/estado")
        opens = FolderOpens(d.clips)
        self.addCleanup(opens.close)
        self.assertGreaterEqual(opens.count, 4)
        status, estado = api_request(port, token, "GET", "/api/estado")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(opens.opened(), 0, "the status walked the clips tree with nothing changed")
        with open(os.path.join(d.clips, "estadisticas.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps({"tipo": "muerte", "fecha": DAY, "hora": "21:05:00"}) + "\n")
        opens.opened()  # the append itself
        status, after = api_request(port, token, "GET", "/api/estado")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(after["disco"], estado["disco"])
        self.assertEqual(opens.opened(), 0, "the status walked the clips tree after a history append")
        # The page has the event all the same.
        _, data, _ = get_page(port, token)
        self.assertEqual([e["tipo"] for e in data if e.get("tipo") != "manual"], ["baja", "muerte"])
        # Neither the start nor the clips folder's walks took what is not the program's.
        for path in mine + foreign:
            self.assertTrue(os.path.exists(path), path)

    def test_deleting_an_event_of_a_linked_history(self):
        # The history lives in a synced folder, reached through a link; one
        # line of it is junk saved with a Windows line end.
        d = Desktop(self, BIN, sound=False)
        d.write_ini(INI)
        put(d.clips, KILL, b"k" * 100)
        synced = os.path.join(d.root, "sincronizada")
        junk = b"\xff\xfe junk\r\n"
        first = json.dumps({"fecha": DAY, "hora": "21:00:00", "tipo": "baja", "enemigo": "Ana", "clip": None})
        second = json.dumps({"fecha": DAY, "hora": "21:00:01", "tipo": "baja", "enemigo": "Bea", "clip": None})
        far = put(synced, "estadisticas.jsonl", first.encode() + b"\n" + junk + second.encode() + b"\n")
        link = os.path.join(d.clips, "estadisticas.jsonl")
        os.symlink(far, link)

        d.start_ready(self, "--no-window")
        port, token = d.interface()
        query = urllib.parse.urlencode({"t": token, "a": "borrar_evento", "i": 0, "fecha": DAY,
                                        "hora": "21:00:00", "tipo": "baja"})
        head = "GET /api/visor?%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (query, port)
        reply = raw_exchange(port, head.encode())
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
        body = reply.partition(b"\r\n\r\n")[2].decode()
        self.assertEqual(json.loads(body[body.index("(") + 1:body.rindex(")")]),
                         {"eventos": 1, "clip_borrado": False, "ok": True})

        self.assertTrue(os.path.islink(link))
        with open(far, "rb") as f:
            self.assertEqual(f.read(), junk + second.encode() + b"\n")
        self.assertEqual(sorted(os.listdir(synced)), ["estadisticas.jsonl"])
        self.assertEqual(sorted(n for n in os.listdir(d.clips) if n.startswith("estadisticas")),
                         ["estadisticas.jsonl"])
        self.assertEqual(api_request(port, token, "POST", "/api/accion", {"a": "salir"})[1], {"ok": True})

    def test_far_side_of_a_fuse_clips_folder(self):
        if not os.path.exists("/dev/fuse") or shutil.which("bindfs") is None:
            self.skipTest("bindfs or /dev/fuse is missing here: the FUSE clips folder cannot be made")
        d = Desktop(self, BIN)
        far = os.path.join(d.root, "far")
        os.makedirs(far)
        os.makedirs(d.clips)
        mounted = subprocess.run(["bindfs", far, d.clips], capture_output=True, text=True, timeout=60)
        if mounted.returncode != 0:
            self.skipTest("bindfs could not mount here (%s)" % mounted.stderr.strip())
        self.addCleanup(lambda: subprocess.run(["fusermount", "-u", "-z", d.clips], capture_output=True, timeout=60))
        d.write_ini(INI)
        first = DAY + "/Manual/CRVN_2026-01-05_10-00-00_a.mp4"
        second = DAY + "/Manual/CRVN_2026-01-05_11-00-00_b.mp4"
        put(far, first, b"a" * 100, age=3600)
        put(far, KILL, b"k" * 40, age=3600)
        os.utime(os.path.join(far, DAY, "Manual"), (time.time() - 3600,) * 2)
        d.start_ready(self, "--no-window")
        port, token = d.interface()

        for _ in range(2):  # the second time from what was kept
            clips, data, disk = get_page(port, token)
            self.assertEqual(sorted(clips), [first])
            self.assertEqual(disk["manuales_n"], 1)
        # On the far side: a clip added, another removed, a kill clip grown
        # to a new name.
        put(far, second, b"b" * 250)
        os.remove(os.path.join(far, first))
        os.rename(os.path.join(far, KILL), os.path.join(far, KILL[:-4] + "_2.mp4"))
        clips, data, disk = get_page(port, token)
        self.assertEqual(sorted(clips), [second])
        self.assertEqual([e["clip"] for e in data], [second])
        self.assertEqual((disk["manuales_n"], disk["manuales"], disk["auto_n"]), (1, 250, 1))


if __name__ == "__main__":
    unittest.main()
