#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <cmath>

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "core/audio.h"
#include "core/media.h"
#include "wav_test_util.h"

using media::Timecode;
using media::WavMeta;
using namespace testutil;

namespace {

// 2023-11-14 22:13:20 UTC.
constexpr int64_t kNow = 1700000000;

std::string sound_file(const TempDir& dir, const std::string& name, size_t frames = 4801,
                       uint32_t rate = 48000) {
  audio::Buffer b;
  b.rate = rate;
  b.chans.assign(1, audio::Plane(frames, 0.25f));
  std::string p = dir / name;
  EXPECT_TRUE(audio::write_wav_samples(b, p, audio::WavSample::U8).ok());
  return p;
}

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> l) { return l; }
std::vector<uint8_t> le(uint64_t v, int n) {
  std::vector<uint8_t> o;
  for (int i = 0; i < n; i++) o.push_back(uint8_t(v >> (8 * i)));
  return o;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> o;
  for (const auto& p : parts) o.insert(o.end(), p.begin(), p.end());
  return o;
}
std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A RIFF/WAVE file made of the given chunks, with a correct RIFF size.
std::vector<uint8_t> riff(std::initializer_list<std::vector<uint8_t>> chunks) {
  std::vector<uint8_t> body = text("WAVE");
  for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
  return cat({text("RIFF"), le(body.size(), 4), body});
}
std::vector<uint8_t> fmt48k() {
  return media::chunk("fmt ", cat({le(1, 2), le(1, 2), le(48000, 4), le(48000, 4), le(1, 2), le(8, 2)}));
}
std::vector<uint8_t> bext(uint64_t tref) {
  std::vector<uint8_t> p(602, 0);
  auto t = le(tref, 8);
  std::copy(t.begin(), t.end(), p.begin() + 338);
  return media::chunk("bext", p);
}
std::vector<uint8_t> acid(uint8_t meter, float tempo, size_t len = 24) {
  uint32_t u;
  std::memcpy(&u, &tempo, 4);
  auto p = cat({le(0, 4), le(60, 2), le(0x8000, 2), le(0, 4), le(0, 4), le(4, 2), le(meter, 2), le(u, 4)});
  p.resize(len);
  return media::chunk("acid", p);
}
std::vector<uint8_t> cue(std::vector<std::pair<uint32_t, uint32_t>> pts) {
  std::vector<uint8_t> p = le(pts.size(), 4);
  for (auto [id, pos] : pts)
    p = cat({p, le(id, 4), le(pos, 4), text("data"), le(0, 4), le(0, 4), le(pos, 4)});
  return media::chunk("cue ", p);
}
std::vector<uint8_t> labels(std::vector<std::pair<uint32_t, std::string>> ls) {
  std::vector<uint8_t> p = text("adtl");
  for (auto& [id, t] : ls) p = cat({p, media::chunk("labl", cat({le(id, 4), text(t), bytes({0})}))});
  return media::chunk("LIST", p);
}

std::string probe_file(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& b) {
  std::string p = dir / name;
  write_file(p, b);
  return p;
}

}  // namespace

TEST(WavMetaChunks, ChunkAndXmlTag) {
  EXPECT_EQ(media::chunk("abcd", {1, 2, 3}), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 3, 0, 0, 0, 1, 2, 3, 0}));
  EXPECT_EQ(media::chunk("abcd", {1, 2}).size(), 10u);
  EXPECT_EQ(media::xml_tag("<A><B> 25/1 \n</B></A>", "B"), "25/1");
  EXPECT_EQ(media::xml_tag("<B>x", "B"), std::nullopt);
  EXPECT_EQ(media::xml_tag("</B><B>y</B>", "B"), "y");
}

TEST(WavMetaWrite, NothingToWriteLeavesTheFile) {
  TempDir dir;
  std::string p = sound_file(dir, "a.wav");
  auto before = read_file(p);
  WavMeta m;
  m.beats_per_bar = 3;
  ASSERT_TRUE(media::write_wav_meta(p, m, 48000, kNow).ok());
  EXPECT_EQ(read_file(p), before);
  m.tempo = 120.0f;
  EXPECT_EQ(media::write_wav_meta(dir / "missing.wav", m, 48000).error(), fileio::sys_error(ENOENT));
}

