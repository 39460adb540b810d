#!/usr/bin/env python3
"""Times `quillon --media-info` against `ffmpeg -v quiet -i f -f null -`.

Makes a 10-minute stereo 44.1 kHz MP3 and FLAC (pink noise) in a temporary
folder, runs both programs on each file and prints the wall-time ratio and the
peak memory against the size of the decoded float samples.

    bench/media_info_bench.py [path/to/quillon]   (default: build-rel/bin/quillon)

Use a build without sanitizers (-DCMAKE_BUILD_TYPE=Release).
Targets: ratio <= 1.3, peak memory <= 1.3 x the decoded samples.
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

SECONDS = 600
RATE = 44100
CHANNELS = 2
RUNS = 3


def run(argv):
    """Best wall time of RUNS runs, and the peak resident size in bytes."""
    best = None
    peak = 0
    for _ in range(RUNS):
        pid = os.fork()
        if pid == 0:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            try:
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        t0 = time.perf_counter()
        _, status, usage = os.wait4(pid, 0)
        dt = time.perf_counter() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"failed: {' '.join(argv)}")
        best = dt if best is None else min(best, dt)
        peak = max(peak, usage.ru_maxrss * 1024)  # kilobytes on Linux
    return best, peak


def main():
    quillon = sys.argv[1] if len(sys.argv) > 1 else "build-rel/bin/quillon"
    decoded = SECONDS * RATE * CHANNELS * 4
    with tempfile.TemporaryDirectory(prefix="quillon-bench-") as d:
        files = []
        for name, codec in (("noise.mp3", ["-c:a", "libmp3lame", "-b:a", "320k"]),
                            ("noise.flac", ["-c:a", "flac"])):
            path = os.path.join(d, name)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            f"anoisesrc=color=pink:amplitude=0.5:r={RATE}:d={SECONDS}",
                            "-ac", str(CHANNELS)] + codec + [path], check=True)
            files.append(path)
        print(f"decoded float samples: {decoded / 1e6:.1f} MB per file")
        ok = True
        for path in files:
            qt, qm = run([quillon, "--media-info", path])
            ft, _ = run(["ffmpeg", "-v", "quiet", "-i", path, "-f", "null", "-"])
            ratio = qt / ft
            mem = qm / decoded
            ok = ok and ratio <= 1.3 and mem <= 1.3
            print(f"{os.path.basename(path):11} quillon {qt:6.3f} s  ffmpeg {ft:6.3f} s  "
                  f"ratio {ratio:4.2f}  peak memory {qm / 1e6:6.1f} MB = {mem:4.2f} x decoded")
        print("targets met" if ok else "targets NOT met")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
