"""The clips folder set to the user's own videos folder, with a disk limit of
1 GB: the limit, as the clip saver runs it after an automatic clip (the
disk_limit tool), deletes the program's own old automatic clips with their
companions and nothing else: a documentary under a folder named "Muertes"
and a clip the user copied aside under a dated "Bajas" folder of their own
stay with the files beside them, and so does an own clip whose sidecar another
editor spoiled (it may say "archived"). The running program's clips page
counts only the program's own clips with a readable sidecar as automatic."""
import json
import os
import re
import subprocess
import time
import unittest

from e2e_support import Desktop, raw_exchange

BIN = os.environ["CORVANE_BIN"]
BUILD = os.environ["CORVANE_BUILD_DIR"]
MIB = 1024 ** 2
DAY = "2026-11-20"
FILM = "Documentales/Muertes/Muertes anunciadas E01.mp4"
BEST = "Mejores jugadas/" + DAY + "/Bajas/CRVN_2026-11-20_21-03-11_baja.mp4"
OLD = [DAY + "/Bajas/CRVN_2026-11-20_21-03-11_baja.mp4",
       DAY + "/Muertes/CRVN_2026-11-20_21-04-00_muerte.mp4"]
NEW = DAY + "/Bajas/CRVN_2026-11-20_22-00-00_bajas-x2_2.mp4"
SPOILED = DAY + "/Muertes/CRVN_2026-11-20_20-00-00_derribo.mp4"
SPOILED_SIDECAR = b'{"archivado":true,"nota":"Peque\xf1a"}'


def sparse(root, rel, size, age):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
    t = time.time() - age
    os.utime(path, (t, t))
    return path


def companions(path):
    stem = path[:-4]
    return [stem + ".json", stem + ".analisis.json", stem + "_mic.m4a"]


def page_disk(port, token):
    head = "GET /clips?t=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (token, port)
    reply = raw_exchange(port, head.encode())
    assert reply.startswith(b"HTTP/1.1 200 OK"), reply[:200]
    page = reply.partition(b"\r\n\r\n")[2].decode()
    return json.loads(re.search(r"const DISK = (.*?);\n", page).group(1))


class DiskLimitOwnClipsTest(unittest.TestCase):

    def test_only_the_programs_own_automatic_clips_count_and_go(self):
        d = Desktop(self, BIN)
        videos = os.path.join(d.home, "Vídeos")
        d.write_ini("[grabacion]\nperfil = ligero\n[general]\ncarpeta_clips = %s\n[clips]\nlimite_disco_gb = 1\n"
                    % videos)
        user = [sparse(videos, FILM, 700 * MIB, 5 * 86400), sparse(videos, BEST, 300 * MIB, 5 * 86400)]
        beside = [sparse(videos, FILM[:-4] + ".json", 10, 5 * 86400),
                  sparse(videos, BEST[:-4] + ".json", 10, 5 * 86400)]
        old = [sparse(videos, rel, 300 * MIB, (3 - i) * 86400) for i, rel in enumerate(OLD)]
        for clip in old:
            for c in companions(clip):
                sparse(videos, os.path.relpath(c, videos), 10, 3 * 86400)
            with open(companions(clip)[0], "wb") as f:
                f.write(b'{"eventos":[]}')
        new = sparse(videos, NEW, 600 * MIB, 60)
        spoiled = sparse(videos, SPOILED, 300 * MIB, 4 * 86400)  # the oldest of all
        with open(companions(spoiled)[0], "wb") as f:
            f.write(SPOILED_SIDECAR)

        limit = subprocess.run([os.path.join(BUILD, "apps", "corvane", "disk_limit"), videos, "1"],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(limit.returncode, 0, limit.stderr)
        self.assertEqual(limit.stdout.strip(), "1", limit.stderr)
        # The oldest of its own goes with its companions; then it fits.
        self.assertFalse(os.path.exists(old[0]))
        for c in companions(old[0]):
            self.assertFalse(os.path.exists(c), c)
        self.assertTrue(os.path.exists(old[1]))
        self.assertTrue(os.path.exists(new))
        for path, size in zip(user, (700 * MIB, 300 * MIB)):
            self.assertEqual(os.path.getsize(path), size, path)
        for path in beside:
            self.assertTrue(os.path.exists(path), path)
        self.assertEqual(os.path.getsize(spoiled), 300 * MIB)
        with open(companions(spoiled)[0], "rb") as f:
            self.assertEqual(f.read(), SPOILED_SIDECAR)

        d.start_ready(self, "--no-window")
        port, token = d.interface()
        disk = page_disk(port, token)
        self.assertEqual((disk["auto"], disk["auto_n"]), (900 * MIB + 10, 2))
        self.assertEqual((disk["archivados"], disk["archivados_n"]), (300 * MIB, 1))
        self.assertEqual((disk["manuales"], disk["manuales_n"]), (1000 * MIB, 2))
        self.assertEqual(disk["limite"], 1024 ** 3)


if __name__ == "__main__":
    unittest.main()