// Tempo 120, meter 3, no markers: one 32-byte acid chunk. The sound is 4801 8-bit
// frames, so the file is odd and gains a pad byte first.
TEST(WavMetaWrite, AcidChunkAndOddLength) {
  TempDir dir;
  std::string p = sound_file(dir, "a.wav");
  auto before = read_file(p);
  ASSERT_EQ(before.size() % 2, 1u);
  WavMeta m;
  m.tempo = 120.0f;
  m.beats_per_bar = 3;
  ASSERT_TRUE(media::write_wav_meta(p, m, 48000, kNow).ok());
  auto after = read_file(p);
  ASSERT_EQ(after.size(), before.size() + 1 + 32);
  EXPECT_TRUE(std::equal(before.begin() + 8, before.end(), after.begin() + 8));
  EXPECT_EQ(le32(after, 4), after.size() - 8);
  size_t at = before.size() + 1;
  EXPECT_EQ(after[at - 1], 0);
  EXPECT_EQ(tag(after, at), "acid");
  EXPECT_EQ(le32(after, at + 4), 24u);
  EXPECT_EQ(le16(after, at + 8 + 4), 60);
  EXPECT_EQ(le16(after, at + 8 + 6), 0x8000);
  EXPECT_EQ(le32(after, at + 8 + 12), 0u);  // number of beats
  EXPECT_EQ(le16(after, at + 8 + 16), 4);
  EXPECT_EQ(le16(after, at + 8 + 18), 3);
  float t;
  uint32_t u = le32(after, at + 8 + 20);
  std::memcpy(&t, &u, 4);
  EXPECT_EQ(t, 120.0f);

  WavMeta r = media::read_wav_meta(p);
  EXPECT_EQ(r.tempo, 120.0f);
  EXPECT_EQ(r.beats_per_bar, 3);
  EXPECT_TRUE(r.beats.empty());
  EXPECT_FALSE(r.timecode);
}

// Labels count bars from the markers' beat numbers; labl data of odd length is padded.
TEST(WavMetaWrite, CueLabels) {
  WavMeta m;
  m.beats = {{100, 3}, {200, 1}, {300, 2}, {400, 3}, {500, 1}};
  auto c = media::wav_meta_chunks(m, 48000, kNow);
  std::string s(c.begin(), c.end());
  for (const char* l : {"Beat 1.3", "Beat 2.1", "Beat 2.2", "Beat 2.3", "Beat 3.1"})
    EXPECT_NE(s.find(std::string(l) + '\0'), std::string::npos) << l;
  ASSERT_EQ(tag(c, 0), "cue ");
  EXPECT_EQ(le32(c, 4), 4u + 5 * 24);
  EXPECT_EQ(le32(c, 8), 5u);
  EXPECT_EQ(le32(c, 12 + 24), 2u);       // second identifier
  EXPECT_EQ(le32(c, 12 + 24 + 4), 200u);  // its position
  EXPECT_EQ(tag(c, 12 + 24 + 8), "data");
  EXPECT_EQ(le32(c, 12 + 24 + 20), 200u);

  // "Beat 1.1": 13 bytes of data and a pad; "Beat 12.3": 14 bytes, no pad.
  WavMeta one;
  one.beats = {{0, 1}};
  auto c1 = media::wav_meta_chunks(one, 48000, kNow);
  size_t list = 8 + 4 + 24;
  EXPECT_EQ(tag(c1, list), "LIST");
  EXPECT_EQ(le32(c1, list + 4), 4u + 8 + 14);
  EXPECT_EQ(le32(c1, list + 16), 13u);
  EXPECT_EQ(c1.size(), list + 8 + 4 + 8 + 14);
  WavMeta twelve;
  for (int i = 0; i < 12; i++) twelve.beats.push_back({size_t(i) * 10, 1});
  twelve.beats.push_back({999, 3});
  auto c12 = media::wav_meta_chunks(twelve, 48000, kNow);
  std::string s12(c12.begin(), c12.end());
  size_t l = s12.find("Beat 12.3");
  ASSERT_NE(l, std::string::npos);
  EXPECT_EQ(le32(c12, l - 8), 14u);
  EXPECT_EQ(l + 10, c12.size());  // the last label ends the file without a pad
}

