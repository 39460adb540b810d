#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/media.h"
#include "media_fixtures.h"

using namespace fx;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Bytes s16be(std::initializer_list<int> v) {
  Bytes b;
  for (int s : v) be16(b, uint32_t(s));
  return b;
}
Bytes s24(std::initializer_list<int32_t> v, bool le) {
  Bytes b;
  for (int32_t s : v) {
    uint32_t u = uint32_t(s);
    if (le)
      le24(b, u);
    else
      b.insert(b.end(), {uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)});
  }
  return b;
}

// One 16-bit stereo ipcm track, one sample per chunk entry unless told otherwise.
Trak stereo16(std::vector<Bytes> chunks) {
  Trak t;
  t.stsd = pcm_stsd("ipcm", 2, 16, 48000);
  t.const_size = 4;
  for (auto& c : chunks) t.nsamples += uint32_t(c.size() / 4);
  t.chunks = std::move(chunks);
  // One run per chunk, each holding that chunk's sample count.
  t.stsc.clear();
  for (size_t i = 0; i < t.chunks.size(); i++) t.stsc.push_back({uint32_t(i + 1), uint32_t(t.chunks[i].size() / 4)});
  return t;
}

}  // namespace

TEST(Mp4Boxes, TopLevelWalk) {
  TempDir d;
  Bytes file = cat({box("ftyp", Bytes(8, 'a')), box64("mdat", Bytes(5, 1)), box("free", {}),
                    Bytes{0, 0, 0, 0}, Bytes{'s', 'k', 'i', 'p'}, Bytes(3, 2)});  // size 0: to the end
  FilePtr f(std::fopen(d.write("a.mp4", file).c_str(), "rb"));
  auto b = media::top_boxes(f.get());
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].type, "ftyp");
  EXPECT_EQ(b[0].off, 8u);
  EXPECT_EQ(b[0].len, 8u);
  EXPECT_EQ(b[1].type, "mdat");
  EXPECT_EQ(b[1].off, 16u + 16u);
  EXPECT_EQ(b[1].len, 5u);
  EXPECT_EQ(b[2].type, "free");
  EXPECT_EQ(b[2].len, 0u);
  EXPECT_EQ(b[3].type, "skip");
  EXPECT_EQ(b[3].len, 3u);

  // A box claiming to reach past the end is still listed; a size below 8 stops.
  file = cat({box("ftyp", {}), Bytes{0, 0, 1, 0, 'm', 'o', 'o', 'v', 1, 2}});
  f.reset(std::fopen(d.write("b.mp4", file).c_str(), "rb"));
  b = media::top_boxes(f.get());
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].len, 0x100u - 8);
  file = cat({box("ftyp", {}), Bytes{0, 0, 0, 7, 'm', 'o', 'o', 'v'}, box("free", {})});
  f.reset(std::fopen(d.write("c.mp4", file).c_str(), "rb"));
  EXPECT_EQ(media::top_boxes(f.get()).size(), 1u);
}

TEST(Mp4Boxes, RangeWalkAndChild) {
  Bytes range = cat({box("aaaa", Bytes{1, 2}), box64("bbbb", Bytes{3}), box("aaaa", Bytes{4})});
  auto b = media::boxes(range);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].off, 8u);
  EXPECT_EQ(b[0].end, 10u);
  EXPECT_EQ(b[1].type, "bbbb");
  EXPECT_EQ(b[1].off, 26u);
  EXPECT_EQ(b[1].end, 27u);
  auto c = media::child(range, "aaaa");
  ASSERT_TRUE(c);
  EXPECT_EQ(Bytes(c->begin(), c->end()), (Bytes{1, 2}));
  EXPECT_FALSE(media::child(range, "cccc"));

  struct Case {
    const char* what;
    Bytes range;
    size_t want;
  } cases[] = {
      {"size 0 runs to the end", cat({box("aaaa", {}), Bytes{0, 0, 0, 0, 'z', 'z', 'z', 'z', 9, 9}}), 2},
      {"past the end stops", cat({box("aaaa", {}), Bytes{0, 0, 0, 20, 'z', 'z', 'z', 'z'}}), 1},
      {"size below 8 stops", cat({Bytes{0, 0, 0, 4, 'z', 'z', 'z', 'z'}, box("aaaa", {})}), 0},
      {"64-bit size below 16 stops", cat({Bytes{0, 0, 0, 1, 'z', 'z', 'z', 'z', 0, 0, 0, 0, 0, 0, 0, 8}}), 0},
      {"64-bit header cut", Bytes{0, 0, 0, 1, 'z', 'z', 'z', 'z', 0, 0}, 0},
      {"huge 64-bit size", Bytes{0, 0, 0, 1, 'z', 'z', 'z', 'z', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, 0},
      {"trailing bytes", cat({box("aaaa", {}), Bytes{1, 2, 3}}), 1},
  };
  for (auto& c : cases) EXPECT_EQ(media::boxes(c.range).size(), c.want) << c.what;
  auto z = media::boxes(cases[0].range);
  EXPECT_EQ(z[1].end, cases[0].range.size());
}

