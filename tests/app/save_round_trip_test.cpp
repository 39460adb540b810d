// What the user opened comes back as it was: a WAV file opened and saved
// unchanged (by Save, through the session writer and by autosave) holds the
// same samples, and recorder files keep every chunk of metadata they had.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "core/audio.h"
#include "core/media.h"
#include "multitrack/session.h"
#include "app/app.h"
#include "app_fixture.h"
#include "../support/fixtures.h"

namespace fs = std::filesystem;

namespace {

using Frame = app_fixture::FakeFrame;

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

struct Chunk {
  std::string id;  // "LIST" chunks as "LIST/" and their list type
  std::vector<uint8_t> payload;
};

// The chunks of a RIFF/WAVE file in file order.
std::vector<Chunk> chunks_of(const std::vector<uint8_t>& f) {
  std::vector<Chunk> out;
  for (size_t at = 12; at + 8 <= f.size();) {
    const uint32_t n = le32(f, at + 4);
    if (at + 8 + n > f.size()) break;
    Chunk c{std::string(reinterpret_cast<const char*>(&f[at]), 4), {f.begin() + long(at + 8), f.begin() + long(at + 8 + n)}};
    if (c.id == "LIST" && n >= 4) c.id += "/" + std::string(reinterpret_cast<const char*>(&f[at + 8]), 4);
    out.push_back(std::move(c));
    at += 8 + n + n % 2;
  }
  return out;
}

std::string real_wav() {
  const char* env = std::getenv("QUILLON_TESTDATA");
  return std::string(env && *env ? env : QUILLON_TESTDATA) + "/real-wav/";
}

std::vector<uint8_t> data_of(const std::string& path) {
  for (Chunk& c : chunks_of(fixtures::read_file(path)))
    if (c.id == "data") return std::move(c.payload);
  return {};
}

struct RoundTrip : ::testing::Test {
  fixtures::TempDir home;
  app::Clock::time_point now = app::Clock::now();
  std::unique_ptr<QuillonApp> a;

  void SetUp() override {
    app_fixture::use_temp_home(home);
    a = app_fixture::make_app({}, false, [this] { return now; });
    a->autosaves.last_autosave = now;
    a->prefs.backup = false;
  }
  void TearDown() override {
    a.reset();
    platform::audio_io::set_null(platform::audio_io::null_default());
  }
  size_t open(const std::string& path) {
    a->open_path(path);
    EXPECT_FALSE(a->dialog) << "opened without a message";
    return a->docs.size() - 1;
  }
};

// One stored form of the table: a WAV file of samples at both ends of its
// range, silence, the smallest steps and values spread over the whole range.
struct Form {
  const char* name;
  uint16_t bits;
  bool float_;
};

std::vector<uint8_t> sample_file(const Form& f, size_t frames) {
  std::mt19937 rng(f.bits * 7 + f.float_);
  std::vector<int32_t> s;
  const size_t n = frames * 2;
  if (f.float_) {
    // Past full scale too: a float file holds it, and a save keeps it.
    const float fixed[] = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -2.25f, 1e-30f, -0.999f, 0.5f, 3e-8f};
    for (size_t i = 0; i < n; ++i) {
      float v = i < std::size(fixed) ? fixed[i] : std::uniform_real_distribution<float>(-1.2f, 1.2f)(rng);
      int32_t bitsv;
      std::memcpy(&bitsv, &v, 4);
      s.push_back(bitsv);
    }
  } else {
    const int64_t lo = -(int64_t(1) << (f.bits - 1)), hi = (int64_t(1) << (f.bits - 1)) - 1;
    // A 32-bit integer sample comes back when float holds it: 24 significant
    // bits, or full scale, which takes the largest step.
    const int64_t top = f.bits == 32 ? 0x7FFFFF00 : hi - 1;
    const int64_t fixed[] = {lo, hi, 0, 1, -1, top, -top, hi / 2 + 1, lo / 2};
    for (size_t i = 0; i < n; ++i) {
      int64_t v = i < std::size(fixed) ? fixed[i] : std::uniform_int_distribution<int64_t>(lo, hi)(rng);
      if (f.bits == 32 && i >= std::size(fixed)) v = v / 256 * 256;
      s.push_back(int32_t(v));
    }
  }
  std::vector<uint8_t> w = fixtures::pcm_wav(s, 2, 44100, f.bits);
  if (f.float_) w[20] = 3;  // IEEE float
  return w;
}