// Everything written comes back, the markers sorted; the same clock gives the same file.
TEST(WavMetaRoundTrip, AllFields) {
  TempDir dir;
  WavMeta m;
  m.beats = {{4000, 2}, {1000, 1}, {2000, 200}, {3000, 1}};
  m.tempo = 97.5f;
  m.beats_per_bar = 7;
  m.timecode = Timecode{90000, 25, 25, 1, false};
  std::string a = sound_file(dir, "a.wav"), b = sound_file(dir, "b.wav");
  ASSERT_TRUE(media::write_wav_meta(a, m, 48000, kNow).ok());
  ASSERT_TRUE(media::write_wav_meta(b, m, 48000, kNow).ok());
  EXPECT_EQ(read_file(a), read_file(b));

  WavMeta r = media::read_wav_meta(a);
  WavMeta want = m;
  want.beats = {{1000, 1}, {2000, 200}, {3000, 1}, {4000, 2}};
  EXPECT_EQ(r, want);

  // 01:00:00:00 at 25 fps and 48 kHz: time reference 172,800,000, 25/1, NDF; the
  // date and time in UTC from the given clock.
  auto d = read_file(a);
  std::string s(d.begin(), d.end());
  size_t bx = s.find("bext");
  ASSERT_NE(bx, std::string::npos);
  size_t pl = bx + 8;
  EXPECT_EQ(le32(d, bx + 4), 602u);
  EXPECT_EQ(s.substr(pl, 8), std::string("Quillon\0", 8));
  EXPECT_EQ(s.substr(pl + 256, 8), std::string("Quillon\0", 8));
  EXPECT_EQ(s.substr(pl + 320, 18), "2023-11-1422:13:20");
  EXPECT_EQ(uint64_t(le32(d, pl + 338)) | uint64_t(le32(d, pl + 342)) << 32, 172800000u);
  EXPECT_EQ(le16(d, pl + 346), 1);
  EXPECT_NE(s.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML><IXML_VERSION>1.61</IXML_VERSION>"
                   "<PROJECT>Quillon</PROJECT><SPEED><TIMECODE_RATE>25/1</TIMECODE_RATE>"
                   "<TIMECODE_FLAG>NDF</TIMECODE_FLAG><TIMESTAMP_SAMPLE_RATE>48000</TIMESTAMP_SAMPLE_RATE>"
                   "<TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>0</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>"
                   "<TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>172800000</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>"
                   "</SPEED></BWFXML>\n"),
            std::string::npos);

  // A clock before 1970 writes the epoch.
  auto early = media::wav_meta_chunks(m, 48000, -5);
  EXPECT_EQ(std::string(early.begin() + 8 + 320, early.begin() + 8 + 338), "1970-01-0100:00:00");
}