TEST(Mp4Boxes, ReadAtIsExactAndBounded) {
  TempDir d;
  FilePtr f(std::fopen(d.write("r.bin", Bytes{1, 2, 3, 4, 5, 6}).c_str(), "rb"));
  EXPECT_EQ(media::read_at(f.get(), 2, 3), (Bytes{3, 4, 5}));
  EXPECT_EQ(media::read_at(f.get(), 6, 0), Bytes{});
  EXPECT_FALSE(media::read_at(f.get(), 4, 3));
  EXPECT_FALSE(media::read_at(f.get(), 7, 0));
  // Lengths the file cannot hold are refused before anything is allocated.
  EXPECT_FALSE(media::read_at(f.get(), 0, 500u << 20));
  EXPECT_FALSE(media::read_at(f.get(), 0, (512u << 20) + 1));
  EXPECT_FALSE(media::read_at(f.get(), ~0ull, 2));
}

TEST(Mp4Pcm, ByteOrderAndSampleSizeFromPcmC) {
  TempDir d;
  struct Case {
    const char* what;
    std::optional<Bytes> pcmc;
    uint16_t entry_bits;
    Bytes data;
    uint32_t want_bits;
  } cases[] = {
      {"pcmC little-endian", pcmc(1, 24), 24, s24({0x400000, -0x800000}, true), 24},
      {"no pcmC: big-endian", std::nullopt, 24, s24({0x400000, -0x800000}, false), 24},
      {"pcmC big-endian", pcmc(0, 24), 24, s24({0x400000, -0x800000}, false), 24},
      {"5-byte pcmC keeps the entry size", pcmc(1), 24, s24({0x400000, -0x800000}, true), 24},
      {"pcmC size replaces the entry size", pcmc(1, 24), 16, s24({0x400000, -0x800000}, true), 24},
  };
  for (auto& c : cases) {
    Trak t;
    t.stsd = pcm_stsd("ipcm", 1, c.entry_bits, 48000, c.pcmc);
    t.const_size = 3;
    t.nsamples = 2;
    t.stsc = {{1, 2}};
    t.chunks = {c.data};
    auto m = media::mp4_pcm::open(d.write("o.mp4", mp4({t})));
    ASSERT_TRUE(m) << c.what;
    ASSERT_EQ(m->tracks.size(), 1u);
    EXPECT_EQ(m->tracks[0].label, fmt::format("A1 · mono, 48 kHz, {}-bit PCM", c.want_bits)) << c.what;
    EXPECT_EQ(m->buffers[0].chans[0], (audio::Plane{0.5f, -1.0f})) << c.what;
    EXPECT_FALSE(m->timecode);
  }
}

