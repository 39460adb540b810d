/*
 * Opens, mixes and measures sound files through the media and audio calls and checks the tracks,
 * labels, samples and error texts that come back. The inputs are made on the spot, either by
 * running ffmpeg or sox or by laying out WAV, RF64, MXF and FLAC header bytes by hand, and they
 * are deleted with the temporary directory. Many tests compare two ways to the same result: the
 * whole decoded sound against levels summed while decoding, or a direct reader against the
 * decoding library, often to the bit. Others run under a memory limit, where a small status number
 * tells how the body ended, or under a progress callback that refuses to go on.
 */
#include "core/media.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "../support/fixtures.h"
#include "base/progress.h"
#include "media_fixtures.h"
#include "signal_probe.h"

using fixtures::ok;
using probe::peak;

// The decision rests on the text after the last dot of the file name, in upper or lower case. A
// bare "mp4" has no dot and so no extension, and the dot in "dir.mp4/file" belongs to the
// directory, so both give false.
TEST(MediaNames, VideoExtensionsAndChannelWords) {
  struct Case {
    const char* path;
    bool video;
  };
  for (const Case& c : std::vector<Case>{{"a.mp4", true},  {"A.MOV", true},    {"x/y.MkV", true},   {"c.webm", true},
                                         {"d.m4v", true},  {"e.mxf", true},    {"f.3gp", true},     {"g.m4a", false},
                                         {"h.wav", false}, {"mp4", false},     {"dir.mp4/file", false},
                                         {"i.mp4x", false}, {"", false}})
    EXPECT_EQ(media::is_video(c.path), c.video) << c.path;
  // Just one and two channels have words of their own; other counts, 0 included, are written as a
  // number followed by "ch".
  EXPECT_EQ(media::chan_word(1), "mono");
  EXPECT_EQ(media::chan_word(2), "stereo");
  EXPECT_EQ(media::chan_word(6), "6 ch");
  EXPECT_EQ(media::chan_word(0), "0 ch");
}

namespace {
// Takes the planes by value and moves them in, so a caller that passes temporaries pays for no
// second copy. Nothing checks that the planes have equal lengths.
audio::Buffer buf(std::vector<audio::Plane> chans, uint32_t rate) {
  audio::Buffer b;
  b.chans = std::move(chans);
  b.rate = rate;
  return b;
}
}  // namespace

TEST(MediaMix, ChannelsRateLengthAndPeakLimit) {
  // Mixing nothing is a success, not an error: the result still has a rate and one channel, so
  // callers can index chans[0] without a special case.
  audio::Buffer empty = *media::mix({});
  EXPECT_EQ(empty.rate, 48000u);
  EXPECT_EQ(empty.chans.size(), 1u);
  EXPECT_EQ(empty.len(), 0u);

  // Mono 44.1 kHz with stereo 48 kHz: stereo at 48 kHz, as long as the longest.
  audio::Buffer m = *media::mix({buf({audio::Plane(44100, 0.1f)}, 44100),
                                buf({audio::Plane(4800, 0.2f), audio::Plane(4800, -0.2f)}, 48000)});
  EXPECT_EQ(m.rate, 48000u);
  ASSERT_EQ(m.chans.size(), 2u);
  // The mono buffer holds 44100 frames at 44.1 kHz, exactly one second, which becomes 48000 frames
  // at 48 kHz. The stereo buffer lasts just 4800 frames, a tenth of that.
  EXPECT_EQ(m.len(), 48000u);
  // Frame 10 lies inside both buffers. The mono sound goes to both sides, so the left is 0.1 + 0.2
  // = 0.3 and the right is 0.1 - 0.2 = -0.1.
  EXPECT_FLOAT_EQ(m.chans[0][10], 0.3f);
  EXPECT_FLOAT_EQ(m.chans[1][10], -0.1f);
  // Frame 10000 is past the 4800 stereo frames, so the mono 0.1 is left alone, as if the shorter
  // buffer went on in silence.
  EXPECT_FLOAT_EQ(m.chans[1][10000], 0.1f);

  // Three full-scale tracks: the peak is brought to 0.999.
  audio::Plane full = {1.0f, -1.0f, 0.5f};
  audio::Buffer loud = *media::mix({buf({full}, 8000), buf({full}, 8000), buf({full}, 8000)});
  // The three tracks add up to 3, -3 and 1.5. Scaling by 0.999 / 3 = 0.333 brings the peak to
  // 0.999 and the last sample to 1.5 * 0.333 = 0.4995, so the whole mix is turned down rather than
  // clipped.
  EXPECT_NEAR(peak(loud), 0.999f, 1e-6f);
  EXPECT_NEAR(loud.chans[0][2], 0.4995f, 1e-6f);

  // A quiet single track stays as it is; six channels mix to two.
  audio::Buffer quiet = buf({audio::Plane{0.1f, -0.2f}}, 22050);
  // The peak of 0.2 is under the limit, so no gain is applied, and a lone mono track keeps one
  // channel and its own 22050 Hz. Whole buffers are compared, so a change of rate would show as
  // well.
  EXPECT_EQ(*media::mix({quiet}), quiet);
  std::vector<audio::Plane> six;
  for (int c = 0; c < 6; c++) six.push_back(audio::Plane(3, float(c) / 10));
  audio::Buffer two = *media::mix({buf(six, 48000)});
  ASSERT_EQ(two.chans.size(), 2u);
  // Channel c holds c / 10, so 0.1 on the right is the value of channel 1 by itself. Had channels
  // 2 to 5 been folded in, the number would be larger.
  EXPECT_FLOAT_EQ(two.chans[1][0], 0.1f);
}

namespace {

// The directory that the tests below call dir comes from the base, since this type declares none.
struct Open : fx::WithTools {
  std::vector<std::string> lavfi_sine(const std::string& spec) { return {"-f", "lavfi", "-i", "sine=" + spec}; }
};

// Keeps the order of the tracks, so comparing the result with a list checks the order and the
// number of tracks as well as their texts.
std::vector<std::string> labels(const media::Media& m) {
  std::vector<std::string> out;
  for (const auto& t : m.tracks) out.push_back(t.label);
  return out;
}

}  // namespace

TEST_F(Open, VideoWithTwoSoundTracksGivesLabelledTracks) {
  std::string mkv = dir / "v.mkv";
  // The single "-ac 2" applies to both sound tracks, so the mono sines come out stereo. Just the
  // first track gets a language tag, which is why one label has "(eng)" and the other has no
  // brackets.
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x48:d=2", "-f", "lavfi",
                  "-i", "sine=440:d=2:r=48000", "-f", "lavfi", "-i", "sine=880:d=1:r=48000", "-map", "0", "-map",
                  "1", "-map", "2", "-ac", "2", "-c:v", "mpeg4", "-c:a", "aac", "-metadata:s:a:0", "language=eng",
                  mkv}));
  Result<media::Media> m = media::open_media(mkv);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(labels(*m), (std::vector<std::string>{"A1 (eng) · stereo, 48 kHz, AAC", "A2 · stereo, 48 kHz, AAC"}));
  // The loop below indexes tracks and buffers with the same number, so the count is asserted first
  // and a mismatch stops the test.
  ASSERT_EQ(m->buffers.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(m->tracks[i].channels, 2u);
    EXPECT_EQ(m->tracks[i].rate, 48000u);
    EXPECT_EQ(m->buffers[i].chans.size(), 2u);
    EXPECT_EQ(m->buffers[i].rate, 48000u);
  }
  // Matroska states no per-track length, so AAC keeps its codec delay here.
  EXPECT_NEAR(double(m->buffers[0].len()), 96000.0, 2048.0);
  // One second at 48 kHz, give or take 2048 frames, which is two AAC frames of 1024.
  EXPECT_NEAR(double(m->buffers[1].len()), 48000.0, 2048.0);
  EXPECT_FALSE(m->timecode.has_value());
}

