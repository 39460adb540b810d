#include "core/export.h"

#include <signal.h>
#include <sys/resource.h>

#include <cmath>

#include <gtest/gtest.h>

#include "base/i18n.h"
#include "base/progress.h"
#include "base/fileio.h"

#include "wav_test_util.h"

using audio::Buffer;
using audio::Plane;
using export_::Format;
using export_::Settings;
using namespace testutil;

namespace {

Buffer tones(size_t ch, size_t frames, uint32_t rate) {
  Buffer b;
  b.rate = rate;
  b.chans.assign(ch, Plane(frames));
  for (size_t c = 0; c < ch; c++)
    for (size_t i = 0; i < frames; i++)
      b.chans[c][i] = 0.5f * std::sin(2.0f * float(M_PI) * 440.0f * float(c + 1) * float(i) / float(rate));
  return b;
}

Settings settings(Format f, size_t ch, uint32_t rate, uint32_t kbps, uint8_t bits = 0) {
  Settings s;
  s.format = f;
  s.channels = ch;
  s.rate = rate;
  s.kbps = kbps;
  s.bits = export_::WavDepth(bits);
  return s;
}

bool have_lame() { return export_::lame::open({export_::lame::LIBRARY}).ok(); }

// A sweep per channel whose level drops to `quiet` for two of every three
// bursts of 3000 frames, so encoders meet attacks and uneven demands.
Buffer bursts(size_t ch, size_t frames, uint32_t rate, float quiet) {
  Buffer src;
  src.rate = rate;
  src.chans.assign(ch, Plane(frames));
  for (size_t i = 0; i < frames; ++i) {
    const float t = float(i) / float(rate);
    for (size_t k = 0; k < ch; ++k)
      src.chans[k][i] = 0.4f * std::sin(2.0f * float(M_PI) * (200.0f + 300.0f * t * float(k + 1)) * t) *
                        ((i / 3000) % 3 == 0 ? 1.0f : quiet);
  }
  return src;
}

// A byte sink appending to `v`.
export_::lame::Sink into(std::vector<uint8_t>& v) {
  return [&v](const uint8_t* p, size_t n) -> Status {
    v.insert(v.end(), p, p + n);
    return {};
  };
}

}  // namespace

TEST(ExportSettings, OutRate) {
  struct Case {
    Format f;
    uint32_t rate, src, want;
  } cases[] = {
      {Format::Mp3, 0, 96000, 48000}, {Format::Mp3, 0, 46050, 44100}, {Format::Mp3, 0, 44100, 44100},
      {Format::Mp3, 14000, 44100, 12000},  // a tie: the lower rate
      {Format::Mp3, 1000, 44100, 8000},    {Format::Mp3, 0, 0, 8000},
      {Format::Wav, 0, 96000, 96000},      {Format::Wav, 22222, 96000, 22222},
      {Format::Ogg, 0, 96000, 96000},
  };
  for (const Case& c : cases) {
    Settings s = settings(c.f, 0, c.rate, 192);
    EXPECT_EQ(s.out_rate(c.src), c.want) << c.rate << " " << c.src;
  }
}

TEST(ExportSettings, Describe) {
  Buffer mono = tones(1, 10, 46050), six = tones(6, 10, 96000), none;
  none.rate = 44100;
  EXPECT_EQ(settings(Format::Wav, 0, 0, 192, 0).describe(mono), "WAV · 16-bit · 46050 Hz · mono");
  EXPECT_EQ(settings(Format::Wav, 0, 0, 192, 1).describe(six), "WAV · 24-bit · 96000 Hz · stereo");
  EXPECT_EQ(settings(Format::Wav, 1, 8000, 192, 2).describe(six), "WAV · 32-bit float · 8000 Hz · mono");
  EXPECT_EQ(settings(Format::Wav, 0, 0, 192, 0).describe(none), "WAV · 16-bit · 44100 Hz · mono");
  EXPECT_EQ(settings(Format::Mp3, 0, 0, 200).describe(mono), "MP3 · 200 kbit/s · 44100 Hz · mono");
  EXPECT_EQ(settings(Format::Mp3, 2, 0, 72).describe(six), "MP3 · 72 kbit/s · 48000 Hz · stereo");
  EXPECT_EQ(settings(Format::Ogg, 0, 0, 160).describe(six), "Ogg Vorbis · ~160 kbit/s · 96000 Hz · stereo");
  // The summary line is composed of translated words.
  i18n::LANG = i18n::Lang::Fr;
  EXPECT_EQ(settings(Format::Wav, 0, 0, 192, 1).describe(six), "WAV · 24 bits · 96000 Hz · stéréo");
  EXPECT_EQ(settings(Format::Wav, 1, 8000, 192, 2).describe(six), "WAV · 32 bits flottant · 8000 Hz · mono");
  i18n::LANG = i18n::Lang::En;
}

