// MP4/QuickTime box walking and the reader of uncompressed ipcm/fpcm sound tracks.
#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/media.h"

#include "core/byteorder.h"
#include "base/cfile.h"
#include "base/fileio.h"

namespace media {

namespace {

constexpr uint64_t kReadCap = 512ull << 20;

uint32_t be16(Bytes b, size_t at) { return byteorder::get_be16(b.data() + at); }
uint32_t be32(Bytes b, size_t at) { return byteorder::get_be32(b.data() + at); }
uint64_t be64(Bytes b, size_t at) { return byteorder::get_be64(b.data() + at); }

std::optional<uint64_t> file_len(std::FILE* f) {
  struct stat st;
  if (!f || fstat(fileno(f), &st) != 0 || st.st_size < 0) return std::nullopt;
  return uint64_t(st.st_size);
}

bool seek(std::FILE* f, uint64_t off) {
  if (off > uint64_t(std::numeric_limits<off_t>::max())) return false;
  return fseeko(f, off_t(off), SEEK_SET) == 0;
}

using FilePtr = cfile::Ptr;

}  // namespace

std::vector<TopBox> top_boxes(std::FILE* f) {
  std::vector<TopBox> out;
  auto len = file_len(f);
  if (!len) return out;
  uint64_t off = 0;
  while (off <= *len && *len - off >= 8) {
    uint8_t h[16];
    if (!seek(f, off) || std::fread(h, 1, 8, f) != 8) break;
    Bytes hb(h, 16);
    uint64_t size = be32(hb, 0);
    uint64_t hdr = 8;
    if (size == 1) {
      if (std::fread(h + 8, 1, 8, f) != 8) break;
      size = be64(hb, 8);
      hdr = 16;
      if (size < 16) break;
    } else if (size == 0) {
      size = *len - off;
    } else if (size < 8) {
      break;
    }
    out.push_back({off + hdr, std::string(reinterpret_cast<const char*>(h + 4), 4), size - hdr});
    if (size > std::numeric_limits<uint64_t>::max() - off) break;
    off += size;
  }
  return out;
}

std::vector<Box> boxes(Bytes range) {
  std::vector<Box> out;
  const uint64_t n = range.size();
  uint64_t pos = 0;
  while (n - pos >= 8) {
    uint64_t size = be32(range, pos);
    uint64_t hdr = 8;
    uint64_t end;
    if (size == 1) {
      if (n - pos < 16) break;
      size = be64(range, pos + 8);
      hdr = 16;
      if (size < 16 || size > n - pos) break;
      end = pos + size;
    } else if (size == 0) {
      end = n;
    } else {
      if (size < 8 || size > n - pos) break;
      end = pos + size;
    }
    out.push_back({pos + hdr, std::string(reinterpret_cast<const char*>(range.data() + pos + 4), 4), end});
    pos = end;
  }
  return out;
}

std::optional<Bytes> child(Bytes range, std::string_view type) {
  for (const Box& b : boxes(range))
    if (b.type == type) return range.subspan(b.off, b.end - b.off);
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> read_at(std::FILE* f, uint64_t off, uint64_t len) {
  if (len > kReadCap) return std::nullopt;
  // Never allocate for bytes the file does not hold: a crafted length fails here.
  auto flen = file_len(f);
  if (!flen || off > *flen || len > *flen - off) return std::nullopt;
  if (!seek(f, off)) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(len);  // the file holds these bytes: one allocation, no regrowth
  uint64_t got = 0;
  while (got < len) {
    uint64_t step = std::min<uint64_t>(len - got, 1u << 20);
    out.resize(got + step);
    if (std::fread(out.data() + got, 1, step, f) != step) return std::nullopt;
    got += step;
  }
  return out;
}

namespace mp4_pcm {

namespace {

// Chunk-offset tables past this size stay in the file and are read in one pass;
// a crafted table of millions of entries then never sits in memory whole.
constexpr uint64_t kTableInMemory = 1u << 20;

// The marker payload standing for a table left in the file: its version word and
// count as stored, then where its entries lie and how many bytes they take.
constexpr char kFileStco[] = "Qsto";
constexpr char kFileCo64[] = "Qc64";

void put_be32(std::vector<uint8_t>& out, uint64_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void put_be64(std::vector<uint8_t>& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// The boxes of [off, end) of the file as bytes, the sound-track containers walked
// into and large chunk-offset tables replaced by markers.
bool skeleton(std::FILE* f, uint64_t off, uint64_t end, int depth, std::vector<uint8_t>& out) {
  while (end - off >= 8) {
    uint8_t h[16];
    if (!seek(f, off) || std::fread(h, 1, 8, f) != 8) return false;
    Bytes hb(h, 16);
    uint64_t size = be32(hb, 0), hdr = 8;
    if (size == 1) {
      if (end - off < 16 || std::fread(h + 8, 1, 8, f) != 8) return false;
      size = be64(hb, 8);
      hdr = 16;
      if (size < 16) return true;
    } else if (size == 0) {
      size = end - off;
    } else if (size < 8) {
      return true;
    }
    if (size > end - off) return true;  // as the in-memory walk: stop at a bad header
    const std::string type(reinterpret_cast<const char*>(h + 4), 4);
    const uint64_t body = off + hdr, len = size - hdr;
    const size_t at = out.size();
    put_be32(out, 0);
    const bool container = type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
    if (container && depth < 8) {
      out.insert(out.end(), h + 4, h + 8);
      if (!skeleton(f, body, body + len, depth + 1, out)) return false;
    } else if ((type == "stco" || type == "co64") && len > kTableInMemory) {
      uint8_t head[8];
      if (!seek(f, body) || std::fread(head, 1, 8, f) != 8) return false;
      out.insert(out.end(), type == "stco" ? kFileStco : kFileCo64, (type == "stco" ? kFileStco : kFileCo64) + 4);
      out.insert(out.end(), head, head + 8);
      put_be64(out, body + 8);
      put_be64(out, len - 8);
    } else {
      auto bytes = read_at(f, body, len);
      if (!bytes) return false;
      out.insert(out.end(), h + 4, h + 8);
      out.insert(out.end(), bytes->begin(), bytes->end());
    }
    const uint64_t written = out.size() - at;
    if (written > UINT32_MAX) return false;
    for (int i = 0; i < 4; i++) out[at + i] = uint8_t(written >> (24 - 8 * i));
    off += size;
  }
  return true;
}

// The chunk offsets in order, from the table in memory or from the file through
// one buffered sequential read.
struct Offsets {
  Bytes mem;
  std::FILE* f = nullptr;
  uint64_t file_at = 0;
  bool wide = false;
  std::vector<uint8_t> buf;
  size_t pos = 0;
  bool failed = false;
  uint64_t next(uint64_t i) {
    const size_t entry = wide ? 8 : 4;
    if (!f) return wide ? be64(mem, 8 + 8 * i) : uint64_t(be32(mem, 8 + 4 * i));
    if (pos + entry > buf.size()) {
      buf.resize(size_t(1) << 16);
      if (!seek(f, file_at)) {
        failed = true;
        return 0;
      }
      const size_t got = std::fread(buf.data(), 1, buf.size(), f);
      buf.resize(got - got % entry);
      file_at += buf.size();
      pos = 0;
      if (buf.empty()) {
        failed = true;
        return 0;
      }
    }
    const uint64_t v = wide ? byteorder::get_be64(buf.data() + pos) : byteorder::get_be32(buf.data() + pos);
    pos += entry;
    return v;
  }
};


// A `trak` payload as a PCM track, or nothing when any table is missing or unusable.
std::optional<PcmTrack> parse_track(Bytes trak, std::FILE* f) {
  auto mdia = child(trak, "mdia");
  if (!mdia) return std::nullopt;
  auto hdlr = child(*mdia, "hdlr");
  if (!hdlr || hdlr->size() < 12 || std::memcmp(hdlr->data() + 8, "soun", 4) != 0) return std::nullopt;
  auto mdhd = child(*mdia, "mdhd");
  auto minf = child(*mdia, "minf");
  if (!mdhd || !minf) return std::nullopt;
  auto stbl = child(*minf, "stbl");
  if (!stbl) return std::nullopt;
  auto stsd = child(*stbl, "stsd");
  if (!stsd || stsd->size() < 44) return std::nullopt;
  Bytes sd = *stsd;

  PcmTrack t;
  uint64_t entry_size = be32(sd, 8);
  if (std::memcmp(sd.data() + 12, "fpcm", 4) == 0)
    t.float_ = true;
  else if (std::memcmp(sd.data() + 12, "ipcm", 4) != 0)
    return std::nullopt;
  t.channels = be16(sd, 32);
  t.bits = be16(sd, 34);
  t.rate = be16(sd, 40);
  if (t.rate == 0) {
    // Rates above 65,535 Hz do not fit the 16.16 field; the media timescale holds them.
    Bytes md = *mdhd;
    if (!md.empty() && md[0] == 1) {
      if (md.size() < 24) return std::nullopt;
      t.rate = be32(md, 20);
    } else {
      if (md.size() < 16) return std::nullopt;
      t.rate = be32(md, 12);
    }
  }

  uint64_t entry_len = std::min<uint64_t>(entry_size, sd.size() - 8);
  if (entry_len < 36) return std::nullopt;
  if (auto pcmc = child(sd.subspan(44, entry_len + 8 - 44), "pcmC")) {
    if (pcmc->size() >= 5) t.little_endian = ((*pcmc)[4] & 1) != 0;
    if (pcmc->size() >= 6) t.bits = (*pcmc)[5];
  }
  // A rate outside the usual ones (an empty or crafted timescale) is declined.
  if (!rate_supported(t.rate) || t.channels == 0 || (t.bits != 16 && t.bits != 24 && t.bits != 32 && t.bits != 64))
    return std::nullopt;

  // The chunk offsets are read where they lie in the table (or the file), never copied.
  Offsets offsets;
  uint64_t nchunks = 0;
  if (auto table = child(*stbl, "stco"); table || (table = child(*stbl, "co64"))) {
    offsets.wide = !child(*stbl, "stco");
    if (table->size() < 8) return std::nullopt;
    offsets.mem = *table;
    nchunks = std::min<uint64_t>(be32(*table, 4), (table->size() - 8) / (offsets.wide ? 8 : 4));
  } else if ((table = child(*stbl, kFileStco)) || (table = child(*stbl, kFileCo64))) {
    if (table->size() < 24 || !f) return std::nullopt;
    offsets.wide = !child(*stbl, kFileStco);
    offsets.f = f;
    offsets.file_at = be64(*table, 8);
    nchunks = std::min<uint64_t>(be32(*table, 4), be64(*table, 16) / (offsets.wide ? 8 : 4));
  } else {
    return std::nullopt;
  }

  auto stsc = child(*stbl, "stsc");
  if (!stsc || stsc->size() < 8) return std::nullopt;
  struct Run {
    uint32_t first, per_chunk;
  };
  std::vector<Run> runs;
  uint64_t nruns = be32(*stsc, 4);
  for (uint64_t i = 0; i < nruns && 8 + 12 * i + 12 <= stsc->size(); i++)
    runs.push_back({be32(*stsc, 8 + 12 * i), be32(*stsc, 12 + 12 * i)});

  auto stsz = child(*stbl, "stsz");
  if (!stsz || stsz->size() < 12) return std::nullopt;
  uint64_t const_size = be32(*stsz, 4);
  uint64_t nsamples = be32(*stsz, 8);
  std::vector<uint32_t> sizes;
  if (const_size == 0) {
    // A size table shorter than its sample count cannot size the chunks.
    if ((stsz->size() - 12) / 4 < nsamples) return std::nullopt;
    sizes.resize(nsamples);
    for (uint64_t i = 0; i < nsamples; i++) sizes[i] = be32(*stsz, 12 + 4 * i);
  }

  // The run for chunk n is the last entry (in table order) whose first chunk is at
  // most n; sweeping the entries by first chunk keeps this linear for any table.
  std::vector<size_t> order(runs.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return runs[a].first < runs[b].first; });
  size_t next = 0;
  bool have_run = false;
  size_t run = 0;
  uint64_t assigned = 0;
  for (uint64_t i = 0; i < nchunks; i++) {
    uint64_t n = i + 1;
    while (next < order.size() && runs[order[next]].first <= n) {
      if (!have_run || order[next] > run) run = order[next];
      have_run = true;
      next++;
    }
    uint64_t take = have_run ? runs[run].per_chunk : 0;
    take = std::min(take, nsamples - assigned);
    uint64_t bytes = 0;
    if (const_size != 0) {
      bytes = take * const_size;
    } else {
      for (uint64_t s = assigned; s < assigned + take; s++) bytes += sizes[s];
    }
    assigned += take;
    // Empty chunks hold nothing to read: only chunks with bytes are kept.
    const uint64_t at = offsets.next(i);
    if (offsets.failed) return std::nullopt;
    if (bytes > 0) t.chunks.push_back({at, bytes});
  }
  return t;
}

// `fl`: the entry holds floating-point samples (fpcm).
float sample(const uint8_t* p, uint32_t bytes, bool le, bool fl) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < bytes; i++) v = v << 8 | p[le ? bytes - 1 - i : i];
  switch (bytes) {
    case 2:
      return float(int16_t(uint16_t(v))) / 32768.0f;
    case 3:
      return float(int32_t(uint32_t(v) << 8) >> 8) / 8388608.0f;
    case 4:
      if (fl) {
        float f;
        uint32_t u = uint32_t(v);
        std::memcpy(&f, &u, 4);
        return f;
      }
      return float(int32_t(uint32_t(v))) / 2147483648.0f;
    default: {
      // 64-bit integers scale like the other integer sizes.
      if (!fl) return float(double(int64_t(v)) / 9223372036854775808.0);
      double d;
      std::memcpy(&d, &v, 8);
      // Narrowing a finite double beyond the float range is undefined; IEEE gives infinity.
      if (std::isfinite(d) && std::fabs(d) > double(FLT_MAX))
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      return float(d);
    }
  }
}

}  // namespace

std::optional<Media> open(const std::string& path, bool* silent) {
  if (silent) *silent = false;
  auto opened = fileio::fopen_regular(path);
  if (!opened) return std::nullopt;
  FilePtr f = std::move(*opened);
  std::setvbuf(f.get(), nullptr, _IOFBF, 1 << 20);  // chunks are read in runs
  auto flen = file_len(f.get());
  if (!flen) return std::nullopt;
  std::optional<std::vector<uint8_t>> moov;
  for (const TopBox& b : top_boxes(f.get())) {
    if (b.type != "moov") continue;
    std::vector<uint8_t> sk;
    if (b.len <= *flen - b.off && skeleton(f.get(), b.off, b.off + b.len, 0, sk)) moov = std::move(sk);
    break;
  }
  if (!moov) return std::nullopt;

  std::vector<PcmTrack> tracks;
  // Real chunks never overlap, so all tracks together fit in the file; a table that
  // claims more is crafted and would multiply the file's bytes in memory.
  uint64_t budget = *flen;
  bool declined = false;  // a track another decoder may still read
  for (const Box& b : boxes(*moov)) {
    if (b.type != "trak") continue;
    auto t = parse_track(Bytes(*moov).subspan(b.off, b.end - b.off), f.get());
    if (!t) {
      declined = true;
      continue;
    }
    uint64_t total = 0;
    bool fits = true;
    for (auto& c : t->chunks) {
      if (c.second > budget - total) {
        fits = false;
        break;
      }
      total += c.second;
    }
    if (!fits) {
      declined = true;
      continue;
    }
    budget -= total;
    tracks.push_back(std::move(*t));
  }
  if (tracks.empty()) return std::nullopt;

  Media m;
  std::vector<uint8_t> data;
  uint64_t at = UINT64_MAX;  // where the stream stands after the last chunk read
  for (const PcmTrack& t : tracks) {
    const uint32_t bps = t.bits / 8;
    const uint64_t frame = uint64_t(bps) * t.channels;
    uint64_t total = 0;
    for (auto& c : t.chunks) total += c.second;
    audio::Buffer buf;
    buf.rate = t.rate;
    buf.chans.resize(t.channels);
    for (auto& p : buf.chans) p.reserve(total / frame);
    for (auto& c : t.chunks) {
      // One buffered stream for all chunks: a seek only where a chunk does not
      // follow the one before, and one reused buffer.
      if (c.second > kReadCap || c.first > *flen || c.second > *flen - c.first) return std::nullopt;
      if (c.first != at && !seek(f.get(), c.first)) return std::nullopt;
      data.resize(c.second);
      if (std::fread(data.data(), 1, c.second, f.get()) != c.second) return std::nullopt;
      at = c.first + c.second;
      const uint64_t frames = data.size() / frame;
      const uint8_t* p = data.data();
      for (uint64_t i = 0; i < frames; i++)
        for (size_t ch = 0; ch < t.channels; ch++, p += bps)
          buf.chans[ch].push_back(sample(p, bps, t.little_endian, t.float_));
    }
    if (buf.chans[0].empty()) continue;
    std::string label = fmt::format("A{} · {}, {:.1f} kHz, {}-bit PCM", m.tracks.size() + 1,
                                    chan_word(t.channels), t.rate / 1000.0, t.bits);
    if (auto at = label.find(".0 kHz"); at != std::string::npos) label.replace(at, 6, " kHz");
    m.tracks.push_back({std::move(label), t.channels, t.rate, audio::Depth{uint16_t(t.bits), t.float_}});
    m.buffers.push_back(std::move(buf));
  }
  if (m.tracks.empty()) {
    if (silent) *silent = !declined;
    return std::nullopt;
  }
  return m;
}

}  // namespace mp4_pcm

}  // namespace media
