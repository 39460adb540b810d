// Start timecodes: display of positions as source timecode, and the two readers of
// MP4/QuickTime files (timecode track, Sony NonRealTimeMeta XML).
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/byteorder.h"
#include "base/cfile.h"
#include "base/fileio.h"
#include "core/media.h"
#include "core/numeric.h"

namespace media {

namespace {

// Neither helper checks bounds; callers must first make sure that at + 4 or at + 8 bytes exist.
uint32_t be32(Bytes b, size_t at) { return byteorder::get_be32(b.data() + at); }
uint64_t be64(Bytes b, size_t at) { return byteorder::get_be64(b.data() + at); }

using FilePtr = cfile::Ptr;

bool rounds_to_30_or_60(uint32_t num, uint32_t den) {
  if (den == 0) return false;
  uint64_t r = num::round_u64(double(num) / double(den));
  return r == 30 || r == 60;
}

// Product held at the 32-bit maximum instead of wrapping, since the factors come from file text.
uint32_t sat_mul(uint32_t a, uint32_t b) {
  uint64_t p = uint64_t(a) * b;
  return p > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(p);
}

// An unsigned decimal with an optional leading plus sign, as the whole text.
template <typename U>
std::optional<U> parse_uint(std::string_view s, int base = 10) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  U v{};
  // from_chars accepts no plus sign, which is why it was removed above. Text left over or a value
  // too large for U gives nothing, so "12x" fails, as does "300" for a uint8_t.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The text of the tag that opens at `lt` (up to its first '>'), or nothing.
std::optional<std::string_view> tag_at(std::string_view xml, size_t lt) {
  size_t gt = xml.find('>', lt);
  if (gt == std::string_view::npos) return std::nullopt;
  return xml.substr(lt, gt - lt + 1);
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read; i is below s.size(), so the subtraction
    // cannot wrap.
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; k++) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Indexed by the number of continuation bytes, this rejects values written longer than needed:
    // C0 80 decodes to 0, below the 0x80 required for two bytes. Surrogates and values above
    // 0x10FFFF fail too.
    static constexpr uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// XML sidecars are a few kilobytes; anything this large is not one.
constexpr uint64_t kXmlCap = 64ull << 20;

std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  auto s = fileio::read_capped(p.string(), kXmlCap - 1);
  if (!s || !valid_utf8(*s)) return std::nullopt;
  return std::move(*s);
}

}  // namespace

// Turns seconds from the start of the media into a frame count, adds the start frame and formats
// the sum as hours, minutes, seconds and frames.
std::string Timecode::at(double secs) const {
  // Written as a negation so that NaN, which fails every comparison, becomes 0 just like a
  // negative position.
  if (!(secs >= 0)) secs = 0;
  // The small addition keeps a position that lies on a frame boundary from falling to the previous
  // frame through floating-point error.
  const double pos = std::floor(secs * double(num) / double(den) + 0.000001);
  uint64_t frames = num::to_u64(pos);
  frames = frames > std::numeric_limits<uint64_t>::max() - start ? std::numeric_limits<uint64_t>::max()
                                                                 : frames + start;
  const uint64_t n = std::max<uint32_t>(fps, 1);
  if (drop) {
    // Frame numbers skipped at each minute except every tenth are added back for display.
    const uint64_t d = n / 15;
    // Real frames in ten minutes, with nine of the ten minutes shortened: 18000 - 18 = 17982 at
    // 30.
    const uint64_t ten_min = n * 600 - 9 * d;
    const uint64_t blocks = frames / ten_min;
    const uint64_t r = frames % ten_min;
    frames += 9 * d * blocks;
    // The first minute of a block is full length and the others are d frames shorter, hence the
    // offset by d. At 30, frame 1799 stays as it is and shows 00:00:59;29; frame 1800 gives 1798 /
    // 1798 = 1, becomes 1802 and shows 00:01:00;02.
    if (r > d) frames += d * ((r - d) / (n * 60 - d));
  }
  const uint64_t ff = frames % n;
  const uint64_t s = frames / n;
  // Hours wrap at 24, and a semicolon before the frames marks drop-frame.
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", (s / 3600) % 24, (s / 60) % 60, s % 60, drop ? ";" : ":",
                     ff);
}

std::string Timecode::rate_label() const {
  const double x = double(num) / double(den);
  std::string n;
  if (std::fabs(x - std::round(x)) < 0.001) {
    n = fmt::format("{:.0f}", std::round(x));
  } else {
    // Three decimals, then trailing zeros removed: 30000/1001 gives "29.970" and then "29.97",
    // while 24000/1001 keeps "23.976".
    n = fmt::format("{:.3f}", x);
    if (n.find('.') != std::string::npos) {
      while (!n.empty() && n.back() == '0') n.pop_back();
      if (!n.empty() && n.back() == '.') n.pop_back();
    }
  }
  return drop ? n + " fps DF" : n + " fps";
}

