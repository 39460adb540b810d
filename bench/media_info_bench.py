#!/usr/bin/env python3
"""Times `quillon --media-info` against `ffmpeg -v quiet -i f -f null -`.

Makes 10-minute stereo 44.1 kHz MP3, FLAC, M4A (AAC) and WAV files of pink noise
and a 60-minute FLAC in a temporary folder, runs both programs on each file in
turn (RUNS of each, alternating, so both see the same load) and prints the ratio
of the median wall times, the ratio of the median CPU times (user + system, all
threads: steadier than wall time on a shared machine), the load, and quillon's
peak memory.

    bench/media_info_bench.py [--runs N] [path/to/quillon]   (default: build-rel/bin/quillon)

Use a build without sanitizers (-DCMAKE_BUILD_TYPE=Release).
Targets: ratio <= 1.0 on every file; peak memory <= 64 MB on the 60-minute file.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

RATE = 44100
CHANNELS = 2
FILES = (
    ("noise.mp3", 600, ["-c:a", "libmp3lame", "-b:a", "320k"]),
    ("noise.flac", 600, ["-c:a", "flac"]),
    ("noise.m4a", 600, ["-c:a", "aac", "-b:a", "256k"]),
    ("noise.wav", 600, ["-c:a", "pcm_s16le"]),
    ("hour.flac", 3600, ["-c:a", "flac"]),
)


def run(argv):
    """Wall time of one run, its CPU time, and its peak resident size in bytes."""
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
    return dt, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024  # kilobytes on Linux


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def main():
    args = sys.argv[1:]
    runs = 5
    if args[:1] == ["--runs"]:
        runs = max(1, int(args[1]))
        args = args[2:]
    quillon = args[0] if args else "build-rel/bin/quillon"
    with tempfile.TemporaryDirectory(prefix="quillon-bench-") as d:
        ok = True
        for name, secs, codec in FILES:
            path = os.path.join(d, name)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            f"anoisesrc=color=pink:amplitude=0.5:r={RATE}:d={secs}",
                            "-ac", str(CHANNELS)] + codec + [path], check=True)
            qs, fs, qc, fc, mem = [], [], [], [], 0
            l0 = load()
            for _ in range(runs):
                t, c, m = run([quillon, "--media-info", path])
                qs.append(t)
                qc.append(c)
                mem = max(mem, m)
                t, c, _ = run(["ffmpeg", "-v", "quiet", "-i", path, "-f", "null", "-"])
                fs.append(t)
                fc.append(c)
            l1 = load()
            q, f = statistics.median(qs), statistics.median(fs)
            ratio = q / f
            cpu = statistics.median(qc) / statistics.median(fc)
            long = secs >= 3600
            met = mem <= 64e6 if long else ratio <= 1.0
            ok = ok and met
            print(f"{name:11} {secs // 60:3d} min  quillon {q:6.3f} s  ffmpeg {f:6.3f} s  ratio {ratio:4.2f}  "
                  f"cpu ratio {cpu:4.2f}  peak memory {mem / 1e6:6.1f} MB  load {l0:.1f}-{l1:.1f}  {'met' if met else 'NOT met'}")
            os.remove(path)
        print("targets met" if ok else "targets NOT met")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