TEST(ExportSettings, LameBitRates) {
  std::pair<uint32_t, uint32_t> cases[] = {{0, 64},    {72, 64},   {73, 96},   {104, 96},  {105, 128},
                                           {144, 128}, {145, 160}, {177, 192}, {200, 192}, {209, 224},
                                           {241, 256}, {288, 256}, {289, 320}, {9999, 320}};
  for (auto [in, out] : cases) EXPECT_EQ(export_::lame_kbps(in), out) << in;
}

// Generated sound exported with a table of settings, read back by ffprobe (and, for
// Ogg Vorbis, decoded by ffmpeg).
TEST(Export, FormatsReadBack) {
  if (!on_path("ffprobe") || !on_path("ffmpeg")) GTEST_SKIP() << "ffprobe/ffmpeg not installed";
  const bool lame = have_lame();
  TempDir dir;
  // Six channels at 96 kHz: 1 s, and 3 s for Ogg Vorbis (ffmpeg does not trim the end
  // of a stream whose audio fits in one page).
  Buffer src = tones(6, 96000, 96000), src3 = tones(6, 96000 * 3, 96000);
  struct Case {
    const char* name;
    Settings s;
    const char* codec;
    int channels;
    int rate;
    int bit_rate;  // 0: not checked
  } cases[] = {
      {"a.wav", settings(Format::Wav, 0, 0, 192, 0), "pcm_s16le", 6, 96000, 0},
      {"b.wav", settings(Format::Wav, 2, 44100, 192, 1), "pcm_s24le", 2, 44100, 0},
      {"c.wav", settings(Format::Wav, 1, 0, 192, 2), "pcm_f32le", 1, 96000, 0},
      {"a.mp3", settings(Format::Mp3, 0, 0, 200), "mp3", 2, 48000, 192000},
      {"b.mp3", settings(Format::Mp3, 1, 46050, 72), "mp3", 1, 44100, 64000},
      {"c.mp3", settings(Format::Mp3, 2, 22050, 320), "mp3", 2, 22050, 0},
      // Left to itself LAME would lower the rate at this bit rate.
      {"d.mp3", settings(Format::Mp3, 2, 48000, 64), "mp3", 2, 48000, 64000},
      {"a.ogg", settings(Format::Ogg, 0, 48000, 128), "vorbis", 2, 48000, 128000},
      {"b.ogg", settings(Format::Ogg, 1, 22050, 16), "vorbis", 1, 22050, 32000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.s.format == Format::Mp3 && !lame) continue;
    std::string path = dir / c.name;
    const Buffer& in = c.s.format == Format::Ogg ? src3 : src;
    Status st = export_::export_(in, path, c.s);
    ASSERT_TRUE(st.ok()) << st.error();
    auto m = ffprobe(path);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)["codec_name"], c.codec);
    EXPECT_EQ((*m)["channels"], std::to_string(c.channels));
    EXPECT_EQ((*m)["sample_rate"], std::to_string(c.rate));
    if (c.bit_rate) {
      EXPECT_EQ((*m)["bit_rate"], std::to_string(c.bit_rate));
    }
    if (c.s.format == Format::Mp3) {
      // ffprobe's duration counts every frame from the first; the decoder trims the
      // encoder delay and padding that LAME's Info frame records.
      double dur = std::stod((*m)["format.duration"]) - std::stod((*m)["format.start_time"]);
      EXPECT_NEAR(dur, 1.0, 1152.0 / c.rate);
      auto dec = ffmpeg_decode(path);
      ASSERT_TRUE(dec.has_value());
      EXPECT_NEAR(double(dec->size()) / c.channels, double(c.rate), 1152);
      if (c.channels == 1) {
        EXPECT_EQ((*m)["channel_layout"], "mono");
      }
    }
    if (c.s.format == Format::Ogg) {
      // Checked by decoding: the exact length, and the tones of channels 0 and 1.
      auto dec = ffmpeg_decode(path);
      ASSERT_TRUE(dec.has_value());
      Buffer want = in.conform(size_t(c.channels), uint32_t(c.rate));
      ASSERT_EQ(dec->size(), want.len() * size_t(c.channels));
      double err = 0, sig = 0;
      for (size_t i = 0; i < want.len(); i++)
        for (int ch = 0; ch < c.channels; ch++) {
          double w = want.chans[size_t(ch)][i], d = (*dec)[i * size_t(c.channels) + size_t(ch)] - w;
          err += d * d, sig += w * w;
        }
      EXPECT_GT(10 * std::log10(sig / err), 15.0);
    }
  }
  if (!lame) GTEST_SKIP() << "libmp3lame.so.0 not installed";
}