// Drop-frame 29.97 starts survive exactly, although their frames are not whole
// samples; so do 23.976 and 59.94 at 44.1 kHz.
TEST(WavMetaRoundTrip, FractionalRatesAreExact) {
  TempDir dir;
  struct Rate {
    uint32_t fps, num, den, rate;
    bool drop;
  } rates[] = {{30, 30000, 1001, 48000, true}, {24, 24000, 1001, 44100, false}, {60, 60000, 1001, 44100, true}};
  size_t bad = 0;
  for (const Rate& rt : rates) {
    std::string p = sound_file(dir, "a.wav", 10, rt.rate);
    auto base = read_file(p);
    for (uint64_t start : {uint64_t(0), uint64_t(1), uint64_t(1799), uint64_t(107892), uint64_t(2589407)}) {
      for (uint64_t k = 0; k < 40; k++) {
        write_file(p, base);
        WavMeta m;
        m.timecode = Timecode{start + k * 7, rt.fps, rt.num, rt.den, rt.drop};
        ASSERT_TRUE(media::write_wav_meta(p, m, rt.rate, kNow).ok());
        WavMeta r = media::read_wav_meta(p);
        bad += r.timecode != m.timecode;
        // The stored sample is the smallest one in the start frame: one sample
        // earlier reads as the frame before.
        auto bytes = read_file(p);
        auto at = std::search(bytes.begin(), bytes.end(), std::begin("bext"), std::end("bext") - 1);
        ASSERT_NE(at, bytes.end());
        uint8_t* tref = &*at + 8 + 338;
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) v = v << 8 | tref[i];
        if (v == 0) continue;
        v--;
        for (int i = 0; i < 8; i++) tref[i] = uint8_t(v >> (8 * i));
        write_file(p, bytes);
        bad += media::read_wav_meta(p).timecode->start != m.timecode->start - 1;
      }
    }
  }
  EXPECT_EQ(bad, 0u);
}

TEST(WavMetaRead, HandMadeFiles) {
  TempDir dir;
  // bext without iXML: 25/1 from the time reference, marked as assumed; none when it is 0.
  WavMeta a = media::read_wav_meta(probe_file(dir, "a.wav", riff({fmt48k(), bext(96000)})));
  ASSERT_TRUE(a.timecode);
  EXPECT_EQ(*a.timecode, (Timecode{50, 25, 25, 1, false, true}));
  // Other programs' sample 97,000 lies in frame 50 (50.52 frames): the floor, not the nearest.
  WavMeta a2 = media::read_wav_meta(probe_file(dir, "a2.wav", riff({fmt48k(), bext(97000)})));
  ASSERT_TRUE(a2.timecode);
  EXPECT_EQ(a2.timecode->start, 50u);
  EXPECT_EQ(a.beats_per_bar, 4);
  EXPECT_FALSE(media::read_wav_meta(probe_file(dir, "b.wav", riff({fmt48k(), bext(0)}))).timecode);
  // No fmt rate: no timecode.
  EXPECT_FALSE(media::read_wav_meta(probe_file(dir, "c.wav", riff({bext(96000)}))).timecode);

  // iXML rate and flag: "df" in any case, only at rates rounding to 30 or 60.
  auto ixml = [](const std::string& rate, const std::string& flag) {
    return media::chunk("iXML", text("<BWFXML><TIMECODE_RATE>" + rate + "</TIMECODE_RATE><TIMECODE_FLAG>" + flag +
                                     "</TIMECODE_FLAG></BWFXML>"));
  };
  WavMeta d = media::read_wav_meta(probe_file(dir, "d.wav", riff({fmt48k(), bext(0), ixml(" 30000 / 1001 ", "df")})));
  ASSERT_TRUE(d.timecode);
  EXPECT_EQ(*d.timecode, (Timecode{0, 30, 30000, 1001, true}));
  WavMeta e = media::read_wav_meta(probe_file(dir, "e.wav", riff({fmt48k(), bext(48000), ixml("25/0", "DF")})));
  EXPECT_EQ(*e.timecode, (Timecode{25, 25, 25, 1, false}));

  // Labels: "Beat 4" gives beat 1, "Marker 1" no marker, an unknown identifier none;
  // a later label replaces an earlier one with the same identifier.
  WavMeta f = media::read_wav_meta(probe_file(
      dir, "f.wav",
      riff({fmt48k(), cue({{1, 900}, {2, 100}, {3, 50}, {4, 70}, {9, 10}}),
            labels({{1, "Beat 4"}, {2, "Marker 1"}, {3, "Beat 2. 3 .x"}, {4, "Beat 1.1"}, {4, "Beat 9.2"}})})));
  EXPECT_EQ(f.beats, (std::vector<beats::Beat>{{50, 3}, {70, 2}, {900, 1}}));

  // A tempo of 500 is dropped, the meter kept; a short acid chunk means 4/4.
  WavMeta g = media::read_wav_meta(probe_file(dir, "g.wav", riff({fmt48k(), acid(6, 500.0f)})));
  EXPECT_FALSE(g.tempo);
  EXPECT_EQ(g.beats_per_bar, 6);
  WavMeta h = media::read_wav_meta(probe_file(dir, "h.wav", riff({fmt48k(), acid(6, 90.0f, 16)})));
  EXPECT_FALSE(h.tempo);
  EXPECT_EQ(h.beats_per_bar, 4);

  // A chunk of 8 MiB or more is stepped over and the chunks after it still count.
  WavMeta big = media::read_wav_meta(
      probe_file(dir, "big.wav", riff({fmt48k(), media::chunk("LIST", std::vector<uint8_t>(8388608, 'a')), acid(5, 140.0f)})));
  EXPECT_EQ(big.tempo, 140.0f);
  EXPECT_EQ(big.beats_per_bar, 5);

  // Not RIFF/WAVE, or truncated: the empty result.
  EXPECT_EQ(media::read_wav_meta(probe_file(dir, "x.wav", text("RIFXxxxxWAVE"))), WavMeta{});
  EXPECT_EQ(media::read_wav_meta(dir / "none.wav"), WavMeta{});
  auto cut = riff({fmt48k(), cue({{1, 5}}), labels({{1, "Beat 1.2"}})});
  cut.resize(cut.size() - 6);
  EXPECT_TRUE(media::read_wav_meta(probe_file(dir, "cut.wav", cut)).beats.empty());
}

