#include <gtest/gtest.h>

#include <cmath>

#include "core/media.h"
#include "media_fixtures.h"

using namespace fx;

namespace {

const std::string kNoSound =
    "No sound found in this MXF file (or its sound is in a format Quillon cannot read yet: only "
    "uncompressed PCM / AES3 sound is supported in MXF).";
const std::string kCompressed =
    "The sound in this MXF file is compressed in a format Quillon cannot read yet (only "
    "uncompressed PCM / AES3 sound is supported in MXF).";

Bytes pcm24(const std::vector<int32_t>& interleaved) {
  Bytes b;
  for (int32_t s : interleaved) le24(b, uint32_t(s));
  return b;
}

// One 32-byte AES3 group: channel k carries samples[k]; aux and status bits are set
// to junk that the reader must ignore.
Bytes aes3_group(const std::vector<int32_t>& samples) {
  Bytes b;
  for (size_t k = 0; k < 8; k++) {
    uint32_t s = k < samples.size() ? uint32_t(samples[k]) & 0xFFFFFF : 0;
    le32(b, s << 4 | 0xA | 0xB0000000u);
  }
  return b;
}

media::Media open_ok(const std::string& path) {
  auto r = media::mxf::open(path);
  if (!r) ADD_FAILURE() << r.error();
  return r ? std::move(r).value() : media::Media{};
}

}  // namespace

TEST(MxfPcm, FrameWrappedStereoWithLinkedDescriptor) {
  TempDir d;
  // Two video-frame-sized elements of 24-bit stereo, descriptor linked through track 2.
  std::vector<int32_t> a, b;
  for (int i = 0; i < 8; i++) a.push_back(i * 1000 - 4000), b.push_back(i % 2 ? 8388607 - (i - 1) : -8388608 + i);
  Bytes file = cat({mxf_start(), track_set(1, 0x15010501, 25, 1), track_set(2, 0x16010101, 25, 1),
                    sound_desc(0x48, 7, 44100, 1, 1, 16),  // an unrelated descriptor first
                    sound_desc(0x48, 2, 48000, 1, 2, 24), klv(element_key(0x16, 1, 1, 1), pcm24(a)),
                    klv(element_key(0x16, 1, 1, 1), pcm24(b))});
  auto m = open_ok(d.write("a.mxf", file));
  ASSERT_EQ(m.tracks.size(), 1u);
  EXPECT_EQ(m.tracks[0].label, "A1 · stereo, 48 kHz, 24-bit PCM");
  EXPECT_EQ(m.tracks[0].channels, 2u);
  EXPECT_EQ(m.tracks[0].rate, 48000u);
  const auto& buf = m.buffers[0];
  ASSERT_EQ(buf.chans.size(), 2u);
  ASSERT_EQ(buf.len(), 8u);
  EXPECT_EQ(buf.rate, 48000u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(buf.chans[0][i], float(a[2 * i]) / 8388608.0f);
    EXPECT_EQ(buf.chans[1][i], float(a[2 * i + 1]) / 8388608.0f);
    EXPECT_EQ(buf.chans[0][4 + i], float(b[2 * i]) / 8388608.0f);
    EXPECT_EQ(buf.chans[1][4 + i], float(b[2 * i + 1]) / 8388608.0f);
  }
  EXPECT_EQ(buf.chans[1][4], 8388607.0f / 8388608.0f);
  EXPECT_EQ(buf.chans[0][4], -1.0f);
  EXPECT_FALSE(m.timecode.has_value());
}

TEST(MxfPcm, TracksComeOutByTrackNumber) {
  TempDir d;
  Bytes file = cat({mxf_start(), klv(element_key(0x16, 2, 1, 2), Bytes{0, 0, 0x40}),  // track 2 first
                    klv(element_key(0x16, 2, 1, 1), Bytes{0, 0, 0xC0, 0, 0, 0x20})});
  auto m = open_ok(d.write("two.mxf", file));
  ASSERT_EQ(m.tracks.size(), 2u);
  // No descriptor: 48 kHz, mono, 24-bit.
  EXPECT_EQ(m.tracks[0].label, "A1 · mono, 48 kHz, 24-bit PCM");
  EXPECT_EQ(m.tracks[1].label, "A2 · mono, 48 kHz, 24-bit PCM");
  EXPECT_EQ(m.buffers[0].chans[0], (audio::Plane{-0.5f, 0.25f}));
  EXPECT_EQ(m.buffers[1].chans[0], (audio::Plane{0.5f}));
}

