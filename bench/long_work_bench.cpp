// Work on a 60-minute stereo 48 kHz document against the tools users know, run
// side by side, five rounds alternating, medians reported as ratios:
// - Normalize and Fade In of 15 minutes through the window's commands (the
//   work thread, the longest pause of the interface thread while it runs and
//   lands, and the undo) against `sox gain -n` and `sox fade` of the same 15
//   minutes as a 24-bit WAV file, and against a plain copy of the 15 minutes
//   (the memory's speed), each run in turn with ours; Remove DC of the same
//   15 minutes against sox's one-pole high-pass at its pole run forward and
//   then backward (`highpass -1 2 reverse highpass -1 2 reverse`);
// - MP3 export of the hour against `lame -q 0 -b 192` of it as a WAV file, and
//   Ogg Vorbis against `oggenc -b 192`, with the export's peak memory
//   (resident high-water mark of the process, which holds the document)
//   against the sound's own size.
// The machine's load is reported beside them (`cat /proc/loadavg`), and the
// CPU time of each side (this process's, the tool's as a child), which a
// shared machine disturbs less than the wall clock.
// The edits also give the undo's longest interface-thread pause and its whole
// time, and the process's peak resident memory during the edit against the
// sound's own size (the document itself is 1.0 of it). File > Save of the
// hour at 24 bits (against `sox` copying the file it wrote) and a jump of two
// steps in Edit > History give their whole times and longest pauses too, as do
// Save and autosave of the hour in place with a backup copy of the file, and a
// paste of 15 minutes onto the multitrack.
// While the hour plays, a gain of one second gives the longest pause of the
// interface thread until the edited sound plays (the live swap), against
// re-making all its frames on that thread; File > Save Selection of 30 minutes
// gives its longest pause against copying and writing them on that thread.
// The first Play of the hour gives the time from the key to the device playing
// its sound (the output opened beforehand, as at start-up), the longest pause
// of the interface thread until all its frames are at hand, and the time to
// make those frames on the interface thread, as before. $QUILLON_BENCH_AUDIO=jack
// plays through a JACK server (its dummy backend) instead of the null device.
// A session of four tracks each playing the hour gives the same for its first
// Play, and the longest pause until a clip gain changed while it plays is heard,
// against mixing the session on the interface thread, as before.
// Preview of 15 minutes of the hour through the 11-band graphic equaliser and
// through the built-in equaliser unit gives the time from the click to the
// device playing its sound, the longest pause of the interface thread (polled
// as frames would) while it is made, the time until a slider change half a
// second in is heard (the source is still being read then) and one two seconds
// later, and the time until all of it is made; against the whole render on the
// interface thread, as before.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

#include "bench_app.h"
#include "bench_util.h"
#include "core/audio.h"
#include "core/editor.h"
#include "core/export.h"
#include "app/app.h"
#include "fx/fx_app.h"
#include "fx/model/fx_ui.h"
#include "plugins/plugins.h"
#include "platform/audio_io.h"

