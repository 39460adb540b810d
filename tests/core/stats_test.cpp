// The statistics rows and the averaged spectrum, checked against sox's own
// figures on signals it made and against exact signals.
#include "core/stats.h"

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/fixtures.h"
#include "core/audio.h"
#include "core/editor.h"
#include "platform/process.h"

namespace {

// Lookup by label only: the map sorts its keys, so a test of row order has to read the Rows value
// itself.
std::map<std::string, std::string> as_map(const stats::Rows& rows) {
  return {rows.begin(), rows.end()};
}

// The square wave takes its sign from the count of half periods passed, not from the sign of the
// sine, which rounding makes unreliable at the zero crossings. At 100 Hz and 48000 Hz a half
// period is 240 samples: samples 0 to 239 give 0, which is even and so +amp, and sample 240 gives
// exactly 1 and so -amp.
audio::Plane wave_of(size_t n, double freq, uint32_t rate, float amp, bool square = false) {
  audio::Plane p(n);
  for (size_t i = 0; i < n; ++i) {
    const double v = std::sin(2 * M_PI * freq * double(i) / rate);
    const bool up = size_t(2 * freq * double(i) / rate) % 2 == 0;
    p[i] = amp * float(square ? (up ? 1 : -1) : v);
  }
  return p;
}

editor::Doc doc_of(std::vector<audio::Plane> planes, uint32_t rate) {
  return editor::Doc("t", audio::Buffer{std::move(planes), rate});
}

// sox's stats columns (Overall, then one per channel) for a row name.
std::vector<double> sox_row(const std::string& err, const std::string& name) {
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, so a name that occurs further
    // along does not count.
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream vs(line.substr(name.size()));
    std::vector<double> v;
    // Extraction stops at the first word that is not a number, or at the end of the line.
    for (double x; vs >> x;) v.push_back(x);
    return v;
  }
  // A row that is not found gives an empty vector.
  return {};
}

// stod reads the leading number and ignores the unit after it, so "-12.04 dB" gives -12.04; text
// that does not start with a number throws.
double number_in(const std::string& s) { return std::stod(s); }

TEST(Stats, MatchSoxOnItsOwnSignals) {
  if (!fixtures::on_path("sox")) GTEST_SKIP() << "no sox";
  fixtures::TempDir dir;
  struct Sig {
    std::vector<std::string> make;  // after "sox -n -r 48000 -b 32 -e floating-point <file>"
    size_t chans;
  } sigs[] = {
      {{"synth", "2", "sine", "1000", "vol", "-6dB", "dcshift", "0.1"}, 1},
      {{"synth", "2", "sine", "1000", "sine", "250", "vol", "-6dB", "dcshift", "0.1", "remix", "1",
        "2v0.5"},
       2},
  };
  for (const Sig& s : sigs) {
    const std::string path = dir / ("s" + std::to_string(s.chans) + ".wav");
    std::vector<std::string> argv{"sox", "-n", "-r", "48000", "-c", std::to_string(s.chans), "-b",
                                  "32", "-e", "floating-point", path};
    argv.insert(argv.end(), s.make.begin(), s.make.end());
    ASSERT_TRUE(fixtures::ok(argv));
    auto st = platform::process::run({"sox", path, "-n", "stats"});
    ASSERT_TRUE(st.ok() && st->status == 0);
    const auto dc = sox_row(st->err, "DC offset"), pk = sox_row(st->err, "Pk lev dB"),
               rms = sox_row(st->err, "RMS lev dB");
    // One channel has a single column; two channels have three, because Overall comes first.
    ASSERT_EQ(pk.size(), s.chans == 1 ? 1u : 3u) << st->err;

    auto buf = audio::load(path);
    ASSERT_TRUE(buf.ok()) << buf.error();
    const editor::Doc d("s", std::move(buf->buf));
    const auto m = as_map(stats::rows(d));
    for (size_t c = 0; c < s.chans; ++c) {
      // Skips the Overall column: in the stereo file channel 0 is compared with column 1 and
      // channel 1 with column 2.
      const size_t col = s.chans == 1 ? 0 : c + 1;
      const std::string name = stats::chan_name(c, s.chans);
      EXPECT_NEAR(number_in(m.at(name + " peak")), pk[col], 0.05) << name;
      EXPECT_NEAR(number_in(m.at(name + " RMS")), rms[col], 0.05) << name;
      EXPECT_NEAR(number_in(m.at(name + " DC offset")), dc[col], 1e-4) << name;
    }
    // 2 s at 48000 Hz. The count is in frames, so the stereo file shows the same number as the
    // mono one.
    EXPECT_EQ(m.at("Samples"), "96000");
    EXPECT_EQ(m.at("Duration"), "00:00:02.000");
    EXPECT_EQ(m.at("Sample rate"), "48000 Hz");
  }
}