// RF64 files whose ds64 chunk gives the sound a length past the file's end, up
// to the largest there is: the chunks before the sound read, and the walk ends.
TEST(WavMetaRead, Rf64LengthsPastTheEndOfTheFile) {
  TempDir dir;
  for (uint64_t len : {uint64_t(1) << 40, ~uint64_t(0) - 7, ~uint64_t(0)}) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> ds64 = cat({le(0, 8), le(len, 8), le(0, 8), le(0, 4)});
    const std::vector<uint8_t> data = cat({text("data"), le(0xFFFFFFFF, 4), std::vector<uint8_t>(100, 0)});
    std::vector<uint8_t> f = riff({media::chunk("ds64", ds64), fmt48k(), bext(96000), data});
    std::copy_n("RF64", 4, f.begin());
    const std::string p = probe_file(dir, "rf.wav", f);
    const WavMeta m = media::read_wav_meta(p);
    ASSERT_TRUE(m.timecode);
    EXPECT_EQ(m.timecode->start, 50u);
    EXPECT_TRUE(media::read_wav_keep(p).bext);
  }
}

// A file of a great many tiny chunks: what a save gives back is bounded (each
// kept chunk costs many times its few bytes), the first ones in file order.
TEST(WavMetaRead, AGreatManyChunksAreKeptOnlyUpToABound) {
  TempDir dir;
  std::vector<uint8_t> f = riff({fmt48k(), media::chunk("data", std::vector<uint8_t>(10, 0x80))});
  for (uint32_t i = 0; i < 50000; i++) {
    const std::vector<uint8_t> c = media::chunk("abcd", le(i, 4));
    f.insert(f.end(), c.begin(), c.end());
  }
  const std::vector<uint8_t> size = le(f.size() - 8, 4);
  std::copy(size.begin(), size.end(), f.begin() + 4);
  const media::WavKeep k = media::read_wav_keep(probe_file(dir, "many.wav", f));
  ASSERT_FALSE(k.chunks.empty());
  EXPECT_LE(k.chunks.size(), 4096u);
  for (size_t i = 0; i < k.chunks.size(); i++) ASSERT_EQ(k.chunks[i], media::chunk("abcd", le(i, 4))) << i;
}