const Form kForms[] = {
    {"8-bit", 8, false}, {"16-bit", 16, false}, {"24-bit", 24, false}, {"32-bit integer", 32, false}, {"32-bit float", 32, true},
};

}  // namespace

TEST_F(RoundTrip, AWavOpenedAndSavedUnchangedHoldsTheSameSamplesAtEveryDepth) {
  a->prefs.convert_opened = false;
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    const std::string path = home / fmt::format("{}.wav", f.name);
    const std::vector<uint8_t> file = sample_file(f, 3000);
    fixtures::write_file(path, file);
    const std::vector<uint8_t> samples = data_of(path);
    ASSERT_EQ(samples.size(), 3000u * 2 * (f.bits / 8));

    // File ▸ Save.
    const size_t d = open(path);
    ASSERT_TRUE(a->save_to(d, path));
    EXPECT_EQ(data_of(path), samples) << "saved once";
    // And again: nothing drifts from save to save.
    a->close_doc();
    ASSERT_TRUE(a->save_to(open(path), path));
    EXPECT_EQ(data_of(path), samples) << "saved twice";
    a->close_doc();

    // Through the session writer: the clip file read back and written at the
    // document's depth.
    const size_t e = open(path);
    const editor::Doc& doc = a->docs[e];
    multitrack::Project p = multitrack::Project::empty(44100, 2, 32);
    p.add_track("T");
    p.add_clip(0, "Take", doc.buf, 0);
    const std::string sesx = home / fmt::format("{}.sesx", f.name);
    ASSERT_TRUE(session::save(p, sesx).ok());
    Result<session::Opened> back = session::load(sesx, 44100);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->project.tracks[0].clips.size(), 1u);
    EXPECT_EQ(back->project.tracks[0].clips[0].source->buf.chans, doc.buf.chans) << "the clip's sound";
    const std::string again = home / fmt::format("{} again.wav", f.name);
    ASSERT_TRUE(audio::write_wav_samples(back->project.tracks[0].clips[0].source->buf, again, doc.save_sample(), {},
                                         !f.float_)
                    .ok());
    EXPECT_EQ(data_of(again), samples) << "through the session";

    // Autosave in place.
    a->docs[e].changed();
    a->autosaves.autosave_sig = 0;  // each form on its own: the earlier ones left the same signature
    now += std::chrono::seconds(61);
    a->prefs.autosave = prefs::Autosave::Min1;
    fixtures::write_file(path, file);  // the file as it came, in its own header form
    Frame fr;
    a->logic(fr);
    a->prefs.autosave = prefs::Autosave::Off;
    EXPECT_FALSE(a->docs[e].dirty) << a->status;
    EXPECT_EQ(data_of(path), samples) << "autosaved";
    a->close_doc();
  }
}