TEST(Mp4Pcm, SampleFormats) {
  TempDir d;
  auto f32 = [](float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
  };
  auto f64 = [](double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return u;
  };
  Bytes fbe, fle, dbe, ibe, i16, i64;
  be64(i64, 0x8000000000000000ull), be64(i64, 0x4000000000000000ull);
  be32(fbe, f32(0.25f)), be32(fbe, f32(-1.5f));
  le32(fle, f32(0.25f)), le32(fle, f32(-1.5f));
  be64(dbe, f64(0.25)), be64(dbe, f64(1e300));  // beyond float range: infinity, not undefined
  be32(ibe, 0x80000000u), be32(ibe, 0x40000000u);
  i16 = s16be({-32768, 32767});
  struct Case {
    const char* type;
    uint16_t bits;
    std::optional<Bytes> pcmc;
    Bytes data;
    audio::Plane want;
  } cases[] = {
      {"fpcm", 32, std::nullopt, fbe, {0.25f, -1.5f}},
      {"fpcm", 32, pcmc(1), fle, {0.25f, -1.5f}},
      {"fpcm", 64, std::nullopt, dbe, {0.25f, std::numeric_limits<float>::infinity()}},
      {"ipcm", 32, std::nullopt, ibe, {-1.0f, 0.5f}},
      {"ipcm", 16, std::nullopt, i16, {-1.0f, 32767.0f / 32768.0f}},
      {"ipcm", 64, std::nullopt, i64, {-1.0f, 0.5f}},
  };
  for (auto& c : cases) {
    Trak t;
    t.stsd = pcm_stsd(c.type, 1, c.bits, 44100, c.pcmc);
    t.const_size = c.bits / 8u;
    t.nsamples = 2;
    t.stsc = {{1, 2}};
    t.chunks = {c.data};
    auto m = media::mp4_pcm::open(d.write("f.mp4", mp4({t})));
    ASSERT_TRUE(m) << c.type << c.bits;
    EXPECT_EQ(m->buffers[0].chans[0], c.want) << c.type << c.bits;
    EXPECT_EQ(m->tracks[0].label, fmt::format("A1 · mono, 44.1 kHz, {}-bit PCM", c.bits));
  }
}

TEST(Mp4Pcm, RateFromMediaTimescale) {
  TempDir d;
  for (int version : {0, 1}) {
    Trak t = stereo16({s16be({1, 2, 3, 4})});
    t.stsd = pcm_stsd("ipcm", 2, 16, 0);
    t.timescale = version ? 192000 : 96000;
    t.mdhd_version = version;
    auto m = media::mp4_pcm::open(d.write("r.mov", mp4({t})));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tracks[0].rate, t.timescale);
    EXPECT_EQ(m->buffers[0].rate, t.timescale);
    EXPECT_EQ(m->tracks[0].label, version ? "A1 · stereo, 192 kHz, 16-bit PCM" : "A1 · stereo, 96 kHz, 16-bit PCM");
  }
}

TEST(Mp4Pcm, ChunkRunsAndSizeTables) {
  TempDir d;
  // Constant size 6 (16-bit stereo... plus a third channel), one run of 1024 over
  // three chunks and 2,500 samples: 1024, 1024 and 452 samples.
  Trak t;
  t.stsd = pcm_stsd("ipcm", 3, 16, 48000);
  t.const_size = 6;
  t.nsamples = 2500;
  t.stsc = {{1, 1024}};
  for (int c = 0; c < 3; c++) {
    Bytes chunk;
    for (int i = 0; i < 1024; i++) be16(chunk, uint32_t(c * 10000 + i)), be16(chunk, 0), be16(chunk, 1);
    t.chunks.push_back(chunk);
  }
  auto m = media::mp4_pcm::open(d.write("runs.mp4", mp4({t})));
  ASSERT_TRUE(m);
  const auto& p = m->buffers[0].chans[0];
  ASSERT_EQ(p.size(), 2500u);
  EXPECT_EQ(p[1023], 1023 / 32768.0f);
  EXPECT_EQ(p[1024], 10000 / 32768.0f);
  EXPECT_EQ(p[2048], 20000 / 32768.0f);
  EXPECT_EQ(p[2499], 20451 / 32768.0f);  // the rest of the third chunk lies beyond its 452 samples

  // Per-sample sizes with two runs: chunk 1 has 2 samples, chunks 2 and 3 one each.
  // The last sample is 5 bytes: one whole 4-byte frame, the rest ignored.
  Trak v = stereo16({});
  v.const_size = 0;
  v.sizes = {4, 4, 4, 5};
  v.nsamples = 4;
  v.stsc = {{1, 2}, {2, 1}};
  v.chunks = {s16be({1, 2, 3, 4}), s16be({5, 6}), cat({s16be({7, 8}), Bytes{9}})};
  m = media::mp4_pcm::open(d.write("sizes.mp4", mp4({v})));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->buffers[0].chans[0], (audio::Plane{1 / 32768.0f, 3 / 32768.0f, 5 / 32768.0f, 7 / 32768.0f}));
  EXPECT_EQ(m->buffers[0].chans[1], (audio::Plane{2 / 32768.0f, 4 / 32768.0f, 6 / 32768.0f, 8 / 32768.0f}));

  // A size table shorter than its sample count declines the track.
  v.nsamples = 9;
  EXPECT_FALSE(media::mp4_pcm::open(d.write("short.mp4", mp4({v}))));
}