// Files written by recorders and editors.
TEST(WavMetaRead, RealFiles) {
  const char* env = std::getenv("QUILLON_TESTDATA");
  std::string root = std::string(env && *env ? env : QUILLON_TESTDATA) + "/real-wav/";
  if (access((root + "README.md").c_str(), R_OK) != 0) GTEST_SKIP() << "no test data";
  struct Case {
    const char* file;
    std::optional<Timecode> tc;
  } cases[] = {
      // 3917280000 samples at 48 kHz: 81610 s, 22:40:10:00 at 25 fps.
      {"zoom_F8_DISCRETE_Scene_1_2AG-T001.TAKE_Scene_1_2AG-T001_Tr1.WAV", Timecode{2040250, 25, 25, 1, false}},
      {"sounddevices_A101_3.WAV", Timecode{1094736, 24, 24000, 1001, false}},
      // Its time reference lies 0.79 of a frame into frame 1226257.
      {"metacorder_Sr001-2C-01_01.WAV", Timecode{1226257, 25, 25, 1, false}},
      // No iXML: 25/1 from 676200 samples at 44.1 kHz.
      {"protools_umid.wav", Timecode{383, 25, 25, 1, false, true}},
      {"cue_chunks_izotoperx_cues_test.wav", std::nullopt},
      {"smpl_alarm_citizen_loop1.wav", std::nullopt},
  };
  for (const Case& c : cases) {
    WavMeta m = media::read_wav_meta(root + c.file);
    EXPECT_EQ(m.timecode, c.tc) << c.file;
    EXPECT_EQ(m.beats_per_bar, 4) << c.file;
    EXPECT_TRUE(m.beats.empty()) << c.file;  // their cue labels are not beat markers
  }
}

// Other programs see the chunks, and the sound is unchanged for them.
TEST(WavMetaWrite, OtherProgramsReadIt) {
  if (!on_path("ffprobe") || !on_path("sox")) GTEST_SKIP() << "ffprobe or sox not installed";
  TempDir dir;
  std::string plain = sound_file(dir, "plain.wav", 48000 * 3 + 1), meta = sound_file(dir, "meta.wav", 48000 * 3 + 1);
  WavMeta m;
  m.timecode = Timecode{90000, 25, 25, 1, false};
  m.tempo = 120.0f;
  m.beats = {{0, 1}, {24000, 2}};
  ASSERT_TRUE(media::write_wav_meta(meta, m, 48000).ok());
  auto f = output_of({"ffprobe", "-v", "error", "-show_format", "-of", "default=noprint_wrappers=1", meta});
  ASSERT_TRUE(f.has_value());
  auto kv = keyvals(*f);
  EXPECT_EQ(kv["TAG:time_reference"], "172800000");
  // ffmpeg shows the bext originator as encoded_by and the description as comment.
  EXPECT_EQ(kv["TAG:encoded_by"], "Quillon");
  EXPECT_EQ(kv["TAG:comment"], "Quillon");
  auto d1 = output_of({"sox", "--i", "-D", plain}), d2 = output_of({"sox", "--i", "-D", meta});
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(*d1, *d2);
  EXPECT_EQ(*d1, "3.000021\n");
}

// Chunks that would carry the file to 4 GiB are left out before anything is
// written: the sound is saved, and the caller is told the markers are not.
TEST(WavMetaWrite, TooLargeLeavesTheChunksOut) {
  TempDir dir;
  std::string p = sound_file(dir, "big.wav", 11);
  auto head = read_file(p);
  head.resize(64);
  // Sparse, odd length: the pad byte and the 32-byte acid chunk cross 4 GiB.
  ASSERT_EQ(truncate(p.c_str(), off_t(0xFFFFFFFFull - 20)), 0);
  WavMeta m;
  m.tempo = 120.0f;
  auto s = media::write_wav_meta(p, m, 48000, kNow);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, media::MetaOutcome::LeftOut);
  EXPECT_EQ(std::filesystem::file_size(p), 0xFFFFFFFFull - 20);
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> again(64);
  in.read(reinterpret_cast<char*>(again.data()), 64);
  EXPECT_EQ(again, head);
}

WavMeta full_meta() {
  WavMeta m;
  m.timecode = Timecode{90000, 25, 25, 1, false};
  m.tempo = 96.0f;
  m.beats_per_bar = 3;
  m.beats = {{0, 1}, {30000, 2}, {60000, 3}};
  return m;
}