// Recorder and editor files, opened, edited and saved in place, keep every
// chunk they had: the same bext, iXML, cue points and labels, and chunks the
// program does not know, byte for byte, with the same time reference. Only
// the sound, and filler or what described the old sound, is made afresh.
TEST_F(RoundTrip, RecorderFilesKeepTheirMetadataThroughAnEditAndASave) {
  const std::string root = real_wav();
  if (!fs::exists(root + "README.md")) GTEST_SKIP() << "no test data";
  a->prefs.convert_opened = false;
  const char* files[] = {
      "sounddevices_A101_3.WAV",
      "metacorder_Sr001-2C-01_01.WAV",
      "zoom_F8_DISCRETE_Scene_1_2AG-T001.TAKE_Scene_1_2AG-T001_Tr1.WAV",
      "protools_umid.wav",
      "cue_chunks_izotoperx_cues_test.wav",
      "smpl_alarm_citizen_loop1.wav",
      "sound_grinder_pro_new_camera_bumb_1.wav",
  };
  const std::set<std::string> afresh = {"fmt ", "data", "fact", "JUNK", "PAD ", "FLLR"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::string path = home / name;
    fs::copy_file(root + name, path, fs::copy_options::overwrite_existing);
    const std::vector<uint8_t> before = fixtures::read_file(path);
    const media::WavMeta meta_before = media::read_wav_meta(path);
    const std::vector<uint8_t> sound_before = data_of(path);

    const size_t d = open(path);
    a->fx(audio::OP_INVERT, 0);
    a->poll_work(true);  // the effect lands before the sound is touched and saved
    a->docs[d].buf.chans[0][0] = 0.25f;  // one of them is silent
    a->docs[d].changed();
    ASSERT_TRUE(a->docs[d].dirty);
    ASSERT_TRUE(a->save_to(d, path));
    const std::vector<uint8_t> after = fixtures::read_file(path);
    EXPECT_NE(data_of(path), sound_before) << "the edit was saved";

    std::multimap<std::string, std::vector<uint8_t>> want, got;
    for (Chunk& c : chunks_of(before))
      if (!afresh.count(c.id)) want.emplace(c.id, std::move(c.payload));
    for (Chunk& c : chunks_of(after))
      if (!afresh.count(c.id)) got.emplace(c.id, std::move(c.payload));
    EXPECT_FALSE(want.empty());
    for (const auto& [id, payload] : want) {
      EXPECT_EQ(want.count(id), got.count(id)) << id;
      auto it = got.find(id);
      ASSERT_NE(it, got.end()) << id << " is gone";
      EXPECT_TRUE(it->second == payload) << id << " changed";
    }
    for (const auto& [id, payload] : got)
      // A timecode the file gave in bext alone gets the program's iXML beside it.
      if (!(id == "iXML" && meta_before.timecode)) EXPECT_TRUE(want.count(id)) << id << " was added";
    const media::WavMeta meta_after = media::read_wav_meta(path);
    EXPECT_EQ(meta_after.timecode, meta_before.timecode);
    a->close_doc();
  }
}

