// Byte-level builders of small MXF and MP4/QuickTime files and the ffmpeg runner
// shared by the media reader tests.
#pragma once
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../support/fixtures.h"
#include "core/media.h"

namespace fx {

using Bytes = std::vector<uint8_t>;

// A temporary folder for tests that make their files with ffmpeg and sox (skipped
// without them).
struct WithTools : ::testing::Test {
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so tests need no check of
    // their own.
    if (!fixtures::have("ffmpeg") || !fixtures::have("sox")) GTEST_SKIP() << "ffmpeg or sox missing";
    ASSERT_FALSE(dir.path.empty());
  }
  fixtures::TempDir dir;
};

// A file written by libsndfile in `format` from interleaved samples (16-bit,
// 32-bit or float, written as they are).
template <typename T>
::testing::AssertionResult sndfile(const std::string& path, int format, int rate, int chans,
                                   const std::vector<T>& samples) {
  // libsndfile expects a zeroed info when writing, with just the rate, channels and format filled
  // in.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = chans;
  info.format = format;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  // No handle exists after a failed open, so the error text is asked for with a null one.
  if (!sf) return ::testing::AssertionFailure() << path << ": " << sf_strerror(nullptr);
  // This counts single samples, not frames, so the vector's size must be a multiple of `chans`.
  const auto n = sf_count_t(samples.size());
  sf_count_t wrote;
  if constexpr (std::is_same_v<T, int16_t>)
    wrote = sf_write_short(sf, samples.data(), n);
  else if constexpr (std::is_same_v<T, int>)
    wrote = sf_write_int(sf, samples.data(), n);
  else
    wrote = sf_write_float(sf, samples.data(), n);
  // Closed before the count is compared, so a short write doesn't leak the handle.
  sf_close(sf);
  if (wrote != n) return ::testing::AssertionFailure() << path << ": " << wrote << " of " << n << " samples written";
  return ::testing::AssertionSuccess();
}

// Only the low 16 bits are kept, so a negative sample cast to uint32_t comes out as two's
// complement: -32768 gives 80 00.
inline void be16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
inline void be32(Bytes& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
inline void be64(Bytes& b, uint64_t v) { be32(b, uint32_t(v >> 32)), be32(b, uint32_t(v)); }
inline void le16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
inline void le24(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}); }
// le16 drops the upper half by itself, so the first call needs no mask.
inline void le32(Bytes& b, uint32_t v) { le16(b, v), le16(b, v >> 16); }
inline void text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void zeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- MP4 boxes ----

