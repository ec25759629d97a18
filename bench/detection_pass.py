"""One detector pass at 1080p on one core while a libx264 encoder (1080p,
30 fps, the live-stream tuning the recorder uses) runs on another; prints the
helper's lines. Besides the helper's own dark frame, the passes run over
bright frames that scripts/hud_frames.py draws: snow without a HUD, snow
with the match's HUD, and a busy texture without a HUD."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.environ.get("CORVANE_BUILD_DIR", os.path.join(here, "..", "build", "release"))
helper = os.path.join(build, "bench", "detection_pass_helper")
frames_tool = os.path.join(here, "..", "scripts", "hud_frames.py")

sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from e2e_support import stop_process  # noqa: E402
# Line name of each frame: the scene hud_frames.py draws.
BRIGHT = [("bright_empty", "nieve_vacio"), ("bright_hud", "nieve_partida"),
          ("textured_empty", "textura_vacio")]

folder = tempfile.mkdtemp(prefix="detection-pass-")
try:
    frames = []
    for label, scene in BRIGHT:
        subprocess.run(["/usr/bin/python3", frames_tool, "scene", scene, "--height", "1080",
                        "--out", folder], check=True)
        frames += [label, os.path.join(folder, "%s_1080.png" % scene)]
    # Only CPUs this process may use: a job given some cores keeps to them.
    # The helper takes the first of them for itself, the encoder the next.
    allowed = sorted(os.sched_getaffinity(0))
    encoder = subprocess.Popen(
        ["taskset", "-c", str(allowed[1 % len(allowed)]), "ffmpeg", "-v", "error", "-re", "-f",
         "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-c:v", "libx264", "-preset",
         "veryfast", "-tune", "zerolatency", "-threads", "1", "-f", "null", "-"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        out = subprocess.run([helper, "40"] + frames, stdout=subprocess.PIPE, timeout=1800)
        sys.stdout.write(out.stdout.decode())
    finally:
        stop_process(encoder)
finally:
    shutil.rmtree(folder, ignore_errors=True)