TEST(MxfPcm, SampleSizesAndExtremes) {
  TempDir d;
  struct Case {
    uint32_t bits;
    Bytes data;
    audio::Plane want;
  } cases[] = {
      {16, {0x00, 0x80, 0xFF, 0x7F, 0, 0}, {-1.0f, 32767.0f / 32768.0f, 0.0f}},
      {8, {0x80, 0x00, 0xFF}, {0.0f, -1.0f, 127.0f / 128.0f}},
      {32, {0, 0, 0, 0x80, 0, 0, 0, 0x40}, {-1.0f, 0.5f}},
      {20, {0x00, 0x00, 0x80}, {-1.0f}},  // 20 bits are carried in 3 bytes
      {16, {0x00, 0x80, 0x01}, {-1.0f}},  // a trailing partial frame is ignored
  };
  for (auto& c : cases) {
    Bytes file = cat({mxf_start(), sound_desc(0x42, std::nullopt, 48000, 1, 1, c.bits),
                      klv(element_key(0x16, 1, 3, 1), c.data)});
    auto m = open_ok(d.write("s.mxf", file));
    ASSERT_EQ(m.buffers.size(), 1u) << c.bits;
    EXPECT_EQ(m.buffers[0].chans[0], c.want) << c.bits;
  }
}

TEST(MxfPcm, DescriptorChoiceAndRates) {
  TempDir d;
  // Unlinked elements take the n-th descriptor in file order.
  Bytes file = cat({mxf_start(), sound_desc(0x42, std::nullopt, 44100, 1, 1, 16),
                    sound_desc(0x42, std::nullopt, 96000, 1, 2, 16),
                    klv(element_key(0x16, 2, 1, 1), Bytes{1, 0}),
                    klv(element_key(0x16, 2, 1, 2), Bytes{1, 0, 2, 0})});
  auto m = open_ok(d.write("n.mxf", file));
  ASSERT_EQ(m.tracks.size(), 2u);
  EXPECT_EQ(m.tracks[0].label, "A1 · mono, 44.1 kHz, 16-bit PCM");
  EXPECT_EQ(m.tracks[1].label, "A2 · stereo, 96 kHz, 16-bit PCM");

  // A zero denominator keeps the rate unset, so the element decodes at 48 kHz.
  file = cat({mxf_start(), sound_desc(0x47, std::nullopt, 44100, 0, 2, 16),
              klv(element_key(0x16, 1, 1, 1), Bytes{0, 0, 0, 0})});
  m = open_ok(d.write("z.mxf", file));
  ASSERT_EQ(m.tracks.size(), 1u);
  EXPECT_EQ(m.tracks[0].rate, 48000u);
  EXPECT_EQ(m.tracks[0].label, "A1 · stereo, 48 kHz, 16-bit PCM");
}