inline Bytes box(std::string_view type, const Bytes& payload) {
  Bytes b;
  // The size counts its own 8-byte header: a 2-byte payload gives 10.
  be32(b, uint32_t(payload.size() + 8));
  text(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
inline Bytes box64(std::string_view type, const Bytes& payload) {
  Bytes b;
  // A 32-bit size of 1 says that the real size follows the type as 64 bits. The header is then 16
  // bytes, so a 5-byte payload gives 21.
  be32(b, 1);
  text(b, type);
  be64(b, payload.size() + 16);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// stsd payload with one PCM sample entry (ipcm, fpcm, mp4a...), optional pcmC payload.
inline Bytes pcm_stsd(std::string_view type, uint16_t channels, uint16_t bits, uint16_t rate16,
                      std::optional<Bytes> pcmc = std::nullopt) {
  // The fixed fields add up to 28 bytes, and a pcmC box goes straight after them. Readers find the
  // fields by position, so their order and padding must stay.
  Bytes entry;
  zeros(entry, 6);
  be16(entry, 1);  // data reference index
  zeros(entry, 8);  // version, revision, vendor
  be16(entry, channels);
  be16(entry, bits);
  zeros(entry, 4);
  // The rate is 16.16 fixed point, with this as its whole part, so 96000 doesn't fit. Tests of
  // such rates pass 0 and set the track's timescale instead.
  be16(entry, rate16);
  be16(entry, 0);
  if (pcmc) {
    Bytes c = box("pcmC", *pcmc);
    entry.insert(entry.end(), c.begin(), c.end());
  }
  Bytes p;
  // Version and flags, then the number of entries.
  be32(p, 0);
  be32(p, 1);
  Bytes e = box(type, entry);
  p.insert(p.end(), e.begin(), e.end());
  return p;
}

// pcmC payload: version/flags, format flags, optionally the sample size.
inline Bytes pcmc(uint8_t flags, std::optional<uint8_t> size = std::nullopt) {
  Bytes b{0, 0, 0, 0, flags};
  // Without a size the payload stays at 5 bytes, the form where the sample entry's own bit count
  // applies.
  if (size) b.push_back(*size);
  return b;
}

// stsd payload with one tmcd sample entry.
inline Bytes tmcd_stsd(uint32_t flags, uint32_t timescale, uint32_t frame_dur, uint8_t frames) {
  Bytes entry;
  zeros(entry, 6);
  be16(entry, 1);
  be32(entry, 0);
  be32(entry, flags);
  be32(entry, timescale);
  be32(entry, frame_dur);
  entry.push_back(frames);
  entry.push_back(0);
  Bytes p;
  be32(p, 0);
  be32(p, 1);
  Bytes e = box("tmcd", entry);
  p.insert(p.end(), e.begin(), e.end());
  return p;
}

// Describes one track for mp4(). Nothing checks that the tables agree with each other or with the
// chunks, so a test can contradict them on purpose; a valid file needs the caller to keep them in
// step.
struct Trak {
  std::string handler = "soun";
  Bytes stsd;
  uint32_t timescale = 48000;
  int mdhd_version = 0;
  std::vector<std::pair<uint32_t, uint32_t>> stsc = {{1, 1}};  // first chunk, samples per chunk
  // When this isn't 0, leave `sizes` empty: trak_box would still write them after the header.
  uint32_t const_size = 0;
  uint32_t nsamples = 0;
  std::vector<uint32_t> sizes;  // per-sample sizes when const_size is 0
  std::vector<Bytes> chunks;    // laid out in mdat in this order
  bool co64 = false;
  // Absolute file positions, one per entry of the chunk table; their number may differ from that
  // of `chunks`.
  std::optional<std::vector<uint64_t>> offsets;  // overrides the real offsets
};

inline Bytes trak_box(const Trak& t, const std::vector<uint64_t>& offsets) {
  Bytes mdhd;
  if (t.mdhd_version == 1) {
    // Version 1 has 64-bit times and duration, which moves the timescale from payload byte 12 to
    // byte 20.
    mdhd = {1, 0, 0, 0};
    zeros(mdhd, 16);
    be32(mdhd, t.timescale);
    be64(mdhd, 0);
  } else {
    mdhd = {0, 0, 0, 0};
    zeros(mdhd, 8);
    be32(mdhd, t.timescale);
    be32(mdhd, 0);
  }
  zeros(mdhd, 4);
  Bytes hdlr;
  // Eight bytes put the handler type where readers look for it; the 13 after it are reserved space
  // and an empty name.
  zeros(hdlr, 8);
  text(hdlr, t.handler);
  zeros(hdlr, 13);
  Bytes stsc;
  be32(stsc, 0);
  be32(stsc, uint32_t(t.stsc.size()));
  // The closing 1 points each run at the only sample entry in stsd.
  for (auto [first, per] : t.stsc) be32(stsc, first), be32(stsc, per), be32(stsc, 1);
  Bytes stsz;
  be32(stsz, 0);
  be32(stsz, t.const_size);
  be32(stsz, t.nsamples);
  for (uint32_t s : t.sizes) be32(stsz, s);
  Bytes stco;
  be32(stco, 0);
  be32(stco, uint32_t(offsets.size()));
  // Offsets lose their upper half without co64, so positions from 4 GiB on need it.
  for (uint64_t o : offsets) t.co64 ? be64(stco, o) : be32(stco, uint32_t(o));
  Bytes stbl = cat({box("stsd", t.stsd), box("stsc", stsc), box("stsz", stsz),
                    box(t.co64 ? "co64" : "stco", stco)});
  Bytes minf = box("stbl", stbl);
  Bytes mdia = cat({box("mdhd", mdhd), box("hdlr", hdlr), box("minf", minf)});
  return box("trak", box("mdia", mdia));
}

// A whole file: ftyp, then moov and mdat in either order, plus extra top-level boxes.
inline Bytes mp4(const std::vector<Trak>& traks, bool moov_first = true, const Bytes& extra_moov = {},
                 const Bytes& extra_top = {}) {
  Bytes ftyp = box("ftyp", Bytes{'q', 't', ' ', ' ', 0, 0, 0, 0});
  Bytes data;
  std::vector<std::vector<uint64_t>> rel;
  for (auto& t : traks) {
    rel.emplace_back();
    // The position is noted before the bytes are appended, so it is the chunk's start relative to
    // the mdat payload.
    for (auto& c : t.chunks) rel.back().push_back(data.size()), data.insert(data.end(), c.begin(), c.end());
  }
  // `base` is where the mdat payload starts in the file; it turns the relative positions into
  // absolute ones unless the track overrides them.
  auto make_moov = [&](uint64_t base) {
    Bytes m = extra_moov;
    for (size_t i = 0; i < traks.size(); i++) {
      std::vector<uint64_t> offs;
      for (uint64_t r : rel[i]) offs.push_back(base + r);
      Bytes t = trak_box(traks[i], traks[i].offsets.value_or(offs));
      m.insert(m.end(), t.begin(), t.end());
    }
    return box("moov", m);
  };
  Bytes mdat = box("mdat", data);
  if (moov_first) {
    // With moov first, the offsets depend on moov's own size. They have a fixed width, so a trial
    // build with base 0 already has the final size. The 8 is the mdat header.
    uint64_t base = ftyp.size() + make_moov(0).size() + 8;
    return cat({ftyp, make_moov(base), mdat, extra_top});
  }
  // Here moov's size doesn't matter: ftyp takes 16 bytes, so the payload starts at 24.
  return cat({ftyp, mdat, make_moov(ftyp.size() + 8), extra_top});
}

// ---- MXF KLV ----

inline Bytes klv(const Bytes& key, const Bytes& value) {
  Bytes b = key;
  // The high bit marks the long form and the 4 says how many length bytes follow.
  b.push_back(0x84);  // four length bytes, as most writers do
  be32(b, uint32_t(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
inline Bytes set_key(uint8_t kind) {
  return {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, kind, 0x00};
}
inline Bytes partition_key() {
  return {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00};
}
// The last four bytes form the track number that ties an element to its track: 0x16, 1, 1, 2
// matches number 0x16010102 in track_set.
inline Bytes element_key(uint8_t item, uint8_t count, uint8_t type, uint8_t number) {
  return {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, item, count, type, number};
}
inline Bytes item(uint16_t tag, const Bytes& v) {
  Bytes b;
  be16(b, tag);
  // The length has 16 bits, so a value must stay below 64 KiB. A four-byte value makes an
  // eight-byte item.
  be16(b, uint16_t(v.size()));
  b.insert(b.end(), v.begin(), v.end());
  return b;
}
inline Bytes u32v(uint32_t v) {
  Bytes b;
  be32(b, v);
  return b;
}
inline Bytes rational(int32_t n, int32_t d) {
  Bytes b;
  be32(b, uint32_t(n));
  be32(b, uint32_t(d));
  return b;
}
inline Bytes track_set(uint32_t id, uint32_t number, int32_t rn, int32_t rd) {
  return klv(set_key(0x3B), cat({item(0x4801, u32v(id)), item(0x4804, u32v(number)),
                                 item(0x4B01, rational(rn, rd))}));
}
inline Bytes sound_desc(uint8_t kind, std::optional<uint32_t> linked, int32_t rn, int32_t rd,
                        uint32_t channels, uint32_t bits) {
  Bytes v;
  // Without a link `v` stays empty and the set has no 0x3006 item at all, rather than one holding
  // zero.
  if (linked) v = item(0x3006, u32v(*linked));
  return klv(set_key(kind), cat({v, item(0x3D03, rational(rn, rd)), item(0x3D07, u32v(channels)),
                                 item(0x3D01, u32v(bits))}));
}
inline Bytes tc_component(int64_t start, uint16_t base, bool drop) {
  Bytes s;
  be64(s, uint64_t(start));
  Bytes b;
  be16(b, base);
  return klv(set_key(0x14), cat({item(0x1501, s), item(0x1502, b), item(0x1503, Bytes{uint8_t(drop)})}));
}
// A partition pack to start the file (the reader only checks the label prefix).
inline Bytes mxf_start() { return klv(partition_key(), Bytes(88, 0)); }

// ---- files and programs ----

using fixtures::TempDir;

inline bool have_ffmpeg() {
  // Static, so the program is started once per test process and later calls reuse the answer.
  static const bool ok = fixtures::ok({"ffmpeg", "-hide_banner", "-version"});
  return ok;
}

inline int ffmpeg(std::vector<std::string> args) {
  // The fixed options go in front because ffmpeg reads its arguments in order. -nostdin keeps it
  // from waiting for input and -y lets it overwrite a file without asking.
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  return fixtures::run(args).status;
}

}  // namespace fx
