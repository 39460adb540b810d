#!/usr/bin/env python3
"""Times the start of the window: process start to the first frame on screen.

Compares it with a bare GLFW window with an OpenGL 3.3 context that clears and
shows one frame (built here with the C compiler), and with `quillon --media-info`
on a 0.1 s WAV file (the fixed cost of starting the program and reading a file). Runs each several times and prints
the best and the median wall times, with the machine's load. Needs a display;
without one it runs itself again under xvfb-run.

    bench/startup_bench.py [--runs N] [--bad-lv2] [--first-start] [path/to/quillon [other/quillon]]
                                              (default: build-rel/bin/quillon)

With --bad-lv2 the temporary home holds crafted LV2 bundles in ~/.lv2 (port
indices of 2^32-1, -1 and 2e9, 200,000 nested blank nodes, a FIFO manifest, a
manifest linked to /dev/zero), and every start finds the scan cache gone, so it
scans them all. Target with them: under 2 s to the first frame.

With --first-start every start finds the scan cache gone, as the very first one
does, and scans the machine's bundles (their scanners run beside the window).

With two programs the runs alternate between them, so both see the same load
(a busy machine slows every start several times over). Where the time goes:
QUILLON_TRACE_STARTUP=1 prints timestamps of the start-up steps on stderr.

Use a build without sanitizers (-DCMAKE_BUILD_TYPE=Release).
Target: the first frame within 0.1 s of the bare window's (medians of alternating runs).
Each also reports the processor time it spent to its first frame (every thread,
llvmpipe's included), which a loaded machine changes far less than the wall time.
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import wave



BARE_WINDOW = r"""
#include <GLFW/glfw3.h>
#include <stdio.h>
#include <sys/resource.h>
int main(void) {
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* w = glfwCreateWindow(1320, 820, "bare", NULL, NULL);
  if (!w) return 1;
  glfwMakeContextCurrent(w);
  glfwSwapInterval(0);
  glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glfwSwapBuffers(w);
  glfwPollEvents();
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  fprintf(stderr, "first frame drawn, cpu %.3f s\n", ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
          (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
  fflush(stderr);
  while (!glfwWindowShouldClose(w)) glfwWaitEvents();
  return 0;
}
"""


def build_bare(folder):
    src = os.path.join(folder, "bare.c")
    exe = os.path.join(folder, "bare-window")
    with open(src, "w") as f:
        f.write(BARE_WINDOW)
    subprocess.run(["cc", "-O2", src, "-o", exe, "-lglfw", "-lGL"], check=True)
    return exe


def short_wav(path):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(struct.pack("<h", 1000) * 2 * 4410)


PREFIXES = ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
            "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
            "@prefix doap: <http://usefulinc.com/ns/doap#> .\n")


def bad_bundles(home):
    lv2 = os.path.join(home, ".lv2")

    def bundle(name, body):
        d = os.path.join(lv2, name)
        os.makedirs(d)
        with open(os.path.join(d, "manifest.ttl"), "w") as f:
            f.write(PREFIXES + "<urn:crafted:x> a lv2:Plugin ; lv2:binary <x.so> ; rdfs:seeAlso <x.ttl> .\n")
        with open(os.path.join(d, "x.ttl"), "w") as f:
            f.write(PREFIXES + "<urn:crafted:x> a lv2:Plugin ; doap:name \"X\" ; " + body + " .\n")

    def port(index):
        return ("lv2:port [ a lv2:InputPort, lv2:AudioPort ; lv2:index " + index +
                " ; lv2:symbol \"in\" ; lv2:name \"In\" ]")

    for name, index in (("index-max", "4294967295"), ("index-neg", "-1"), ("index-huge", "2000000000")):
        bundle(name + ".lv2", port(index))
    bundle("nested.lv2", "lv2:q " + "[ lv2:p " * 200000 + "] " * 200000)
    os.makedirs(os.path.join(lv2, "fifo.lv2"))
    os.mkfifo(os.path.join(lv2, "fifo.lv2", "manifest.ttl"))
    os.makedirs(os.path.join(lv2, "zero.lv2"))
    os.symlink("/dev/zero", os.path.join(lv2, "zero.lv2", "manifest.ttl"))


def forget_scan(home):
    try:
        os.remove(os.path.join(home, "cache", "Quillon", "plugin-scan.txt"))
    except FileNotFoundError:
        pass


def env_for(home):
    e = dict(os.environ)
    e.update(HOME=home, XDG_CONFIG_HOME=home + "/cfg", XDG_DATA_HOME=home + "/data",
             XDG_CACHE_HOME=home + "/cache", QUILLON_AUDIO="null", QUILLON_NOTE_FIRST_FRAME="1")
    e.pop("LV2_PATH", None)  # the bundles of the home folder are scanned
    return e


def media_info(exe, wav, env):
    t0 = time.perf_counter()
    subprocess.run([exe, "--media-info", wav], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


def first_frame(exe, env, args=("--spectral",), cpu=None, ui_cpu=None):
    # A flag keeps the start-up update check off the network. The processor time
    # the program says it spent to its first frame goes to `cpu`.
    t0 = time.perf_counter()
    p = subprocess.Popen([exe, *args], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    try:
        for line in p.stderr:
            if line.startswith("first frame drawn"):
                t = time.perf_counter() - t0
                if cpu is not None and ", cpu " in line:
                    cpu.append(float(line.split(", cpu ")[1].split()[0]))
                if ui_cpu is not None and ", interface thread " in line:
                    ui_cpu.append(float(line.split(", interface thread ")[1].split()[0]))
                return t
        raise RuntimeError("the window ended before its first frame")
    finally:
        p.kill()
        p.wait()


def warm_up(exe, env, home):
    """One start that runs until its plug-in scan has written the cache (bounded):
    the starts measured are later starts, not a first one killed mid-scan each time."""
    cache = os.path.join(home, "cache", "Quillon", "plugin-scan.txt")
    p = subprocess.Popen([exe, "--spectral"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while not os.path.exists(cache) and time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.1)
    finally:
        p.kill()
        p.wait()


def load():
    try:
        with open("/proc/loadavg") as f:
            return f.read().split()[0]
    except OSError:
        return "?"


def main():
    args = sys.argv[1:]
    runs = 7
    bad = False
    first = False
    while args and args[0] in ("--runs", "--bad-lv2", "--first-start"):
        if args[0] == "--bad-lv2":
            bad = True
            args = args[1:]
        elif args[0] == "--first-start":
            first = True
            args = args[1:]
        else:
            runs = max(1, int(args[1]))
            args = args[2:]
    exes = args[:2] or ["build-rel/bin/quillon"]
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24",
                               sys.executable, __file__, "--runs", str(runs)] + (["--bad-lv2"] if bad else []) +
                  (["--first-start"] if first else []) + exes)
    target = 2.0
    with tempfile.TemporaryDirectory() as home:
        wav = os.path.join(home, "short.wav")
        short_wav(wav)
        if bad:
            bad_bundles(home)
        env = env_for(home)
        bare = build_bare(home)
        first_frame(bare, env, ())
        for exe in exes:
            warm_up(exe, env, home)
        loads = [load()]
        times = {exe: ([], [], [], []) for exe in exes}
        bare_times, bare_cpu = [], []
        for _ in range(runs):
            bare_times.append(first_frame(bare, env, (), bare_cpu))
            for exe in exes:
                times[exe][0].append(media_info(exe, wav, env))
                if bad or first:
                    forget_scan(home)
                times[exe][1].append(first_frame(exe, env, cpu=times[exe][2], ui_cpu=times[exe][3]))
        loads.append(load())
    print(f"load average (1 min) {loads[0]} before, {loads[1]} after")
    bare_med = statistics.median(bare_times)
    print(f"  {'bare GLFW window':18s} best {min(bare_times):.3f} s  median {bare_med:.3f} s")
    if bare_cpu:
        print(f"  {'  its cpu time':18s} best {min(bare_cpu):.3f} s  median {statistics.median(bare_cpu):.3f} s")
    for exe in exes:
        if len(exes) > 1:
            print(exe)
        mi, ff, cpu, ui_cpu = times[exe]
        for name, t in (("media-info 0.1 s", mi), ("first frame", ff)):
            print(f"  {name:18s} best {min(t):.3f} s  median {statistics.median(t):.3f} s")
        if cpu:
            print(f"  {'  its cpu time':18s} best {min(cpu):.3f} s  median {statistics.median(cpu):.3f} s")
            if ui_cpu:
                print(f"  {'  interface thread':18s} best {min(ui_cpu):.3f} s  median {statistics.median(ui_cpu):.3f} s")
            if bare_cpu:
                print(f"  cpu time to the first frame minus the bare window's: "
                      f"{statistics.median(cpu) - statistics.median(bare_cpu):.3f} s (medians)")
        med = statistics.median(ff)
        if bad:
            print(f"  first frame with the crafted LV2 bundles, scan cache removed before each start;"
                  f" target under {target} s: {'met' if max(ff) < target else 'NOT met'} (slowest {max(ff):.3f} s)")
        else:
            print(f"  first frame minus media-info: {med - statistics.median(mi):.3f} s;"
                  f" minus the bare window: {med - bare_med:.3f} s, ratio {med / bare_med:.2f};"
                  f" target within 0.1 s: {'met' if med - bare_med <= 0.1 else 'NOT met'}")


if __name__ == "__main__":
    main()