// Owned values follow the document: a file converted on opening to 44.1 kHz
// gets its time reference at the new rate (the same instant), the new rate in
// its iXML, its cue points moved with the rate, and beat markers beside the
// other program's cue points.
TEST_F(RoundTrip, RecorderMetadataFollowsAConversionAndNewBeatMarkers) {
  const std::string root = real_wav();
  if (!fs::exists(root + "README.md")) GTEST_SKIP() << "no test data";
  a->prefs.convert_opened = true;
  a->prefs.new_rate = 44100;
  a->prefs.new_channels = 0;
  a->prefs.new_bits = 24;

  const std::string sd = home / "sd.wav";
  fs::copy_file(root + "sounddevices_A101_3.WAV", sd);
  const media::WavMeta tc_before = media::read_wav_meta(sd);
  std::vector<uint8_t> bext_before;
  for (const Chunk& c : chunks_of(fixtures::read_file(sd)))
    if (c.id == "bext") bext_before = c.payload;
  ASSERT_TRUE(tc_before.timecode);
  ASSERT_TRUE(a->save_to(open(sd), sd));
  const std::vector<Chunk> sd_after = chunks_of(fixtures::read_file(sd));
  const media::WavMeta tc_after = media::read_wav_meta(sd);
  EXPECT_EQ(tc_after.timecode, tc_before.timecode) << "the same start";
  for (const Chunk& c : sd_after) {
    if (c.id == "bext") {
      uint64_t tref = 0;
      for (int i = 7; i >= 0; --i) tref = tref << 8 | c.payload[338 + size_t(i)];
      // 2191661476 samples at 48 kHz, the same instant at 44.1 kHz.
      EXPECT_EQ(tref, uint64_t(std::llround(2191661476.0 * 44100 / 48000)));
      std::vector<uint8_t> rest = c.payload, was = bext_before;
      ASSERT_EQ(rest.size(), was.size());
      std::fill(rest.begin() + 338, rest.begin() + 346, 0);
      std::fill(was.begin() + 338, was.begin() + 346, 0);
      EXPECT_TRUE(rest == was) << "its description, originator, dates and history stay";
    }
    if (c.id == "iXML") {
      const std::string x(c.payload.begin(), c.payload.end());
      EXPECT_NE(x.find("<FILE_SAMPLE_RATE>44100</FILE_SAMPLE_RATE>"), std::string::npos);
      EXPECT_NE(x.find("<TIMESTAMP_SAMPLE_RATE>44100</TIMESTAMP_SAMPLE_RATE>"), std::string::npos);
      EXPECT_NE(x.find("<SCENE>"), std::string::npos) << "the recorder's own elements stay";
    }
  }
  a->close_doc();

  const std::string rx = home / "rx.wav";
  fs::copy_file(root + "cue_chunks_izotoperx_cues_test.wav", rx);
  auto cues_of = [](const std::vector<uint8_t>& f) {
    std::vector<std::pair<uint32_t, uint32_t>> out;  // id, sample offset
    for (const Chunk& c : chunks_of(f))
      if (c.id == "cue ")
        for (uint32_t i = 0; i < le32(c.payload, 0); ++i)
          out.emplace_back(le32(c.payload, 4 + 24 * i), le32(c.payload, 4 + 24 * i + 20));
    return out;
  };
  const auto cues_before = cues_of(fixtures::read_file(rx));
  ASSERT_FALSE(cues_before.empty());
  const size_t d = open(rx);
  a->docs[d].beats = {{100, 1}, {2000, 2}};
  ASSERT_TRUE(a->save_to(d, rx));
  const auto cues_after = cues_of(fixtures::read_file(rx));
  ASSERT_EQ(cues_after.size(), cues_before.size() + 2);
  for (size_t i = 0; i < cues_before.size(); ++i) {
    EXPECT_EQ(cues_after[i].first, cues_before[i].first) << "its identifier";
    EXPECT_EQ(cues_after[i].second, uint32_t(std::llround(double(cues_before[i].second) * 44100 / 48000)))
        << "moved with the rate";
  }
  const media::WavMeta m = media::read_wav_meta(rx);
  ASSERT_EQ(m.beats.size(), 2u) << "the beat markers read back";
  EXPECT_EQ(m.beats[1].pos, 2000u);
  EXPECT_EQ(m.beats[1].beat, 2);
}