TEST(Export, NothingToExport) {
  TempDir dir;
  Buffer empty = tones(2, 0, 44100), none;
  for (Format f : {Format::Wav, Format::Mp3, Format::Ogg}) {
    EXPECT_EQ(export_::export_(empty, dir / "x", settings(f, 0, 0, 128)).error(), "Nothing to export");
    EXPECT_EQ(export_::export_(none, dir / "x", settings(f, 0, 0, 128)).error(), "Nothing to export");
  }
  EXPECT_TRUE(dir.names().empty());
}

// A bad rate is refused before any file is touched.
TEST(Export, OggBadRateTouchesNothing) {
  TempDir dir;
  Buffer b = tones(1, 100, 44100);
  b.rate = 0;
  EXPECT_EQ(export_::write_ogg(b, dir / "new.ogg", 128).error(), "Bad sample rate");
  EXPECT_TRUE(dir.names().empty());
  write_file(dir / "old.ogg", {'o', 'l', 'd'});
  EXPECT_EQ(export_::export_(b, dir / "old.ogg", settings(Format::Ogg, 0, 0, 128)).error(), "Bad sample rate");
  EXPECT_EQ(read_file(dir / "old.ogg"), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

// Whatever the format, a write failing halfway leaves the earlier file as it was and
// no partial file beside it.
TEST(Export, FailedWriteKeepsTheOriginal) {
  const bool lame = have_lame();
  TempDir dir;
  Buffer b = tones(2, 44100 * 3, 44100);
  for (Format f : {Format::Wav, Format::Mp3, Format::Ogg}) {
    if (f == Format::Mp3 && !lame) continue;
    SCOPED_TRACE(int(f));
    std::string p = dir / "out";
    write_file(p, {'o', 'l', 'd'});
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto prev = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = 2000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    Status s = export_::export_(b, p, settings(f, 0, 0, 128));
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(s.error(), fileio::sys_error(EFBIG));
    EXPECT_EQ(read_file(p), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out"});

    EXPECT_EQ(export_::export_(b, dir / "no/such/dir.x", settings(f, 0, 0, 128)).error(),
              fileio::sys_error(ENOENT));
  }
  if (!lame) GTEST_SKIP() << "libmp3lame.so.0 not installed";
}

// Beside the executable first, then the system's search path; a damaged file is
// passed over like a missing one.
TEST(Mp3Library, SearchOrder) {
  auto sys = export_::lame::open({export_::lame::LIBRARY});
  if (!sys.ok()) GTEST_SKIP() << "libmp3lame.so.0 not installed";
  TempDir dir;
  std::filesystem::create_directories(dir.path / "app/bin");
  std::filesystem::create_directories(dir.path / "app/lib");
  std::string bin = dir / "app/bin";
  std::vector<std::string> c = export_::lame::search_paths(bin);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], bin + "/../lib/libmp3lame.so.0");
  EXPECT_EQ(c[1], bin + "/libmp3lame.so.0");
  EXPECT_EQ(c[2], "libmp3lame.so.0");

  // Nothing beside the executable: the system's copy.
  EXPECT_EQ(export_::lame::open(c)->path, "libmp3lame.so.0");
  // A damaged file in lib/ and a good one beside the executable: the good one.
  write_file(c[0], {'n', 'o', 't', ' ', 'E', 'L', 'F'});
  std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libmp3lame.so.0", c[1]);
  EXPECT_EQ(export_::lame::open(c)->path, c[1]);
  // Found nowhere: the message names the library and how to install it.
  auto none = export_::lame::open({dir / "nothing/libmp3lame.so.0"});
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("libmp3lame.so.0"), std::string::npos);
  EXPECT_NE(none.error().find("package manager"), std::string::npos);
  auto r = export_::lame::encode({Plane(100)}, 44100, 128, {dir / "nothing/libmp3lame.so.0"});
  EXPECT_EQ(r.error(), none.error());
}