// Walks moov, trak, mdia, minf and stbl to the first timecode track, then reads its first sample
// as the start frame. Other kinds of track are passed over, but a trak missing a box this walk
// needs ends the search with nothing.
std::optional<Timecode> mp4_timecode(const std::string& path) {
  auto opened = fileio::fopen_regular(path);
  if (!opened) return std::nullopt;
  FilePtr f = std::move(*opened);
  std::optional<std::vector<uint8_t>> moov;
  for (const TopBox& b : top_boxes(f.get())) {
    if (b.type != "moov") continue;
    // The limit is checked before read_at loads the whole box into memory.
    if (b.len > (256ull << 20) - 8) return std::nullopt;  // header included
    moov = read_at(f.get(), b.off, b.len);
    break;
  }
  if (!moov) return std::nullopt;

  for (const Box& tb : boxes(*moov)) {
    if (tb.type != "trak") continue;
    Bytes trak = Bytes(*moov).subspan(tb.off, tb.end - tb.off);
    auto mdia = child(trak, "mdia");
    if (!mdia) return std::nullopt;
    auto hdlr = child(*mdia, "hdlr");
    if (!hdlr) return std::nullopt;
    if (hdlr->size() <= 11 || std::memcmp(hdlr->data() + 8, "tmcd", 4) != 0) continue;

    auto minf = child(*mdia, "minf");
    if (!minf) return std::nullopt;
    auto stbl = child(*minf, "stbl");
    if (!stbl) return std::nullopt;
    auto stsd = child(*stbl, "stsd");
    if (!stsd || stsd->size() < 8) return std::nullopt;
    if (stsd->size() < 16 || std::memcmp(stsd->data() + 12, "tmcd", 4) != 0) continue;
    // The fields below end with the byte at offset 40, so 41 bytes are needed.
    if (stsd->size() < 41) return std::nullopt;
    const uint32_t flags = be32(*stsd, 28);
    const uint32_t timescale = be32(*stsd, 32);
    const uint32_t frame_dur = be32(*stsd, 36);
    const uint32_t nframes = (*stsd)[40];

    uint64_t first;
    // Both tables have 8 bytes before their first entry, which is the file position of the first
    // chunk, 4 bytes wide in stco and 8 in co64.
    if (auto stco = child(*stbl, "stco")) {
      if (stco->size() < 12) return std::nullopt;
      first = be32(*stco, 8);
    } else if (auto co64 = child(*stbl, "co64")) {
      if (co64->size() < 16) return std::nullopt;
      first = be64(*co64, 8);
    } else {
      return std::nullopt;
    }
    auto sample = read_at(f.get(), first, 4);
    if (!sample) return std::nullopt;

    Timecode tc;
    tc.start = be32(*sample, 0);
    // The exact rate is timescale over frame duration, for example 30000/1001. If either is zero,
    // the whole frame count stands in, which also keeps den from being zero.
    if (timescale != 0 && frame_dur != 0) {
      tc.num = timescale, tc.den = frame_dur;
    } else {
      tc.num = std::max<uint32_t>(nframes, 1), tc.den = 1;
    }
    // Frames counted per displayed second; when the file gives 0, it is rounded from the exact
    // rate, so 30000/1001 gives 30.
    tc.fps = nframes != 0 ? nframes
                          : std::max<uint32_t>(num::to_u32(std::round(double(tc.num) / tc.den)), 1);
    tc.drop = (flags & 1) != 0 && rounds_to_30_or_60(tc.num, tc.den);
    return tc;
  }
  return std::nullopt;
}

// Returns a view into tag, so the result lasts only as long as the text behind it. The match is
// case-sensitive and needs double quotes right after the equals sign.
std::optional<std::string_view> attr(std::string_view tag, std::string_view name) {
  std::string key = std::string(name) + "=\"";
  size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + key.size();
  size_t to = tag.find('"', from);
  if (to == std::string_view::npos) return std::nullopt;
  return tag.substr(from, to - from);
}