TEST(MxfAes3, ChannelCountsAndShortElements) {
  TempDir d;
  Bytes payload = {0, 0, 0, 0};  // element header
  Bytes g1 = aes3_group({100, -100, 8388607, -8388608, 5, 6, 7, 8, });
  Bytes g2 = aes3_group({1, 2, 3, 4, 5, 6, 7, 8});
  payload = cat({payload, g1, g2, Bytes(31, 0xFF)});  // a partial group is ignored
  for (uint32_t channels : {4u, 12u, 0u}) {
    Bytes file = channels ? sound_desc(0x47, std::nullopt, 48000, 1, channels, 24) : Bytes{};
    file = cat({mxf_start(), file, klv(element_key(0x06, 1, 0x10, 1), Bytes{1, 2, 3}),  // too short: skipped
                klv(element_key(0x06, 1, 0x10, 1), payload)});
    auto m = open_ok(d.write("d10.mxf", file));
    ASSERT_EQ(m.tracks.size(), 1u);
    const size_t want = channels == 12 ? 8 : 4;  // no descriptor: four channels
    ASSERT_EQ(m.buffers[0].chans.size(), want) << channels;
    EXPECT_EQ(m.tracks[0].label, fmt::format("A1 · {} ch, 48 kHz, 24-bit PCM", want));
    EXPECT_EQ(m.buffers[0].chans[0], (audio::Plane{100 / 8388608.0f, 1 / 8388608.0f}));
    EXPECT_EQ(m.buffers[0].chans[1], (audio::Plane{-100 / 8388608.0f, 2 / 8388608.0f}));
    EXPECT_EQ(m.buffers[0].chans[2][0], 8388607 / 8388608.0f);
    EXPECT_EQ(m.buffers[0].chans[3][0], -1.0f);
    if (want == 8) {
      EXPECT_EQ(m.buffers[0].chans[7][1], 8 / 8388608.0f);
    }
  }

  // Elements that give no whole group: a track exists but holds no sound.
  Bytes file = cat({mxf_start(), klv(element_key(0x06, 1, 0x10, 1), Bytes(4 + 31, 0))});
  auto r = media::mxf::open(d.write("empty.mxf", file));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCompressed);
}

TEST(MxfTimecode, RateDropAndStart) {
  TempDir d;
  Bytes sound = klv(element_key(0x16, 1, 1, 1), Bytes{0, 0, 0});
  struct Case {
    int32_t rn, rd;
    uint16_t base;
    bool drop;
    std::vector<int64_t> starts;
    media::Timecode want;
  } cases[] = {
      {30000, 1001, 30, true, {107892}, {107892, 30, 30000, 1001, true}},
      {25, 1, 25, true, {0, 90000}, {90000, 25, 25, 1, false}},
      {25, 1, 25, false, {-5}, {0, 25, 25, 1, false}},
      {60000, 1001, 60, false, {90000, 0}, {90000, 60, 60000, 1001, false}},
      {24000, 1001, 0, false, {10}, {10, 1, 1, 1, false}},
  };
  for (auto& c : cases) {
    Bytes file = cat({mxf_start(), track_set(1, 0x15010501, c.rn, c.rd)});
    for (int64_t s : c.starts) file = cat({file, tc_component(s, c.base, c.drop)});
    file = cat({file, sound});
    auto m = open_ok(d.write("tc.mxf", file));
    ASSERT_TRUE(m.timecode.has_value());
    EXPECT_EQ(*m.timecode, c.want) << c.rn << "/" << c.rd;
  }
  auto m = open_ok(d.write("tc.mxf", cat({mxf_start(), track_set(1, 0x15010501, 30000, 1001),
                                          tc_component(107892, 30, true), sound})));
  EXPECT_EQ(m.timecode->at(0), "01:00:00;00");
  EXPECT_EQ(m.timecode->rate_label(), "29.97 fps DF");
}