TEST(Mp3Library, MissingFunction) {
  // A library that loads but is not LAME.
  auto r = export_::lame::encode({Plane(100)}, 44100, 128, {"libm.so.6"});
  EXPECT_EQ(r.error(), "MP3 encoder: lame_init missing");
}

TEST(Mp3Encode, LengthAndErrors) {
  if (!have_lame()) GTEST_SKIP() << "libmp3lame.so.0 not installed";
  // 20,000 frames: two whole blocks and a part, then the flush.
  auto mono = export_::lame::encode({Plane(20000, 0.25f)}, 44100, 128);
  ASSERT_TRUE(mono.ok()) << mono.error();
  // 128 kbit/s, 20,000 frames plus encoder delay and padding: about 8 KB.
  EXPECT_GT(mono->size(), 7000u);
  EXPECT_LT(mono->size(), 10000u);
  EXPECT_EQ((*mono)[0], 0xFF);
  // The first frame is LAME's Info frame, filled in.
  std::string head(mono->begin(), mono->begin() + 200);
  EXPECT_NE(head.find("Info"), std::string::npos);
  EXPECT_NE(head.find("LAME"), std::string::npos);
}

// Segments encoded on several cores and joined give a stream every frame of
// which decodes: the same length as one encoder's (LAME's Info frame rewritten
// for the whole), and sound as close to the source as one encoder's, also
// across the joins.
TEST(Mp3Encode, SegmentsJoinedOnSeveralCores) {
  if (!have_lame()) GTEST_SKIP() << "libmp3lame.so.0 not installed";
  struct Case {
    size_t ch;
    uint32_t rate, kbps;
    size_t frames, seg;
  } cases[] = {
      {2, 48000, 192, 48000 * 8 + 333, 60},  // many joins
      {1, 44100, 128, 44100 * 5, 80},
      {2, 22050, 64, 22050 * 6 + 7, 70},     // frames of 576
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.ch) + " ch");
    // A sweep with bursts, so the reservoir is used unevenly.
    const Buffer src = bursts(c.ch, c.frames, c.rate, 0.3f);
    const float* planes[2] = {src.chans[0].data(), src.chans[c.ch - 1].data()};
    std::vector<uint8_t> par, one;
    auto head = [](std::vector<uint8_t>& v) {
      return [&v](const uint8_t* p, size_t n) -> Status {
        std::copy_n(p, n, v.begin());
        return {};
      };
    };
    bool joined = false;
    Status st = export_::lame::encode_parallel(planes, c.ch, c.frames, c.rate, c.kbps, export_::lame::LIBRARY, 4,
                                               c.seg, into(par), head(par), &joined);
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_TRUE(joined);
    st = export_::lame::encode_to(planes, c.ch, c.frames, c.rate, c.kbps, {export_::lame::LIBRARY}, into(one),
                                  head(one));
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_NEAR(double(par.size()), double(one.size()), double(one.size()) * 0.002);
    TempDir dir;
    write_file(dir / "par.mp3", par);
    write_file(dir / "one.mp3", one);
    auto dp = ffmpeg_decode(dir / "par.mp3");
    auto d1 = ffmpeg_decode(dir / "one.mp3");
    ASSERT_TRUE(dp && d1);
    // The Info frame's delay and padding trim the decoded sound to the source's length.
    EXPECT_NEAR(double(dp->size()), double(c.frames * c.ch), 1152.0 * double(c.ch));
    EXPECT_EQ(dp->size(), d1->size());
    // Worst quarter-second window against the source, for both streams.
    auto worst = [&](const std::vector<float>& dec) {
      double w = 1e9;
      const size_t win = c.rate / 4;
      for (size_t at = 0; at + win <= c.frames && at + win <= dec.size() / c.ch; at += win / 2) {
        double e = 0, s = 0;
        for (size_t i = at; i < at + win; ++i)
          for (size_t k = 0; k < c.ch; ++k) {
            const double x = src.chans[k][i], d = dec[i * c.ch + k] - x;
            e += d * d, s += x * x;
          }
        w = std::min(w, 10 * std::log10(s / std::max(e, 1e-12)));
      }
      return w;
    };
    const double wp = worst(*dp), w1 = worst(*d1);
    EXPECT_GT(wp, 10.0);
    EXPECT_GT(wp, w1 - 3.0) << "no window of the joined stream is much worse than one encoder's";
  }
}

