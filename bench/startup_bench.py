#!/usr/bin/env python3
"""Times the start of the window: process start to the first frame on screen.

Compares it with `quillon --media-info` on a 0.1 s WAV file (the fixed cost of
starting the program at all). Runs each several times and prints the best and
the median wall times. Needs a display; without one it runs itself again under
xvfb-run.

    bench/startup_bench.py [path/to/quillon]   (default: build-rel/bin/quillon)

Use a build without sanitizers (-DCMAKE_BUILD_TYPE=Release).
Target: under 0.3 s to the first frame.
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import wave

RUNS = 7


def short_wav(path):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(struct.pack("<h", 1000) * 2 * 4410)


def env_for(home):
    e = dict(os.environ)
    e.update(HOME=home, XDG_CONFIG_HOME=home + "/cfg", XDG_DATA_HOME=home + "/data",
             XDG_CACHE_HOME=home + "/cache", QUILLON_AUDIO="null", QUILLON_NOTE_FIRST_FRAME="1")
    return e


def media_info(exe, wav, env):
    t0 = time.perf_counter()
    subprocess.run([exe, "--media-info", wav], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


def first_frame(exe, env):
    # A flag keeps the start-up update check off the network.
    t0 = time.perf_counter()
    p = subprocess.Popen([exe, "--spectral"], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    try:
        for line in p.stderr:
            if line.startswith("first frame drawn"):
                return time.perf_counter() - t0
        raise RuntimeError("the window ended before its first frame")
    finally:
        p.kill()
        p.wait()


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build-rel/bin/quillon"
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24",
                               sys.executable, __file__, exe])
    with tempfile.TemporaryDirectory() as home:
        wav = os.path.join(home, "short.wav")
        short_wav(wav)
        env = env_for(home)
        first_frame(exe, env)  # warm the caches once
        rows = [("media-info 0.1 s", [media_info(exe, wav, env) for _ in range(RUNS)]),
                ("first frame", [first_frame(exe, env) for _ in range(RUNS)])]
    for name, times in rows:
        print(f"{name:18s} best {min(times):.3f} s  median {statistics.median(times):.3f} s")
    ff = statistics.median(rows[1][1])
    print(f"first frame minus media-info: {ff - statistics.median(rows[0][1]):.3f} s;"
          f" target under 0.3 s: {'met' if ff < 0.3 else 'NOT met'}")


if __name__ == "__main__":
    main()
