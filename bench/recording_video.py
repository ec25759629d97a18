#!/usr/bin/env python3
"""Video path against ffmpeg's x11grab + libx264 on the same Xvfb display.

For 1280x720@30 and 1920x1080@60 a private Xvfb shows a moving pattern. For
each recording profile (ligero, supercalidad, equilibrado, calidad: its own
quality-vs-speed figure, hence its own x264 preset) our capture → clock →
BT.709 NV12 (bilinear) → libx264 path records it for CORVANE_BENCH_SECONDS
(20) with a 10 s buffer, and ffmpeg records it as long with the same encoder
settings (the same preset, zerolatency, the same bit rates, GOP = fps, no B
frames) and the same conversion (bilinear, BT.709 limited range, NV12) and,
like the program, without drawing the pointer.

Both sides are measured alike: each is one process started under the same
CPU set (CORVANE_BENCH_CORES, default the first half of the CPUs this job may
use; Xvfb and the pattern painter get the others when there are any), and its
processor time (user + system, start-up and shutdown included) and peak
resident memory come from the kernel when it ends, its wall time from its
start to its end. The runs alternate, ours then ffmpeg's, for
CORVANE_BENCH_PAIRS (3) pairs; each line shows the medians of the runs.
Printed per size and profile:
  video_<size>_<profile>_cpu_ms_per_frame  CPU milliseconds per frame handed
                             to the encoder (fair when one side keeps up and
                             the other does not)
  video_<size>_<profile>_cpu_s_per_s       CPU seconds per second of the
                             process's wall time
  video_<size>_<profile>_fps               frames handed to the encoder per
                             recorded second
  video_<size>_<profile>_missed_frames     frames short of fps × seconds (a
                             late tick of ours, a grab ffmpeg made late; its
                             own drop count stays 0, as it passes every
                             grabbed frame on)
  video_<size>_<profile>_rss_mb            peak resident memory
A comment line on the error stream gives each pair's CPU-per-frame ratio and
the smallest and largest figure of each side. CORVANE_BENCH_PROFILES (comma
list) picks profiles, CORVANE_BENCH_SIZES (e.g. "720p30,1080p60") sizes. Runs
take several minutes; they are never a pass/fail test.
"""
import os
import re
import statistics
import subprocess
import sys
import time

SECONDS = float(os.environ.get("CORVANE_BENCH_SECONDS", "20"))
PAIRS = max(1, int(os.environ.get("CORVANE_BENCH_PAIRS", "3")))
here = os.path.dirname(os.path.abspath(__file__))
build = os.environ.get("CORVANE_BUILD_DIR", os.path.join(here, "..", "build", "release"))
helper = os.path.join(build, "bench", "recording_video_helper")

sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from e2e_support import spawn_xvfb  # noqa: E402