namespace {

// The pages of an Ogg stream, each checked against the framing: the capture
// pattern, one serial number throughout, page numbers in turn, the first page
// alone marked as the stream's start and the last alone as its end, and audio
// granule positions that never go back. Returns the last page's granule
// position, or -1 when a check fails.
int64_t ogg_pages_end(const std::vector<uint8_t>& f, size_t* pages) {
  size_t at = 0, n = 0;
  uint32_t serial = 0;
  int64_t last = 0;
  while (at + 27 <= f.size()) {
    if (std::memcmp(&f[at], "OggS", 4) != 0) return -1;
    const uint8_t flags = f[at + 5];
    int64_t g = 0;
    for (int k = 7; k >= 0; --k) g = g << 8 | f[at + 6 + size_t(k)];
    const uint32_t s = le32(f, at + 14), seq = le32(f, at + 18);
    if (n == 0) serial = s;
    if (s != serial || seq != n || bool(flags & 2) != (n == 0)) return -1;
    const size_t segs = f[at + 26];
    size_t body = 0;
    for (size_t k = 0; k < segs; ++k) body += f[at + 27 + k];
    const size_t next = at + 27 + segs + body;
    if (next > f.size() || bool(flags & 4) != (next == f.size())) return -1;
    if (g != -1) {
      if (g < last) return -1;
      last = g;
    }
    at = next, ++n;
  }
  if (pages) *pages = n;
  return at == f.size() ? last : -1;
}

}  // namespace