namespace {

using benchutil::load1;
using benchutil::median;
using benchutil::peak_rss;
using benchutil::reset_peak;
using benchutil::rounds;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 48000;
constexpr size_t kQuarter = size_t(kRate) * 900;

// Rounds of each comparison (5), and the minutes of sound the exports write
// (the whole hour): $QUILLON_BENCH_ROUNDS and $QUILLON_BENCH_EXPORT_MINUTES
// shorten a run on a busy machine.
size_t export_frames() { return benchutil::export_frames(kRate); }

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Rig {
  benchutil::TempDir home;
  std::unique_ptr<QuillonApp> a;
  std::string dir = benchutil::files_dir();
  Rig() {
    a = benchutil::headless_app(home);
    a->prefs.autosave = prefs::Autosave::Off;
    a->docs.emplace_back("hour.wav", benchutil::hour_stereo(kRate));
    a->cur = 0;
  }
  editor::Doc& doc() { return a->docs[0]; }
};

Rig& rig() {
  static Rig r;
  return r;
}

// Our median, theirs and the ratio, as counters named after both.
void versus(benchmark::State& st, const std::string& ours, const std::vector<double>& a, const std::string& theirs,
            const std::vector<double>& b) {
  st.counters[ours + "_s"] = median(a);
  st.counters[theirs + "_s"] = median(b);
  st.counters[ours + "_ratio"] = median(a) / median(b);
}

struct Run {
  double total = 0, stall = 0, undo = 0, undo_stall = 0, cpu = 0, mem = 0;
};

// CPU seconds (user and system) of this process, or of its waited-for children.
double cpu_secs(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Polls running work a millisecond apart as frames would; the longest poll.
double drain() {
  Rig& r = rig();
  double stall = 0;
  while (r.a->long_work.work) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto p0 = Clock::now();
    r.a->poll_work(false);
    stall = std::max(stall, secs(p0, Clock::now()));
  }
  return stall;
}

// A quick operation on minutes 20 to 35 through the window's command, with the
// interface's polls a millisecond apart as frames would be.
Run ours(uint8_t op, float x) {
  Rig& r = rig();
  r.doc().sel = editor::FrameRange{kRate * 1200, kRate * 1200 + kQuarter};
  Run out;
  reset_peak();
  const double c0 = cpu_secs(RUSAGE_SELF);
  const auto t0 = Clock::now();
  r.a->fx(op, x);
  out.stall = secs(t0, Clock::now());
  out.stall = std::max(out.stall, drain());
  out.total = secs(t0, Clock::now());
  out.cpu = cpu_secs(RUSAGE_SELF) - c0;
  out.mem = double(peak_rss()) / double(r.doc().buf.bytes());
  const auto u0 = Clock::now();
  r.a->undo();
  out.undo_stall = secs(u0, Clock::now());
  out.undo_stall = std::max(out.undo_stall, drain());
  out.undo = secs(u0, Clock::now());
  return out;
}

// A command that may run behind the progress window, through to its end: the
// whole time and the longest pause of the interface thread.
std::pair<double, double> through(const std::function<void()>& command) {
  const auto t0 = Clock::now();
  command();
  double stall = secs(t0, Clock::now());
  stall = std::max(stall, drain());
  return {secs(t0, Clock::now()), stall};
}

// Save of the whole hour at 24 bits, in place, through File > Save.
std::pair<double, double> save_hour() {
  Rig& r = rig();
  r.doc().path = r.dir + "/saved.wav";
  r.doc().bits = 24;
  r.doc().dirty = true;
  r.a->prefs.backup = false;  // the save alone, no copy of the last one kept
  return through([&] { r.a->save(false); });
}

// File > Save of the hour in place with backups on: the copy of the file on
// disk is made on the save's work thread first.
std::pair<double, double> save_hour_with_backup() {
  Rig& r = rig();
  r.doc().dirty = true;
  r.a->prefs.backup = true;
  r.a->prefs.backup_max_mb = 100000;
  const auto out = through([&] { r.a->save(false); });
  r.a->prefs.backup = false;
  return out;
}

// Autosave of the hour in place with backups on, polled a millisecond apart as
// frames would: the whole time and the longest call on the interface thread.
std::pair<double, double> autosave_hour() {
  Rig& r = rig();
  r.doc().dirty = true;
  ++r.doc().revision;
  r.a->prefs.backup = true;
  r.a->prefs.autosave = prefs::Autosave::Min1;
  r.a->autosaves.last_autosave = Clock::now() - std::chrono::seconds(61);
  const auto t0 = Clock::now();
  double stall = 0;
  do {
    const auto p0 = Clock::now();
    r.a->autosave(false);
    stall = std::max(stall, secs(p0, Clock::now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (r.a->autosaves.autosave_run);
  r.a->prefs.autosave = prefs::Autosave::Off;
  r.a->prefs.backup = false;
  return {secs(t0, Clock::now()), stall};
}

// Paste of 15 minutes onto the multitrack, converted to the session's rate.
std::pair<double, double> multi_paste_quarter() {
  Rig& r = rig();
  r.a->documents.clipboard = r.doc().buf.slice(0, kQuarter);
  r.a->sessions.multitrack = true;
  const auto out = through([&] { r.a->paste(); });
  r.a->sessions.multitrack = false;
  r.a->project.undo();
  r.a->documents.clipboard.reset();
  return out;
}

// Edit > History two steps back over Normalize and Fade In of the 15 minutes,
// and two forward; the edits are taken back afterwards.
std::pair<double, double> history_jumps() {
  Rig& r = rig();
  r.doc().sel = editor::FrameRange{kRate * 1200, kRate * 1200 + kQuarter};
  through([&] { r.a->fx(audio::OP_NORMALIZE, -1.0f); });
  through([&] { r.a->fx(audio::OP_FADE_IN, 0); });
  const auto back = through([&] { r.a->history_jump(-2); });
  const auto forward = through([&] { r.a->history_jump(2); });
  through([&] { r.a->history_jump(-2); });
  return {std::max(back.first, forward.first), std::max(back.second, forward.second)};
}

// Wall seconds of the tool, and its CPU seconds into `cpu` when given.
double timed(const std::vector<std::string>& argv, double* cpu = nullptr) {
  const double c0 = cpu_secs(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  if (benchutil::run(argv) != 0) return -1;
  if (cpu) *cpu = cpu_secs(RUSAGE_CHILDREN) - c0;
  return secs(t0, Clock::now());
}

// A plain copy of the 15 minutes into new planes, as an undo copy is made:
// the memory's speed, the reference the edits are held to.
double copy_quarter() {
  Rig& r = rig();
  const size_t lo = kRate * 1200;
  const auto t0 = Clock::now();
  std::vector<audio::Plane> c = audio::copy_range(r.doc().buf, lo, lo + kQuarter);
  benchmark::DoNotOptimize(c.data());
  return secs(t0, Clock::now());
}

void BM_LongRangeEdits(benchmark::State& st) {
  Rig& r = rig();
  const std::string wav = r.dir + "/quarter.wav";
  {
    audio::Buffer q = r.doc().buf.slice(kRate * 1200, kRate * 1200 + kQuarter);
    if (!audio::write_wav_samples(q, wav, audio::WavSample::I24).ok()) return st.SkipWithError("no WAV");
  }
  std::vector<double> norm, fade, sox_norm, sox_fade, copy, stall, undo, undo_stall, mem, loads;
  std::vector<double> norm_cpu, fade_cpu, sox_norm_cpu, sox_fade_cpu;
  std::vector<double> dc, sox_dc, dc_cpu, sox_dc_cpu, dc_mem, dc_stall;
  double first_mem = 0;
  r.doc().redo_stack.clear();
  for (auto _ : st) {
    for (int round = 0; round < rounds(); ++round) {
      double snc = 0, sfc = 0;
      loads.push_back(load1());
      const Run n = ours(audio::OP_NORMALIZE, -1.0f);
      if (round == 0) first_mem = n.mem;
      const double sn = timed({"sox", wav, r.dir + "/n.wav", "gain", "-n", "-1"}, &snc);
      copy.push_back(copy_quarter());
      const Run f = ours(audio::OP_FADE_IN, 0);
      const double sf = timed({"sox", wav, r.dir + "/f.wav", "fade", "t", "900"}, &sfc);
      copy.push_back(copy_quarter());
      // Remove DC is a one-pole DC blocker run forward, then backward, after
      // the mean is taken off: sox's one-pole high-pass at the same pole
      // (2 Hz at this rate), through the range and back through it reversed,
      // is the nearest equal work (it takes no mean off, which is one read
      // pass fewer; its reverse keeps the samples in a temporary file).
      double sdc = 0;
      const Run d = ours(audio::OP_REMOVE_DC, 0);
      const double sd = timed({"sox", wav, r.dir + "/d.wav", "highpass", "-1", "2", "reverse", "highpass", "-1", "2",
                               "reverse"},
                              &sdc);
      copy.push_back(copy_quarter());
      if (sn < 0 || sf < 0 || sd < 0) return st.SkipWithError("sox failed");
      dc.push_back(d.total), sox_dc.push_back(sd), dc_cpu.push_back(d.cpu), sox_dc_cpu.push_back(sdc);
      dc_mem.push_back(d.mem), dc_stall.push_back(d.stall);
      norm.push_back(n.total), fade.push_back(f.total), sox_norm.push_back(sn), sox_fade.push_back(sf);
      norm_cpu.push_back(n.cpu), fade_cpu.push_back(f.cpu), sox_norm_cpu.push_back(snc), sox_fade_cpu.push_back(sfc);
      stall.push_back(std::max(n.stall, f.stall)), undo.push_back(std::max(n.undo, f.undo));
      undo_stall.push_back(std::max(n.undo_stall, f.undo_stall)), mem.push_back(std::max(n.mem, f.mem));
    }
  }
  versus(st, "normalize", norm, "sox_gain", sox_norm);
  versus(st, "fade", fade, "sox_fade", sox_fade);
  versus(st, "normalize_cpu", norm_cpu, "sox_gain_cpu", sox_norm_cpu);
  versus(st, "fade_cpu", fade_cpu, "sox_fade_cpu", sox_fade_cpu);
  st.counters["copy_s"] = median(copy);
  st.counters["normalize_copy_ratio"] = median(norm) / median(copy);
  st.counters["fade_copy_ratio"] = median(fade) / median(copy);
  versus(st, "remove_dc", dc, "sox_highpass_both_ways", sox_dc);
  versus(st, "remove_dc_cpu", dc_cpu, "sox_highpass_both_ways_cpu", sox_dc_cpu);
  st.counters["remove_dc_copy_ratio"] = median(dc) / median(copy);
  st.counters["remove_dc_peak_mem_ratio"] = *std::max_element(dc_mem.begin(), dc_mem.end());
  st.counters["remove_dc_max_stall_s"] = *std::max_element(dc_stall.begin(), dc_stall.end());
  st.counters["max_stall_s"] = *std::max_element(stall.begin(), stall.end());
  st.counters["undo_s"] = median(undo);
  st.counters["undo_max_stall_s"] = *std::max_element(undo_stall.begin(), undo_stall.end());
  st.counters["edit_peak_mem_ratio"] = *std::max_element(mem.begin(), mem.end());
  // The first round's alone: later rounds start with the step the previous
  // round's undo left to redo (a quarter of the sound), whose room the edit's
  // step takes as it lands.
  st.counters["edit_peak_mem_first_ratio"] = first_mem;
  loads.push_back(load1());
  st.counters["load"] = median(loads);
  st.counters["load_max"] = *std::max_element(loads.begin(), loads.end());
}

void BM_LongEdits(benchmark::State& st) {
  Rig& r = rig();
  std::vector<double> save, sox_copy, save_stall, jump, jump_stall;
  std::vector<double> save_backup, save_backup_stall, autosave, autosave_stall, multi_paste, multi_paste_stall;
  const double l0 = load1();
  for (auto _ : st) {
    for (int round = 0; round < rounds(); ++round) {
      const auto [sv, svs] = save_hour();
      const double sc = timed({"sox", r.doc().path.value_or(""), r.dir + "/copy.wav"});
      const auto [hj, hjs] = history_jumps();
      if (sc < 0) return st.SkipWithError("sox failed");
      save.push_back(sv), sox_copy.push_back(sc), save_stall.push_back(svs);
      const auto [sb, sbs] = save_hour_with_backup();
      const auto [as, ass] = autosave_hour();
      const auto [mp, mps] = multi_paste_quarter();
      save_backup.push_back(sb), save_backup_stall.push_back(sbs), autosave.push_back(as);
      autosave_stall.push_back(ass), multi_paste.push_back(mp), multi_paste_stall.push_back(mps);
      jump.push_back(hj), jump_stall.push_back(hjs);
    }
  }
  versus(st, "save_hour", save, "sox_copy_hour", sox_copy);
  st.counters["save_max_stall_s"] = *std::max_element(save_stall.begin(), save_stall.end());
  auto most = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  st.counters["save_backup_hour_s"] = median(save_backup);
  st.counters["save_backup_max_stall_s"] = most(save_backup_stall);
  st.counters["autosave_hour_s"] = median(autosave);
  st.counters["autosave_max_stall_s"] = most(autosave_stall);
  st.counters["multi_paste_quarter_s"] = median(multi_paste);
  st.counters["multi_paste_max_stall_s"] = most(multi_paste_stall);
  st.counters["history_jump_s"] = median(jump);
  st.counters["history_jump_max_stall_s"] = *std::max_element(jump_stall.begin(), jump_stall.end());
  st.counters["load"] = (l0 + load1()) / 2;
}

void BM_LongExports(benchmark::State& st) {
  Rig& r = rig();
  const std::string wav = r.dir + "/hour.wav";
  // The document holds the sound exported, so memory is measured against it.
  if (export_frames() < r.doc().len()) {
    r.a->docs[0] = editor::Doc("part.wav", r.doc().buf.slice(0, export_frames()));
  }
  if (!audio::write_wav_samples(r.doc().buf, wav, audio::WavSample::I24).ok()) return st.SkipWithError("no WAV");
  const double sound = double(r.doc().buf.bytes());
  std::vector<double> mp3, lame, ogg, oggenc, mem, mp3_cpu, lame_cpu, ogg_cpu, oggenc_cpu;
  export_::Settings m;
  m.format = export_::Format::Mp3;
  m.kbps = 192;
  export_::Settings o = m;
  o.format = export_::Format::Ogg;
  const double l0 = load1();
  for (auto _ : st) {
    for (int round = 0; round < rounds(); ++round) {
      const audio::Buffer& b = r.doc().buf;
      reset_peak();
      double c0 = cpu_secs(RUSAGE_SELF);
      auto t0 = Clock::now();
      if (!export_::export_(b.chans.data(), b.channels(), b.rate, r.dir + "/ours.mp3", m).ok())
        return st.SkipWithError("MP3 export failed");
      mp3.push_back(secs(t0, Clock::now()));
      mp3_cpu.push_back(cpu_secs(RUSAGE_SELF) - c0);
      mem.push_back(double(peak_rss()) / sound);
      double lc = 0, vc = 0;
      const double l = timed({"lame", "--quiet", "-q", "0", "-b", "192", wav, r.dir + "/lame.mp3"}, &lc);
      reset_peak();
      c0 = cpu_secs(RUSAGE_SELF);
      t0 = Clock::now();
      if (!export_::export_(b.chans.data(), b.channels(), b.rate, r.dir + "/ours.ogg", o).ok())
        return st.SkipWithError("Ogg export failed");
      ogg.push_back(secs(t0, Clock::now()));
      ogg_cpu.push_back(cpu_secs(RUSAGE_SELF) - c0);
      mem.push_back(double(peak_rss()) / sound);
      const double v = timed({"oggenc", "--quiet", "-b", "192", "-o", r.dir + "/oggenc.ogg", wav}, &vc);
      if (l < 0 || v < 0) return st.SkipWithError("lame or oggenc failed (packages lame, vorbis-tools)");
      lame.push_back(l), oggenc.push_back(v), lame_cpu.push_back(lc), oggenc_cpu.push_back(vc);
    }
  }
  versus(st, "mp3", mp3, "lame_q0", lame);
  versus(st, "ogg", ogg, "oggenc", oggenc);
  // CPU seconds of the encoders (ours: every thread of this process).
  versus(st, "mp3_cpu", mp3_cpu, "lame_q0_cpu", lame_cpu);
  versus(st, "ogg_cpu", ogg_cpu, "oggenc_cpu", oggenc_cpu);
  // The same as the median of each round's ratio, ours against the tool run
  // right after it, which a load changing between rounds disturbs less.
  auto paired = [&](const char* key, const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> q;
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) q.push_back(a[k] / b[k]);
    st.counters[key] = median(q);
  };
  paired("mp3_paired_ratio", mp3, lame);
  paired("ogg_paired_ratio", ogg, oggenc);
  paired("mp3_cpu_paired_ratio", mp3_cpu, lame_cpu);
  paired("ogg_cpu_paired_ratio", ogg_cpu, oggenc_cpu);
  st.counters["peak_mem_ratio"] = *std::max_element(mem.begin(), mem.end());
  st.counters["load"] = (l0 + load1()) / 2;
}

// Polls `poll` a millisecond apart as frames would until `done`; the longest poll.
double polled(const std::function<void()>& poll, const std::function<bool()>& done) {
  double stall = 0;
  while (!done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto p0 = Clock::now();
    poll();
    stall = std::max(stall, secs(p0, Clock::now()));
  }
  return stall;
}

void BM_LongSwapAndSaveSelection(benchmark::State& st) {
  Rig& r = rig();
  QuillonApp& a = *r.a;
  editor::Doc& d = r.doc();
  a.cur = 0;
  a.playback.playing_doc = 0;
  a.playback.playing = app::Playing::Editor;
  {
    engine::FramesRef f = a.doc_frames(d);
    std::lock_guard lk(a.engine.shared->mu);
    a.engine.shared->st.data = f;
  }
  a.playback.played_revision = d.revision;
  platform::panels::Panels& panels = a.asks.panels;
  std::destroy_at(&panels);
  std::construct_at(&panels, platform::panels::Backend::Scripted);
  const size_t half = size_t(kRate) * 1800;
  std::vector<double> swap_stall, swap_total, swap_old, sel_stall, sel_total, sel_old;
  const double l0 = load1();
  for (auto _ : st) {
    for (int round = 0; round < rounds(); ++round) {
      d.sel = editor::FrameRange{kRate * 600, kRate * 601};
      d.apply(audio::OP_GAIN, 1.0f);  // as a selection-gain drag lands while it plays
      auto t0 = Clock::now();
      swap_stall.push_back(polled([&] { a.live_swap(); }, [&] { return a.playback.played_revision == d.revision; }));
      swap_total.push_back(secs(t0, Clock::now()));
      t0 = Clock::now();
      { const engine::Frames again = engine::frames_of(d.buf); benchmark::DoNotOptimize(again.data()); }
      swap_old.push_back(secs(t0, Clock::now()));

      d.sel = editor::FrameRange{kRate * 600, kRate * 600 + half};
      platform::panels::Answer ans;
      ans.cancelled = false;
      ans.paths = {r.dir + "/selection.wav"};
      panels.script(std::move(ans));
      const auto [tot, stall] = through([&] {
        a.save_selection();
        a.poll_panels();
      });
      sel_total.push_back(tot), sel_stall.push_back(stall);
      t0 = Clock::now();
      if (!audio::save_wav(d.buf.slice(kRate * 600, kRate * 600 + half), r.dir + "/old.wav", false).ok())
        return st.SkipWithError("no WAV");
      sel_old.push_back(secs(t0, Clock::now()));
    }
  }
  a.playback.playing = app::Playing::Nothing;
  st.counters["swap_max_stall_s"] = *std::max_element(swap_stall.begin(), swap_stall.end());
  st.counters["swap_until_heard_s"] = median(swap_total);
  st.counters["swap_on_interface_thread_s"] = median(swap_old);
  st.counters["save_sel_max_stall_s"] = *std::max_element(sel_stall.begin(), sel_stall.end());
  st.counters["save_sel_s"] = median(sel_total);
  st.counters["save_sel_on_interface_thread_s"] = median(sel_old);
  st.counters["load"] = (l0 + load1()) / 2;
}

// Opens the output beforehand, as at start-up; a device that does not open is
// reported by the first play.
void warm(QuillonApp& a) {
  a.engine.warm_up();
  for (const auto t = Clock::now(); !a.engine.output_ready() && secs(t, Clock::now()) < 10;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct FirstPlay {
  double heard = 0, all = 0, stall = 0;
};

// Play from `start`: the time from the key until the device has played past it,
// until `done` (polled as frames would), and the longest pause of this thread
// meanwhile; nothing when the device failed.
std::optional<FirstPlay> first_play(QuillonApp& a, double start, const std::function<void()>& poll,
                                    const std::function<bool()>& done) {
  FirstPlay r;
  const auto t0 = Clock::now();
  a.start_play();
  if (a.engine.err) return std::nullopt;
  r.stall = secs(t0, Clock::now());
  while (a.engine.pos() <= start && secs(t0, Clock::now()) < 10)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  r.heard = secs(t0, Clock::now());
  r.stall = std::max(r.stall, polled(poll, done));
  r.all = secs(t0, Clock::now());
  return r;
}

void BM_LongFirstPlay(benchmark::State& st) {
  Rig& r = rig();
  QuillonApp& a = *r.a;
  editor::Doc& d = r.doc();
  a.cur = 0;
  d.sel.reset();
  const char* dev = std::getenv("QUILLON_BENCH_AUDIO");
  if (dev && std::string(dev) == "jack") platform::audio_io::use_backend(platform::audio_io::Backend::PortAudio, "jack");
  warm(a);
  std::vector<double> heard, stall, all, old;
  const double l0 = load1();
  for (auto _ : st) {
    for (int round = 0; round < rounds(); ++round) {
      a.playback.played_frames = {};  // never played before
      d.cursor = size_t(kRate) * 60 * size_t(5 + 10 * round);
      const auto f = first_play(a, double(d.cursor), [&] { a.live_swap(); }, [&] { return !a.playback.played_window; });
      if (!f) return st.SkipWithError(a.engine.err->c_str());
      heard.push_back(f->heard), all.push_back(f->all), stall.push_back(f->stall);
      a.stop();
      const auto t1 = Clock::now();
      { const engine::Frames f = engine::frames_of(d.buf); benchmark::DoNotOptimize(f.data()); }
      old.push_back(secs(t1, Clock::now()));
    }
  }
  st.counters["key_to_sound_s"] = median(heard);
  st.counters["key_to_sound_worst_s"] = *std::max_element(heard.begin(), heard.end());
  st.counters["first_play_max_stall_s"] = *std::max_element(stall.begin(), stall.end());
  st.counters["all_frames_at_hand_s"] = median(all);
  st.counters["frames_on_interface_thread_s"] = median(old);
  st.counters["load"] = (l0 + load1()) / 2;
}

struct Preview {
  double heard = 0, stall = 0, change_heard = 0, later_change_heard = 0, all = 0;
};

// Polls the preview as frames would, a millisecond apart, until `done`; the
// longest poll, or nothing after `limit` seconds.
std::optional<double> preview_polled(QuillonApp& a, const std::function<bool()>& done, double limit) {
  double stall = 0;
  for (const auto t = Clock::now(); !done();) {
    if (secs(t, Clock::now()) > limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto p0 = Clock::now();
    a.poll_previews(false);
    stall = std::max(stall, secs(p0, Clock::now()));
  }
  return stall;
}

// Preview of `fx` over the selection, a change to `changed` half a second in
// (while the source is still being read) and to `later` two seconds after.
std::optional<Preview> preview_once(QuillonApp& a, const fx_ui::FxWin& fx, const fx_ui::FxWin& changed,
                                    const fx_ui::FxWin& later) {
  Preview r;
  const auto t0 = Clock::now();
  a.toggle_preview(fx_app::preview::Win{fx});
  r.stall = secs(t0, Clock::now());
  auto pause = preview_polled(a, [&] { return a.preview.on && a.engine.pos() > 0; }, 30);
  if (!pause) return std::nullopt;
  r.heard = secs(t0, Clock::now());
  r.stall = std::max(r.stall, *pause);
  pause = preview_polled(a, [&] { return secs(t0, Clock::now()) > r.heard + 0.5; }, 30);
  if (!pause) return std::nullopt;
  r.stall = std::max(r.stall, *pause);
  // The window's host asks each frame, as the slider has moved; the time until
  // the changed sound takes over.
  auto change = [&](const fx_ui::FxWin& to) -> std::optional<double> {
    const auto t1 = Clock::now();
    const std::string sig = fx_app::signature(fx_app::preview::Win{to});
    pause = preview_polled(a, [&] {
      const auto p0 = Clock::now();
      a.live_preview(fx_app::preview::Win{to});
      r.stall = std::max(r.stall, secs(p0, Clock::now()));
      return a.preview.sig == sig;
    }, 30);
    if (!pause) return std::nullopt;
    r.stall = std::max(r.stall, *pause);
    return secs(t1, Clock::now());
  };
  const std::optional<double> first_change = change(changed);
  if (!first_change) return std::nullopt;
  r.change_heard = *first_change;
  const auto t2 = Clock::now();
  pause = preview_polled(a, [&] { return secs(t2, Clock::now()) > 2; }, 30);
  if (!pause) return std::nullopt;
  r.stall = std::max(r.stall, *pause);
  const std::optional<double> second_change = change(later);
  if (!second_change) return std::nullopt;
  r.later_change_heard = *second_change;
  pause = preview_polled(a, [&] { return a.preview_made(); }, 120);
  if (!pause) return std::nullopt;
  r.all = secs(t0, Clock::now());
  r.stall = std::max(r.stall, *pause);
  const auto t3 = Clock::now();
  a.stop_preview();
  r.stall = std::max(r.stall, secs(t3, Clock::now()));
  return r;
}

void BM_LongPreview(benchmark::State& st) {
  Rig& r = rig();
  QuillonApp& a = *r.a;
  a.plugin_list.plugins = plugins::catalog::list();
  a.cur = 0;
  r.doc().sel = editor::FrameRange{kRate * 1200, kRate * 1200 + kQuarter};
  warm(a);
  fx_ui::FxWin eq = fx_ui::FxWin::graphic(11), unit = fx_ui::FxWin::unit_graphic();
  auto& g = std::get<fx_ui::FxWin::Graphic>(eq.v).gains;
  for (size_t k = 0; k < g.size(); ++k) g[k] = k % 2 ? 3.0f : -3.0f;
  auto& ug = std::get<fx_ui::FxWin::UnitGraphic>(unit.v).gains;
  for (size_t k = 0; k < ug.size(); ++k) ug[k] = k % 2 ? 2.0f : -2.0f;
  const struct {
    const char* name;
    fx_ui::FxWin fx;
  } cases[] = {{"eq11", eq}, {"eq_unit", unit}};
  const double l0 = load1();
  for (auto _ : st) {
    for (const auto& c : cases) {
      std::vector<double> heard, stall, change, later_change, all;
      fx_ui::FxWin changed = c.fx, later = c.fx;
      for (auto [w, band] : {std::pair{&changed, 3}, std::pair{&later, 5}}) {
        if (auto* k = std::get_if<fx_ui::FxWin::Graphic>(&w->v)) k->gains[band] = 8;
        if (auto* k = std::get_if<fx_ui::FxWin::UnitGraphic>(&w->v)) k->gains[band] = 8;
      }
      for (int round = 0; round < rounds(); ++round) {
        const auto p = preview_once(a, c.fx, changed, later);
        if (!p) return st.SkipWithError(fmt::format("{}: the preview did not play ({})", c.name, a.status).c_str());
        heard.push_back(p->heard), stall.push_back(p->stall), change.push_back(p->change_heard);
        later_change.push_back(p->later_change_heard), all.push_back(p->all);
      }
      const std::string n = c.name;
      st.counters[n + "_preview_first_sound_s"] = median(heard);
      st.counters[n + "_preview_first_sound_worst_s"] = *std::max_element(heard.begin(), heard.end());
      st.counters[n + "_preview_max_stall_s"] = *std::max_element(stall.begin(), stall.end());
      st.counters[n + "_preview_change_heard_s"] = median(change);
      st.counters[n + "_preview_later_change_heard_s"] = median(later_change);
      st.counters[n + "_preview_all_made_s"] = median(all);
      // As before: the whole selection rendered on the interface thread.
      audio::Buffer dry;
      dry.rate = kRate;
      dry.chans = audio::copy_range(r.doc().buf, kRate * 1200, kRate * 1200 + kQuarter);
      const auto t = Clock::now();
      if (!c.fx.apply(dry, 0, dry.len(), a.plugin_list.plugins)) return st.SkipWithError("render failed");
      st.counters[n + "_preview_on_interface_thread_s"] = secs(t, Clock::now());
    }
  }
  a.engine.stop();
  st.counters["load"] = (l0 + load1()) / 2;
}

void BM_LongSessionPlay(benchmark::State& st) {
  Rig& r = rig();
  QuillonApp& a = *r.a;
  multitrack::Project& p = a.project;
  p = multitrack::Project::empty(kRate, 2, 24);
  const multitrack::SourceRef src = p.make_source(r.doc().buf);
  for (int t = 0; t < 4; ++t) {
    p.add_track(fmt::format("Track {}", t + 1));
    p.add_clip_over(size_t(t), "hour", src, 0);
  }
  a.sessions.multitrack = true;
  warm(a);
  std::vector<double> heard, stall, all, remix_stall, remix, old;
  const double l0 = load1();
  for (auto _ : st) {
    for (int round = 0; round < rounds(); ++round) {
      p.playhead = uint64_t(kRate) * 60 * uint64_t(5 + 10 * round);
      const auto f = first_play(a, double(p.playhead), [&] { a.live_mix(); }, [&] { return !a.playback.played_mix_window; });
      if (!f) return st.SkipWithError(a.engine.err->c_str());
      heard.push_back(f->heard), all.push_back(f->all), stall.push_back(f->stall);

      // A clip's gain changed while it plays, as its slider lands.
      const engine::FramesRef before = a.engine.shared->st.data;
      p.tracks[1].clips[0].gain_db = -float(round + 1);
      p.mix_changed = true;
      auto t0 = Clock::now();
      remix_stall.push_back(polled([&] { a.live_mix(); }, [&] {
        std::lock_guard lk(a.engine.shared->mu);
        return a.engine.shared->st.data != before;
      }));
      remix.push_back(secs(t0, Clock::now()));
      a.stop();
      a.live_mix();
      t0 = Clock::now();
      { auto m = p.mix(); benchmark::DoNotOptimize(m); }
      old.push_back(secs(t0, Clock::now()));
    }
  }
  a.sessions.multitrack = false;
  p = multitrack::Project::empty(kRate, 2, 24);
  st.counters["session_key_to_sound_s"] = median(heard);
  st.counters["session_key_to_sound_worst_s"] = *std::max_element(heard.begin(), heard.end());
  st.counters["session_first_play_max_stall_s"] = *std::max_element(stall.begin(), stall.end());
  st.counters["session_all_mixed_s"] = median(all);
  st.counters["remix_max_stall_s"] = *std::max_element(remix_stall.begin(), remix_stall.end());
  st.counters["remix_until_heard_s"] = median(remix);
  st.counters["mix_on_interface_thread_s"] = median(old);
  st.counters["load"] = (l0 + load1()) / 2;
}

}  // namespace

BENCHMARK(BM_LongPreview)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LongSessionPlay)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LongFirstPlay)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LongSwapAndSaveSelection)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LongRangeEdits)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LongEdits)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LongExports)->Iterations(1)->Unit(benchmark::kSecond);
