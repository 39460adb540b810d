// A document made from a file: the same fields as reading the sound and each
// kind of chunk on its own gives, the same errors, and one file read throughout.
#include "core/doc_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/progress.h"
#include "core/media.h"
#include "core/numeric.h"
#include "media_fixtures.h"

namespace {

using fixtures::TempDir;

// The QUILLON_TESTDATA environment variable wins over the compiled-in folder of the same name; set
// but empty counts as unset.
std::string real_wav(const std::string& name) {
  const char* env = std::getenv("QUILLON_TESTDATA");
  return std::string(env && *env ? env : QUILLON_TESTDATA) + "/real-wav/" + name;
}

// What opening made of a file when the sound and each kind of chunk were read
// through their own opens.
editor::Doc read_apart(const std::string& path, const editor::Opening& how) {
  Result<audio::Loaded> l = audio::load(path, how.to);
  EXPECT_TRUE(l.ok()) << path << ": " << l.error();
  // Helpers that return a value cannot use ASSERT, so a failed load is recorded above and an empty
  // document goes back to the caller's comparison.
  if (!l.ok()) return {};
  std::string name = paths::file_name(path);
  const uint16_t depth_bits = audio::save_bits(l->depth);
  editor::Doc d(name.empty() ? "File" : name, std::move(l->buf));
  d.path = path;
  // A converted sound has no file depth to keep, so it takes the depth asked for in the opening,
  // 24 in the WAV test and 32 in the video test.
  d.bits = l->converted ? how.converted_bits : depth_bits;
  // The number 32 alone does not tell integer from float samples; this flag does, and a conversion
  // clears it.
  d.int32 = !l->converted && depth_bits == 32 && !l->depth.float_;
  d.dirty = l->converted;
  if (l->converted) d.converted_at = d.revision;
  // Any other kind of file stops here, leaving beats, tempo, timecode, cues and kept chunks at
  // their defaults.
  if (!paths::is_wav(path)) return d;
  const media::WavMeta m = media::read_wav_meta(path);
  // Marker positions count frames at the file's rate. From 48000 to 44100 the factor is 0.91875,
  // so a beat at 47999 lands at 44099.08 and is cut to 44099. The floor of 1 avoids dividing by a
  // zero rate.
  const double k = double(d.buf.rate) / double(std::max<uint32_t>(l->file_rate, 1));
  for (beats::Beat b : m.beats) {
    b.pos = size_t(double(b.pos) * k);
    // A beat at or past the end is dropped, while a cue further down is pulled back to the end
    // instead.
    if (b.pos < d.len()) d.beats.push_back(b);
  }
  d.tempo = m.tempo;
  d.beats_per_bar = std::max<uint8_t>(m.beats_per_bar, 1);
  d.timecode = m.timecode;
  media::WavKeep keep = media::read_wav_keep(path);
  const double kc = double(d.buf.rate) / double(std::max<uint32_t>(keep.rate, 1));
  for (media::KeptCue c : keep.cue_points()) {
    // Cues are rounded, not truncated like beats, and may sit exactly at the sound's length.
    c.pos = std::min<uint64_t>(num::round_u64(double(c.pos) * kc), d.len());
    d.cues.push_back(c);
  }
  // The cue points must be read out before this move empties the kept chunks into the shared,
  // read-only object.
  if (!keep.empty()) d.wav_keep = std::make_shared<const media::WavKeep>(std::move(keep));
  return d;
}

void expect_same_keep(const media::WavKeep* a, const media::WavKeep* b) {
  // Both must be null or both set. The assertion leaves this helper alone, not the calling test,
  // and the next line returns before a null pair could be dereferenced.
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (!a) return;
  EXPECT_EQ(a->rate, b->rate);
  EXPECT_EQ(a->mask, b->mask);
  EXPECT_EQ(a->channels, b->channels);
  EXPECT_EQ(a->bext, b->bext);
  EXPECT_EQ(a->ixml, b->ixml);
  EXPECT_EQ(a->acid, b->acid);
  EXPECT_EQ(a->cues, b->cues);
  EXPECT_EQ(a->adtl, b->adtl);
  EXPECT_EQ(a->chunks, b->chunks);
  EXPECT_EQ(a->timecode, b->timecode);
  EXPECT_EQ(a->tref, b->tref);
}

// The revision number itself is not compared; only the one stored at conversion is.
void expect_same_doc(const editor::Doc& got, const editor::Doc& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.buf.rate, want.buf.rate);
  EXPECT_EQ(got.buf.chans, want.buf.chans);  // sample for sample
  EXPECT_EQ(got.bits, want.bits);
  EXPECT_EQ(got.int32, want.int32);
  EXPECT_EQ(got.dirty, want.dirty);
  EXPECT_EQ(got.converted_at, want.converted_at);
  EXPECT_EQ(got.beats, want.beats);
  EXPECT_EQ(got.tempo, want.tempo);
  EXPECT_EQ(got.beats_per_bar, want.beats_per_bar);
  EXPECT_EQ(got.timecode, want.timecode);
  EXPECT_EQ(got.cues, want.cues);
  expect_same_keep(got.wav_keep.get(), want.wav_keep.get());
}