// Segments encoded on several cores and joined make one Ogg Vorbis stream: the
// headers once, granule positions running on to the exact length, and sound as
// close to the source as one encoder's, in every short window, the joins
// included. The bursts make the encoders choose short blocks, which moves
// where later blocks fall; in steady tones every encoder's blocks keep where
// they fell after its first ones.
TEST(OggEncode, SegmentsJoinedOnSeveralCores) {
  if (!on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  struct Case {
    size_t ch;
    uint32_t rate, kbps;
    size_t frames, seg;
    size_t steady_from, steady_to;  // frames of steady tones in place of the bursts
  } cases[] = {
      {2, 48000, 192, 48000 * 9 + 333, 70000, 0, 0},  // many joins
      {1, 44100, 128, 44100 * 6, 80000, 0, 0},
      {2, 22050, 64, 22050 * 12 + 7, 50000, 0, 0},
      // Steady tones: long blocks only once past the encoder's first ones.
      {2, 48000, 192, 48000 * 9, 70000, 0, 48000 * 9},
      // Bursts around four seconds of tones: the encoders after the bursts
      // and those started in the tones.
      {2, 48000, 192, 48000 * 9, 70000, 48000 * 3, 48000 * 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.ch) + " ch");
    Buffer src = bursts(c.ch, c.frames, c.rate, 0.1f);
    for (size_t k = 0; k < c.ch; ++k)
      for (size_t i = c.steady_from; i < c.steady_to; ++i)
        src.chans[k][i] = 0.5f * std::sin(0.031f * float(k + 1) * float(i));
    const float* planes[2] = {src.chans[0].data(), src.chans[c.ch - 1].data()};
    std::vector<uint8_t> par, one;
    bool joined = false;
    size_t segments = 0;
    Status st = export_::vorbis::encode_parallel(planes, c.ch, c.frames, c.rate, c.kbps, 77, 4, c.seg, into(par),
                                                 &joined, &segments);
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_TRUE(joined);
    // Every cut is made, in the steady tones too.
    EXPECT_EQ(segments, c.frames / c.seg);
    st = export_::vorbis::encode(planes, c.ch, c.frames, c.rate, c.kbps, 77, into(one));
    ASSERT_TRUE(st.ok()) << st.error();
    size_t pages_par = 0, pages_one = 0;
    EXPECT_EQ(ogg_pages_end(par, &pages_par), int64_t(c.frames));
    EXPECT_EQ(ogg_pages_end(one, &pages_one), int64_t(c.frames));
    // The headers once: the same pages as one encoder's (granule position 0).
    auto head_bytes = [](const std::vector<uint8_t>& f) {
      size_t at = 0;
      while (at + 27 <= f.size() && le32(f, at + 6) == 0 && le32(f, at + 10) == 0) {
        size_t body = 0;
        for (size_t k = 0; k < f[at + 26]; ++k) body += f[at + 27 + k];
        at += 27 + f[at + 26] + body;
      }
      return at;
    };
    const size_t heads = head_bytes(one);
    ASSERT_GT(heads, 0u);
    EXPECT_EQ(head_bytes(par), heads);
    EXPECT_TRUE(std::equal(one.begin(), one.begin() + ptrdiff_t(heads), par.begin()));
    EXPECT_NEAR(double(par.size()), double(one.size()), double(one.size()) * 0.01);
    TempDir dir;
    write_file(dir / "par.ogg", par);
    write_file(dir / "one.ogg", one);
    auto dp = ffmpeg_decode(dir / "par.ogg");
    auto d1 = ffmpeg_decode(dir / "one.ogg");
    ASSERT_TRUE(dp && d1);
    ASSERT_EQ(dp->size(), c.frames * c.ch);
    ASSERT_EQ(d1->size(), c.frames * c.ch);
    // Worst window of 2048 frames against the source, for both streams; a join
    // whose blocks do not meet leaves uncancelled aliasing of the signal's size.
    auto worst = [&](const std::vector<float>& dec) {
      double w = 1e9;
      const size_t win = 2048;
      for (size_t at = 0; at + win <= c.frames; at += win / 2) {
        double e = 0, s = 0;
        for (size_t i = at; i < at + win; ++i)
          for (size_t k = 0; k < c.ch; ++k) {
            const double x = src.chans[k][i], d = dec[i * c.ch + k] - x;
            e += d * d, s += x * x;
          }
        w = std::min(w, 10 * std::log10(std::max(s, 1e-9) / std::max(e, 1e-12)));
      }
      return w;
    };
    const double wp = worst(*dp), w1 = worst(*d1);
    EXPECT_GT(wp, 6.0);
    EXPECT_GT(wp, w1 - 3.0) << "no window of the joined stream is much worse than one encoder's";
  }
}