TEST(MxfErrors, Messages) {
  TempDir d;
  auto missing = media::mxf::open(d.file("missing.mxf"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Cannot open file: ", 0), 0u) << missing.error();

  Bytes runin(20, 0);
  runin = cat({runin, mxf_start()});
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  } cases[] = {
      {"runin", runin, "This is not an MXF file."},
      {"short", Bytes{0x06, 0x0E, 0x2B, 0x34, 1, 2, 3}, kNoSound},
      {"no-essence", mxf_start(), kNoSound},
      // Picture essence and an unknown sound element type are not sound.
      {"video", cat({mxf_start(), klv({0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01,
                                       0x15, 0x01, 0x05, 0x01},
                                      Bytes(64, 1))}),
       kNoSound},
      {"unknown-elem", cat({mxf_start(), klv(element_key(0x16, 1, 0x05, 1), Bytes(64, 1))}), kNoSound},
  };
  for (auto& c : cases) {
    auto r = media::mxf::open(d.write(c.name, c.data));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }

  // A bad BER length or a later key without the label ends the parse quietly.
  Bytes good = klv(element_key(0x16, 1, 1, 1), Bytes{0, 0, 0x40});
  Bytes bad_ber = cat({mxf_start(), good, element_key(0x16, 1, 1, 2), Bytes{0x89}, Bytes(40, 0)});
  Bytes bad_key = cat({mxf_start(), good, Bytes(40, 0x11)});
  for (const Bytes& f : {bad_ber, bad_key}) {
    auto m = open_ok(d.write("q.mxf", f));
    ASSERT_EQ(m.buffers.size(), 1u);
    EXPECT_EQ(m.buffers[0].chans[0], (audio::Plane{0.5f}));
  }
}

// A file cut inside an item keeps what was decoded; only a file without any sound
// reports the read error.
TEST(MxfTruncated, KeepsSoundDecodedSoFar) {
  TempDir d;
  Bytes head = cat({mxf_start(), sound_desc(0x48, std::nullopt, 48000, 1, 2, 24)});
  Bytes e1 = klv(element_key(0x16, 1, 1, 1), pcm24({1, 2, 3, 4}));
  Bytes e2 = klv(element_key(0x16, 1, 1, 1), pcm24({5, 6, 7, 8, 9, 10}));
  Bytes cut = cat({head, e1, e2});
  cut.resize(cut.size() - 4);  // the last frame loses a sample and a half
  auto m = open_ok(d.write("cut.mxf", cut));
  ASSERT_EQ(m.buffers.size(), 1u);
  ASSERT_EQ(m.buffers[0].len(), 4u);  // two frames of each element
  EXPECT_EQ(m.buffers[0].chans[1][3], 8 / 8388608.0f);

  // Clip wrapping: one element whose length runs far past the end of the file (it
  // claims almost 2 GiB); only the bytes present are read.
  Bytes clip = cat({head, element_key(0x16, 1, 1, 1), Bytes{0x84, 0x7F, 0xFF, 0xFF, 0xF0}, pcm24({1, 2, 3, 4, 5})});
  m = open_ok(d.write("clip.mxf", clip));
  ASSERT_EQ(m.buffers.size(), 1u);
  EXPECT_EQ(m.buffers[0].len(), 2u);

  // Nothing decodable before the cut: the read error.
  Bytes nothing = cat({head, element_key(0x16, 1, 1, 1), Bytes{0x83, 0x10, 0x00, 0x00}, Bytes{1, 2, 3}});
  auto r = media::mxf::open(d.write("none.mxf", nothing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Read error: ", 0), 0u) << r.error();
  // A header set cut short is a read error too.
  Bytes set = cat({mxf_start(), set_key(0x48), Bytes{0x83, 0x00, 0x10, 0x00}, Bytes(100, 0)});
  r = media::mxf::open(d.write("set.mxf", set));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Read error: ", 0), 0u) << r.error();
}

TEST(MxfCrafted, HugeCountsStayBoundedByTheFile) {
  TempDir d;
  // Four billion channels: no frame fits the file, so nothing is allocated for them.
  Bytes file = cat({mxf_start(), sound_desc(0x42, std::nullopt, 48000, 1, 0xFFFFFFFFu, 24),
                    klv(element_key(0x16, 1, 1, 1), Bytes(300, 0))});
  auto r = media::mxf::open(d.write("ch.mxf", file));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCompressed);
  // 300 channels of 8-bit samples: the first 256 are kept, and every frame
  // still starts where it should.
  Bytes frames;
  for (int f = 0; f < 3; f++)
    for (int c = 0; c < 300; c++) frames.push_back(uint8_t(c == 0 ? 128 + f : c == 255 ? 64 : c == 299 ? 255 : 128));
  auto many = open_ok(d.write("many.mxf", cat({mxf_start(), sound_desc(0x42, std::nullopt, 48000, 1, 300, 8),
                                               klv(element_key(0x16, 1, 1, 1), frames)})));
  ASSERT_EQ(many.buffers[0].chans.size(), 256u);
  EXPECT_EQ(many.buffers[0].chans[0], (audio::Plane{0.0f, 1 / 128.0f, 2 / 128.0f}));
  EXPECT_EQ(many.buffers[0].chans[255], (audio::Plane{-0.5f, -0.5f, -0.5f}));
  // A million channels whose one frame fills the element: memory for the kept
  // planes only.
  const std::string wide = d.write("wide.mxf", cat({mxf_start(), sound_desc(0x42, std::nullopt, 48000, 1, 1u << 20, 8),
                                                    klv(element_key(0x16, 1, 1, 1), Bytes(1u << 20, 128))}));
  int st = fixtures::with_memory_limit(uint64_t(48) << 20, [&] {
    auto w = media::mxf::open(wide);
    return w && w->buffers[0].chans.size() == 256u && w->buffers[0].len() == 1u ? 0 : 2;
  });
  EXPECT_EQ(st, 0);
  // An item whose length runs past the end of the file stops the walk.
  file = cat({mxf_start(), klv(element_key(0x16, 1, 1, 1), Bytes{0, 0, 0x40}), partition_key(),
              Bytes{0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, Bytes(40, 0)});
  auto m = open_ok(d.write("len.mxf", file));
  EXPECT_EQ(m.buffers.size(), 1u);
}

// Files written by the ffmpeg command-line tool.
TEST(MxfFfmpeg, Op1aAndOpAtom) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir d;
  const uint32_t rate = 48000;
  const size_t frames = rate;  // one second = 25 video frames of sound
  std::vector<int32_t> st, mono;
  for (size_t i = 0; i < frames; i++) {
    int32_t l = int32_t(std::lround(std::sin(double(i) * 0.031) * 8000000.0)) + int32_t(i % 7);
    st.push_back(l), st.push_back(-l / 3 + int32_t(i % 5));
    mono.push_back(int32_t(i * 37 % 16777216) - 8388608);
  }
  auto in_st = d.write("st.wav", fixtures::pcm_wav(st, 2, rate, 24));
  auto in_mono = d.write("mono.wav", fixtures::pcm_wav(mono, 1, rate, 24));

  auto op1a = d.file("op1a.mxf");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x64:r=25:d=1", "-i", in_st, "-map", "0:v",
                    "-map", "1:a", "-c:v", "mpeg2video", "-c:a", "pcm_s24le", "-timecode", "01:02:03:04",
                    op1a}),
            0);
  auto m = open_ok(op1a);
  ASSERT_EQ(m.tracks.size(), 1u);
  EXPECT_EQ(m.tracks[0].label, "A1 · stereo, 48 kHz, 24-bit PCM");
  ASSERT_EQ(m.buffers[0].len(), frames);
  for (size_t i = 0; i < frames; i++) {
    ASSERT_EQ(m.buffers[0].chans[0][i], float(st[2 * i]) / 8388608.0f) << i;
    ASSERT_EQ(m.buffers[0].chans[1][i], float(st[2 * i + 1]) / 8388608.0f) << i;
  }
  ASSERT_TRUE(m.timecode.has_value());
  EXPECT_EQ(m.timecode->at(0), "01:02:03:04");
  EXPECT_EQ(m.timecode->rate_label(), "25 fps");

  auto atom = d.file("atom.mxf");
  ASSERT_EQ(ffmpeg({"-i", in_mono, "-c:a", "pcm_s24le", "-f", "mxf_opatom", atom}), 0);
  m = open_ok(atom);
  ASSERT_EQ(m.tracks.size(), 1u);
  EXPECT_EQ(m.tracks[0].label, "A1 · mono, 48 kHz, 24-bit PCM");
  ASSERT_EQ(m.buffers[0].len(), frames);
  for (size_t i = 0; i < frames; i++) ASSERT_EQ(m.buffers[0].chans[0][i], float(mono[i]) / 8388608.0f) << i;
}
