#include "core/export.h"

#include <ogg/ogg.h>
#include <sys/random.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/fileio.h"
#include "core/i18n.h"
#include "core/progress.h"

namespace export_ {

// ---- settings ----------------------------------------------------------------

uint32_t Settings::out_rate(uint32_t src_rate) const {
  uint32_t r = rate ? rate : src_rate;
  if (format != Format::Mp3) return r;
  uint32_t best = MPEG_RATES[0];
  uint64_t best_d = UINT64_MAX;
  // Ascending order and a strict comparison: on a tie the lower rate wins.
  for (uint32_t m : MPEG_RATES) {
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
      const char* res = i18n::tr(bits == 0 ? "16-bit" : bits == 1 ? "24-bit" : "32-bit float");
      return fmt::format("WAV · {} · {} Hz · {}", res, r, word);
    }
    case Format::Mp3: return fmt::format("MP3 · {} kbit/s · {} Hz · {}", kbps, r, word);
    case Format::Ogg: return fmt::format("Ogg Vorbis · ~{} kbit/s · {} Hz · {}", kbps, r, word);
  }
  return {};
}

// ---- WAV -----------------------------------------------------------------------

Status write_wav(const audio::Buffer& b, const std::string& path, uint8_t res) {
  if (res == 0) return audio::save_wav(b, path, false);
  if (res == 1) return audio::write_wav_samples(b, path, audio::WavSample::I24);
  return audio::save_wav(b, path, true);
}

Status write_wav_bits(const audio::Buffer& b, const std::string& path, uint16_t bits) {
  return audio::write_wav_samples(b, path, audio::wav_sample(bits));
}

// ---- MP3 -----------------------------------------------------------------------

uint32_t lame_kbps(uint32_t k) {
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
  if (count > 1 && chans[1].size() < n) audio::fatal("MP3 planes of different lengths");
  const float* planes[2] = {chans[0].data(), count > 1 ? chans[1].data() : nullptr};
  // The encoder is found and set up before the file is touched.
  auto lib = lame::open(lame::search_paths(lame::exe_dir()));
  QTRY(lib);
  const size_t ch = std::min<size_t>(count, 2);
  const uint32_t k = lame_kbps(kbps);
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t spf = rate >= 32000 ? 1152 : 576;
  const size_t frames = n / spf;
  // Long sounds on several cores, in segments of some 30 s, so the stream
  // waiting to be written stays a few megabytes.
  if (cores > 1 && frames >= 4 * 400) {
    const size_t seg = std::clamp<size_t>(frames / (cores * 2), 400, 1300);
    fileio::ReplaceFile f(path);
    QTRY(f.open());
    bool joined = false;
    Status st = lame::encode_parallel(
        planes, ch, n, rate, k, lib->path, cores, seg, [&](const uint8_t* p, size_t m) { return f.write(p, m); },
        [&](const uint8_t* p, size_t m) { return f.write_at(0, p, m); }, &joined);
    if (st && joined) return f.commit();
    if (!st && (st.error() == progress::STOPPED || st.error().rfind("MP3 encoding failed", 0) == 0 ||
                st.error().rfind("MP3: unsupported", 0) == 0))
      return st;
    // A stream the joins could not make is made in one piece instead.
  }
  fileio::ReplaceFile f(path);
  QTRY(f.open());
  QTRY(lame::encode_to(
      planes, ch, n, rate, k, {lib->path}, [&](const uint8_t* p, size_t m) { return f.write(p, m); },
      [&](const uint8_t* p, size_t m) { return f.write_at(0, p, m); }));
  return f.commit();
}

// ---- Ogg Vorbis ------------------------------------------------------------------