// A WAV export of a sound as it is is written from its planes where they are:
// the same file as from the buffer, for every resolution and any channel count.
TEST(Export, WavFromPlanesAsFromBuffer) {
  TempDir dir;
  for (size_t ch : {size_t(1), size_t(2), size_t(5)})
    for (uint8_t bits : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
      SCOPED_TRACE(std::to_string(ch) + " ch, code " + std::to_string(bits));
      Buffer b = tones(ch, 300007, 44100);
      b.chans[0][7] = 1.5f;  // clamped alike
      const Settings s = settings(Format::Wav, 0, 0, 192, bits);
      ASSERT_TRUE(export_::export_(b.chans.data(), b.channels(), b.rate, dir / "p.wav", s).ok());
      ASSERT_TRUE(export_::write_wav(b, dir / "b.wav", export_::WavDepth(bits)).ok());
      EXPECT_EQ(read_file(dir / "p.wav"), read_file(dir / "b.wav"));
    }
}

// A stop asked for while the segments are encoded ends the export with the
// stop's text, its encoder threads wound up, and no file.
TEST(OggEncode, StopLeavesNoFile) {
  TempDir dir;
  Buffer b = tones(2, 48000 * 50, 48000);
  int calls = 0;
  progress::Scope scope([&](double) { return ++calls < 3; });
  const Status st = export_::write_ogg(b, dir / "s.ogg", 128);
  EXPECT_EQ(st.error(), progress::STOPPED);
  EXPECT_FALSE(std::filesystem::exists(dir / "s.ogg"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) ADD_FAILURE() << e.path();
}

namespace {

// An Ogg file with each page's serial number and checksum cleared: two exports
// of the same sound differ only in their random serial.
std::vector<uint8_t> without_serial(std::vector<uint8_t> f) {
  size_t at = 0;
  while (at + 27 <= f.size() && std::memcmp(&f[at], "OggS", 4) == 0) {
    std::fill_n(f.begin() + ptrdiff_t(at + 14), 4, 0);
    std::fill_n(f.begin() + ptrdiff_t(at + 22), 4, 0);
    size_t body = 0;
    for (size_t k = 0; k < f[at + 26]; ++k) body += f[at + 27 + k];
    at += 27 + f[at + 26] + body;
  }
  return f;
}

// The channels and rate an export writes, worked out apart from the export.
std::pair<size_t, uint32_t> written_as(const Settings& s, size_t ch, uint32_t rate) {
  if (s.format == Format::Wav && s.channels == 0) return {ch, s.rate ? s.rate : rate};
  return {s.channels ? std::min<size_t>(s.channels, 2) : std::min<size_t>(ch, 2), s.out_rate(rate)};
}

std::vector<const float*> pointers(const Buffer& b) {
  std::vector<const float*> p;
  for (const Plane& c : b.chans) p.push_back(c.data());
  return p;
}

}  // namespace

// An export that changes the rate or the channels converts as the encoder reads
// the sound: the same file as the sound converted whole first, then written.
TEST(Export, ConvertedAsReadAsFromAWholeCopy) {
  struct Case {
    Format f;
    size_t src_ch;
    uint32_t src_rate;
    size_t ch;
    uint32_t rate;
    uint8_t bits;
  } cases[] = {
      {Format::Wav, 2, 48000, 2, 44100, 0}, {Format::Wav, 2, 48000, 1, 0, 1},  // down; a mix
      {Format::Wav, 3, 44100, 0, 22050, 2}, {Format::Wav, 1, 22050, 2, 48000, 1},
      {Format::Mp3, 2, 48000, 2, 44100, 0}, {Format::Mp3, 2, 44100, 1, 0, 0},
      {Format::Mp3, 1, 96000, 2, 0, 0},     {Format::Mp3, 6, 48000, 0, 32000, 0},
      {Format::Ogg, 2, 48000, 2, 44100, 0}, {Format::Ogg, 2, 44100, 1, 0, 0},
      {Format::Ogg, 1, 22050, 2, 48000, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.f) << ": " << c.src_ch << " ch " << c.src_rate << " Hz as " << c.ch
                                    << " ch " << c.rate << " Hz");
    if (c.f == Format::Mp3 && !have_lame()) continue;
    Buffer b = bursts(c.src_ch, c.src_rate * 2 + 17, c.src_rate, 0.3f);
    b.chans[0][100] = 1.5f;  // clamped alike
    const Settings s = settings(c.f, c.ch, c.rate, 160, c.bits);
    const auto [ch, rate] = written_as(s, c.src_ch, c.src_rate);
    ASSERT_TRUE(ch != c.src_ch || rate != c.src_rate) << "a case that converts";
    const std::string ext = c.f == Format::Wav ? ".wav" : c.f == Format::Mp3 ? ".mp3" : ".ogg";
    const std::string read = dir / ("read" + ext), whole = dir / ("whole" + ext);
    Status st = export_::export_(b.chans.data(), b.channels(), b.rate, read, s);
    ASSERT_TRUE(st.ok()) << st.error();
    st = export_::export_(b.conform(ch, rate), whole, s);
    ASSERT_TRUE(st.ok()) << st.error();
    if (c.f == Format::Ogg)
      EXPECT_EQ(without_serial(read_file(read)), without_serial(read_file(whole)));
    else
      EXPECT_EQ(read_file(read), read_file(whole));
  }
}