TEST_F(Open, Mp4TracksOfDifferentFormats) {
  // PCM does not fit MP4, so the second track is ALAC; AAC is trimmed to its stated length.
  std::string mp4 = dir / "two.mp4";
  // The options carry stream numbers, so "-ac:a:0 2" makes the first track stereo and leaves the
  // second one mono.
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=440:d=2:r=44100", "-f", "lavfi", "-i",
                  "sine=660:d=1:r=32000", "-map", "0", "-map", "1", "-ac:a:0", "2", "-c:a:0", "aac", "-c:a:1", "alac",
                  "-metadata:s:a:1", "language=fra", mp4}));
  Result<media::Media> m = media::open_media(mp4);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(labels(*m), (std::vector<std::string>{"A1 · stereo, 44.1 kHz, AAC", "A2 (fra) · mono, 32 kHz, ALAC"}));
  ASSERT_EQ(m->buffers.size(), 2u);
  // Two seconds at 44100 Hz are 88200 frames. The comparison is exact, so encoder padding left at
  // either end would fail it.
  EXPECT_EQ(m->buffers[0].len(), 88200u);
  EXPECT_EQ(m->buffers[1].len(), 32000u);
  EXPECT_EQ(m->buffers[1].chans.size(), 1u);
}

TEST_F(Open, SoundFilesHaveOneTrackAndNoTimecode) {
  // The name is joined to the directory to open the file, while the command in make already holds
  // the full output path. Both must name the same file.
  struct Case {
    const char* name;
    std::vector<std::string> make;
    const char* label;
  };
  std::string d = dir.path.string() + "/";
  // The expected label follows the codec in the file and not the extension: several of these are
  // .wav files with different codec names. Rates are shown in kHz with one decimal at most, so
  // 22050 Hz reads "22.1 kHz" and 48000 Hz reads "48 kHz".
  std::vector<Case> cases = {
      {"m.wav", {"sox", "-n", "-r", "44100", "-b", "16", "-c", "1", d + "m.wav", "synth", "0.5", "sine", "440"}, "A1 · mono, 44.1 kHz, PCM"},
      {"s.flac", {"sox", "-n", "-r", "96000", "-c", "2", d + "s.flac", "synth", "0.5", "sine", "440"}, "A1 · stereo, 96 kHz, FLAC"},
      {"six.wav", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=440:d=0.5:r=48000", "-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", d + "six.wav"}, "A1 · 6 ch, 48 kHz, PCM"},
      {"t.mp3", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=440:d=0.5:r=22050", "-c:a", "libmp3lame", d + "t.mp3"}, "A1 · mono, 22.1 kHz, MPEG"},
      {"t.ogg", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=440:d=0.5:r=48000", "-c:a", "libvorbis", d + "t.ogg"}, "A1 · mono, 48 kHz, Vorbis"},
      // Codecs whose names hold "pcm" without being plain PCM, and two more families.
      {"g.wav", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=440:d=0.5:r=16000", "-c:a", "g722", d + "g.wav"}, "A1 · mono, 16 kHz, G.722"},
      {"u.wav", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=440:d=0.5:r=8000", "-c:a", "pcm_mulaw", d + "u.wav"}, "A1 · mono, 8 kHz, µ-law"},
      {"al.wav", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=440:d=0.5:r=8000", "-c:a", "pcm_alaw", d + "al.wav"}, "A1 · mono, 8 kHz, A-law"},
      {"ad.wav", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=440:d=0.5:r=22050", "-c:a", "adpcm_ms", d + "ad.wav"}, "A1 · mono, 22.1 kHz, ADPCM"},
      {"w.wv", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=440:d=0.5:r=44100", "-c:a", "wavpack", d + "w.wv"}, "A1 · mono, 44.1 kHz, WavPack"},
      {"gsm.wav", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=440:d=0.5:r=8000", "-c:a", "libgsm_ms", d + "gsm.wav"}, "A1 · mono, 8 kHz, GSM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ok(c.make));
    Result<media::Media> m = media::open_media(d + c.name);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(labels(*m), std::vector<std::string>{c.label});
    EXPECT_FALSE(m->timecode.has_value());
  }
}

TEST_F(Open, FallbackDecoderAndItsLabel) {
  std::string paf = dir / "x.paf";
  // The samples are interleaved, so two channels of 20000 frames take 40000 floats.
  ASSERT_TRUE(fx::sndfile(paf, SF_FORMAT_PAF | SF_FORMAT_PCM_24, 44100, 2, std::vector<float>(2 * 20000, 0.25f)));
  Result<media::Media> m = media::open_media(paf);
  ASSERT_TRUE(m.ok()) << m.error();
  // The label ends after the rate, with no codec name as the tracks above have. That is how a file
  // read by the fallback decoder can be told apart here.
  EXPECT_EQ(labels(*m), std::vector<std::string>{"A1 · stereo, 44.1 kHz"});
  EXPECT_EQ(m->tracks[0].channels, 2u);
  EXPECT_EQ(m->tracks[0].rate, 44100u);
  EXPECT_EQ(m->buffers[0].len(), 20000u);  // more than two 8192-frame blocks
  // The last frame comes from the final, partly filled block: 20000 - 2 * 8192 leaves 3616 frames.
  // A reader that dropped a short block would fail here.
  EXPECT_FLOAT_EQ(m->buffers[0].chans[1][19999], 0.25f);
}

TEST_F(Open, FallbackKeepsAtMost32Channels) {
  std::string wav = dir / "forty.wav";
  std::vector<float> frames(40 * 100);
  // Each sample names its own channel as k / 64, which 16 bits hold exactly: 31 / 64 is 15872 of
  // 32768.
  for (size_t i = 0; i < frames.size(); i++) frames[i] = float(i % 40) / 64.0f;
  ASSERT_TRUE(fx::sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 40, frames));
  Result<audio::Buffer> b = media::load_fallback(wav);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(b->chans.size(), 32u);
  EXPECT_EQ(b->len(), 100u);
  EXPECT_EQ(b->rate, 8000u);
  // The last kept channel in the last frame shows that the reader still steps 40 samples per frame
  // while keeping 32. Stepping by 32 would put another channel's value here.
  EXPECT_FLOAT_EQ(b->chans[31][99], 31.0f / 64.0f);

  // A file that cannot be opened and a file that opens but cannot be decoded give different texts,
  // so both are checked.
  EXPECT_EQ(media::load_fallback(dir / "missing.wav").error(), "Cannot open file");
  std::string txt = dir / "notes.txt";
  std::ofstream(txt) << "just words\n";
  EXPECT_EQ(media::load_fallback(txt).error(), "The fallback decoder cannot read this file's sound either");
}

TEST_F(Open, ErrorsKeepTheLibrarysText) {
  std::string mp4 = dir / "silent.mp4";
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x48:d=1", "-c:v", "mpeg4", mp4}));
  // A file with a picture but no sound opens well enough to be understood, and so gets its own
  // message rather than one about the format.
  EXPECT_EQ(media::open_media(mp4).error(), "This file has no sound track.");
  EXPECT_EQ(media::open_media(dir / "gone.mkv").error(), "Cannot open file: No such file or directory");
  std::string txt = dir / "notes.wav";
  std::ofstream(txt) << "not a sound file, whatever its name says\n";
  Result<media::Media> m = media::open_media(txt);
  ASSERT_FALSE(m.ok());
  // A result of 0 from rfind with start 0 means the text begins with this prefix. What follows the
  // prefix is left open.
  EXPECT_EQ(m.error().rfind("Unknown format: ", 0), 0u) << m.error();
}

TEST(MediaSpecialFiles, RefusedWithoutBlocking) {
  fixtures::TempDir dir;
  // Reading this device never reaches an end, so a loader that started on it would not finish.
  std::vector<std::string> paths = {"/dev/zero"};
  for (const char* name : {"pipe.mp3", "pipe.mxf", "pipe.mov", "pipe.wav", "pipe"}) {
    paths.push_back(dir / name);
    // Nothing opens the writing end of these pipes. An ordinary open for reading would wait for a
    // writer and hang the test, so the kind of file has to be checked before it is opened.
    ASSERT_EQ(::mkfifo(paths.back().c_str(), 0600), 0);
  }
  paths.push_back(dir.path.string() + "/folder.mp4");
  // A directory whose name has a video extension shows that the refusal depends on what the path
  // is, not on how it is named.
  std::filesystem::create_directory(paths.back());
  for (const std::string& p : paths) {
    const std::string want = "Not a regular file: " + p;
    Result<media::Media> m = media::open_media(p);
    ASSERT_FALSE(m.ok()) << p;
    EXPECT_EQ(m.error(), want);
    auto b = audio::load(p);
    ASSERT_FALSE(b.ok()) << p;
    EXPECT_EQ(b.error(), want);
    // These two calls have no error text to give, so a refused path yields their empty value: a
    // default WavMeta, and no timecode.
    EXPECT_EQ(media::read_wav_meta(p), media::WavMeta{}) << p;
    EXPECT_FALSE(media::mp4_timecode(p)) << p;
  }
}

namespace {

constexpr uint64_t kRoom = uint64_t(1) << 30;  // a small machine's memory

// Appends the low n bytes of v, lowest first, and drops the rest: le(b, 48000, 4) adds 80 BB 00
// 00. n must not exceed 8, because shifting a 64-bit value by 64 bits is undefined.
void le(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// An RF64 file of `frames` 16-bit stereo frames whose ds64 claims `claimed` bytes of data.
std::vector<uint8_t> rf64(size_t frames, uint64_t claimed) {
  // The caller passes both lengths separately: frames decides how many bytes really follow, while
  // claimed appears just in the ds64 chunk.
  std::vector<uint8_t> b;
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  // In RF64 the 32-bit sizes are set to all ones and the true 64-bit sizes are looked up in the
  // ds64 chunk, which therefore has to come first.
  tag("RF64"), le(b, 0xFFFFFFFF, 4), tag("WAVE");
  // The body is three 8-byte numbers and a 4-byte table count, 28 bytes. The RIFF size adds 36 for
  // this chunk with its header and another 36 for "WAVE" (4), the fmt chunk (24) and the data
  // header (8). A frame is 4 bytes, so claimed / 4 is the frame count.
  tag("ds64"), le(b, 28, 4), le(b, claimed + 36 + 36, 8), le(b, claimed, 8), le(b, claimed / 4, 8), le(b, 0, 4);
  tag("fmt "), le(b, 16, 4), le(b, 1, 2), le(b, 2, 2), le(b, 48000, 4), le(b, 48000 * 4, 4), le(b, 4, 2), le(b, 16, 2);
  tag("data"), le(b, 0xFFFFFFFF, 4);
  // Left samples are 1000 and right samples are -1000. The cast through uint16_t keeps the two
  // bytes of the negative number in the form the file needs.
  for (size_t i = 0; i < frames * 2; i++) le(b, uint16_t(int16_t(i % 2 ? -1000 : 1000)), 2);
  return b;
}

}  // namespace

// Headers that declare far more sound than the file holds: the sound that is
// there, within memory proportional to it.
TEST(MediaHostile, DeclaredLengthsBeyondTheFile) {
  fixtures::TempDir dir;
  std::vector<std::pair<std::string, size_t>> files;  // path, real frames
  // The header claims 2^62 bytes where 4000 frames, 16000 bytes, are present. Reserving memory by
  // the claim would fail at once.
  files.emplace_back(dir.write("huge.wav", rf64(4000, uint64_t(1) << 62)), 4000);
  // Without ffmpeg the FLAC case is left out and the RF64 case still runs.
  if (fixtures::have("ffmpeg")) {
    std::string flac = dir / "huge.flac";
    ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.5:r=48000", flac}));
    auto bytes = fixtures::read_file(flac);
    // The fixed byte positions used below hold only if the stream marker is at the very start of
    // the file, with no tag in front of it.
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "fLaC");
    // STREAMINFO: the 36-bit total sample count ends at byte 26.
    const uint64_t total = (uint64_t(1) << 36) - 1;
    // The count shares this byte with the sample depth: the high four bits belong to the depth and
    // are kept, and the low four take the top of the 36-bit count. The remaining 32 bits go into
    // bytes 22 to 25, highest first.
    bytes[21] = uint8_t((bytes[21] & 0xF0) | (total >> 32));
    for (int i = 0; i < 4; i++) bytes[22 + size_t(i)] = uint8_t(total >> (24 - 8 * i));
    fixtures::write_file(flac, bytes);
    files.emplace_back(flac, 24000);
  }
  for (const auto& [path, frames] : files) {
    const size_t want = frames;
    const std::string p = path;
    // The lambda's number comes back as the status: 2 means the load failed, 3 means it gave the
    // wrong number of frames or channels, and 0 means success.
    int st = fixtures::with_memory_limit(kRoom, [&] {
      auto b = audio::load(p);
      if (!b.ok()) return 2;
      return b->buf.len() == want && b->buf.chans.size() == (p.ends_with(".wav") ? 2u : 1u) ? 0 : 3;
    });
    EXPECT_EQ(st, 0) << path;
  }
}

// Tracks at rates no decoder uses are declined; a mix too large for the
// machine's memory is refused with the memory it needs.
TEST(MediaHostile, ExtremeRatesAndHugeMixes) {
  fixtures::TempDir dir;
  // Builds an MXF file with two mono 16-bit tracks of equal length. Each descriptor is linked to
  // its track by number, so r1 belongs to the first sound element and r2 to the second, and a
  // wrong link would show as a wrong rate.
  auto mxf = [&](const std::string& name, int32_t r1, int32_t r2, size_t frames) {
    fx::Bytes f = fx::cat({fx::mxf_start(), fx::track_set(1, 0x16010101, 25, 1), fx::track_set(2, 0x16010102, 25, 1),
                           fx::sound_desc(0x48, 1, r1, 1, 1, 16), fx::sound_desc(0x48, 2, r2, 1, 1, 16)});
    fx::Bytes pcm(frames * 2, 0x10);
    fx::Bytes two = fx::cat({fx::klv(fx::element_key(0x16, 1, 1, 1), pcm), fx::klv(fx::element_key(0x16, 1, 1, 2), pcm)});
    return dir.write(name, fx::cat({f, two}));
  };
  // The pairs sit at the edges of the accepted range: 999 is declined while 1000 is accepted
  // further down, and 768001 is declined while 768000 is accepted. The first pair has no usable
  // track at all.
  for (auto [r1, r2] : {std::pair{1, 2147483647}, std::pair{1, 48000}, std::pair{999, 48000}, std::pair{48000, 768001}}) {
    Result<media::Media> m = media::open_media(mxf("rates.mxf", r1, r2, 100));
    if (r1 == 48000 || r2 == 48000) {
      // One bad track does not spoil the file: it is dropped, and the track at 48000 Hz remains
      // alone.
      ASSERT_TRUE(m.ok()) << m.error();
      ASSERT_EQ(m->tracks.size(), 1u) << r1 << " " << r2;
      EXPECT_EQ(m->tracks[0].rate, 48000u);
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().rfind("Unsupported sample rate: ", 0), 0u) << m.error();
    }
  }
  // 1000 Hz and 768 kHz: the mono mix of 300,000 frames at 1000 Hz needs the sum
  // and one converted copy at 768 kHz.
  std::string wide = mxf("wide.mxf", 1000, 768000, 300000);
  // 300000 frames grow 768 times, from 1000 Hz to 768 kHz, at 4 bytes a sample and in two copies:
  // 1,843,200,000 bytes, shown as 1.8 GB. That is over the limit of 2^30 bytes, although the file
  // itself is small.
  const double gb = 2.0 * 300000.0 * 768.0 * 4.0 / 1e9;
  const std::string want = fmt::format("Not enough memory to open this file ({:.1f} GB needed)", gb);
  int st = fixtures::with_memory_limit(kRoom, [&] {
    auto b = audio::load(wide);
    return !b.ok() && b.error() == want ? 0 : 2;
  });
  EXPECT_EQ(st, 0) << want;
  // The same mix fits a machine with room for it.
  Result<media::Media> ok_m = media::open_media(mxf("small.mxf", 1000, 768000, 1000));
  ASSERT_TRUE(ok_m.ok()) << ok_m.error();
  // The buffers are moved into the mix, so ok_m must not be used for its sound afterwards.
  Result<audio::Buffer> mixed = media::mix(std::move(ok_m->buffers));
  ASSERT_TRUE(mixed.ok()) << mixed.error();
  // 1000 frames at 1000 Hz last one second, which is 768000 frames at the higher rate.
  EXPECT_EQ(mixed->len(), 768000u);
}

// What --media-info measures as the sound decodes, block by block, is exactly what
// the whole decoded sound gives: the same tracks and labels, the same frame count
// after the decoder's padding is cut, and the same sums to the last bit.
TEST_F(Open, LevelsMeasuredWhileDecodingEqualThoseOfTheWholeSound) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Starts an argument list with one noise input. Cases that need more inputs or an encoder append
  // them with the next lambda, which works on its own copy.
  auto noise = [](const char* spec) { return std::vector<std::string>{"-f", "lavfi", "-i", std::string("anoisesrc=") + spec}; };
  auto with = [](std::vector<std::string> a, std::initializer_list<const char*> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const Case cases[] = {
      {"n.mp3", with(noise("r=44100:d=5:a=0.5"), {"-ac", "2", "-c:a", "libmp3lame"})},
      {"n.flac", with(noise("r=48000:d=4:a=0.3"), {"-ac", "2", "-c:a", "flac"})},
      // AAC's end padding is cut only at the end, after most of the sound was let go.
      {"n.m4a", with(noise("r=44100:d=6:a=0.4"), {"-ac", "2", "-c:a", "aac"})},
      {"n.wav", with(noise("r=96000:d=3:a=0.9"), {"-ac", "1", "-c:a", "pcm_s24le"})},
      {"six.flac", with(noise("r=48000:d=3"), {"-af", "pan=5.1|c0=c0|c1=0.5*c0|c2=c0|c3=c0|c4=c0|c5=0.1*c0", "-c:a", "flac"})},
      // FLAC is read with its own library here: 24-bit samples, small blocks, tags.
      {"n24.flac", with(noise("r=44100:d=3:a=0.7"), {"-ac", "2", "-sample_fmt", "s32", "-c:a", "flac"})},
      {"blocks.flac", with(noise("r=22050:d=2:a=0.2"), {"-ac", "1", "-frame_size", "64", "-c:a", "flac"})},
      {"tags.flac", with(noise("r=48000:d=2"), {"-ac", "2", "-metadata", "language=fra", "-metadata", "title=x",
                                                "-c:a", "flac"})},
      // A channel mask in the tags changes what the decoding library declares.
      {"mask.flac", with(noise("r=48000:d=2"), {"-ac", "2", "-metadata", "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x7",
                                                "-c:a", "flac"})},
      {"two.mkv", with(noise("r=48000:d=4"), {"-f", "lavfi", "-i", "sine=880:d=2:r=44100", "-map", "0", "-map", "1",
                                              "-c:a", "aac"})},
      // Several tracks decode side by side; each must still get exactly its own sound.
      {"three.mkv", with(noise("r=48000:d=3:a=0.5"), {"-f", "lavfi", "-i", "sine=880:d=2:r=44100", "-f", "lavfi", "-i",
                                                      "anoisesrc=c=brown:r=32000:d=4:a=0.2", "-map", "0", "-map", "1",
                                                      "-map", "2", "-c:a:0", "aac", "-c:a:1", "flac", "-c:a:2",
                                                      "libvorbis"})},
      // More tracks than decoding threads: some threads decode several.
      {"ten.mkv", with(noise("r=44100:d=1:a=0.5"),
                       {"-f", "lavfi", "-i", "sine=330:d=1.5:r=22050", "-f", "lavfi", "-i", "sine=2000:d=0.7:r=48000",
                        "-map", "0", "-map", "1", "-map", "2", "-map", "0", "-map", "1", "-map", "2", "-map", "0",
                        "-map", "1", "-map", "2", "-map", "0", "-c:a", "flac", "-c:a:1", "aac", "-c:a:4", "aac",
                        "-c:a:8", "libmp3lame"})},
      {"silent.wav", {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "20", "-c:a", "pcm_s16le"}},
      {"tiny.wav", {"-f", "lavfi", "-i", "sine=440:d=0.001:r=8000", "-c:a", "pcm_s16le"}},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(path);
    ASSERT_TRUE(ok(argv)) << c.name;
    Result<media::Media> whole = media::open_media(path);
    Result<media::Media> measured = media::media_levels(path);
    ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error();
    ASSERT_TRUE(measured.ok()) << c.name << ": " << measured.error();
    EXPECT_EQ(labels(*measured), labels(*whole)) << c.name;
    EXPECT_TRUE(measured->buffers.empty()) << c.name << ": the sound is not kept";
    ASSERT_EQ(measured->levels.size(), whole->buffers.size()) << c.name;
    // Each "-map" option puts one track into the file, so counting them gives the expected number
    // of tracks. A case without the option gets a single track, hence the minimum of 1.
    const size_t maps = size_t(std::count(c.args.begin(), c.args.end(), std::string("-map")));
    EXPECT_EQ(whole->tracks.size(), std::max<size_t>(maps, 1)) << c.name;
    for (size_t i = 0; i < whole->buffers.size(); i++) {
      // The reference is computed from the fully decoded buffer, so both sides describe the same
      // samples and differ just in when the sums were made.
      const media::Levels a = measured->levels[i], b = media::levels_of(whole->buffers[i]);
      EXPECT_EQ(a.frames, whole->buffers[i].len()) << c.name << " " << i;
      EXPECT_EQ(a.channels, b.channels) << c.name << " " << i;
      EXPECT_EQ(a.rate, b.rate) << c.name << " " << i;
      EXPECT_EQ(a.peak, b.peak) << c.name << " " << i;
      // The sums are compared for equality, with no tolerance. Floating-point addition depends on
      // its order, so measuring block by block has to add in an order that gives the same rounding
      // as the whole-buffer version.
      EXPECT_EQ(a.sq, b.sq) << c.name << " " << i;
      EXPECT_EQ(a.dsq, b.dsq) << c.name << " " << i;
    }
  }
  EXPECT_EQ(media::media_levels(dir / "missing.wav").error(), media::open_media(dir / "missing.wav").error());

  // A FLAC file whose header lies about its length, or that was cut short: what
  // is measured is still what opening it decodes.
  using Bytes = std::vector<uint8_t>;
  // Reuses the file left by the "n.flac" case above: 4 seconds at 48 kHz, 192000 frames. The loop
  // has to run first.
  const Bytes flac = fixtures::read_file(dir / "n.flac");
  ASSERT_GT(flac.size(), 100u);
  auto with_total = [&](uint64_t n) {
    Bytes b = flac;  // the 36-bit sample count ends the first 18 bytes of STREAMINFO
    // Bytes 18 to 25 are read as one big-endian 64-bit number whose low 36 bits are the count.
    // Rate, channels and depth sit above them and are masked back in unchanged, so the count is
    // the single thing that becomes false.
    uint64_t x = 0;
    for (int i = 0; i < 8; i++) x = x << 8 | b[18 + i];
    x = (x & ~((uint64_t(1) << 36) - 1)) | (n & ((uint64_t(1) << 36) - 1));
    for (int i = 7; i >= 0; i--) b[18 + i] = uint8_t(x), x >>= 8;
    return b;
  };
  // Against the real 192000 frames, the counts claim 2^35, 189000 and 1000. A count of 0 means
  // "unknown" in FLAC. The last entry keeps a true header but loses the second half of the file.
  const std::pair<const char*, Bytes> lies[] = {
      {"count too large", with_total(uint64_t(1) << 35)},
      {"count a little short", with_total(4 * 48000 - 3000)},
      {"count far too short", with_total(1000)},
      {"no count", with_total(0)},
      {"cut in half", Bytes(flac.begin(), flac.begin() + ptrdiff_t(flac.size() / 2))},
  };
  for (const auto& [name, bytes] : lies) {
    // One path is overwritten for each lie, so both calls must finish with the file before the
    // next round.
    const std::string path = dir / "lie.flac";
    fixtures::write_file(path, bytes);
    Result<media::Media> whole = media::open_media(path);
    Result<media::Media> measured = media::media_levels(path);
    ASSERT_TRUE(whole.ok()) << name << ": " << whole.error();
    ASSERT_TRUE(measured.ok()) << name << ": " << measured.error();
    ASSERT_EQ(measured->levels.size(), 1u) << name;
    const media::Levels a = measured->levels[0], b = media::levels_of(whole->buffers[0]);
    EXPECT_EQ(a.frames, whole->buffers[0].len()) << name;
    EXPECT_EQ(a.peak, b.peak) << name;
    EXPECT_EQ(a.sq, b.sq) << name;
    EXPECT_EQ(a.dsq, b.dsq) << name;
  }
}

// sox writes FLAC at depths the decoding library's own encoder does not.
TEST_F(Open, FlacLevelsAtEveryDepthEqualTheDecodingLibrarys) {
  for (const char* bits : {"8", "12", "16", "20", "24"}) {
    const std::string path = dir / fmt::format("b{}.flac", bits);
    ASSERT_TRUE(ok({"sox", "-n", "-r", "32000", "-b", bits, "-c", "2", path, "synth", "1.5", "pinknoise", "vol", "0.8"}))
        << bits;
    Result<media::Media> whole = media::open_media(path);
    Result<media::Media> measured = media::media_levels(path);
    ASSERT_TRUE(whole.ok()) << bits << ": " << whole.error();
    ASSERT_TRUE(measured.ok()) << bits << ": " << measured.error();
    EXPECT_EQ(labels(*measured), labels(*whole)) << bits;
    ASSERT_EQ(measured->levels.size(), 1u) << bits;
    // Integer samples become floats before they are measured, so equal peaks and sums at each
    // depth also show that both readers scale that depth by the same factor.
    const media::Levels a = measured->levels[0], b = media::levels_of(whole->buffers[0]);
    EXPECT_EQ(a.frames, b.frames) << bits;
    EXPECT_EQ(a.rate, b.rate) << bits;
    EXPECT_EQ(a.peak, b.peak) << bits;
    EXPECT_EQ(a.sq, b.sq) << bits;
    EXPECT_EQ(a.dsq, b.dsq) << bits;
  }
}

// Measuring a FLAC or plain WAV file leaves the decoding library and its hundred
// libraries unloaded; an MP3 still needs it.
TEST_F(Open, FlacAndWavLevelsLeaveTheDecodingLibraryUnloaded) {
  const std::string flac = dir / "n.flac", wav = dir / "n.wav", mp3 = dir / "n.mp3";
  for (const std::string& f : {flac, wav, mp3})
    ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=440:d=1:r=44100", f})) << f;
  // Linux lists the files mapped into the running process here, shared libraries included, so a
  // line with the library's name means it has been loaded.
  auto mapped = [] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.find("libavformat") != std::string::npos) return true;
    return false;
  };
  // Another test of this process may have loaded it already: ctest runs each alone.
  if (mapped()) GTEST_SKIP() << "the decoding library is already loaded in this process";
  auto loads_library = [&](const std::string& path) {
    // The limit of 2^44 bytes, 16 TiB, is far above what these short files need, so memory is not
    // what is tested. The result is 0 for not loaded, 1 for loaded and 2 for a failed measurement,
    // so a failure cannot pass as "not loaded".
    return fixtures::with_memory_limit(uint64_t(1) << 44, [&] {
      if (!media::media_levels(path).ok()) return 2;
      return mapped() ? 1 : 0;
    });
  };
  EXPECT_EQ(loads_library(flac), 0);
  EXPECT_EQ(loads_library(wav), 0);
  // The MP3 comes last, so a library loaded for it cannot be what the two checks before it see. It
  // also proves that the search finds the library when it is there.
  EXPECT_EQ(loads_library(mp3), 1);
}

namespace {

// Bytes of a WAV file, chunk by chunk, as a hostile or careless writer may lay them out.
using Bytes = std::vector<uint8_t>;
// The declared length is separate from the body, so a case can claim more or less than it holds.
// An odd body gets one zero byte after it, which the length does not count, unless pad is false.
// The id must have at least four characters.
Bytes wav_chunk(const char* id, const Bytes& body, uint32_t len, bool pad = true) {
  Bytes b(id, id + 4);
  le(b, len, 4);
  b.insert(b.end(), body.begin(), body.end());
  if (pad && body.size() % 2) b.push_back(0);
  return b;
}
// The honest form: the declared length is the real size of the body.
Bytes wav_chunk(const char* id, const Bytes& body) { return wav_chunk(id, body, uint32_t(body.size())); }
// A negative align or valid means "not given". Without align the frame size is worked out from
// whole bytes per sample, so 24-bit stereo gives 6. A valid bit count switches to the longer,
// extensible layout.
Bytes fmt_chunk(unsigned tag, unsigned ch, uint32_t rate, unsigned bits, int align = -1, int valid = -1,
                unsigned sub = 1) {
  Bytes f;
  const unsigned a = align >= 0 ? unsigned(align) : ch * ((bits + 7) / 8);
  le(f, tag, 2), le(f, ch, 2), le(f, rate, 4), le(f, rate * a, 4), le(f, a, 2), le(f, bits, 2);
  if (valid >= 0) {
    // The extension is 22 bytes long: 2 for the valid bits, 4 for the channel mask, and 16 made of
    // the 2-byte sub and the 14 bytes below. The mask sets one bit per channel, 3 for stereo, so
    // ch has to stay below 32.
    le(f, 22, 2), le(f, unsigned(valid), 2), le(f, (1u << ch) - 1, 4), le(f, sub, 2);
    const uint8_t base[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    f.insert(f.end(), base, base + 14);
  }
  return wav_chunk("fmt ", f);
}
// The RIFF size is taken from the bytes really present and leaves out its own 8-byte header, even
// where a chunk inside claims another length. For the "plain" case it is 4 + 24 + 12008 = 12036.
Bytes riff(std::initializer_list<Bytes> chunks) {
  Bytes body = {'W', 'A', 'V', 'E'};
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes b = {'R', 'I', 'F', 'F'};
  le(b, uint32_t(body.size()), 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// The same seed gives the same bytes on each run, so a failing case can be repeated. The unsigned
// arithmetic wraps at 32 bits by definition, and the top byte is taken because the low bits of
// such a sequence repeat after short periods.
Bytes noise_bytes(size_t n, uint32_t seed) {
  Bytes b(n);
  for (uint8_t& x : b) seed = seed * 1664525u + 1013904223u, x = uint8_t(seed >> 24);
  return b;
}
// Copies the bit patterns as they are, which keeps NaN and the sign of -0.0. The bytes come out in
// the order of the host, so this matches WAV on little-endian machines.
Bytes floats(std::initializer_list<float> v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), std::data(v), b.size());
  return b;
}

}  // namespace

// Plain WAV files are measured without the decoding library: whatever their
// headers say, the result is the library's own, to the last bit of every sum, or
// the same error.
TEST_F(Open, WavFilesMeasureAsTheDecodingLibraryReadsThem) {
  // 12000 bytes divide evenly into the usual frames: 3000 of 16-bit stereo, 2000 of 24-bit stereo,
  // or 1000 of three 32-bit channels.
  const Bytes d = noise_bytes(12000, 1), d24 = noise_bytes(12000, 2);
  Bytes spdif = noise_bytes(24000, 3);
  const uint8_t burst[8] = {0x72, 0xF8, 0x1F, 0x4E, 0x01, 0x00, 0x00, 0x10};
  // The burst starts 100 bytes in, after 25 frames of noise, so the first frame alone does not
  // give it away.
  std::copy(burst, burst + 8, spdif.begin() + 100);
  Bytes many = {};
  // Each of these chunks is a bare 8-byte header with no body, so a reader has to step over 16000
  // bytes before it meets the data.
  for (int i = 0; i < 2000; i++) {
    Bytes c = wav_chunk("abcd", {});
    many.insert(many.end(), c.begin(), c.end());
  }
  const Bytes fmt16 = fmt_chunk(1, 2, 44100, 16);
  // Holds a frame count that the cases set against the data: 100, where 12000 bytes of 16-bit
  // stereo are 3000 frames.
  auto fact = [](uint32_t n) {
    Bytes f;
    le(f, n, 4);
    return wav_chunk("fact", f);
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The cases bend one thing at a time. "part of a frame at the end" declares 12003 bytes, 3000
  // frames and 3 bytes over, and supplies those 3 as loose bytes. "u8" has 5001 bytes, so a
  // padding byte follows that must not count as a sample. "forty channels" has 80-byte frames, 100
  // of them.
  const Case cases[] = {
      {"plain", riff({fmt16, wav_chunk("data", d)})},
      {"longer than the file", riff({fmt16, wav_chunk("data", d, uint32_t(d.size() * 10))})},
      {"part of a frame at the end", riff({fmt16, wav_chunk("data", d, uint32_t(d.size() + 3), false), Bytes{1, 2, 3}})},
      {"no data length", riff({fmt16, wav_chunk("data", d, 0), wav_chunk("LIST", {'I', 'N', 'F', 'O'})})},
      {"all-ones data length", riff({fmt16, wav_chunk("data", d, 0xFFFFFFFFu)})},
      {"chunks before and after", riff({wav_chunk("JUNK", {1, 2, 3}), fmt16, wav_chunk("data", d),
                                       wav_chunk("LIST", {'I', 'N', 'F', 'O'})})},
      {"fact of a cut file", riff({fmt16, fact(100), wav_chunk("data", d, uint32_t(d.size() * 2))})},
      {"fact too small", riff({fmt16, fact(100), wav_chunk("data", d)})},
      {"data before fmt", riff({wav_chunk("data", d), fmt16})},
      {"two data chunks", riff({fmt16, wav_chunk("data", d), wav_chunk("data", Bytes(d.begin(), d.begin() + 4000))})},
      {"two fmt chunks", riff({fmt16, fmt_chunk(1, 1, 8000, 16), wav_chunk("data", d)})},
      {"wrong frame size", riff({fmt_chunk(1, 2, 44100, 16, 6), wav_chunk("data", d)})},
      {"12 bits", riff({fmt_chunk(1, 2, 44100, 12, 4), wav_chunk("data", d)})},
      {"extensible 16 bits", riff({fmt_chunk(0xFFFE, 2, 44100, 16, -1, 16), wav_chunk("data", d)})},
      {"extensible 20 of 24 bits", riff({fmt_chunk(0xFFFE, 2, 48000, 24, -1, 20), wav_chunk("data", d24)})},
      {"extensible float", riff({fmt_chunk(0xFFFE, 1, 48000, 32, -1, 32, 3),
                                 wav_chunk("data", floats({0.5f, -0.25f, 1.5f, 0.0f}))})},
      {"u8", riff({fmt_chunk(1, 1, 8000, 8), wav_chunk("data", noise_bytes(5001, 4))})},
      {"s24", riff({fmt_chunk(1, 2, 96000, 24), wav_chunk("data", d24)})},
      {"s32", riff({fmt_chunk(1, 3, 44100, 32), wav_chunk("data", d)})},
      {"float with NaN and infinity",
       riff({fmt_chunk(3, 2, 44100, 32), wav_chunk("data", floats({0.5f, NAN, INFINITY, -2.0f, 0.0f, -0.0f}))})},
      {"double", riff({fmt_chunk(3, 1, 44100, 64), wav_chunk("data", noise_bytes(800, 5))})},
      {"rate too high", riff({fmt_chunk(1, 2, 1000000, 16), wav_chunk("data", d)})},
      {"rate 0", riff({fmt_chunk(1, 2, 0, 16), wav_chunk("data", d)})},
      {"no channels", riff({fmt_chunk(1, 0, 44100, 16, 2), wav_chunk("data", d)})},
      {"forty channels", riff({fmt_chunk(1, 40, 44100, 16), wav_chunk("data", noise_bytes(8000, 6))})},
      {"no data", riff({fmt16})},
      {"empty data", riff({fmt16, wav_chunk("data", {})})},
      {"one byte", riff({fmt16, wav_chunk("data", {1})})},
      {"huge chunk length", riff({fmt16, wav_chunk("JUNK", {}, 0xFFFFFFF0u), wav_chunk("data", d)})},
      {"thousands of chunks", riff({fmt16, many, wav_chunk("data", d)})},
      {"IEC 61937 burst", riff({fmt16, wav_chunk("data", spdif)})},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "case.wav";
    fixtures::write_file(path, c.bytes);
    Result<media::Media> whole = media::open_media(path);
    Result<media::Media> measured = media::media_levels(path);
    // Agreement comes before success: a file that the library refuses must be refused here too.
    // The message prints the error of whichever side failed.
    ASSERT_EQ(measured.ok(), whole.ok()) << c.name << ": " << (whole.ok() ? measured.error() : whole.error());
    if (!whole.ok()) {
      // Both sides failed, so there are no levels to compare and just the texts have to match.
      EXPECT_EQ(measured.error(), whole.error()) << c.name;
      continue;
    }
    EXPECT_EQ(labels(*measured), labels(*whole)) << c.name;
    ASSERT_EQ(measured->levels.size(), whole->buffers.size()) << c.name;
    for (size_t i = 0; i < whole->buffers.size(); i++) {
      const media::Levels a = measured->levels[i], b = media::levels_of(whole->buffers[i]);
      EXPECT_EQ(a.frames, whole->buffers[i].len()) << c.name;
      EXPECT_EQ(a.channels, b.channels) << c.name;
      EXPECT_EQ(a.rate, b.rate) << c.name;
      // The bits are compared instead of the values because NaN is not equal to itself, which
      // would fail the case with NaN even for identical results, and because 0.0 and -0.0 would
      // pass as equal.
      EXPECT_EQ(std::bit_cast<uint32_t>(a.peak), std::bit_cast<uint32_t>(b.peak)) << c.name;
      EXPECT_EQ(std::bit_cast<uint64_t>(a.sq), std::bit_cast<uint64_t>(b.sq)) << c.name;
      EXPECT_EQ(std::bit_cast<uint64_t>(a.dsq), std::bit_cast<uint64_t>(b.dsq)) << c.name;
    }
  }
}

// A plain WAV file read across the cores, a stretch at a time, gives the
// decoding library's samples to the last bit, as they are or converted on the
// way (other rates, a mono mix, channels repeated), whatever the stretch: one
// stretch for the whole file, or stretches that end inside a frame.
TEST_F(Open, PlainWavReadAcrossTheCoresEqualsTheLibrary) {
  const struct {
    const char* name;
    const char* codec;
    const char* spec;
    int channels;
  } cases[] = {
      {"u8.wav", "pcm_u8", "r=8000:d=2", 1},          {"s16.wav", "pcm_s16le", "r=44100:d=1.5", 2},
      // Long enough to be worth several threads.
      {"s24.wav", "pcm_s24le", "r=48000:d=16", 2},     {"s32.wav", "pcm_s32le", "r=22050:d=1", 3},
      {"f32.wav", "pcm_f32le", "r=96000:d=1.2", 2},    {"f64.wav", "pcm_f64le", "r=32000:d=1", 1},
  };
  // No target leaves the sound as it is. A channel count of 0 keeps the file's own channels and
  // changes just the rate, 1 asks for a mono mix, and 2 repeats the channel of a mono file.
  const std::optional<audio::Target> targets[] = {
      std::nullopt, audio::Target{0, 44100}, audio::Target{1, 44100}, audio::Target{2, 48000}, audio::Target{1, 22050},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", std::string("anoisesrc=a=0.8:") + c.spec, "-ac",
                    std::to_string(c.channels), "-c:a", c.codec, path}))
        << c.name;
    for (const std::optional<audio::Target>& to : targets) {
      // The pointer refers to the entry in targets, which outlives the calls, and null stands for
      // no conversion.
      const audio::Target* t = to ? &*to : nullptr;
      // The library decodes once per target, and both stretch sizes are held against that one
      // result.
      Result<media::Media> lib = media::decode_with_library(path, media::LibraryPick::DefaultTrack, t);
      ASSERT_TRUE(lib.ok()) << c.name << ": " << lib.error();
      // 4099 does not fit the wider frames: with 6-byte frames of 24-bit stereo it covers 683
      // frames and one byte of the next, so a frame has to be put together from two stretches.
      for (size_t stretch : {size_t(0), size_t(4099)}) {
        const std::string what = std::string(c.name) + (to ? " to " + std::to_string(to->chans) + "/" +
                                                                 std::to_string(to->rate)
                                                           : " as it is") +
                                 " in stretches of " + std::to_string(stretch);
        std::optional<Result<media::Media>> ours = media::open_plain_wav(path, t, stretch);
        // There are three outcomes: an empty optional for a file this reader does not take, an
        // error inside it, and a result. A file made as plain PCM has to give the last.
        ASSERT_TRUE(ours && ours->ok()) << what;
        const audio::Buffer& a = (*ours)->buffers[0];
        const audio::Buffer& b = lib->buffers[0];
        EXPECT_EQ(a.rate, b.rate) << what;
        ASSERT_EQ(a.chans.size(), b.chans.size()) << what;
        for (size_t ch = 0; ch < a.chans.size(); ++ch) {
          ASSERT_EQ(a.chans[ch].size(), b.chans[ch].size()) << what;
          // The lengths were asserted equal just above, so the comparison cannot run past the
          // shorter plane.
          EXPECT_EQ(0, std::memcmp(a.chans[ch].data(), b.chans[ch].data(), a.chans[ch].size() * sizeof(float)))
              << what << " channel " << ch;
        }
        const media::TrackInfo &x = (*ours)->tracks[0], &y = lib->tracks[0];
        EXPECT_EQ(x.channels, y.channels) << what;
        EXPECT_EQ(x.rate, y.rate) << what;
        EXPECT_EQ(x.depth, y.depth) << what;
      }
    }
  }
  // Anything else is the library's.
  const std::string mp3 = dir / "n.mp3";
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=r=44100:d=1", "-c:a", "libmp3lame", mp3}));
  // Declining is an empty optional and not an error, which leaves the caller free to try the
  // library. A missing file is declined in the same way.
  EXPECT_FALSE(media::open_plain_wav(mp3));
  EXPECT_FALSE(media::open_plain_wav(dir / "missing.wav"));
}

// A stop while a plain WAV file is read ends the reading.
TEST_F(Open, PlainWavReadingStops) {
  const std::string path = dir / "stop.wav";
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=r=48000:d=2", "-c:a", "pcm_s16le", path}));
  int reports = 0;
  // The callback is in force while scope lives. Returning false asks the work to stop, which
  // happens here on the third report.
  progress::Scope scope([&](double) { return ++reports < 3; });
  const audio::Target to{0, 44100};
  // Two seconds of 16-bit mono at 48 kHz are about 192000 bytes, so stretches of 20000 leave work
  // to do when the third report is refused.
  std::optional<Result<media::Media>> r = media::open_plain_wav(path, &to, 20000);
  // The optional is filled although nothing was read to the end: a stop is an answer, not a
  // refusal of the file, so the caller has no reason to start again with the library.
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), progress::STOPPED);
  EXPECT_EQ(reports, 3);
}

namespace {

::testing::AssertionResult same_media(const media::Media& a, const media::Media& b) {
  // The counts are compared first because the loop uses one index for both sides. It also reads
  // tracks[k] for each buffer, so a Media needs at least as many tracks as buffers.
  if (a.buffers.size() != b.buffers.size() || a.tracks.size() != b.tracks.size())
    return ::testing::AssertionFailure() << a.buffers.size() << " tracks against " << b.buffers.size();
  for (size_t k = 0; k < a.buffers.size(); k++) {
    const audio::Buffer &x = a.buffers[k], &y = b.buffers[k];
    if (x.rate != y.rate || x.chans.size() != y.chans.size())
      return ::testing::AssertionFailure() << "track " << k << ": " << x.chans.size() << " ch at " << x.rate
                                           << " against " << y.chans.size() << " ch at " << y.rate;
    // The length test stands before memcmp in the same condition, so planes of different length
    // are reported without reading past the shorter one. Comparing bytes also tells 0.0 from -0.0.
    for (size_t c = 0; c < x.chans.size(); c++)
      if (x.chans[c].size() != y.chans[c].size() ||
          std::memcmp(x.chans[c].data(), y.chans[c].data(), x.chans[c].size() * sizeof(float)) != 0)
        return ::testing::AssertionFailure() << "track " << k << " channel " << c << " differs";
    if (a.tracks[k].label != b.tracks[k].label || a.tracks[k].rate != b.tracks[k].rate)
      return ::testing::AssertionFailure() << "track " << k << ": " << a.tracks[k].label << " against "
                                           << b.tracks[k].label;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

// Frames turned into samples and converted beside the decoding give what the
// decoding thread alone gives, to the bit: compressed and PCM streams in
// their containers, as they are and converted, one track or all of them.
TEST_F(Open, DecodingBesideTheConversionGivesTheSameSamples) {
  const struct {
    const char* name;
    std::vector<std::string> codec;
    const char* spec;
    int channels;
  } cases[] = {
      {"n.mp3", {"-c:a", "libmp3lame"}, "r=44100:d=3", 2},
      {"n.flac", {"-c:a", "flac", "-sample_fmt", "s32"}, "r=96000:d=2", 2},
      {"n.m4a", {"-c:a", "aac"}, "r=48000:d=2", 1},
      {"n.mka", {"-c:a", "pcm_s24le"}, "r=32000:d=2", 3},
      {"n.ogg", {"-c:a", "libvorbis"}, "r=22050:d=2", 2},
  };
  const std::optional<audio::Target> targets[] = {
      std::nullopt, audio::Target{0, 44100}, audio::Target{1, 48000}, audio::Target{2, 22050},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    std::vector<std::string> cmd = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    std::string("anoisesrc=a=0.7:") + c.spec, "-ac", std::to_string(c.channels)};
    cmd.insert(cmd.end(), c.codec.begin(), c.codec.end());
    cmd.push_back(path);
    ASSERT_TRUE(ok(cmd)) << c.name;
    for (const std::optional<audio::Target>& to : targets) {
      SCOPED_TRACE(std::string(c.name) + (to ? " to " + std::to_string(to->chans) + "/" + std::to_string(to->rate) : ""));
      const audio::Target* t = to ? &*to : nullptr;
      // The last argument is the one difference between the two calls: true converts beside the
      // decoding, false does it on the decoding thread.
      Result<media::Media> beside = media::decode_with_library(path, media::LibraryPick::DefaultTrack, t, true);
      Result<media::Media> alone = media::decode_with_library(path, media::LibraryPick::DefaultTrack, t, false);
      ASSERT_TRUE(beside.ok()) << beside.error();
      ASSERT_TRUE(alone.ok()) << alone.error();
      // Two empty results would also be equal, so the comparison means something only once there
      // is sound.
      EXPECT_GT(beside->buffers[0].len(), 0u);
      EXPECT_TRUE(same_media(*beside, *alone));
    }
  }
  // Several tracks share one taking thread, each in its order.
  const std::string mkv = dir / "two.mkv";
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=r=48000:d=2", "-f", "lavfi", "-i",
                  "sine=880:d=1:r=44100", "-map", "0", "-map", "1", "-c:a", "flac", mkv}));
  Result<media::Media> beside = media::decode_with_library(mkv, media::LibraryPick::AllTracks, nullptr, true);
  Result<media::Media> alone = media::decode_with_library(mkv, media::LibraryPick::AllTracks, nullptr, false);
  ASSERT_TRUE(beside.ok()) << beside.error();
  ASSERT_TRUE(alone.ok()) << alone.error();
  // With both tracks required here, the comparison cannot succeed on two results that each lost
  // the same track.
  ASSERT_EQ(beside->buffers.size(), 2u);
  EXPECT_TRUE(same_media(*beside, *alone));
}