// One save writes the samples and the chunks: the same bytes as a sample write
// followed by the chunk append.
TEST(WavMetaSave, SamplesAndChunksInOneFile) {
  TempDir dir;
  audio::Buffer b;
  b.rate = 48000;
  b.chans.assign(1, audio::Plane(4801, 0.25f));  // odd: the pad byte comes first
  const std::string one = dir / "one.wav", two = sound_file(dir, "two.wav");
  auto r = media::save_wav(b, one, audio::WavSample::U8, full_meta(), kNow);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, media::MetaOutcome::Written);
  ASSERT_TRUE(media::write_wav_meta(two, full_meta(), 48000, kNow).ok());
  EXPECT_EQ(read_file(one), read_file(two));
  EXPECT_EQ(media::read_wav_meta(one), full_meta());
  EXPECT_EQ(dir.names().size(), 2u);  // no temporary file left
}

// A save killed at any moment leaves the old file or the complete new one, with
// its chunks; the killed writer's temporary file goes with the next save.
TEST(WavMetaSave, KilledSaveLeavesOldOrNewFile) {
  TempDir dir;
  const std::string target = dir / "song.wav", ref_dir = dir / "ref";
  std::filesystem::create_directories(ref_dir);
  audio::Buffer old_b, new_b;
  old_b.rate = new_b.rate = 48000;
  old_b.chans.assign(1, audio::Plane(48000, 0.5f));
  new_b.chans.assign(2, audio::Plane(48000 * 12, -0.25f));
  WavMeta old_m;
  old_m.tempo = 120.0f;
  ASSERT_TRUE(media::save_wav(old_b, target, audio::WavSample::I16, old_m, kNow).ok());
  ASSERT_TRUE(media::save_wav(new_b, ref_dir + "/song.wav", audio::WavSample::F32, full_meta(), kNow).ok());
  const auto old_bytes = read_file(target), new_bytes = read_file(ref_dir + "/song.wav");

  // How long a whole save takes in a child, from the fork to its end.
  auto save_in_child = [&](const std::string& path) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(media::save_wav(new_b, path, audio::WavSample::F32, full_meta(), kNow).ok() ? 0 : 1);
    return pid;
  };
  auto t0 = std::chrono::steady_clock::now();
  pid_t timing = save_in_child(ref_dir + "/again.wav");
  ASSERT_GT(timing, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(timing, &status, 0), timing);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const long span_us = std::max<long>(
      1000, long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));

  // Kill times spread from the start of the save to a little past its end. The
  // first child is killed before it may start and the last once its rename is
  // seen, so both outcomes occur however the machine's load moves the times.
  const int kKills = 30;
  int olds = 0, news = 0;
  auto inode = [&] {
    struct stat st {};
    return ::stat(target.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  for (int i = 0; i < kKills; i++) {
    const ino_t before = inode();
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      char go = 0;
      if (::read(gate[0], &go, 1) != 1) ::_exit(2);
      ::_exit(media::save_wav(new_b, target, audio::WavSample::F32, full_meta(), kNow).ok() ? 0 : 1);
    }
    ASSERT_GE(pid, 0);
    ::close(gate[0]);
    if (i > 0) {
      ASSERT_EQ(::write(gate[1], "x", 1), 1);
      if (i == kKills - 1)
        ASSERT_TRUE(fixtures::wait_until([&] { return inode() != before; }));
      else
        ::usleep(useconds_t(span_us * 5 / 4 * i / (kKills - 1)));
    }
    ::close(gate[1]);
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    auto now = read_file(target);
    if (now == old_bytes) {
      olds++;
    } else {
      ASSERT_EQ(now, new_bytes) << "kill " << i << " left a damaged file";
      news++;
      write_file(target, old_bytes);
    }
  }
  // Kills before the rename and after it both happened, or the test proved nothing.
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  ASSERT_TRUE(media::save_wav(old_b, target, audio::WavSample::I16, old_m, kNow).ok());
  EXPECT_EQ(dir.names().size(), 2u) << "leftovers of killed saves remain";
}