def cpu_sets():
    """(CPUs of the measured runs, CPUs of the display and the painter)."""
    allowed = sorted(os.sched_getaffinity(0))
    wanted = os.environ.get("CORVANE_BENCH_CORES")
    if wanted:
        measured = sorted({int(c) for c in wanted.split(",") if c.strip()} & set(allowed))
        if not measured:
            sys.exit(f"CORVANE_BENCH_CORES={wanted}: ninguna de esas CPU está disponible")
    else:
        measured = allowed[:max(1, len(allowed) // 2)]
    rest = [c for c in allowed if c not in measured] or allowed
    return measured, rest


def run_measured(args, cores):
    """Runs args on `cores`; returns (returncode, stdout, stderr, resource
    usage of that child alone, wall seconds)."""
    out_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"crvn-bench-out-{os.getpid()}.txt")
    err_path = out_path + ".err"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        t0 = time.monotonic()
        # Pinned before exec: the start-up runs on the same CPUs as the rest.
        proc = subprocess.Popen(args, stdout=out, stderr=err,
                                preexec_fn=lambda: os.sched_setaffinity(0, cores))
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - t0
        proc.returncode = os.waitstatus_to_exitcode(status)
    with open(out_path, errors="replace") as f:
        out = f.read()
    with open(err_path, errors="replace") as f:
        err = f.read()
    os.unlink(out_path)
    os.unlink(err_path)
    return proc.returncode, out, err, usage, wall


def cpu_of(usage):
    return usage.ru_utime + usage.ru_stime


def ratio(a, b):
    return f"{a / b:.3f}" if b else "nan"


PROFILES = {"ligero": 33, "supercalidad": 50, "equilibrado": 66, "calidad": 80}
SIZES = {"720p30": (1280, 720, 30), "1080p60": (1920, 1080, 60)}
BUFFER_S = 10


def bench(w, h, fps, profiles, measured, rest):
    size = f"{h}p{fps}"
    xvfb, display = spawn_xvfb(w, h)
    os.sched_setaffinity(xvfb.pid, rest)
    runs = len(profiles) * PAIRS * (2 * SECONDS + 10) + 30
    anim = subprocess.Popen([helper, "animate", display, str(w), str(h), str(fps), str(runs)],
                            preexec_fn=lambda: os.sched_setaffinity(0, rest))
    try:
        time.sleep(1.0)
        for profile in profiles:
            one(size, display, w, h, fps, profile, PROFILES[profile], measured)
    finally:
        anim.kill()
        anim.wait()
        xvfb.terminate()
        xvfb.wait()


def run_ours(display, w, h, fps, quality, cores):
    rc, out, err, usage, wall = run_measured([helper, "record", display, str(w), str(h), str(fps),
                                              str(SECONDS), str(quality), str(BUFFER_S)], cores)
    if rc != 0:
        raise RuntimeError(f"el grabador falló: {err.strip()}")
    fields = dict(re.findall(r"(\w+)=(\S+)", out))
    return fields, {"cpu": cpu_of(usage), "wall": wall, "frames": int(fields["frames"]), "fps": fps,
                    "late": int(fields["late"]), "rss_kib": usage.ru_maxrss}


def run_reference(display, w, h, fps, preset, bitrate, cores):
    progress = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"crvn-bench-{os.getpid()}.txt")
    rc, _, err, usage, wall = run_measured([
        "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
        "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(fps), "-video_size", f"{w}x{h}",
        "-i", display, "-t", str(SECONDS), "-sws_flags", "bilinear",
        "-vf", "scale=out_color_matrix=bt709:out_range=tv:flags=bilinear,format=nv12",
        "-c:v", "libx264", "-preset", preset, "-tune", "zerolatency", "-profile:v", "high",
        "-x264-params", "scenecut=0:open-gop=0:rc-lookahead=0",
        "-b:v", str(bitrate), "-maxrate", str(bitrate * 3 // 2), "-bufsize", str(bitrate * 3 // 2),
        "-g", str(fps), "-keyint_min", str(fps), "-bf", "0", "-fps_mode", "passthrough",
        "-progress", progress, "-f", "null", "-"], cores)
    if rc != 0:
        raise RuntimeError(f"ffmpeg falló: {err.strip()}")
    stats = {}
    with open(progress) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            stats[k] = v
    os.unlink(progress)
    return {"cpu": cpu_of(usage), "wall": wall, "frames": int(stats.get("frame", "0")), "fps": fps,
            "late": int(stats.get("drop_frames", "0")), "rss_kib": usage.ru_maxrss}


FIGURES = (
    ("cpu_ms_per_frame", lambda r: 1000.0 * r["cpu"] / max(1, r["frames"]), "{:.2f}"),
    ("cpu_s_per_s", lambda r: r["cpu"] / r["wall"], "{:.3f}"),
    ("fps", lambda r: r["frames"] / SECONDS, "{:.2f}"),
    ("missed_frames", lambda r: max(0, round(SECONDS * r["fps"]) - r["frames"]), "{:g}"),
    ("rss_mb", lambda r: r["rss_kib"] / 1024.0, "{:.1f}"),
)


def one(size, display, w, h, fps, profile, quality, cores):
    name = f"video_{size}_{profile}"
    ours, theirs = [], []
    fields = None
    try:
        for _ in range(PAIRS):
            fields, o = run_ours(display, w, h, fps, quality, cores)
            ours.append(o)
            theirs.append(run_reference(display, w, h, fps, fields["preset"], int(fields["bitrate"]),
                                        cores))
    except RuntimeError as e:
        print(f"# {name}: {e}", file=sys.stderr)
        return
    for label, figure, fmt in FIGURES:
        o = statistics.median(figure(r) for r in ours)
        t = statistics.median(figure(r) for r in theirs)
        print(f"{name}_{label} ours={fmt.format(o)} reference={fmt.format(t)} ratio={ratio(o, t)}")
    cpf = FIGURES[0][1]
    pairs = " ".join(ratio(cpf(a), cpf(b)) for a, b in zip(ours, theirs))
    print(f"# {name}: preset {fields['preset']}, codificador {fields['encoder']}, {fields['bitrate']} bit/s, "
          f"búfer {BUFFER_S} s, CPU {','.join(map(str, cores))}; ms de CPU por cuadro, "
          f"nuestro {min(map(cpf, ours)):.2f}–{max(map(cpf, ours)):.2f}, "
          f"ffmpeg {min(map(cpf, theirs)):.2f}–{max(map(cpf, theirs)):.2f}; "
          f"ticks tardíos {' '.join(str(r['late']) for r in ours)}, "
          f"cuadros descartados por ffmpeg {' '.join(str(r['late']) for r in theirs)}; "
          f"razón por par {pairs}; carga {os.getloadavg()[0]:.1f}", file=sys.stderr)
    sys.stdout.flush()


def main():
    if not os.path.exists(helper):
        sys.exit(f"falta {helper}: compila con cmake --build --preset release")
    wanted = os.environ.get("CORVANE_BENCH_PROFILES", ",".join(PROFILES)).split(",")
    profiles = [p for p in wanted if p in PROFILES]
    sizes = [s for s in os.environ.get("CORVANE_BENCH_SIZES", ",".join(SIZES)).split(",") if s in SIZES]
    measured, rest = cpu_sets()
    for s in sizes:
        bench(*SIZES[s], profiles, measured, rest)


if __name__ == "__main__":
    main()
