#!/usr/bin/env python3
"""CPU spent drawing the window while a long export runs behind its progress window.

Runs `quillon --open long.wav --export-to out.EXT --screenshot s.png`: the scripted
export runs to its end, then the picture ends the program. Every 0.05 s it reads
the CPU time of each of the program's threads from /proc; over the export's span
(its temporary file's first sighting to the finished file) it sums the drawing
threads (the interface thread and Mesa's llvmpipe threads) against every other
thread (the export's worker and any encoder threads) and prints the ratio. Needs a display; without one it
runs itself again under xvfb-run.

    bench/export_draw_cpu.py [--minutes M] [--format wav|mp3|ogg] [path/to/quillon]
                                              (default: build-rel/bin/quillon)
Target: drawing at most 10 % of the export's CPU.
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import wave


def long_wav(path, minutes):
    frames = int(48000 * 60 * minutes)
    block = struct.pack("<hh", 3000, -3000) * 48000
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        for _ in range(frames // 48000):
            w.writeframes(block)


def threads(pid):
    out = {}
    tck = os.sysconf("SC_CLK_TCK")
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                s = f.read()
            name = s[s.index("(") + 1:s.rindex(")")]
            rest = s[s.rindex(")") + 2:].split()
            out[int(tid)] = (name, (int(rest[11]) + int(rest[12])) / tck)
    except (FileNotFoundError, ProcessLookupError, ValueError):
        pass
    return out


def main():
    args = sys.argv[1:]
    if not os.environ.get("DISPLAY") and not os.environ.get("QUILLON_BENCH_XVFB"):
        env = dict(os.environ, QUILLON_BENCH_XVFB="1")
        sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", sys.executable] + sys.argv, env=env))
    minutes, fmt = 10.0, "wav"
    while args and args[0].startswith("--"):
        if args[0] == "--minutes":
            minutes = float(args[1])
        elif args[0] == "--format":
            fmt = args[1]
        args = args[2:]
    prog = args[0] if args else "build-rel/bin/quillon"
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "long.wav")
        long_wav(src, minutes)
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "c"), XDG_CACHE_HOME=os.path.join(home, "k"),
                   XDG_DATA_HOME=os.path.join(home, "d"), QUILLON_AUDIO="null")
        out = os.path.join(tmp, "out." + fmt)
        t0 = time.monotonic()
        p = subprocess.Popen([prog, "--open", src, "--export-to", out, "--screenshot", os.path.join(tmp, "s.png")],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The export's span: from its temporary file's first sighting to the finished
        # file. The opening before it and the picture after it are not counted.
        start = end = None
        last = {}
        while p.poll() is None:
            now = threads(p.pid)
            if now:
                last.update(now)
                names = os.listdir(tmp)
                if start is None and any(n.startswith((".out.", "out.")) for n in names):
                    start = dict(last)
                if start is not None and end is None and os.path.exists(out) and not any(n.endswith(".part") for n in names):
                    end = dict(last)
            time.sleep(0.05)
        wall = time.monotonic() - t0
        end = end or last
        start = start or {}

        def draws(tid, name):
            return tid == p.pid or name.startswith("llvmpipe")

        def spent(tid):
            return end[tid][1] - start.get(tid, (None, 0.0))[1]

        # The export's CPU is every other thread's over the span (an encoder may use
        # several); the busiest one alone is shown as well.
        workers = {tid: spent(tid) for tid, (n, _) in end.items() if not draws(tid, n)}
        work = sum(workers.values())
        busiest = max(workers.values(), default=0.0)
        ui = spent(p.pid) if p.pid in end else 0.0
        drawing = sum(spent(tid) for tid, (n, _) in end.items() if draws(tid, n))
        ok = os.path.exists(out)
        print(f"{minutes:g} min 48 kHz stereo to {fmt}: wall {wall:.1f} s, export span seen: {bool(start)}, "
              f"export threads {work:.2f} s CPU (busiest {busiest:.2f} s), drawing {drawing:.2f} s CPU "
              f"(interface thread {ui:.2f} s, llvmpipe {drawing - ui:.2f} s) = "
              f"{100 * drawing / work if work else float('nan'):.1f} % of the export, file written: {ok}")


if __name__ == "__main__":
    main()
