#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "base/progress.h"
#include "core/audio.h"
#include "core/export.h"
#include "wav_test_util.h"

using audio::Buffer;
using audio::Plane;
using audio::WavSample;
using namespace testutil;

namespace {

Buffer make(std::vector<Plane> chans, uint32_t rate) {
  Buffer b;
  b.chans = std::move(chans);
  b.rate = rate;
  return b;
}

// A sound with a different tone per channel, some samples past full scale and a NaN.
Buffer test_sound(size_t ch, size_t frames, uint32_t rate) {
  Buffer b = make(std::vector<Plane>(ch, Plane(frames)), rate);
  for (size_t c = 0; c < ch; c++)
    for (size_t i = 0; i < frames; i++)
      b.chans[c][i] = 1.2f * std::sin(float(i) * 0.01f * float(c + 1) + float(c));
  if (frames > 10) b.chans[0][10] = NAN;
  return b;
}

float clamped(float x) { return std::isnan(x) ? 0.0f : std::fmin(std::fmax(x, -1.0f), 1.0f); }

// What an independent reading of the rules gives for one sample, as a signed value.
int32_t expected_int(float x, int bits) {
  float v = clamped(x);
  // The reader's scale, rounded to nearest, with +1.0 on the largest step.
  const double scale = std::ldexp(1.0, bits - 1);
  return int32_t(std::min(std::nearbyint(double(v) * scale), scale - 1));
}

int32_t stored_int(const std::vector<uint8_t>& d, size_t at, int bits) {
  if (bits == 8) return int32_t(d[at]) - 128;
  if (bits == 16) return int16_t(le16(d, at));
  int32_t v = int32_t(d[at] | d[at + 1] << 8 | d[at + 2] << 16);
  return v & 0x800000 ? v - 0x1000000 : v;
}

float stored_float(const std::vector<uint8_t>& d, size_t at) {
  uint32_t u = le32(d, at);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Samples of the data chunk at `head` that differ from the rules' reading of `b`.
size_t bad_samples(const std::vector<uint8_t>& d, size_t head, const Buffer& b, int bits) {
  const size_t ch = b.channels(), bytes = size_t(bits / 8);
  size_t bad = 0;
  for (size_t i = 0; i < b.len(); i++)
    for (size_t c = 0; c < ch; c++) {
      size_t at = head + (i * ch + c) * bytes;
      float x = b.chans[c][i];
      if (bits == 32) {
        float got = stored_float(d, at), want = clamped(x);
        bad += std::memcmp(&got, &want, 4) != 0;
      } else {
        bad += stored_int(d, at, bits) != expected_int(x, bits);
      }
    }
  return bad;
}

}  // namespace

// Every depth and channel count the program writes: the header fields byte by byte,
// every sample, and what sox and ffprobe make of the file.
TEST(WavWriter, DepthAndChannelTable) {
  TempDir dir;
  const bool have_sox = on_path("sox"), have_ffprobe = on_path("ffprobe");
  for (int bits : {8, 16, 24, 32}) {
    for (size_t ch : {1u, 2u, 6u}) {
      SCOPED_TRACE(fmt::format("{} bits, {} channels", bits, ch));
      const size_t frames = 1001;
      Buffer b = test_sound(ch, frames, 48000);
      std::string path = dir / fmt::format("t{}_{}.wav", bits, ch);
      ASSERT_TRUE(export_::write_wav_bits(b, path, uint16_t(bits)).ok());

      const size_t bytes = size_t(bits / 8);
      const bool ext = bits > 16 || ch > 2;
      const size_t head = ext ? 68 : 44;
      std::vector<uint8_t> d = read_file(path);
      ASSERT_EQ(d.size(), head + frames * ch * bytes);
      EXPECT_EQ(tag(d, 0), "RIFF");
      EXPECT_EQ(le32(d, 4), d.size() - 8);
      EXPECT_EQ(tag(d, 8), "WAVE");
      EXPECT_EQ(tag(d, 12), "fmt ");
      EXPECT_EQ(le32(d, 16), ext ? 40u : 16u);
      EXPECT_EQ(le16(d, 20), ext ? 0xFFFE : 1);
      EXPECT_EQ(le16(d, 22), ch);
      EXPECT_EQ(le32(d, 24), 48000u);
      EXPECT_EQ(le32(d, 28), 48000u * ch * bytes);
      EXPECT_EQ(le16(d, 32), ch * bytes);
      EXPECT_EQ(le16(d, 34), bits);
      if (ext) {
        EXPECT_EQ(le16(d, 36), 22);
        EXPECT_EQ(le16(d, 38), bits);
        EXPECT_EQ(le32(d, 40), (1u << ch) - 1);
        const uint8_t guid[16] = {uint8_t(bits == 32 ? 3 : 1), 0, 0, 0, 0, 0, 0x10, 0,
                                  0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        EXPECT_EQ(std::memcmp(&d[44], guid, 16), 0);
      }
      EXPECT_EQ(tag(d, head - 8), "data");
      EXPECT_EQ(le32(d, head - 4), frames * ch * bytes);
      EXPECT_EQ(bad_samples(d, head, b, bits), 0u);

      // The two 16-bit and float writers are one writer.
      if (bits == 16 || bits == 32) {
        std::string p2 = dir / "save.wav";
        ASSERT_TRUE(audio::save_wav(b, p2, bits == 32).ok());
        EXPECT_EQ(read_file(p2), d);
      }

      if (have_sox) {
        EXPECT_EQ(output_of({"sox", "--i", "-c", path}).value_or("?"), fmt::format("{}\n", ch));
        EXPECT_EQ(output_of({"sox", "--i", "-r", path}).value_or("?"), "48000\n");
        EXPECT_EQ(output_of({"sox", "--i", "-s", path}).value_or("?"), fmt::format("{}\n", frames));
        EXPECT_EQ(output_of({"sox", "--i", "-b", path}).value_or("?"), fmt::format("{}\n", bits));
        const char* enc = bits == 8 ? "Unsigned Integer PCM\n"
                          : bits == 32 ? "Floating Point PCM\n"
                                       : "Signed Integer PCM\n";
        EXPECT_EQ(output_of({"sox", "--i", "-e", path}).value_or("?"), enc);
      }
      if (have_ffprobe) {
        auto m = ffprobe(path);
        ASSERT_TRUE(m.has_value());
        const char* codec = bits == 8 ? "pcm_u8" : bits == 16 ? "pcm_s16le" : bits == 24 ? "pcm_s24le" : "pcm_f32le";
        EXPECT_EQ((*m)["codec_name"], codec);
        EXPECT_EQ((*m)["channels"], std::to_string(ch));
        EXPECT_EQ((*m)["sample_rate"], "48000");
        EXPECT_EQ((*m)["duration_ts"], std::to_string(frames));
      }
      // Decoded by another program, the float file gives back every sample exactly.
      if (bits == 32 && on_path("ffmpeg")) {
        auto dec = ffmpeg_decode(path);
        ASSERT_TRUE(dec.has_value());
        ASSERT_EQ(dec->size(), frames * ch);
        size_t diff = 0;
        for (size_t i = 0; i < frames; i++)
          for (size_t c = 0; c < ch; c++) diff += (*dec)[i * ch + c] != clamped(b.chans[c][i]);
        EXPECT_EQ(diff, 0u);
      }
    }
  }
  if (!have_sox || !have_ffprobe) GTEST_SKIP() << "sox or ffprobe not installed";
}

// Sounds of many megabytes are encoded a piece at a time, away from the writes:
// every sample of every piece lands where it belongs, up to a ragged last piece.
TEST(WavWriter, LongSoundsKeepEverySample) {
  TempDir dir;
  for (int bits : {8, 16, 24, 32}) {
    for (size_t ch : {1u, 2u, 3u}) {
      SCOPED_TRACE(fmt::format("{} bits, {} channels", bits, ch));
      const size_t frames = (4u << 20) / (ch * size_t(bits / 8)) + 777;  // some 4 MB
      Buffer b = test_sound(ch, frames, 48000);
      for (size_t i = 0; i < frames; i += 99991) b.chans[ch - 1][i] = -7.0f;
      std::string path = dir / "long.wav";
      ASSERT_TRUE(export_::write_wav_bits(b, path, uint16_t(bits)).ok());
      std::vector<uint8_t> d = read_file(path);
      const size_t head = bits > 16 || ch > 2 ? 68 : 44;
      ASSERT_EQ(d.size(), head + frames * ch * size_t(bits / 8));
      EXPECT_EQ(bad_samples(d, head, b, bits), 0u);
    }
  }
}

// Round trip through libsndfile's reader at 32-bit float: sample-exact.
TEST(WavWriter, FloatRoundTripIsExact) {
  TempDir dir;
  Buffer b = test_sound(2, 5000, 44100);
  for (Plane& p : b.chans)
    for (float& x : p) x = clamped(x);
  std::string path = dir / "rt.wav";
  ASSERT_TRUE(audio::save_wav(b, path, true).ok());
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 44100);
  ASSERT_EQ(info.frames, 5000);
  std::vector<float> inter(10000);
  EXPECT_EQ(sf_readf_float(f, inter.data(), 5000), 5000);
  sf_close(f);
  for (size_t i = 0; i < 5000; i++) {
    ASSERT_EQ(inter[2 * i], b.chans[0][i]) << i;
    ASSERT_EQ(inter[2 * i + 1], b.chans[1][i]) << i;
  }
}

TEST(WavWriter, SampleConversion) {
  TempDir dir;
  Buffer b = make({Plane{1.5f, -1.5f, 0.5f, NAN, -1.0f, 0.99999f, 1.0f, -INFINITY}}, 8000);
  std::string p = dir / "s.wav";

  ASSERT_TRUE(audio::save_wav(b, p, false).ok());
  std::vector<uint8_t> d = read_file(p);
  std::vector<int32_t> got;
  for (size_t i = 0; i < 8; i++) got.push_back(int16_t(le16(d, 44 + 2 * i)));
  EXPECT_EQ(got, (std::vector<int32_t>{32767, -32768, 16384, 0, -32768, 32767, 32767, -32768}));

  ASSERT_TRUE(audio::save_wav(b, p, true).ok());
  d = read_file(p);
  std::vector<float> f;
  for (size_t i = 0; i < 8; i++) f.push_back(stored_float(d, 68 + 4 * i));
  EXPECT_EQ(f, (std::vector<float>{1.0f, -1.0f, 0.5f, 0.0f, -1.0f, 0.99999f, 1.0f, -1.0f}));

  ASSERT_TRUE(export_::write_wav_bits(b, p, 24).ok());
  d = read_file(p);
  EXPECT_EQ(stored_int(d, 68 + 2 * 3, 24), 4194304);  // 0.5 -> 0x400000
  EXPECT_EQ(stored_int(d, 68 + 0, 24), 8388607);
  EXPECT_EQ(stored_int(d, 68 + 4 * 3, 24), -8388608);
  EXPECT_EQ(stored_int(d, 68 + 3 * 3, 24), 0);  // NaN

  ASSERT_TRUE(export_::write_wav_bits(b, p, 8).ok());
  d = read_file(p);
  EXPECT_EQ((std::vector<uint8_t>(d.begin() + 44, d.end())),
            (std::vector<uint8_t>{255, 0, 192, 128, 0, 255, 255, 0}));
}

// 24-bit samples at the edges of the rules, in sounds long enough for several
// write blocks and with the channel counts that take each interleaving path.
TEST(WavWriter, TwentyFourBitEdgeValues) {
  const struct {
    float x;
    int32_t want;
  } edges[] = {
      {1.0f, 8388607},     {-1.0f, -8388608},  {1.5f, 8388607},         {-7.0f, -8388608},
      {INFINITY, 8388607}, {-INFINITY, -8388608}, {NAN, 0},             {-NAN, 0},
      {0.0f, 0},           {-0.0f, 0},         {1e-40f, 0},             {-1e-40f, 0},
      {0.5f, 4194304},     {-0.5f, -4194304},  {1.0f / 8388608, 1},     {-1.0f / 8388608, -1},
      {0.4f / 8388608, 0}, {0.6f / 8388608, 1}, {0.99999994f, 8388607}, {-0.99999994f, -8388608},
      {0.25f, 2097152},    {-1.0f + 1.0f / 8388608, -8388607},
  };
  constexpr size_t kEdges = std::size(edges);
  TempDir dir;
  for (size_t ch : {1u, 2u, 3u}) {
    SCOPED_TRACE(fmt::format("{} channels", ch));
    const size_t frames = 100'003;
    Buffer b = make(std::vector<Plane>(ch, Plane(frames)), 48000);
    for (size_t c = 0; c < ch; c++)
      for (size_t i = 0; i < frames; i++) b.chans[c][i] = edges[(i * 7 + c) % kEdges].x;
    const std::string path = dir / fmt::format("e{}.wav", ch);
    ASSERT_TRUE(export_::write_wav_bits(b, path, 24).ok());
    const std::vector<uint8_t> d = read_file(path);
    ASSERT_EQ(d.size(), 68 + frames * ch * 3);
    size_t bad = 0;
    for (size_t i = 0; i < frames; i++)
      for (size_t c = 0; c < ch; c++) {
        const auto& e = edges[(i * 7 + c) % kEdges];
        const int32_t got = stored_int(d, 68 + (i * ch + c) * 3, 24);
        if (got != e.want && bad++ < 5) ADD_FAILURE() << "frame " << i << " ch " << c << ": " << e.x << " -> " << got;
      }
    EXPECT_EQ(bad, 0u);
  }
}

TEST(WavWriter, EmptySoundIsAValidFile) {
  TempDir dir;
  std::string p = dir / "e.wav";
  ASSERT_TRUE(audio::save_wav(make({Plane{}, Plane{}}, 44100), p, false).ok());
  std::vector<uint8_t> d = read_file(p);
  ASSERT_EQ(d.size(), 44u);
  EXPECT_EQ(le32(d, 4), 36u);
  EXPECT_EQ(le32(d, 40), 0u);
  if (on_path("sox")) {
    EXPECT_EQ(output_of({"sox", "--i", "-s", p}).value_or("?"), "0\n");
  }
}

// Sizes past the 32-bit RIFF fields are refused, not wrapped.
TEST(WavWriter, SizeLimit) {
  using audio::WavSample;
  const uint64_t max16 = (0xFFFFFFFFull - 36) / 4;  // stereo 16-bit, short header
  auto ok = audio::wav_header(2, 44100, WavSample::I16, max16);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(le32(*ok, 4), 36 + max16 * 4);
  auto big = audio::wav_header(2, 44100, WavSample::I16, max16 + 1);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "The file is too large for WAV");
  const uint64_t max_f = (0xFFFFFFFFull - 60) / 24;  // six channels of floats
  EXPECT_TRUE(audio::wav_header(6, 48000, WavSample::F32, max_f).ok());
  EXPECT_EQ(audio::wav_header(6, 48000, WavSample::F32, max_f + 1).error(),
            "The file is too large for WAV");
  EXPECT_FALSE(audio::wav_header(70000, 48000, WavSample::I16, 1).ok());
}

