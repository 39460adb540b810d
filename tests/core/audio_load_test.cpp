/*
 * Checks audio::load from real files to float samples, stored depth, conversion on the way in,
 * progress and error texts. The tests make their files in the fixture's directory with sox,
 * ffmpeg, libsndfile or a plain WAV writer, then load them and compare against known samples or
 * frame counts. FFmpeg reads most formats here and libsndfile is the fallback, so PARIS files
 * stand for the second path. A progress::Scope that is alive during a load receives its reports,
 * and its return value decides whether the load goes on.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "../support/fixtures.h"
#include "media_fixtures.h"
#include "signal_probe.h"
#include "core/audio.h"
#include "base/progress.h"

using fixtures::ok;
using probe::peak;

namespace {

using Load = fx::WithTools;

// A fixed pseudo-random stereo sequence that includes both extremes.
std::vector<int16_t> pattern(size_t frames) {
  // Samples are interleaved, left then right, so a frame takes two entries.
  std::vector<int16_t> s(frames * 2);
  uint32_t x = 12345;
  for (size_t i = 0; i < s.size(); i++) {
    x = x * 1103515245u + 12345u;
    // The upper half of the state is kept, since the low bits of this kind of generator repeat
    // after short periods.
    s[i] = int16_t(x >> 16);
  }
  // Overwrites the first frame, so the pattern needs at least one frame.
  s[0] = -32768, s[1] = 32767;
  return s;
}

// Compares interleaved integers with the planar floats, without tolerance: a 16-bit value times a
// power of two is exact in a float, so -32768 / 32768 must be exactly -1. The assertions return
// from this helper alone; the calling test goes on after a wrong size.
void expect_samples(const audio::Buffer& b, const std::vector<int16_t>& s, float scale) {
  ASSERT_EQ(b.chans.size(), 2u);
  ASSERT_EQ(b.len(), s.size() / 2);
  // Mismatches are counted so that a bad decode gives one failure and not thousands.
  size_t bad = 0;
  for (size_t i = 0; i < b.len(); i++)
    for (size_t c = 0; c < 2; c++)
      if (b.chans[c][i] != float(s[i * 2 + c]) * scale) bad++;
  EXPECT_EQ(bad, 0u);
}

// The sound alone, for the checks that look only at it.
Result<audio::Buffer> load_buf(const std::string& path) {
  Result<audio::Loaded> l = audio::load(path);
  if (!l.ok()) return l.take_err();
  // The local result is about to go away, so its samples are moved out and not copied.
  return std::move(l->buf);
}

}  // namespace

TEST_F(Load, WavVariantsGiveChannelsRateAndLength) {
  struct Case {
    const char* name;
    std::vector<std::string> make;
    size_t chans;
    uint32_t rate;
    size_t frames;
  };
  // Ends in a slash so that file names can be appended directly, both here and inside the
  // commands.
  std::string d = dir.path.string() + "/";
  std::vector<Case> cases = {
      {"w8.wav", {"sox", "-n", "-r", "22050", "-b", "8", "-c", "1", d + "w8.wav", "synth", "1", "sine", "440"}, 1, 22050, 22050},
      {"w16.wav", {"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", d + "w16.wav", "synth", "1", "sine", "440"}, 2, 44100, 44100},
      {"w24.wav", {"sox", "-n", "-r", "48000", "-b", "24", "-c", "2", d + "w24.wav", "synth", "0.5", "sine", "440"}, 2, 48000, 24000},
      {"w32f.wav", {"sox", "-n", "-r", "96000", "-e", "floating-point", "-b", "32", "-c", "2", d + "w32f.wav", "synth", "0.25", "sine", "440"}, 2, 96000, 24000},
      {"wx.wav", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=440:d=1:r=48000", "-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "-c:a", "pcm_s24le", d + "wx.wav"}, 6, 48000, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ok(c.make));
    Result<audio::Buffer> b = load_buf(d + c.name);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(b->chans.size(), c.chans);
    EXPECT_EQ(b->rate, c.rate);
    EXPECT_EQ(b->len(), c.frames);
    EXPECT_GT(peak(*b), 0.1f);  // the lavfi sine has amplitude 1/8
  }
  // The six-channel fixture is really the extensible form.
  std::ifstream f(d + "wx.wav", std::ios::binary);
  char hdr[22];
  f.read(hdr, 22);
  // The 12-byte RIFF header and the 8-byte head of the fmt chunk come first, so the format tag is
  // at bytes 20 and 21, low byte first. The casts keep a signed char from spreading its sign bit
  // over the result; FFFE marks the extensible form.
  EXPECT_EQ(uint8_t(hdr[20]) | (uint8_t(hdr[21]) << 8), 0xFFFE);
}

TEST_F(Load, PcmWavAndFlacAreSampleExact) {
  std::vector<int16_t> s = pattern(10000);
  std::string wav = dir / "p.wav", flac = dir / "p.flac", w24 = dir / "p24.wav";
  fixtures::write_pcm_wav(wav, s, 2, 44100);
  Result<audio::Buffer> b = load_buf(wav);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->rate, 44100u);
  expect_samples(*b, s, 1.0f / 32768.0f);

  ASSERT_TRUE(ok({"sox", wav, flac}));
  // Widening to 24 bits multiplies a sample by 256 and the full scale grows alike, s x 256 /
  // 8388608 = s / 32768, so the same scale holds for this file.
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "pcm_s24le", w24}));
  for (const std::string& p : {flac, w24}) {
    SCOPED_TRACE(p);
    Result<audio::Buffer> c = load_buf(p);
    ASSERT_TRUE(c.ok()) << c.error();
    expect_samples(*c, s, 1.0f / 32768.0f);
  }

  // 8-bit samples are unsigned around 128.
  std::vector<int16_t> s8 = {-128, 127, 0, 1, -1, 64};
  std::string w8 = dir / "p8.wav";
  // Three stereo frames at 8 bits. With the scale below, -128 becomes -1, 64 becomes 0.5 and 0
  // must stay exactly 0, which an offset error would break.
  fixtures::write_pcm_wav(w8, s8, 2, 8000, 8);
  Result<audio::Buffer> c = load_buf(w8);
  ASSERT_TRUE(c.ok()) << c.error();
  expect_samples(*c, s8, 1.0f / 128.0f);
}

TEST_F(Load, CompressedFormatsHaveExactLength) {
  // Ten seconds of stereo at 44.1 kHz: 441,000 frames, also for AAC whose end
  // padding the decoder leaves in.
  std::string src = dir / "src.wav";
  ASSERT_TRUE(ok({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", src, "synth", "10", "sine", "440", "vol", "0.5"}));
  struct Case {
    const char* name;
    std::vector<std::string> codec;
  };
  std::vector<Case> cases = {
      {"c.flac", {"-c:a", "flac"}},      {"c.ogg", {"-c:a", "libvorbis"}}, {"c.mp3", {"-c:a", "libmp3lame"}},
      {"aac.m4a", {"-c:a", "aac"}},      {"alac.m4a", {"-c:a", "alac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> cmd = {"ffmpeg", "-v", "error", "-y", "-i", src};
    cmd.insert(cmd.end(), c.codec.begin(), c.codec.end());
    cmd.push_back(dir / c.name);
    ASSERT_TRUE(ok(cmd));
    Result<audio::Buffer> b = load_buf(dir / c.name);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(b->chans.size(), 2u);
    EXPECT_EQ(b->rate, 44100u);
    // Whole codec frames cannot give this number: 441,000 / 1024 is about 430.7 AAC frames and
    // 441,000 / 1152 about 382.8 MP3 frames. The delay and padding therefore have to be trimmed to
    // the exact sample.
    EXPECT_EQ(b->len(), 441000u);
    // The tolerance is for the lossy codecs, which do not keep the peak of 0.5 exactly.
    EXPECT_NEAR(peak(*b), 0.5f, 0.05f);
  }
}

TEST_F(Load, VideoTracksAreMixedIntoOneBuffer) {
  // Video, a stereo 48 kHz track of 3 s and a mono 44.1 kHz track of 2 s.
  std::string mkv = dir / "v.mkv";
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x48:d=3", "-f", "lavfi",
                  "-i", "sine=440:d=3:r=48000", "-f", "lavfi", "-i", "sine=880:d=2:r=44100", "-map", "0", "-map",
                  "1", "-map", "2", "-ac:a:0", "2", "-c:v", "mpeg4", "-c:a", "pcm_s16le", mkv}));
  Result<audio::Buffer> b = load_buf(mkv);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->chans.size(), 2u);
  EXPECT_EQ(b->rate, 48000u);
  // Three seconds at 48,000 Hz. The shorter track is at 44,100 Hz, so it has to be resampled
  // before it is added, and it must not cut the longer one short.
  EXPECT_EQ(b->len(), 144000u);
  // Both tracks sound for 2 s (amplitude 1/8, the upmixed one 1/8 at -3 dB), then
  // only the first one.
  EXPECT_GT(peak(*b), 0.13f);
  // The second track ends at frame 2 x 48,000 = 96,000; starting at 100,000 leaves a margin for
  // the resampler's tail.
  audio::Buffer tail = b->slice(100000, b->len());
  EXPECT_LE(peak(tail), 0.126f);
  EXPECT_GT(peak(tail), 0.08f);
}

TEST_F(Load, ErrorsNameTheFirstFailure) {
  Result<audio::Buffer> missing = load_buf(dir / "missing.wav");
  EXPECT_EQ(missing.error(), "Cannot open file: No such file or directory");

  std::string txt = dir / "notes.txt";
  std::ofstream(txt) << "not a sound file at all, just some words\n";
  Result<audio::Buffer> text = load_buf(txt);
  ASSERT_FALSE(text.ok());
  // Searching backwards from position 0 can match at the very start alone, so this tests for a
  // prefix; the rest of the message is left open.
  EXPECT_EQ(text.error().rfind("Unknown format: ", 0), 0u) << text.error();

  // An empty data chunk: neither decoder finds sound; the library's text stands.
  std::string empty = dir / "empty.wav";
  fixtures::write_pcm_wav(empty, {}, 2, 44100);
  EXPECT_EQ(load_buf(empty).error(), "The file contains no sound");

  // A video file goes only through the media opener.
  std::string mp4 = dir / "nosound.mp4";
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x48:d=1", "-c:v", "mpeg4", mp4}));
  EXPECT_EQ(load_buf(mp4).error(), "This file has no sound track.");

  // A Matroska sound track with a codec id no decoder knows.
  std::string mka = dir / "odd.mka";
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.2", "-c:a", "pcm_s16le", mka}));
  auto bytes = fixtures::read_file(mka);
  const std::string id = "A_PCM/INT/LIT";
  auto at = std::search(bytes.begin(), bytes.end(), id.begin(), id.end());
  ASSERT_NE(at, bytes.end());
  // The new id has the same length as the old one, so the element sizes in the container still
  // hold and the codec is the one thing that fails. The assertion above keeps the copy from
  // running past the end when the id is not found.
  std::copy_n("A_QQQ/INT/LIT", id.size(), at);
  fixtures::write_file(mka, bytes);
  EXPECT_EQ(load_buf(mka).error(), "Unsupported codec : Decoder not found");

  // A truncated Ogg file is refused by both decoders, and neither leaves memory
  // behind (the sanitizer build checks at exit).
  std::string ogg = dir / "cut.ogg";
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=1", "-c:a", "libvorbis", ogg}));
  auto whole = fixtures::read_file(ogg);
  // The first 100 bytes end within the Vorbis headers, before any sound data.
  fixtures::write_file(ogg, std::vector<uint8_t>(whole.begin(), whole.begin() + 100));
  auto cut = audio::load(ogg);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rfind("Unknown format: ", 0), 0u) << cut.error();
}

TEST_F(Load, FallbackReadsWhatTheLibraryCannot) {
  // An Ensoniq PARIS file: libsndfile reads it, FFmpeg does not.
  std::string paf = dir / "x.paf";
  const std::vector<int16_t> s = pattern(3000);
  // The pattern holds 3000 stereo frames, and 16-bit storage keeps them exact, so the fallback is
  // held to the same sample-by-sample check as the WAV files.
  ASSERT_TRUE(fx::sndfile(paf, SF_FORMAT_PAF | SF_FORMAT_PCM_16, 22050, 2, s));
  Result<audio::Buffer> b = load_buf(paf);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->rate, 22050u);
  expect_samples(*b, s, 1.0f / 32768.0f);
}

TEST_F(Load, NameWithoutExtensionAndTruncatedMp3) {
  std::string src = dir / "src.wav";
  ASSERT_TRUE(ok({"sox", "-n", "-r", "44100", "-b", "16", "-c", "1", src, "synth", "2", "sine", "440"}));
  std::string plain = dir / "noextension";
  // The container is named with -f because ffmpeg cannot tell it from a name without an extension;
  // the loader likewise has to go by the content.
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-i", src, "-f", "flac", plain}));
  Result<audio::Buffer> b = load_buf(plain);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->len(), 88200u);

  std::string mp3 = dir / "cut.mp3";
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-i", src, "-c:a", "libmp3lame", "-b:a", "128k", mp3}));
  auto size = std::filesystem::file_size(mp3);
  // At 128 kbit/s and 44.1 kHz a frame takes about 144 x 128000 / 44100 = 418 bytes, so dropping
  // 200 leaves the earlier frames whole.
  std::filesystem::resize_file(mp3, size - 200);  // the last frame cut short
  Result<audio::Buffer> c = load_buf(mp3);
  ASSERT_TRUE(c.ok()) << c.error();
  // The bounds allow for the lost end: 8200 frames below the full 88,200, about seven MP3 frames,
  // and less than one MP3 frame of 1152 above it.
  EXPECT_GT(c->len(), 80000u);
  EXPECT_LT(c->len(), 88200u + 1152u);
}

// Each file reports how it stored its samples, so a document saves back at the
// same resolution; lossy formats have no depth of their own and count as 16.
TEST_F(Load, StoredDepthAndTheResolutionThatKeepsIt) {
  std::string d = dir.path.string() + "/";
  std::string src = d + "src.wav";
  ASSERT_TRUE(ok({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", src, "synth", "0.5", "sine", "440"}));
  // Only builds the command; it runs in the loop below, so src has to exist by then.
  auto ff = [&](const char* name, std::vector<std::string> args) {
    std::vector<std::string> cmd = {"ffmpeg", "-v", "error", "-y", "-i", src};
    cmd.insert(cmd.end(), args.begin(), args.end());
    cmd.push_back(d + name);
    return cmd;
  };
  // The depth is a bit count and whether the samples are floating point; save is the bit count
  // that save_bits must give for that depth.
  struct Case {
    const char* name;
    std::vector<std::string> make;
    audio::Depth depth;
    uint16_t save;
  };
  // The source has 16 bits throughout, so the expected depth follows from the format of each file
  // and not from its content. 64-bit float counts as 32-bit float, and the video case takes the
  // depth from its sound track.
  const std::vector<Case> cases = {
      {"u8.wav", ff("u8.wav", {"-c:a", "pcm_u8"}), {8, false}, 8},
      {"s16.wav", ff("s16.wav", {"-c:a", "pcm_s16le"}), {16, false}, 16},
      {"s24.wav", ff("s24.wav", {"-c:a", "pcm_s24le"}), {24, false}, 24},
      {"s32.wav", ff("s32.wav", {"-c:a", "pcm_s32le"}), {32, false}, 32},
      {"f32.wav", ff("f32.wav", {"-c:a", "pcm_f32le"}), {32, true}, 32},
      {"f64.wav", ff("f64.wav", {"-c:a", "pcm_f64le"}), {32, true}, 32},
      {"s24.flac", ff("s24.flac", {"-c:a", "flac", "-sample_fmt", "s32"}), {24, false}, 24},
      {"s24.aiff", ff("s24.aiff", {"-c:a", "pcm_s24be"}), {24, false}, 24},
      {"c.mp3", ff("c.mp3", {"-c:a", "libmp3lame"}), {16, false}, 16},
      {"c.ogg", ff("c.ogg", {"-c:a", "libvorbis"}), {16, false}, 16},
      {"v24.mov", {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x48:d=0.5", "-i", src,
                   "-map", "0", "-map", "1", "-c:v", "mpeg4", "-c:a", "pcm_s24le", "-shortest", d + "v24.mov"},
       {24, false}, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ok(c.make));
    Result<audio::Loaded> l = audio::load(d + c.name);
    ASSERT_TRUE(l.ok()) << l.error();
    EXPECT_EQ(l->depth, c.depth);
    EXPECT_EQ(audio::save_bits(l->depth), c.save);
  }

  // Through the fallback decoder too.
  std::string paf = d + "x.paf";
  ASSERT_TRUE(fx::sndfile(paf, SF_FORMAT_PAF | SF_FORMAT_PCM_24, 22050, 1, std::vector<int>(1000, 1 << 20)));
  Result<audio::Loaded> l = audio::load(paf);
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(l->depth, (audio::Depth{24, false}));
}

// Converted as it is read: the same sound, to the bit, as read whole and then
// converted; through the decoding library (PCM, padded AAC, an MP3 stream whose
// rate changes halfway) and the fallback decoder.
TEST_F(Load, ConvertedWhileReadingEqualsReadingThenConverting) {
  const std::string d = dir.path.string() + "/";
  // The format options go before the file name because sox applies them to the file that follows.
  // The two synth types are dealt out to the channels in turn, a sweep and then noise, so swapped
  // channels would show.
  auto sox = [&](const std::string& name, std::vector<std::string> head, const std::string& secs) {
    std::vector<std::string> a = {"sox", "-n"};
    a.insert(a.end(), head.begin(), head.end());
    a.insert(a.end(), {d + name, "synth", secs, "sine", "300-3000", "whitenoise", "vol", "0.5"});
    return ok(a);
  };
  ASSERT_TRUE(sox("s24.wav", {"-r", "48000", "-b", "24", "-c", "2"}, "3"));
  ASSERT_TRUE(sox("six.wav", {"-r", "48000", "-b", "16", "-c", "6"}, "2"));
  ASSERT_TRUE(sox("mono.wav", {"-r", "22050", "-b", "16", "-c", "1"}, "2"));
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-i", d + "s24.wav", "-c:a", "aac", "-b:a", "128k", d + "aac.m4a"}));
  // Without the Xing frame and the ID3v2 tag each file is a bare run of MP3 frames, so the two can
  // be joined end to end.
  for (const char* r : {"44100", "48000"})
    ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=1", "-ar", r, "-write_xing", "0",
                    "-id3v2_version", "0", d + r + ".mp3"}));
  {
    // The enclosing block closes this stream, so the joined file is fully written before it is
    // loaded.
    std::ofstream both(d + "two_rates.mp3", std::ios::binary);
    for (const char* r : {"44100", "48000"}) both << std::ifstream(d + r + ".mp3", std::ios::binary).rdbuf();
  }
  std::vector<float> frames(2 * 30000);
  for (size_t i = 0; i < frames.size(); i++) frames[i] = float(std::sin(double(i) * 0.01)) * 0.7f;
  ASSERT_TRUE(fx::sndfile(d + "x.paf", SF_FORMAT_PAF | SF_FORMAT_PCM_24, 48000, 2, frames));

  // Together with the files these cover both directions: six channels down to two and one, mono up
  // to two, 48,000 Hz down to 44,100 and 22,050, and 22,050 Hz up to 96,000.
  const audio::Target targets[] = {{2, 44100}, {1, 44100}, {0, 48000}, {2, 96000}, {0, 22050}};
  for (const char* name : {"s24.wav", "six.wav", "mono.wav", "aac.m4a", "two_rates.mp3", "x.paf"}) {
    Result<audio::Loaded> plain = audio::load(d + name);
    ASSERT_TRUE(plain.ok()) << name << ": " << plain.error();
    // The stream begins at 44,100 Hz, so this makes sure the file really takes the reader through
    // a change of rate; otherwise the comparisons below would not test it.
    if (std::string(name) == "two_rates.mp3") ASSERT_EQ(plain->buf.rate, 48000u) << "the rate changes within the stream";
    for (const audio::Target& t : targets) {
      SCOPED_TRACE(testing::Message() << name << " to " << t.chans << " ch, " << t.rate << " Hz");
      Result<audio::Loaded> got = audio::load(d + name, &t);
      ASSERT_TRUE(got.ok()) << got.error();
      const audio::Buffer& b = plain->buf;
      // A target that the file already meets must be reported as not converted, so the expected
      // flag is worked out from the plain load.
      EXPECT_EQ(got->converted, t.changes(b.channels(), b.rate));
      // Stays the rate of the file even when buf has another one.
      EXPECT_EQ(got->file_rate, b.rate);
      EXPECT_EQ(got->depth, plain->depth);
      // Compared to the bit and without tolerance, so any state lost between blocks, such as in
      // the resampler, shows as a difference.
      EXPECT_TRUE(probe::same_bits(got->buf, b.conform(t.chans_for(b.channels()), t.rate)));
    }
  }
}

// Reading reports how far it has come from its first blocks on, in small steps to
// the end, and stops when asked, through either decoder.
TEST_F(Load, ReportsSteadilyFromTheStartAndStops) {
  const std::string d = dir.path.string() + "/";
  ASSERT_TRUE(ok({"sox", "-n", "-r", "48000", "-b", "24", "-c", "2", d + "long.wav", "synth", "60", "whitenoise", "vol",
                  "0.3"}));
  // Packets of 64k frames: few of them, each a large share of the file.
  ASSERT_TRUE(ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=60", "-af",
                  "asetnsamples=n=65536", "-ac", "2", "-c:a", "pcm_s16le", d + "long.mka"}));
  // Twenty seconds of interleaved stereo at 48,000 Hz, all at one level, as the samples themselves
  // are not checked here.
  std::vector<float> frames(2 * 48000 * 20, 0.25f);
  ASSERT_TRUE(fx::sndfile(d + "long.paf", SF_FORMAT_PAF | SF_FORMAT_PCM_24, 48000, 2, frames));
  const audio::Target to{2, 44100};
  for (const char* name : {"long.wav", "long.mka", "long.paf"}) {
    SCOPED_TRACE(name);
    std::vector<double> seen;
    {
      // Lives in its own block so that it is gone before the stopping scope below is set up and
      // seen gets the reports of the full load alone.
      progress::Scope scope([&](double f) {
        seen.push_back(f);
        return true;
      });
      Result<audio::Loaded> l = audio::load(d + name, &to);
      ASSERT_TRUE(l.ok()) << l.error();
      EXPECT_TRUE(l->converted);
    }
    // Has to be an assertion: front and back below need a vector that is not empty.
    ASSERT_GE(seen.size(), 20u);
    EXPECT_LT(seen.front(), 0.05) << "the first report comes within the first blocks";
    EXPECT_GT(seen.back(), 0.95);
    double gap = 0;
    for (size_t i = 1; i < seen.size(); i++) gap = std::max(gap, seen[i] - seen[i - 1]);
    // The Matroska file has 60 x 48,000 / 65,536, about 44 packets, each some 2.3% of the whole. A
    // report for every packet passes, and so does one for every second packet at 4.6%, but not one
    // for every third.
    EXPECT_LT(gap, 0.05) << "no long stretch without a report";

    // Asked to stop a third of the way: nothing comes back but the stop.
    size_t after = 0;
    progress::Scope scope([&](double f) {
      // Counts the refusals: a report of 0.32 lets the load go on, the first one past 0.33 adds
      // one and returns false. Another report past that point would make it two.
      if (f > 0.33) ++after;
      return f <= 0.33;
    });
    Result<audio::Loaded> l = audio::load(d + name, &to);
    ASSERT_FALSE(l.ok());
    // The exact text lets a caller tell a requested stop from a file that could not be read.
    EXPECT_EQ(l.error(), progress::STOPPED);
    EXPECT_EQ(after, 1u) << "reading ends at the first refusal";
  }
}