// Builds the start timecode from the LtcChange element whose frameCount is 0, at the rate given by
// the enclosing table.
std::optional<Timecode> sony_xml(std::string_view xml) {
  size_t tpos = xml.find("<LtcChangeTable");
  if (tpos == std::string_view::npos) return std::nullopt;
  auto table = tag_at(xml, tpos);
  if (!table) return std::nullopt;
  uint32_t fps = 30;
  if (auto v = attr(*table, "tcFps"))
    if (auto n = parse_uint<uint32_t>(*v)) fps = *n;
  if (attr(*table, "halfStep") == "true") fps = sat_mul(fps, 2);
  fps = std::max<uint32_t>(fps, 1);

  std::optional<std::string_view> value;
  // The next element is looked for after the end of this one's tag: in well-formed
  // XML no tag starts inside another, and a crafted text cannot make this quadratic.
  for (size_t p = xml.find("<LtcChange ", tpos); p != std::string_view::npos;
       p = xml.find("<LtcChange ", p + 1)) {
    auto tag = tag_at(xml, p);
    if (!tag) break;
    // Moves p to the tag's closing bracket, so that the p + 1 of the loop step starts right after
    // it.
    p += tag->size() - 1;
    auto fc = attr(*tag, "frameCount");
    if (!fc) continue;
    auto n = parse_uint<uint64_t>(*fc);
    if (!n || *n != 0) continue;
    value = attr(*tag, "value");
    if (!value) return std::nullopt;
    break;
  }
  if (!value || value->size() != 8) return std::nullopt;
  uint8_t b[4];
  for (int i = 0; i < 4; i++) {
    // The eight hex digits are four bytes in the order frames, seconds, minutes, hours: "12345601"
    // reads as 01:56:34 and frame 12.
    auto v = parse_uint<uint8_t>(value->substr(size_t(i) * 2, 2), 16);
    if (!v) return std::nullopt;
    b[i] = *v;
  }
  // Each byte holds two decimal digits. The masks on the high digit strip flag bits, so 0x52 is
  // frame 12 with the drop bit 0x40 set.
  const uint64_t frames = (b[0] & 0x0F) + 10 * ((b[0] >> 4) & 0x03);
  const uint64_t secs = (b[1] & 0x0F) + 10 * ((b[1] >> 4) & 0x07);
  const uint64_t mins = (b[2] & 0x0F) + 10 * ((b[2] >> 4) & 0x07);
  const uint64_t hours = (b[3] & 0x0F) + 10 * ((b[3] >> 4) & 0x03);
  const bool drop_bit = (b[0] & 0x40) != 0;

  Timecode tc;
  tc.fps = fps;
  tc.num = fps, tc.den = 1;
  if (size_t vp = xml.find("<VideoFrame"); vp != std::string_view::npos) {
    if (auto tag = tag_at(xml, vp)) {
      if (auto f = attr(*tag, "formatFps")) {
        for (const char* ntsc : {"29.97", "59.94", "23.98", "119.88"})
          if (f->find(ntsc) != std::string_view::npos) {
            // These decimal rates are rounded forms of n * 1000 / 1001, so with fps 30 a "29.97"
            // becomes the exact 30000/1001.
            tc.num = sat_mul(fps, 1000), tc.den = 1001;
            break;
          }
      }
    }
  }
  tc.num = std::max<uint32_t>(tc.num, 1);
  const uint64_t m = hours * 60 + mins;
  tc.start = uint64_t(fps) * (m * 60 + secs) + frames;
  // Converts the displayed number to a real frame count by removing the skipped numbers, the
  // inverse of what Timecode::at adds. For 01:00:00 at 30, m is 60, so 54 * 2 = 108 come off
  // 108000, leaving 107892.
  if (drop_bit) tc.start -= (m - m / 10) * (fps / 15);
  tc.drop = drop_bit && rounds_to_30_or_60(tc.num, tc.den);
  return tc;
}

// Looks for the XML inside the file's top-level boxes first and turns to a sidecar file only when
// no box yields one.
std::optional<Timecode> sony_timecode(const std::string& path) {
  std::optional<std::string> text;
  auto opened = fileio::fopen_regular(path);
  if (!opened) return std::nullopt;
  FilePtr f = std::move(*opened);
  {
    for (const TopBox& b : top_boxes(f.get())) {
      if (b.type != "meta" && b.type != "moov" && b.type != "uuid") continue;
      if (b.len >= kXmlCap) continue;
      auto data = read_at(f.get(), b.off, b.len);
      if (!data) continue;
      std::string_view body(reinterpret_cast<const char*>(data->data()), data->size());
      size_t at = body.find("<NonRealTimeMeta");
      if (at == std::string_view::npos) at = body.find("<?xml");
      if (at == std::string_view::npos) continue;
      std::string_view xml = body.substr(at);
      // Cuts off whatever follows the text in the box; with no NUL present, find returns npos and
      // the whole rest is kept.
      xml = xml.substr(0, xml.find('\0'));
      if (xml.find("LtcChange") == std::string_view::npos) continue;
      // Copied because xml points into data, which is gone at the end of this loop pass.
      text = std::string(xml);
      break;
    }
  }
  if (!text) {
    const std::filesystem::path p(path);
    const std::string stem = p.stem().string();
    // Names tried in order next to the media file: for C0001.MP4, first C0001M01.XML, last
    // C0001.xml. A file without "LtcChange" does not stop the search.
    for (const char* suffix : {"M01.XML", "M01.xml", ".XML", ".xml"}) {
      auto s = read_text_file(p.parent_path() / (stem + suffix));
      if (s && s->find("LtcChange") != std::string::npos) {
        text = std::move(s);
        break;
      }
    }
  }
  if (!text) return std::nullopt;
  return sony_xml(*text);
}

}  // namespace media