TEST(Mp4Pcm, MoovAtEitherEndAndCo64) {
  TempDir d;
  Trak t = stereo16({s16be({100, 200, 300, 400}), s16be({500, 600})});
  auto first = media::mp4_pcm::open(d.write("a.mp4", mp4({t}, true)));
  auto last = media::mp4_pcm::open(d.write("b.mp4", mp4({t}, false)));
  t.co64 = true;
  auto wide = media::mp4_pcm::open(d.write("c.mp4", mp4({t}, false)));
  ASSERT_TRUE(first && last && wide);
  EXPECT_EQ(first->buffers[0].chans[0], (audio::Plane{100 / 32768.0f, 300 / 32768.0f, 500 / 32768.0f}));
  EXPECT_EQ(first->buffers, last->buffers);
  EXPECT_EQ(first->buffers, wide->buffers);
}

TEST(Mp4Pcm, OnlyPcmTracksCount) {
  TempDir d;
  Trak aac = stereo16({s16be({9, 9})});
  aac.stsd = pcm_stsd("mp4a", 2, 16, 48000);
  Trak video = stereo16({s16be({9, 9})});
  video.handler = "vide";
  Trak a = stereo16({s16be({1, 2})});
  Trak b = stereo16({s16be({3, 4})});
  b.stsd = pcm_stsd("ipcm", 1, 16, 32000);
  b.const_size = 2;
  b.stsc = {{1, 2}};
  b.nsamples = 2;
  auto m = media::mp4_pcm::open(d.write("mix.mov", mp4({video, a, aac, b})));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->tracks.size(), 2u);
  EXPECT_EQ(m->tracks[0].label, "A1 · stereo, 48 kHz, 16-bit PCM");
  EXPECT_EQ(m->tracks[1].label, "A2 · mono, 32 kHz, 16-bit PCM");
  EXPECT_EQ(m->tracks[1].channels, 1u);
  EXPECT_EQ(m->buffers[1].chans[0], (audio::Plane{3 / 32768.0f, 4 / 32768.0f}));

  // Only non-PCM tracks: nothing, so the decoding library gets the file.
  EXPECT_FALSE(media::mp4_pcm::open(d.write("aac.mov", mp4({video, aac}))));

  // An empty PCM track is final only when no other track is left for the library.
  Trak empty = stereo16({});
  empty.stsc = {{1, 0}};
  empty.offsets = std::vector<uint64_t>(3, 0);
  bool silent = false;
  EXPECT_FALSE(media::mp4_pcm::open(d.write("e.mov", mp4({empty})), &silent));
  EXPECT_TRUE(silent);
  EXPECT_FALSE(media::mp4_pcm::open(d.write("ea.mov", mp4({empty, aac})), &silent));
  EXPECT_FALSE(silent);
}

TEST(Mp4Pcm, DeclinedFiles) {
  TempDir d;
  Trak good = stereo16({s16be({1, 2})});
  Trak beyond = good;
  beyond.offsets = std::vector<uint64_t>{1u << 20};
  Trak bits = good;
  bits.stsd = pcm_stsd("ipcm", 2, 20, 48000);
  Trak zero_ch = good;
  zero_ch.stsd = pcm_stsd("ipcm", 0, 16, 48000);
  Trak old_type = good;
  old_type.stsd = pcm_stsd("in24", 2, 24, 48000);
  Trak no_run = good;
  no_run.stsc = {{2, 1}};  // chunk 1 has no run: it holds no samples
  Bytes no_moov = cat({box("ftyp", {}), box("mdat", Bytes(16, 0))});
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"chunk offset beyond the file", mp4({beyond})},
      {"20-bit samples", mp4({bits})},
      {"no channels", mp4({zero_ch})},
      {"old QuickTime sample entry", mp4({old_type})},
      {"no samples", mp4({no_run})},
      {"no moov", no_moov},
      {"not a box file", Bytes(100, 0xEE)},
  };
  for (auto& c : cases) EXPECT_FALSE(media::mp4_pcm::open(d.write("x.mp4", c.file))) << c.what;
  EXPECT_FALSE(media::mp4_pcm::open(d.file("missing.mp4")));
}

