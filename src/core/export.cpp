/*
 * Turns export settings into a channel count and rate, then hands the sound to the WAV, MP3 or Ogg
 * Vorbis writer. Planes of equal length are converted while the encoder reads them; unequal ones
 * are gathered in a buffer and converted in memory when channels or rate must change. For MP3 the
 * library is loaded first, long sounds are tried on several cores, and a stream that could not be
 * joined is encoded again in one piece. MP3 output goes to a replacement file, committed only
 * after the Info frame has been written over its head.
 */
#include "core/export.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fileio.h"
#include "base/i18n.h"
#include "base/progress.h"
#include "platform/cpu.h"

namespace export_ {

// ---- settings ----------------------------------------------------------------

uint32_t Settings::out_rate(uint32_t src_rate) const {
  uint32_t r = rate ? rate : src_rate;
  if (format != Format::Mp3) return r;
  uint32_t best = MPEG_RATES[0];
  uint64_t best_d = UINT64_MAX;
  // Ascending order and a strict comparison: on a tie the lower rate wins.
  for (uint32_t m : MPEG_RATES) {
    // The larger value comes first in the subtraction because unsigned numbers would wrap. For
    // 46050 Hz, 44100 and 48000 are both 1950 away, so 44100 stays; 96000 ends at 48000.
    uint64_t d = m > r ? uint64_t(m - r) : uint64_t(r - m);
    if (d < best_d) best = m, best_d = d;
  }
  return best;
}

std::string Settings::describe(const audio::Buffer& src) const {
  const bool mono = channels == 1 || (channels == 0 && src.channels() <= 1);
  const char* word = i18n::tr(mono ? "mono" : "stereo");
  const uint32_t r = out_rate(src.rate);
  switch (format) {
    case Format::Wav: {
      const char* res = i18n::tr(bits == WavDepth::I16 ? "16-bit" : bits == WavDepth::I24 ? "24-bit" : "32-bit float");
      return fmt::format("WAV · {} · {} Hz · {}", res, r, word);
    }
    case Format::Mp3: return fmt::format("MP3 · {} kbit/s · {} Hz · {}", kbps, r, word);
    case Format::Ogg: return fmt::format("Ogg Vorbis · ~{} kbit/s · {} Hz · {}", kbps, r, word);
  }
  // Reached only when the format holds a value outside the enum.
  return {};
}

// ---- WAV -----------------------------------------------------------------------

namespace {

audio::WavSample wav_res(WavDepth res) {
  return res == WavDepth::I16 ? audio::WavSample::I16 : res == WavDepth::I24 ? audio::WavSample::I24 : audio::WavSample::F32;
}

}  // namespace

Status write_wav(const audio::Buffer& b, const std::string& path, WavDepth res) {
  return audio::write_wav_samples(b, path, wav_res(res));
}

Status write_wav_bits(const audio::Buffer& b, const std::string& path, uint16_t bits) {
  return audio::write_wav_samples(b, path, audio::wav_sample(bits));
}

// ---- MP3 -----------------------------------------------------------------------

uint32_t lame_kbps(uint32_t k) {
  // From 145 up each limit sits just past the midpoint of two neighbouring rates, so a tie goes
  // down: 144 gives 128, 145 gives 160. The two lowest steps switch earlier, 73 already giving 96.
  // Requests below 64 are raised to 64 and those above 320 lowered to it.
  if (k < 73) return 64;
  if (k < 105) return 96;
  if (k < 145) return 128;
  if (k < 177) return 160;
  if (k < 209) return 192;
  if (k < 241) return 224;
  if (k < 289) return 256;
  return 320;
}

Status write_mp3(const audio::Buffer& b, const std::string& path, uint32_t kbps) {
  return write_mp3(b.chans.data(), b.channels(), b.rate, path, kbps);
}

Status write_mp3(const audio::Plane* chans, size_t count, uint32_t rate, const std::string& path, uint32_t kbps) {
  if (count == 0 || chans[0].empty()) return err("Nothing to export");
  const size_t n = chans[0].size();
  // Only a shorter second plane is fatal, as it would be read past its end; the extra frames of a
  // longer one are ignored.
  if (count > 1 && chans[1].size() < n) audio::fatal("MP3 planes of different lengths");
  const size_t ch = std::min<size_t>(count, 2);
  const float* planes[2] = {chans[0].data(), count > 1 ? chans[1].data() : nullptr};
  // Source and target channels and rate are the same, so nothing is converted.
  return write_mp3(audio::Conformed(planes, ch, n, rate, ch, rate), path, kbps);
}

Status write_mp3(const audio::Conformed& in, const std::string& path, uint32_t kbps) {
  if (in.channels() == 0 || in.len() == 0) return err("Nothing to export");
  const size_t n = in.len();
  const uint32_t rate = in.rate();
  // The encoder is found and set up before the file is touched.
  auto lib = lame::open(lame::search_paths(lame::exe_dir()));
  // The handle is held until return, so the library stays loaded while the encoders open the same
  // path themselves.
  QTRY(lib);
  const uint32_t k = lame_kbps(kbps);
  const size_t cores = size_t(platform::cpu::cores_available());
  // Samples per MPEG frame: 1152 from 32000 Hz up (MPEG-1), 576 at the lower rates.
  const size_t spf = rate >= 32000 ? 1152 : 576;
  const size_t frames = n / spf;
  // Long sounds on several cores, in segments of up to some two minutes: long
  // enough that the frames encoded twice around the joins cost about 1 %, few
  // enough that the stream waiting to be written stays a few megabytes.
  if (cores > 1 && frames >= 4 * 400) {
    // Aims at two segments per core. Three minutes at 44100 Hz are 6890 frames, so 8 cores get
    // segments of 430; an hour would give 8613 and is held to 5000. With at least 1600 frames and
    // two cores there are four segments or more.
    const size_t seg = std::clamp<size_t>(frames / (cores * 2), 400, 5000);
    fileio::ReplaceFile f(path);
    QTRY(f.open());
    bool joined = false;
    Status st = lame::encode_parallel(
        in, k, lib->path, cores, seg, [&](const uint8_t* p, size_t m) { return f.write(p, m); },
        [&](const uint8_t* p, size_t m) { return f.write_at(0, p, m); }, &joined);
    if (st && joined) return f.commit();
    // These failures would only come back in a second try, so they end the export. Others, such as
    // a missing join or a library without the Info frame call, fall through to the single encoder.
    if (!st && (st.error() == progress::STOPPED || st.error().rfind("MP3 encoding failed", 0) == 0 ||
                st.error().rfind("MP3: unsupported", 0) == 0))
      return st;
    // A stream the joins could not make is made in one piece instead.
  }
  // A new file, because the parallel try may have written part of its stream before it failed.
  fileio::ReplaceFile f(path);
  QTRY(f.open());
  QTRY(lame::encode_to(
      in, k, {lib->path}, [&](const uint8_t* p, size_t m) { return f.write(p, m); },
      [&](const uint8_t* p, size_t m) { return f.write_at(0, p, m); }));
  return f.commit();
}

// ---- export ------------------------------------------------------------------------

namespace {

// Channels and rate of the file.
std::pair<size_t, uint32_t> target(size_t count, uint32_t src_rate, const Settings& s) {
  // Only a WAV that keeps its source's channels can have more than two: six stay six here, but
  // become two for MP3 and Ogg Vorbis.
  if (s.format == Format::Wav && s.channels == 0) return {count, s.rate ? s.rate : src_rate};
  const size_t ch = s.channels ? std::min<size_t>(s.channels, 2) : (count == 0 ? 1 : std::min<size_t>(count, 2));
  return {ch, s.out_rate(src_rate)};
}

Status write(const audio::Conformed& in, const std::string& path, const Settings& s, std::optional<uint32_t> mask) {
  if (in.channels() == 0 || in.len() == 0) return err("Nothing to export");
  switch (s.format) {
    case Format::Wav: return audio::write_wav_samples(in, path, wav_res(s.bits), {}, true, nullptr, mask);
    case Format::Mp3: return write_mp3(in, path, s.kbps);
    case Format::Ogg: return write_ogg(in, path, s.kbps);
  }
  return err("Unknown export format");
}

}  // namespace

Status export_(const audio::Plane* chans, size_t count, uint32_t src_rate, const std::string& path,
               const Settings& s, std::optional<uint32_t> mask) {
  const auto [ch, rate] = target(count, src_rate, s);
  if (ch != count) mask.reset();  // the speakers were the source's channels
  const size_t len = count ? chans[0].size() : 0;
  bool even = true;
  for (size_t c = 0; c < count; ++c) even = even && chans[c].size() == len;
  if (!even) {
    // Planes of different lengths (a broken sound) go the long way, as conform makes them.
    audio::Buffer b;
    b.rate = src_rate;
    QTRY(audio::check_memory(uint64_t(count) * len * sizeof(float)));
    b.chans.assign(chans, chans + count);
    // This cannot loop: the other overload comes back here only when every plane has the same
    // length, and these differ.
    return export_(b, path, s, mask);
  }
  // The sound is read where it is and converted a block at a time as the
  // encoder takes it: no converted copy, however long the sound.
  std::vector<const float*> planes(count);
  for (size_t c = 0; c < count; ++c) planes[c] = chans[c].data();
  return write(audio::Conformed(planes.data(), count, len, src_rate, ch, rate), path, s, mask);
}

Status export_(const audio::Buffer& b, const std::string& path, const Settings& s, std::optional<uint32_t> mask) {
  const auto [ch, rate] = target(b.channels(), b.rate, s);
  bool even = true;
  for (const audio::Plane& p : b.chans) even = even && p.size() == b.len();
  if (even) return export_(b.chans.data(), b.channels(), b.rate, path, s, mask);
  const bool same = ch == b.channels() && rate == b.rate;
  audio::Buffer converted;
  if (!same) {
    const uint64_t frames = audio::resampled_len(b.len(), b.rate, rate);
    // Counted in 64 bits and checked before the conversion allocates; zero channels count as one.
    QTRY(audio::check_memory(frames * std::max<uint64_t>(ch, 1) * sizeof(float)));
    // A last chance to stop before the whole sound is converted in one call.
    if (progress::stopped()) return err(progress::STOPPED);
    converted = b.conform(ch, rate);
  }
  const audio::Buffer& out = same ? b : converted;
  if (out.chans.empty() || out.len() == 0) return err("Nothing to export");
  switch (s.format) {
    case Format::Wav:
      // The mask names the source's speakers, so it is dropped once the channel count differs.
      return audio::write_wav_samples(out, path, wav_res(s.bits), {}, true, ch == b.channels() ? mask : std::nullopt);
    case Format::Mp3: return write_mp3(out.chans.data(), std::min<size_t>(out.channels(), 2), out.rate, path, s.kbps);
    case Format::Ogg: return write_ogg(out, path, s.kbps);
  }
  return err("Unknown export format");
}

}  // namespace export_