namespace {

// libvorbis/libogg state, cleared in reverse order of set-up.
struct Vorbis {
  vorbis_info vi;
  vorbis_dsp_state vd;
  vorbis_block vb;
  ogg_stream_state os;
  bool info = false, dsp = false, block = false, stream = false;
  Vorbis() { vorbis_info_init(&vi), info = true; }
  ~Vorbis() {
    if (stream) ogg_stream_clear(&os);
    if (block) vorbis_block_clear(&vb);
    if (dsp) vorbis_dsp_clear(&vd);
    if (info) vorbis_info_clear(&vi);
  }
};

Err ogg_err(const char* call, int code) { return errf("Ogg: {} failed ({})", call, code); }

Status write_page(fileio::ReplaceFile& f, const ogg_page& pg) {
  QTRY(f.write(pg.header, size_t(pg.header_len)));
  return f.write(pg.body, size_t(pg.body_len));
}

// Analyses every ready block and writes every completed page.
Status drain(Vorbis& v, fileio::ReplaceFile& f) {
  ogg_packet op;
  ogg_page pg;
  int r;
  while ((r = vorbis_analysis_blockout(&v.vd, &v.vb)) == 1) {
    if ((r = vorbis_analysis(&v.vb, nullptr)) < 0) return ogg_err("vorbis_analysis", r);
    if ((r = vorbis_bitrate_addblock(&v.vb)) < 0) return ogg_err("vorbis_bitrate_addblock", r);
    while ((r = vorbis_bitrate_flushpacket(&v.vd, &op)) == 1) {
      if (ogg_stream_packetin(&v.os, &op) != 0) return ogg_err("ogg_stream_packetin", -1);
      while (ogg_stream_pageout(&v.os, &pg) != 0) QTRY(write_page(f, pg));
    }
    if (r < 0) return ogg_err("vorbis_bitrate_flushpacket", r);
  }
  if (r < 0) return ogg_err("vorbis_analysis_blockout", r);
  return {};
}

}  // namespace

Status write_ogg(const audio::Buffer& b, const std::string& path, uint32_t kbps) {
  return write_ogg(b.chans.data(), b.channels(), b.rate, path, kbps);
}

Status write_ogg(const audio::Plane* chans, size_t ch, uint32_t rate, const std::string& path, uint32_t kbps) {
  // Everything that can be checked is checked before the file is touched.
  if (rate == 0) return err("Bad sample rate");
  if (ch == 0 || chans[0].empty()) return err("Nothing to export");
  const size_t len = chans[0].size();
  for (size_t c = 0; c < ch; ++c)
    if (chans[c].size() != len) return err("The channels of this sound have different lengths");
  if (ch > 255) return errf("Ogg: {} channels are too many", ch);
  if (rate > uint32_t(INT32_MAX)) return err("Bad sample rate");

  uint32_t serial_u = 0;
  if (getentropy(&serial_u, sizeof serial_u) != 0) return errf("Ogg: {}", audio::sys_error(errno));
  int serial;
  std::memcpy(&serial, &serial_u, sizeof serial);

  Vorbis v;
  const long nominal = long(std::max<uint32_t>(kbps, 32)) * 1000;
  int r = vorbis_encode_setup_managed(&v.vi, int(ch), long(rate), -1, nominal, -1);
  if (r != 0) return ogg_err("vorbis_encode_setup_managed", r);
  // Rate management off: a variable bit rate aimed at the nominal one.
  if ((r = vorbis_encode_ctl(&v.vi, OV_ECTL_RATEMANAGE2_SET, nullptr)) != 0)
    return ogg_err("vorbis_encode_ctl", r);
  if ((r = vorbis_encode_setup_init(&v.vi)) != 0) return ogg_err("vorbis_encode_setup_init", r);
  if ((r = vorbis_analysis_init(&v.vd, &v.vi)) != 0) return ogg_err("vorbis_analysis_init", r);
  v.dsp = true;
  if ((r = vorbis_block_init(&v.vd, &v.vb)) != 0) return ogg_err("vorbis_block_init", r);
  v.block = true;
  if ((r = ogg_stream_init(&v.os, serial)) != 0) return ogg_err("ogg_stream_init", r);
  v.stream = true;

  vorbis_comment vc;
  vorbis_comment_init(&vc);
  ogg_packet h0, h1, h2;
  r = vorbis_analysis_headerout(&v.vd, &vc, &h0, &h1, &h2);
  // The packets point into the encoder's own storage, not into the comment.
  vorbis_comment_clear(&vc);
  if (r != 0) return ogg_err("vorbis_analysis_headerout", r);

  fileio::ReplaceFile f(path);
  QTRY(f.open());
  for (ogg_packet* h : {&h0, &h1, &h2})
    if (ogg_stream_packetin(&v.os, h) != 0) return ogg_err("ogg_stream_packetin", -1);
  // The headers end their pages before any audio.
  ogg_page pg;
  while (ogg_stream_flush(&v.os, &pg) != 0) QTRY(write_page(f, pg));

  constexpr size_t kBlock = 4096;
  for (size_t at = 0; at < len; at += kBlock) {
    if (!progress::report(at, len)) return err(progress::STOPPED);
    const size_t n = std::min(kBlock, len - at);
    float** buf = vorbis_analysis_buffer(&v.vd, int(n));
    if (!buf) return ogg_err("vorbis_analysis_buffer", -1);
    for (size_t c = 0; c < ch; c++) std::memcpy(buf[c], chans[c].data() + at, n * sizeof(float));
    if ((r = vorbis_analysis_wrote(&v.vd, int(n))) != 0) return ogg_err("vorbis_analysis_wrote", r);
    QTRY(drain(v, f));
  }
  if ((r = vorbis_analysis_wrote(&v.vd, 0)) != 0) return ogg_err("vorbis_analysis_wrote", r);
  QTRY(drain(v, f));
  while (ogg_stream_flush(&v.os, &pg) != 0) QTRY(write_page(f, pg));
  return f.commit();
}