// A stop while frames wait beside the decoding ends it with nothing made, and
// the load stops there too rather than trying the fallback decoder.
TEST_F(Open, DecodingBesideTheConversionStops) {
  // Twenty seconds give the decoder enough work to reach the 40th report, the latest refusal tried
  // below.
  const std::string path = dir / "stop.flac";
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=r=48000:d=20", "-ac", "2", "-c:a",
                  "flac", path}));
  const audio::Target to{0, 44100};
  // The number is the report that gets refused: 1 stops at the very first, 5 and 40 later, when
  // frames may already be waiting for conversion.
  for (int after : {1, 5, 40}) {
    SCOPED_TRACE(after);
    // Declared before scope because the callback holds a reference to it, and locals are destroyed
    // in reverse order.
    int reports = 0;
    progress::Scope scope([&](double) { return ++reports < after; });
    Result<media::Media> r = media::decode_with_library(path, media::LibraryPick::DefaultTrack, &to, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), progress::STOPPED);
    EXPECT_EQ(reports, after) << "no report after the refusal";
    // The same scope stays in force, so setting the counter back gives the load its own run of
    // reports before the refusal.
    reports = 0;
    Result<audio::Loaded> l = audio::load(path, &to);
    ASSERT_FALSE(l.ok());
    // The error has to be the stop itself. If the load took it for a decoding failure and went on
    // to the fallback decoder, another text or a loaded sound would come back.
    EXPECT_EQ(l.error(), progress::STOPPED);
  }
}