// The same on several cores: each segment's encoder converts its own stretch,
// warm-up included, and the joined stream is the one made from a whole copy.
TEST(Export, SegmentsConvertedAsReadAsFromAWholeCopy) {
  const Buffer src = bursts(2, 44100 * 8 + 5, 44100, 0.3f);
  const std::vector<const float*> from = pointers(src);
  const Buffer conv = src.conform(1, 48000);
  const std::vector<const float*> whole = pointers(conv);
  const audio::Conformed in(from.data(), 2, src.len(), 44100, 1, 48000);
  ASSERT_EQ(in.len(), conv.len());
  auto head = [](std::vector<uint8_t>& v) {
    return [&v](const uint8_t* p, size_t n) -> Status {
      std::copy_n(p, n, v.begin());
      return {};
    };
  };
  if (have_lame()) {
    std::vector<uint8_t> a, b;
    bool ja = false, jb = false;
    Status st = export_::lame::encode_parallel(in, 128, export_::lame::LIBRARY, 4, 60, into(a), head(a), &ja);
    ASSERT_TRUE(st.ok()) << st.error();
    st = export_::lame::encode_parallel(whole.data(), 1, conv.len(), 48000, 128, export_::lame::LIBRARY, 4, 60,
                                        into(b), head(b), &jb);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(ja && jb);
    EXPECT_EQ(a, b);
  }
  std::vector<uint8_t> a, b;
  bool ja = false, jb = false;
  Status st = export_::vorbis::encode_parallel(in, 128, 77, 4, 70000, into(a), &ja);
  ASSERT_TRUE(st.ok()) << st.error();
  st = export_::vorbis::encode_parallel(whole.data(), 1, conv.len(), 48000, 128, 77, 4, 70000, into(b), &jb);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(ja && jb);
  EXPECT_EQ(a, b);
}

// A stop asked for while an export runs, converted or not, on one core or
// several, ends it with the stop's text and leaves no file.
TEST(Export, StopLeavesNoFile) {
  const Buffer b = tones(2, 48000 * 50, 48000);
  struct Case {
    Format f;
    size_t ch;
    uint32_t rate;
  } cases[] = {{Format::Mp3, 0, 0}, {Format::Mp3, 1, 44100}, {Format::Wav, 1, 44100}, {Format::Ogg, 2, 32000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.f) << " " << c.ch << " ch " << c.rate << " Hz");
    if (c.f == Format::Mp3 && !have_lame()) continue;
    TempDir dir;
    int calls = 0;
    progress::Scope scope([&](double) { return ++calls < 3; });
    const Status st =
        export_::export_(b.chans.data(), b.channels(), b.rate, dir / "s.out", settings(c.f, c.ch, c.rate, 128));
    EXPECT_EQ(st.error(), progress::STOPPED);
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) ADD_FAILURE() << e.path();
  }
}