TEST(Stats, LevelsOfExactSignals) {
  struct Case {
    audio::Plane p;
    const char *peak, *rms, *dc;
  } cases[] = {
      {wave_of(48000, 100, 48000, 1, true), "0.00 dB", "0.00 dB", "0.00000"},
      {wave_of(48000, 100, 48000, 1), "0.00 dB", "-3.01 dB", "0.00000"},
      {audio::Plane(1000, 0.0f), "-120.00 dB", "-120.00 dB", "0.00000"},
      {audio::Plane(1000, 0.25f), "-12.04 dB", "-12.04 dB", "0.25000"},
  };
  // A square wave's RMS equals its peak, a sine's is 1/√2 of it (-3.01 dB), and a constant 0.25 is
  // 20·log10(0.25) = -12.04 dB. Silence has no logarithm and shows the -120 dB floor.
  for (const Case& c : cases) {
    const auto m = as_map(stats::rows(doc_of({c.p}, 48000)));
    EXPECT_EQ(m.at("Mono peak"), c.peak);
    EXPECT_EQ(m.at("Mono RMS"), c.rms);
    EXPECT_EQ(m.at("Mono DC offset"), c.dc);
  }
  // A NaN sample counts as silence instead of spoiling every figure.
  audio::Plane n(1000, 0.5f);
  // The bad sample still counts in the divisor: 999 × 0.5 / 1000 = 0.4995.
  n[10] = NAN;
  const stats::Level l = stats::measure(n);
  EXPECT_FLOAT_EQ(l.peak, 0.5f);
  EXPECT_NEAR(l.mean, 0.4995, 1e-9);
  // 0.000001 is exactly where the floor lies, 20·log10(1e-6) = -120; a value just above it must
  // not be clamped.
  EXPECT_FLOAT_EQ(stats::db(0.000001f), -120);
  EXPECT_GT(stats::db(0.0000011f), -120);
}

TEST(Stats, RowsInOrderWithSelectionBeatsAndTimecode) {
  editor::Doc d = doc_of({audio::Plane(44100, 0.1f), audio::Plane(44100, -0.1f)}, 44100);
  d.sel = {{22050, 44100}};
  d.tempo = 120.0f;
  // Beat numbers run 1, 2, 3, 4 and repeat, so 16 markers make 4 bars. The last one is at frame
  // 15000, before the selection starts at 22050, so the row counts markers of the whole sound.
  for (int i = 0; i < 16; ++i) d.beats.push_back({uint64_t(i) * 1000, uint8_t(i % 4 + 1)});
  d.timecode = media::Timecode{};
  const stats::Rows r = stats::rows(d);
  std::vector<std::string> labels;
  for (const auto& [l, v] : r) labels.push_back(l);
  const std::vector<std::string> want{"Range",        "Duration",        "Samples",
                                      "Sample rate",  "Left peak",       "Left RMS",
                                      "Left DC offset", "Right peak",    "Right RMS",
                                      "Right DC offset", "Tempo",        "Beat markers",
                                      "Timecode (start)", "Timecode (selection)"};
  EXPECT_EQ(labels, want);
  const auto m = as_map(r);
  EXPECT_EQ(m.at("Range"), "Selection");
  EXPECT_EQ(m.at("Duration"), "00:00:00.500");
  EXPECT_EQ(m.at("Samples"), "22050");
  EXPECT_EQ(m.at("Right DC offset"), "-0.10000");
  EXPECT_EQ(m.at("Tempo"), "120.0 BPM");
  EXPECT_EQ(m.at("Beat markers"), "16 (4 bars of 4)");
  // The expected text is built with the timecode's own methods, so this checks how the row is put
  // together, not how a timecode is formatted.
  EXPECT_EQ(m.at("Timecode (start)"), d.timecode->at(0) + " @ " + d.timecode->rate_label());
  EXPECT_EQ(m.at("Timecode (selection)"), d.timecode->at(0.5) + " → " + d.timecode->at(1.0));

  // With no selection, tempo, beats or timecode set, the tempo row stays with a hint in place of a
  // value, while the beat and timecode rows are absent.
  editor::Doc q = doc_of({audio::Plane(10), audio::Plane(10), audio::Plane(10), audio::Plane(10)}, 8000);
  const auto mq = as_map(stats::rows(q));
  EXPECT_EQ(mq.at("Range"), "Whole file");
  EXPECT_TRUE(mq.count("Ch 1 peak") && mq.count("Ch 4 DC offset"));
  EXPECT_EQ(mq.at("Tempo"), "—  (Detect Beats…)");
  EXPECT_FALSE(mq.count("Beat markers") || mq.count("Timecode (start)"));
}