// ---- export ------------------------------------------------------------------------

Status export_(const audio::Plane* chans, size_t count, uint32_t src_rate, const std::string& path,
               const Settings& s) {
  const bool wav_all = s.format == Format::Wav && s.channels == 0;
  const size_t ch = wav_all ? count
                            : s.channels ? std::min<size_t>(s.channels, 2) : (count == 0 ? 1 : std::min<size_t>(count, 2));
  const uint32_t rate = wav_all ? (s.rate ? s.rate : src_rate) : s.out_rate(src_rate);
  // MP3 and Ogg of the sound as it is read its planes where they are; the rest
  // works on a copy.
  if (rate == src_rate && count > 0 && ch <= count && (ch == count || ch == 2) && s.format != Format::Wav) {
    if (chans[0].empty()) return err("Nothing to export");
    if (s.format == Format::Mp3) return write_mp3(chans, ch, rate, path, s.kbps);
    return write_ogg(chans, ch, rate, path, s.kbps);
  }
  audio::Buffer b;
  b.rate = src_rate;
  QTRY(audio::check_memory(uint64_t(count) * (count ? chans[0].size() : 0) * sizeof(float)));
  b.chans.assign(chans, chans + count);
  if (progress::stopped()) return err(progress::STOPPED);
  return export_(b, path, s);
}

Status export_(const audio::Buffer& b, const std::string& path, const Settings& s) {
  size_t ch;
  uint32_t rate;
  if (s.format == Format::Wav && s.channels == 0) {
    ch = b.channels();
    rate = s.rate ? s.rate : b.rate;
  } else {
    ch = s.channels ? std::min<size_t>(s.channels, 2)
                    : (b.chans.empty() ? 1 : std::min<size_t>(b.channels(), 2));
    rate = s.out_rate(b.rate);
  }
  // Converted only when channels or rate change: the sound as it is needs no copy.
  audio::Buffer converted;
  const bool same = ch == b.channels() && rate == b.rate;
  // The conversion counts for a fifth of the bar, the writing for the rest.
  const double split = same ? 0.0 : 0.2;
  if (!same) {
    const uint64_t frames = audio::resampled_len(b.len(), b.rate, rate);
    QTRY(audio::check_memory(frames * std::max<uint64_t>(ch, 1) * sizeof(float)));
    if (progress::stopped()) return err(progress::STOPPED);
    converted = b.conform(ch, rate);
    if (!progress::report(split)) return err(progress::STOPPED);
  }
  const audio::Buffer& out = same ? b : converted;
  if (out.chans.empty() || out.len() == 0) return err("Nothing to export");
  const progress::Stage writing(split, 1.0);
  switch (s.format) {
    case Format::Wav: return write_wav(out, path, s.bits);
    case Format::Mp3: return write_mp3(out.chans.data(), std::min<size_t>(out.channels(), 2), out.rate, path, s.kbps);
    case Format::Ogg: return write_ogg(out, path, s.kbps);
  }
  return err("Unknown export format");
}

}  // namespace export_