namespace {

std::vector<uint8_t> riff_chunk(const std::string& id, const std::vector<uint8_t>& p) {
  std::vector<uint8_t> c(id.begin(), id.end());
  for (int i = 0; i < 4; i++) c.push_back(uint8_t(p.size() >> (8 * i)));
  c.insert(c.end(), p.begin(), p.end());
  if (p.size() % 2) c.push_back(0);
  return c;
}

void put(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// A WAV file as another program lays it out: the extensible form with the
// given speakers and `valid` bits in slots of `bits`, under a RIFF header or an
// RF64/BW64 one with a ds64 chunk and a 'data' chunk whose length only ds64
// gives. `sound` is the data payload.
std::vector<uint8_t> other_wav(const char* magic, uint16_t chans, uint16_t bits, uint16_t valid, uint32_t mask,
                               const std::vector<uint8_t>& sound, const std::vector<uint8_t>& before,
                               const std::vector<uint8_t>& after) {
  const bool rf64 = std::string(magic) != "RIFF";
  std::vector<uint8_t> fmt;
  const uint16_t align = uint16_t(chans * bits / 8);
  put(fmt, 0xFFFE, 2), put(fmt, chans, 2), put(fmt, 48000, 4), put(fmt, 48000 * align, 4), put(fmt, align, 2);
  put(fmt, bits, 2), put(fmt, 22, 2), put(fmt, valid, 2), put(fmt, mask, 4), put(fmt, 1, 2);
  const uint8_t guid[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  fmt.insert(fmt.end(), std::begin(guid), std::end(guid));
  std::vector<uint8_t> data = riff_chunk("data", sound);
  std::vector<uint8_t> body{'W', 'A', 'V', 'E'};
  auto add = [&](const std::vector<uint8_t>& c) { body.insert(body.end(), c.begin(), c.end()); };
  if (rf64) {
    for (int i = 4; i < 8; i++) data[size_t(i)] = 0xFF;
    std::vector<uint8_t> ds64;
    put(ds64, 4 + 36 + 48 + before.size() + data.size() + after.size(), 8);
    put(ds64, sound.size(), 8), put(ds64, sound.size() / align, 8), put(ds64, 0, 4);
    add(riff_chunk("ds64", ds64));
  }
  add(riff_chunk("fmt ", fmt)), add(before), add(data), add(after);
  std::vector<uint8_t> f(magic, magic + 4);
  put(f, rf64 ? 0xFFFFFFFFu : body.size(), 4);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

std::optional<uint32_t> mask_of(const std::vector<uint8_t>& f) {
  for (const Chunk& c : chunks_of(f))
    if (c.id == "fmt " && c.payload.size() >= 24 && le32(c.payload, 0) % 65536 == 0xFFFE) return le32(c.payload, 20);
  return std::nullopt;
}

}  // namespace

// Files of other programs in the forms they use, opened and saved unchanged,
// come back with the same samples: the extensible form's speakers (quadraphonic,
// 5.1 with side speakers, a mono centre, a stereo pair of side speakers) stay
// the speakers the channels are for, samples padded to wider slots (24 or 16
// bits in 32) read as what they are, and RF64/BW64 files keep their start
// timecode and their INFO names in Cyrillic, Arabic and Japanese.
TEST_F(RoundTrip, OtherProgramsSpeakersPaddedSamplesAndRf64ChunksAreKept) {
  a->prefs.convert_opened = false;
  std::vector<uint8_t> info{'I', 'N', 'F', 'O'};
  for (const auto& [id, s] : {std::pair{"INAM", "Привет мир"}, {"IART", "مرحبا بالعالم"}, {"ICMT", "こんにちは世界"}}) {
    std::vector<uint8_t> t(s, s + std::strlen(s) + 1);
    const std::vector<uint8_t> c = riff_chunk(id, t);
    info.insert(info.end(), c.begin(), c.end());
  }
  const std::vector<uint8_t> list = riff_chunk("LIST", info);
  std::vector<uint8_t> bext(602, 0);
  const uint64_t tref = uint64_t(48000) * 3600 * 10;  // 10:00:00:00
  for (int i = 0; i < 8; i++) bext[338 + size_t(i)] = uint8_t(tref >> (8 * i));
  const std::string desc = "Описание, وصف, 説明";
  std::copy(desc.begin(), desc.end(), bext.begin());
  const std::vector<uint8_t> bext_chunk = riff_chunk("bext", bext);

  struct Case {
    const char* name;
    const char* magic;
    uint16_t chans, bits, valid;
    uint32_t mask;
    std::vector<uint8_t> before, after;
  };
  const Case cases[] = {
      {"quad.wav", "RIFF", 4, 16, 16, 0x33, {}, {}},
      {"5.1 side.wav", "RIFF", 6, 24, 24, 0x60F, {}, {}},
      {"centre.wav", "RIFF", 1, 24, 24, 0x4, {}, {}},
      {"side pair.wav", "RIFF", 2, 16, 16, 0x600, {}, {}},
      {"24 in 32.wav", "RIFF", 2, 32, 24, 0x3, {}, {}},
      {"16 in 32.wav", "RIFF", 1, 32, 16, 0x4, {}, {}},
      {"rf64.wav", "RF64", 2, 24, 24, 0x3, bext_chunk, list},
      {"bw64.wav", "BW64", 1, 24, 24, 0x4, bext_chunk, list},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> sound(size_t(301) * c.chans * c.bits / 8);
    for (size_t i = 0; i < sound.size(); i++)  // the padding below the valid bits is 0
      sound[i] = i % (c.bits / 8) < size_t(c.bits - c.valid) / 8 ? 0 : uint8_t(rng());
    const std::string path = home / c.name;
    fixtures::write_file(path, other_wav(c.magic, c.chans, c.bits, c.valid, c.mask, sound, c.before, c.after));
    const media::WavMeta meta = media::read_wav_meta(path);
    if (!c.before.empty()) {
      ASSERT_TRUE(meta.timecode) << "the start is read";
      EXPECT_EQ(meta.timecode->at(0), "10:00:00:00");
    }

    const size_t d = open(path);
    ASSERT_EQ(a->docs[d].buf.channels(), c.chans);
    ASSERT_TRUE(a->save_to(d, path));
    const std::vector<uint8_t> after = fixtures::read_file(path);
    EXPECT_EQ(data_of(path), sound);
    EXPECT_EQ(mask_of(after).value_or(c.chans == 1 ? 1 : 3), c.mask) << "the channels' speakers";
    EXPECT_EQ(media::read_wav_meta(path), meta);
    if (!c.before.empty()) {
      std::map<std::string, std::vector<uint8_t>> got;
      for (Chunk& k : chunks_of(after)) got[k.id] = std::move(k.payload);
      EXPECT_TRUE(got["bext"] == bext) << "bext";
      EXPECT_TRUE(got["LIST/INFO"] == info) << "the INFO names";
    }
    a->close_doc();
  }
}

// A file that another system named in Latin-1 opens and saves under its own
// bytes, and the status line shows its name with U+FFFD for each byte that is
// not UTF-8 and every other letter in place (a bad byte drawn as it is takes
// the letters after it along).
TEST_F(RoundTrip, AFileNamedInLatin1OpensAndSavesUnderItsOwnName) {
  a->prefs.convert_opened = false;
  const std::string path = home / "caf\xe9 M\xfcller.wav";
  const std::string shown = home / "caf\xEF\xBF\xBD M\xEF\xBF\xBDller.wav";
  fixtures::write_file(path, fixtures::pcm_wav({1, -1, 300, -300, 32767, -32768}, 2, 44100, 16));
  const std::vector<uint8_t> sound = data_of(path);
  const size_t d = open(path);
  EXPECT_EQ(a->status, "Opened: " + shown);
  ASSERT_TRUE(a->save_to(d, path));
  EXPECT_EQ(a->status, "Saved: " + shown);
  EXPECT_EQ(data_of(path), sound);
  EXPECT_FALSE(fs::exists(shown)) << "written under the file's own name";
}

namespace {

// A mono WAV at 48 kHz of `frames` frames with `after` (whole chunks) behind its sound.
std::vector<uint8_t> wav_with(size_t frames, const std::vector<uint8_t>& after) {
  std::vector<uint8_t> sound;
  for (size_t i = 0; i < frames; ++i) put(sound, uint16_t(int16_t((i % 200) * 100 - 10000)), 2);
  std::vector<uint8_t> fmt;
  put(fmt, 1, 2), put(fmt, 1, 2), put(fmt, 48000, 4), put(fmt, 96000, 4), put(fmt, 2, 2), put(fmt, 16, 2);
  std::vector<uint8_t> body{'W', 'A', 'V', 'E'};
  for (const std::vector<uint8_t>& c : {riff_chunk("fmt ", fmt), riff_chunk("data", sound), after})
    body.insert(body.end(), c.begin(), c.end());
  std::vector<uint8_t> f{'R', 'I', 'F', 'F'};
  put(f, body.size(), 4);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A cue point kept from another program as a file holds it: where it is and its labels.
struct Cue {
  uint32_t id = 0;
  uint64_t pos = 0;
  std::vector<std::string> labels;  // its labl and note texts, in file order
  bool operator==(const Cue&) const = default;
};

std::vector<Cue> cues_in(const std::string& path) {
  const media::WavKeep k = media::read_wav_keep(path);
  std::vector<Cue> out;
  for (const media::KeptCue& c : k.cue_points()) {
    Cue cue{c.id, c.pos, {}};
    for (const std::vector<uint8_t>& sub : k.adtl)
      if (sub.size() > 12 && le32(sub, 8) == c.id)
        cue.labels.emplace_back(reinterpret_cast<const char*>(&sub[12]));
    out.push_back(std::move(cue));
  }
  return out;
}

void PrintTo(const Cue& c, std::ostream* os) { *os << c.id << "@" << c.pos << " (" << c.labels.size() << " labels)"; }

}  // namespace

// A recorder's or another editor's markers follow the sound as the document's
// own beat markers do, with their labels, and come back with undo and redo.
TEST_F(RoundTrip, MarkersOfOtherProgramsFollowEveryEditAndUndo) {
  a->prefs.convert_opened = false;
  std::vector<uint8_t> cue;
  put(cue, 2, 4);
  for (const auto& [id, pos] : {std::pair<uint32_t, uint32_t>{1, 24000}, {2, 40000}}) {
    put(cue, id, 4), put(cue, pos, 4);
    cue.insert(cue.end(), {'d', 'a', 't', 'a'});
    put(cue, 0, 4), put(cue, 0, 4), put(cue, pos, 4);
  }
  std::vector<uint8_t> adtl{'a', 'd', 't', 'l'};
  for (const auto& [kind, id, text] : {std::tuple{"labl", 1u, "Verse"}, {"note", 1u, "retake"}, {"labl", 2u, "Chorus"}}) {
    std::vector<uint8_t> d;
    put(d, id, 4);
    d.insert(d.end(), text, text + std::strlen(text) + 1);
    const std::vector<uint8_t> c = riff_chunk(kind, d);
    adtl.insert(adtl.end(), c.begin(), c.end());
  }
  std::vector<uint8_t> tail = riff_chunk("cue ", cue);
  const std::vector<uint8_t> list = riff_chunk("LIST", adtl);
  tail.insert(tail.end(), list.begin(), list.end());
  const std::vector<uint8_t> file = wav_with(48000, tail);
  const Cue verse{1, 24000, {"Verse", "retake"}}, chorus{2, 40000, {"Chorus"}};

  const std::string path = home / "take.wav";
  const audio::Buffer quarter_s = [] {
    audio::Buffer b;
    b.rate = 48000;
    b.chans.assign(1, audio::Plane(12000, 0.0f));
    return b;
  }();
  struct Case {
    const char* edit;
    std::function<void(editor::Doc&)> run;
    std::vector<Cue> after;
  } cases[] = {
      {"an insert before them", [&](editor::Doc& d) { d.cursor = 1000, d.paste(quarter_s, "Paste"); },
       {{1, 36000, verse.labels}, {2, 52000, chorus.labels}}},
      {"an insert between them", [&](editor::Doc& d) { d.cursor = 30000, d.paste(quarter_s, "Paste"); },
       {verse, {2, 52000, chorus.labels}}},
      {"a delete before them", [](editor::Doc& d) { d.sel = {{1000, 5000}}, d.delete_(); },
       {{1, 20000, verse.labels}, {2, 36000, chorus.labels}}},
      {"a delete of the frame one marks", [](editor::Doc& d) { d.sel = {{20000, 30000}}, d.delete_(); },
       {{2, 30000, chorus.labels}}},
      {"a rate change", [](editor::Doc& d) { d.convert(1, 24000); }, {{1, 12000, verse.labels}, {2, 20000, chorus.labels}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    fixtures::write_file(path, file);
    ASSERT_EQ(cues_in(path), (std::vector<Cue>{verse, chorus}));
    const size_t d = open(path);
    c.run(a->docs[d]);
    ASSERT_TRUE(a->save_to(d, path));
    EXPECT_EQ(cues_in(path), c.after) << "edited";
    a->docs[d].undo();
    ASSERT_TRUE(a->save_to(d, path));
    EXPECT_EQ(cues_in(path), (std::vector<Cue>{verse, chorus})) << "undone";
    a->docs[d].redo();
    ASSERT_TRUE(a->save_to(d, path));
    EXPECT_EQ(cues_in(path), c.after) << "done again";
    a->close_doc();
  }
}

// A start that the file gave as a bext time reference alone has no rate of its
// own: saving writes no iXML claiming one (nor adds the rate to an iXML that
// named none), and the bext stays as it was, its time reference following an
// edit of the start.
TEST_F(RoundTrip, ABextTimeReferenceWithoutARateGainsNoTimecodeRate) {
  a->prefs.convert_opened = false;
  std::vector<uint8_t> bext(602, 0);
  const std::string desc = "Field recorder";
  std::copy(desc.begin(), desc.end(), bext.begin());
  const uint64_t tref = uint64_t(48000) * 3600;  // 01:00:00
  for (int i = 0; i < 8; i++) bext[338 + size_t(i)] = uint8_t(tref >> (8 * i));
  const std::string scene = "<BWFXML><SCENE>12</SCENE></BWFXML>";
  struct Case {
    const char* name;
    std::optional<std::string> ixml;
  } cases[] = {{"bext alone", std::nullopt}, {"an iXML without a rate", scene}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> tail = riff_chunk("bext", bext);
    if (c.ixml) {
      const std::vector<uint8_t> x = riff_chunk("iXML", std::vector<uint8_t>(c.ixml->begin(), c.ixml->end()));
      tail.insert(tail.end(), x.begin(), x.end());
    }
    const std::string path = home / "field.wav";
    fixtures::write_file(path, wav_with(96000, tail));
    auto chunk = [&](const std::string& id) -> std::optional<std::vector<uint8_t>> {
      for (Chunk& k : chunks_of(fixtures::read_file(path)))
        if (k.id == id) return std::move(k.payload);
      return std::nullopt;
    };
    auto ixml_text = [&] {
      const std::optional<std::vector<uint8_t>> x = chunk("iXML");
      return x ? std::optional<std::string>(std::string(x->begin(), x->end())) : std::nullopt;
    };
    const size_t d = open(path);
    ASSERT_TRUE(a->docs[d].timecode) << "the start is shown";
    ASSERT_TRUE(a->save_to(d, path));
    EXPECT_EQ(ixml_text(), c.ixml) << "no rate invented";
    EXPECT_EQ(chunk("bext"), bext) << "the same bext";
    EXPECT_EQ(media::read_wav_meta(path).timecode, a->docs[d].timecode);

    // The first second deleted: the start moves one second on.
    a->docs[d].sel = {{0, 48000}};
    a->docs[d].delete_();
    ASSERT_TRUE(a->save_to(d, path));
    const std::optional<std::string> x = ixml_text();
    EXPECT_EQ(x.has_value(), c.ixml.has_value());
    if (x) EXPECT_EQ(x->find("TIMECODE_RATE"), std::string::npos) << *x;
    const std::optional<std::vector<uint8_t>> moved = chunk("bext");
    ASSERT_TRUE(moved);
    EXPECT_EQ(le32(*moved, 338), uint32_t(tref + 48000));
    EXPECT_TRUE(std::equal(moved->begin(), moved->begin() + 338, bext.begin())) << "its texts and dates stay";
    a->close_doc();
  }
}

// Export as WAV keeps the speakers of the channels while their count stays.
TEST_F(RoundTrip, ExportKeepsTheSpeakersOfSurroundFiles) {
  a->prefs.convert_opened = false;
  a->exports.dir = home / "out";
  fs::create_directories(*a->exports.dir);
  struct Case {
    const char* name;
    uint16_t chans;
    uint32_t mask;
  } cases[] = {{"quad", 4, 0x33}, {"2.1", 3, 0x0B}, {"5.1", 6, 0x3F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> sound;
    for (size_t i = 0; i < size_t(400) * c.chans; ++i) put(sound, uint16_t(int16_t(i * 37)), 2);
    const std::string path = home / fmt::format("{}.wav", c.name);
    fixtures::write_file(path, other_wav("RIFF", c.chans, 16, 16, c.mask, sound, {}, {}));
    const size_t d = open(path);
    for (const size_t channels : {size_t(0), size_t(2)}) {
      export_::Settings s;
      s.channels = channels;
      a->exports.name = fmt::format("{} {}", c.name, channels);
      const std::string out = *a->exports.dir + "/" + a->exports.name + ".wav";
      a->run_export(app::dlg::Export{s, a->docs[d].id, false});
      a->poll_work(true);
      ASSERT_TRUE(fs::exists(out)) << a->status;
      if (channels == 0)
        EXPECT_EQ(mask_of(fixtures::read_file(out)), c.mask) << "its own channels";
      else
        EXPECT_EQ(mask_of(fixtures::read_file(out)).value_or(3), 3u) << "a stereo mix down is left and right";
    }
    a->close_doc();
  }
}