// Each channel starts c radians later than channel 0, so swapped or duplicated channels would not
// compare equal.
audio::Buffer tone(size_t chans, uint32_t rate, size_t frames, float freq) {
  audio::Buffer b;
  b.rate = rate;
  b.chans.assign(chans, audio::Plane(frames));
  for (size_t c = 0; c < chans; c++)
    for (size_t i = 0; i < frames; i++)
      b.chans[c][i] = 0.5f * std::sin(float(i) * freq / float(rate) * 6.2831853f + float(c));
  return b;
}

// A 24-bit WAV file with everything a document takes from one: beat markers,
// tempo and meter, a start timecode, and the cue points, bext, iXML and other
// chunks another program wrote.
std::string wav_with_everything(const TempDir& dir, const std::string& name) {
  media::WavMeta meta;
  // The last beat sits on frame 47999, the final frame of the one-second sound saved below, so it
  // tests the edge of the range check.
  meta.beats = {{0, 1}, {12000, 2}, {24000, 3}, {47999, 4}};
  meta.tempo = 120.0f;
  meta.beats_per_bar = 3;
  media::Timecode tc;
  tc.start = 90000;
  meta.timecode = tc;
  const media::WavKeep others = media::read_wav_keep(real_wav("cue_chunks_izotoperx_cues_test.wav"));
  // Without cues in the sample file the cue comparisons would pass on empty lists.
  EXPECT_FALSE(others.cues.empty());
  for (media::KeptCue c : others.cue_points()) {
    // These cues belong to another sound, so positions beyond this one are held to its last frame.
    c.pos = std::min<uint64_t>(c.pos, 47999);
    meta.cues.push_back(c);
  }
  const std::string path = dir / name;
  Result<media::MetaOutcome> saved =
      media::save_wav(tone(2, 48000, 48000, 440), path, audio::WavSample::I24, meta, 0, &others);
  EXPECT_TRUE(saved.ok()) << saved.error();
  return path;
}

}  // namespace

TEST(DocFromFile, WavFilesGiveWhatReadingEachPartApartGave) {
  TempDir dir;
  std::vector<std::string> files = {wav_with_everything(dir, "everything.wav")};
  // A file named .wav that holds no WAV chunks at all.
  std::vector<int16_t> pcm(2000);
  // The largest value is 1999 x 13 = 25987, which still fits 16 bits.
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = int16_t(i * 13);
  files.push_back(dir / "flac.wav");
  ASSERT_TRUE(fx::sndfile(files.back(), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 32000, 2, pcm));
  for (const char* f : {"sounddevices_A101_3.WAV", "metacorder_Sr001-2C-01_01.WAV", "protools_umid.wav",
                        "cue_chunks_izotoperx_cues_test.wav", "smpl_alarm_citizen_loop1.wav",
                        "zoom_F8_DISCRETE_Scene_1_2AG-T001.TAKE_Scene_1_2AG-T001_Tr1.WAV"})
    files.push_back(real_wav(f));
  const audio::Target stereo_44k{2, 44100};
  const audio::Target own_channels_48k{0, 48000};
  for (const std::string& path : files) {
    // A null target leaves the sound as the file has it, so each file is checked once untouched
    // and twice converted.
    for (const audio::Target* to : {static_cast<const audio::Target*>(nullptr), &stereo_44k, &own_channels_48k}) {
      SCOPED_TRACE(path + (to ? " converted to " + std::to_string(to->rate) : std::string(" as it is")));
      const editor::Opening how{to, 24};
      Result<editor::Doc> d = editor::doc_from_file(path, how);
      // This must stop the test, since the next line dereferences the result.
      ASSERT_TRUE(d.ok()) << d.error();
      expect_same_doc(*d, read_apart(path, how));
    }
  }
  // The made-up file shows every field filled, so the comparison above has
  // something to compare.
  Result<editor::Doc> d = editor::doc_from_file(files[0], {});
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->beats.size(), 4u);
  EXPECT_EQ(d->tempo, 120.0f);
  EXPECT_EQ(d->beats_per_bar, 3);
  ASSERT_TRUE(d->timecode);
  EXPECT_EQ(d->timecode->start, 90000u);
  EXPECT_FALSE(d->cues.empty());
  ASSERT_TRUE(d->wav_keep);
  EXPECT_TRUE(d->wav_keep->bext);
  EXPECT_EQ(d->bits, 24);
  EXPECT_FALSE(d->dirty);
}