TEST(Stats, ZeroRateAndEmptySoundShowZero) {
  // A duration computed as frames / rate would divide by zero here.
  editor::Doc d = doc_of({audio::Plane(500, 0.5f)}, 0);
  EXPECT_EQ(as_map(stats::rows(d)).at("Duration"), "00:00:00.000");
  editor::Doc e = doc_of({audio::Plane()}, 44100);
  const auto m = as_map(stats::rows(e));
  EXPECT_EQ(m.at("Samples"), "0");
  EXPECT_EQ(m.at("Mono peak"), "-120.00 dB");
  // Even with no samples the result has its full length, half the default size of 4096, with each
  // bin at the floor.
  const std::vector<float> sp = stats::spectrum(e);
  ASSERT_EQ(sp.size(), 2048u);
  for (float v : sp) ASSERT_EQ(v, -120.0f);
}

TEST(Spectrum, FrameStarts) {
  // Frames of 4096 samples start every 2048. The 20th starts at 38,912 and ends at 43,008, inside
  // the sound.
  const auto a = stats::spectrum_starts(44100);
  ASSERT_EQ(a.size(), 20u);  // the 21st would end at 45,056
  EXPECT_EQ(a[1], 2048u);
  EXPECT_EQ(a.back(), 19u * 2048);
  // A long sound is limited to 64 frames spread over its length: the step is 26,460,000 / 64 =
  // 413,437.5, rounded down.
  const auto b = stats::spectrum_starts(26'460'000);
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(b[1], 413'437u);
  EXPECT_EQ(b.back(), 63u * 413'437);
  // A sound shorter than one frame still gets a start at 0, and one of exactly 4096 samples has no
  // room for a second.
  EXPECT_EQ(stats::spectrum_starts(1000), std::vector<size_t>{0});
  EXPECT_EQ(stats::spectrum_starts(4096), std::vector<size_t>{0});
}

TEST(Spectrum, SinePeaksOnItsBinAtEverySize) {
  const uint32_t rate = 48000;
  const audio::Buffer b{{wave_of(rate, 1000, rate, 0.5f)}, rate};
  for (size_t size : {1024u, 2048u, 4096u, 8192u}) {
    const std::vector<float> sp = stats::spectrum(b, 0, b.len(), size);
    ASSERT_EQ(sp.size(), size / 2);
    const size_t peak = size_t(std::max_element(sp.begin(), sp.end()) - sp.begin());
    // The nearest bin to 1000 × size / rate: 21.33 gives 21 at size 1024, and 170.67 gives 171 at
    // 8192.
    EXPECT_EQ(peak, size_t(std::lround(1000.0 * double(size) / rate))) << size;
  }
  // Exactly on bin 12 at 44.1 kHz, full scale: 0 dB there.
  const audio::Buffer c{{wave_of(44100, 12.0 * 44100 / 4096, 44100, 1)}, 44100};
  // Bins are 44100 / 4096 = 10.77 Hz apart, so this tone is at about 129.2 Hz. Falling exactly on
  // a bin, it shows the scaling without loss between bins; bin 40 checks that little leaks far
  // from the tone.
  const std::vector<float> sc = stats::spectrum(c, 0, c.len());
  EXPECT_NEAR(sc[12], 0, 0.05);
  EXPECT_LT(sc[40], -40);
  // The mono mix: opposite channels cancel.
  audio::Plane l = wave_of(8000, 500, 44100, 0.5f), r = l;
  for (float& v : r) v = -v;
  for (float v : stats::spectrum(audio::Buffer{{l, r}, 44100}, 0, 8000)) ASSERT_EQ(v, -120.0f);
  EXPECT_TRUE(stats::spectrum(c, 0, c.len(), 1000).empty());  // not a power of two
}

}  // namespace