// The original survives a save that fails halfway, and no temporary file is left.
TEST(WavWriter, FailureKeepsTheOriginal) {
  TempDir dir;
  std::string p = dir / "keep.wav";
  write_file(p, {'o', 'l', 'd'});
  Buffer big = test_sound(2, 1'000'000, 44100);  // 8 MB of floats

  // The disk fills in the first piece, or several pieces in while the next
  // ones are being encoded.
  for (rlim_t at : {rlim_t(100000), rlim_t(3'000'000)}) {
    SCOPED_TRACE(at);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto prev = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = at;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    Status s = audio::save_wav(big, p, true);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);

    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), fileio::sys_error(EFBIG));
    EXPECT_EQ(read_file(p), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"keep.wav"});
  }

  // A folder that does not exist: the system's text, and nothing written.
  Status s2 = audio::save_wav(big, dir / "missing/x.wav", false);
  EXPECT_EQ(s2.error(), fileio::sys_error(ENOENT));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"keep.wav"});

  // Success replaces the file, keeping its permissions.
  chmod(p.c_str(), 0640);
  ASSERT_TRUE(audio::save_wav(big, p, false).ok());
  EXPECT_EQ(read_file(p).size(), 44u + 1'000'000 * 4);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"keep.wav"});
}

// Planes lent by an owner that may take them back (a document in use) are held
// only while a block is copied out: taking them back never waits for a write
// held up on the disk, the write then stops with nothing more written and the
// file stays as it was; left alone, the file is the one the sound writes.
TEST(WavWriter, LentPlanesAreHeldOnlyWhileABlockIsCopiedOut) {
  TempDir dir;
  const std::string p = dir / "lent.wav";
  const std::vector<uint8_t> old{'o', 'l', 'd'};
  // One block, encoded on the writing thread; six, encoded ahead on a second one.
  for (size_t frames : {size_t(30000), size_t(1'500'000)}) {
    SCOPED_TRACE(frames);
    Buffer b = test_sound(2, frames, 48000);
    ASSERT_TRUE(audio::write_wav_samples(b, p, WavSample::I16).ok());
    const std::vector<uint8_t> plain = read_file(p);
    Result<audio::Conformed> in = audio::view_of(b.chans.data(), b.channels(), b.rate);
    ASSERT_TRUE(in.ok());
    {
      audio::Reading left;
      write_file(p, old);
      ASSERT_TRUE(audio::write_wav_samples(*in, p, WavSample::I16, {}, true, &left).ok());
      EXPECT_EQ(read_file(p), plain);
    }

    write_file(p, old);
    // The writer is held up in its first write of samples (the header goes first).
    std::atomic<int> writes{0};
    std::promise<void> in_write, go;
    std::shared_future<void> going = go.get_future().share();
    fileio::WRITE_FAULT = [&](const std::string&) {
      if (++writes == 2) {
        in_write.set_value();
        going.wait();
      }
      return 0;
    };
    audio::Reading r;
    std::future<Status> w =
        std::async(std::launch::async, [&] { return audio::write_wav_samples(*in, p, WavSample::I16, {}, true, &r); });
    // The bounded waits only keep a failure from hanging the run.
    EXPECT_EQ(in_write.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::future<void> back = std::async(std::launch::async, [&] { r.take_back(); });
    const bool at_once = back.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(at_once) << "taking the planes back waited for the disk";
    // The owner changes them at once: any later read of them is a use after free.
    if (at_once) b.chans = {};
    go.set_value();
    back.get();
    const Status s = w.get();
    fileio::WRITE_FAULT = nullptr;
    EXPECT_EQ(s.error(), progress::STOPPED);
    EXPECT_EQ(writes.load(), 2) << "nothing was written past the held-up block";
    EXPECT_EQ(read_file(p), old);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"lent.wav"});
  }
}

// Saving through a symbolic link rewrites the file it points to.
TEST(WavWriter, SavesThroughSymlink) {
  TempDir dir;
  std::string real = dir / "real.wav", link = dir / "link.wav";
  write_file(real, {'x'});
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(audio::save_wav(make({Plane(10)}, 8000), link, false).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real).size(), 44u + 20);
}