TEST(DocFromFile, VideoGivesItsMixedSoundAndNoChunks) {
  TempDir dir;
  fx::Trak t;
  t.stsd = fx::pcm_stsd("ipcm", 2, 16, 48000);
  // Two channels of 16 bits make 4 bytes a frame, the fixed sample size of the track.
  t.const_size = 4;
  fx::Bytes samples;
  // The left channel climbs from -12000 to 11950 and the right counts 0 to 479, written
  // alternately as big-endian pairs.
  for (int i = 0; i < 480; i++) fx::be16(samples, uint32_t(int16_t(i * 50 - 12000))), fx::be16(samples, uint32_t(i));
  t.nsamples = 480;
  t.stsc = {{1, 480}};
  t.chunks = {samples};
  for (const char* name : {"clip.mov", "clip.mp4"}) {
    const std::string path = dir.write(name, fx::mp4({t}));
    const audio::Target mono_44k{1, 44100};
    for (const audio::Target* to : {static_cast<const audio::Target*>(nullptr), &mono_44k}) {
      SCOPED_TRACE(std::string(name) + (to ? " converted" : " as it is"));
      Result<editor::Doc> d = editor::doc_from_file(path, {to, 32});
      ASSERT_TRUE(d.ok()) << d.error();
      expect_same_doc(*d, read_apart(path, {to, 32}));
      EXPECT_EQ(d->buf.channels(), to ? 1u : 2u);
      // 480 frames at 48 kHz last 10 ms, which is 441 frames at 44.1 kHz.
      EXPECT_EQ(d->len(), to ? 441u : 480u);
      EXPECT_EQ(d->bits, to ? 32 : 16);
      EXPECT_FALSE(d->wav_keep);
    }
  }
}

TEST(DocFromFile, FailuresNameTheFileWithTheDecodersReason) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder.wav");
  // The bad inputs range from absent paths, a folder and an empty file to a RIFF header that
  // announces 9 bytes but is followed by 5.
  const std::vector<std::string> paths = {
      dir / "missing.wav",
      dir / "missing.mov",
      dir / "folder.wav",
      dir.write("empty.wav", {}),
      dir.write("odd.wav", {'R', 'I', 'F', 'F', 9, 0, 0, 0, 'W', 'A', 'V', 'E', 'x'}),
      dir.write("words.flac", {'n', 'o', ' ', 's', 'o', 'u', 'n', 'd'}),
      dir.write("odd.mxf", fx::Bytes(64, 7)),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // Loading the sound alone supplies the expected reason, so no decoder message is spelled out
    // here.
    Result<audio::Loaded> apart = audio::load(path);
    ASSERT_FALSE(apart.ok());
    Result<editor::Doc> d = editor::doc_from_file(path, {});
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), paths::shown(path) + "\n" + apart.error());
  }
}

TEST(DocFromFile, ReadsTheFileItOpenedWhenAnotherTakesItsName) {
  TempDir dir;
  const std::string path = wav_with_everything(dir, "take.wav");
  // The copy holds the same bytes under another name, and the expected document is read from it
  // before the swap.
  const std::string copy = dir / "copy.wav";
  std::filesystem::copy_file(path, copy);
  const editor::Doc want = read_apart(copy, {});
  const std::string other = dir / "other.wav";
  // One channel, 22050 Hz and 100 frames differ from the original in every respect, so any read by
  // name after the swap would show.
  ASSERT_TRUE(media::save_wav(tone(1, 22050, 100, 1000), other, audio::WavSample::I16, {}, 0).ok());
  // The other file takes the name as soon as the work reports, which it does
  // only once the file is open.
  size_t reports = 0;
  const progress::Scope watch([&](double) {
    // The rename happens on the first report alone; a second attempt would throw, as the source is
    // gone by then. Returning true lets the work go on.
    if (reports++ == 0) std::filesystem::rename(other, path);
    return true;
  });
  Result<editor::Doc> d = editor::doc_from_file(path, {});
  ASSERT_TRUE(d.ok()) << d.error();
  // These two checks prove that the swap took place, without which the comparison would show
  // nothing.
  ASSERT_GT(reports, 0u);
  ASSERT_FALSE(std::filesystem::exists(other));
  editor::Doc got = std::move(*d);
  // Path and name differ by design between the file and its copy, so they are evened out before
  // comparing.
  got.path = want.path;
  got.name = want.name;
  expect_same_doc(got, want);
}