// Tables that claim far more sound than the file holds are declined instead of
// reserving or reading memory for it.
TEST(Mp4Pcm, CraftedTablesStayBoundedByTheFile) {
  TempDir d;
  // Four billion samples of 4 GiB each in one chunk.
  Trak huge = stereo16({s16be({1, 2})});
  huge.const_size = 0xFFFFFFFFu;
  huge.nsamples = 0xFFFFFFFFu;
  huge.stsc = {{1, 0xFFFFFFFFu}};
  EXPECT_FALSE(media::mp4_pcm::open(d.write("huge.mp4", mp4({huge}))));

  // A timescale of 4,294,967,295 Hz is no rate to convert from: declined.
  Trak fast = stereo16({s16be({1, 2})});
  fast.stsd = pcm_stsd("ipcm", 2, 16, 0);
  fast.timescale = 0xFFFFFFFFu;
  EXPECT_FALSE(media::mp4_pcm::open(d.write("fast.mp4", mp4({fast}))));

  // Two million empty chunks around two real ones: the sound of the real ones,
  // without memory or a read for each empty one; the table is read from the file.
  int st = 0;
  for (bool wide : {false, true}) {
    Trak sparse = stereo16({s16be({1, 2, 3, 4}), s16be({5, 6})});
    const uint32_t empties = 2000000;
    sparse.nsamples = 3;
    sparse.co64 = wide;
    sparse.stsc = {{1, 2}, {2, 0}, {empties + 2, 1}};
    std::vector<uint64_t> offs(empties + 2, 0);
    sparse.offsets = offs;
    Bytes laid = mp4({sparse});
    offs.front() = laid.size() - 12, offs.back() = laid.size() - 4;
    sparse.offsets = offs;
    const std::string sparse_path = d.write("sparse.mp4", mp4({sparse}));
    st = fixtures::with_memory_limit(uint64_t(40) << 20, [&] {
      auto s = media::mp4_pcm::open(sparse_path);
      return s && s->buffers[0].chans[0] == audio::Plane{1 / 32768.0f, 3 / 32768.0f, 5 / 32768.0f} ? 0 : 2;
    });
    EXPECT_EQ(st, 0) << (wide ? "co64" : "stco");
  }

  // Millions of chunks that are all empty: no sound, and no second decoder walking
  // the same table with far more memory than the file holds.
  Trak hollow = stereo16({});
  hollow.stsc = {{1, 0}};
  hollow.offsets = std::vector<uint64_t>(4000000, 0);
  const std::string hollow_path = d.write("hollow.mp4", mp4({hollow}));
  hollow.offsets.reset();
  st = fixtures::with_memory_limit(uint64_t(24) << 20, [&] {
    Result<media::Media> m = media::open_media(hollow_path);
    return !m && m.error() == "The file contains no sound" ? 0 : 2;
  });
  EXPECT_EQ(st, 0);

  // Many chunk entries all pointing at the same bytes.
  Trak same = stereo16({cat({s16be({1, 2}), Bytes(4000, 0)})});
  same.stsc = {{1, 1001}};
  same.nsamples = 100000;
  same.offsets = std::vector<uint64_t>(100, 0);
  Bytes file = mp4({same});
  same.offsets = std::vector<uint64_t>(100, file.size() - 4004);
  file = mp4({same});
  EXPECT_FALSE(media::mp4_pcm::open(d.write("same.mp4", file)));

  // Five tracks sharing one chunk that fills most of the file: only the first fits.
  Trak big = stereo16({Bytes(100000, 0)});
  std::vector<Trak> five(5, big);
  for (auto& t : five) t.chunks.clear(), t.offsets = std::vector<uint64_t>{0};
  five[0].chunks = {Bytes(100000, 0)};
  Bytes probe = mp4(five);
  for (auto& t : five) t.offsets = std::vector<uint64_t>{probe.size() - 100000};
  auto m = media::mp4_pcm::open(d.write("shared.mp4", mp4(five)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tracks.size(), 1u);
  EXPECT_EQ(m->buffers[0].len(), 25000u);
}

TEST(Mp4Pcm, FfmpegMovPcmIsLeftToTheDecoder) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir d;
  auto mov = d.file("s24.mov");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=0.2", "-ac", "2", "-c:a", "pcm_s24le", mov}), 0);
  // Debian's ffmpeg writes the older QuickTime entry (in24), which this reader leaves alone.
  EXPECT_FALSE(media::mp4_pcm::open(mov));
}
