// WAV metadata chunks: bext and iXML for the start timecode, acid for tempo and
// meter, cue points with LIST/adtl labels for beat markers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "base/text.h"
#include "core/byteorder.h"
#include "base/fileio.h"
#include "core/media.h"
#include "core/numeric.h"
#include "platform/files.h"

namespace media {

namespace {

using byteorder::put_le16;
using byteorder::put_le32;
using byteorder::put_le64;

void put_text(std::vector<uint8_t>& o, std::string_view s) { o.insert(o.end(), s.begin(), s.end()); }
void add_to(std::vector<uint8_t>& o, const std::vector<uint8_t>& c) { o.insert(o.end(), c.begin(), c.end()); }
void put_f32(std::vector<uint8_t>& o, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put_le32(o, u);
}

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
}

// The start frame that a time reference (samples since midnight) falls in; the
// guard keeps a sample that lies exactly on a frame boundary in that frame.
uint64_t start_frame(uint64_t tref, uint32_t rate, uint32_t num, uint32_t den) {
  const double secs = std::max(double(tref) / double(rate), 0.0);
  return num::to_u64(std::floor(secs * double(num) / double(den ? den : 1) + 0.000001));
}

// The smallest sample, counted from midnight, whose frame is the start frame, so
// the reader's floor gives the start back at any rate.
uint64_t time_reference(const Timecode& tc, uint32_t rate) {
  const uint32_t num = std::max<uint32_t>(tc.num, 1), den = tc.den ? tc.den : 1;
  if (rate == 0) return 0;
  const unsigned __int128 exact = (unsigned __int128)tc.start * den * rate;
  unsigned __int128 q = (exact + num - 1) / num;  // first sample at or after the frame's start
  if (q > UINT64_MAX) return UINT64_MAX;
  uint64_t s = uint64_t(q);
  // The reader works in doubles and its guard moves a boundary by under a sample:
  // a few steps find where its floor changes (huge starts beyond double precision
  // keep the exact value).
  for (int i = 0; i < 4 && s > 0 && start_frame(s - 1, rate, num, den) >= tc.start; i++) s--;
  for (int i = 0; i < 4 && s < UINT64_MAX && start_frame(s, rate, num, den) < tc.start; i++) s++;
  return s;
}

std::vector<uint8_t> bext_payload(uint64_t tref, int64_t now) {
  std::vector<uint8_t> p(602, 0);
  std::memcpy(&p[0], "Quillon", 7);
  std::memcpy(&p[256], "Quillon", 7);
  if (now < 0) now = 0;
  int64_t y;
  unsigned mo, d;
  civil_from_days(now / 86400, y, mo, d);
  int64_t s = now % 86400;
  std::string date = fmt::format("{:04}-{:02}-{:02}", y, mo, d);
  std::string time = fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  std::memcpy(&p[320], date.data(), std::min<size_t>(date.size(), 10));
  std::memcpy(&p[330], time.data(), std::min<size_t>(time.size(), 8));
  std::vector<uint8_t> t;
  put_le64(t, tref);
  put_le16(t, 1);
  std::copy(t.begin(), t.end(), p.begin() + 338);
  return p;
}

std::vector<uint8_t> ixml_payload(const Timecode& tc, uint32_t rate, uint64_t tref) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += fmt::format(
      "<BWFXML><IXML_VERSION>1.61</IXML_VERSION><PROJECT>Quillon</PROJECT><SPEED>"
      "<TIMECODE_RATE>{}/{}</TIMECODE_RATE><TIMECODE_FLAG>{}</TIMECODE_FLAG>"
      "<TIMESTAMP_SAMPLE_RATE>{}</TIMESTAMP_SAMPLE_RATE>"
      "<TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>{}</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>"
      "<TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>{}</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>"
      "</SPEED></BWFXML>\n",
      tc.num, tc.den, tc.drop ? "DF" : "NDF", rate, uint32_t(tref >> 32), uint32_t(tref));
  return std::vector<uint8_t>(x.begin(), x.end());
}

std::vector<uint8_t> acid_payload(const WavMeta& m) {
  std::vector<uint8_t> p;
  put_le32(p, 0);
  put_le16(p, 60);
  put_le16(p, 0x8000);
  put_f32(p, 0.0f);
  put_le32(p, uint32_t(m.beats.size()));
  put_le16(p, 4);
  put_le16(p, std::max<uint8_t>(m.beats_per_bar, 1));
  put_f32(p, *m.tempo);
  return p;
}

std::vector<uint8_t> cue_payload(const WavMeta& m) {
  std::vector<uint8_t> p;
  put_le32(p, uint32_t(m.beats.size()));
  uint32_t id = 1;
  for (const beats::Beat& b : m.beats) {
    put_le32(p, id++);
    put_le32(p, uint32_t(b.pos));
    put_text(p, "data");
    put_le32(p, 0);
    put_le32(p, 0);
    put_le32(p, uint32_t(b.pos));
  }
  return p;
}

std::vector<uint8_t> list_payload(const WavMeta& m) {
  std::vector<uint8_t> p;
  put_text(p, "adtl");
  uint32_t id = 1;
  uint64_t bar = 1;
  for (size_t i = 0; i < m.beats.size(); i++) {
    if (i > 0 && m.beats[i].beat == 1) bar++;
    std::vector<uint8_t> d;
    put_le32(d, id++);
    put_text(d, fmt::format("Beat {}.{}", bar, m.beats[i].beat));
    d.push_back(0);
    std::vector<uint8_t> c = chunk("labl", d);
    p.insert(p.end(), c.begin(), c.end());
  }
  return p;
}

// An unsigned decimal number, optionally with a leading plus sign.
template <typename U>
std::optional<U> parse_uint(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  U v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

uint8_t beat_number(std::string_view rest) {
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return 1;
  std::string_view part = rest.substr(dot + 1);
  size_t next = part.find('.');
  if (next != std::string_view::npos) part = part.substr(0, next);
  return parse_uint<uint8_t>(text::trim(part)).value_or(1);
}

using platform::files::Fd;

bool read_at(int fd, uint64_t off, void* p, size_t n) {
  uint8_t* q = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::pread(fd, q, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    q += r;
    off += uint64_t(r);
    n -= size_t(r);
  }
  return true;
}

std::string last_error() { return fileio::sys_error(errno ? errno : EIO); }

// Whether the file is a WAV file: RIFF, or RF64/BW64, whose first chunk (ds64)
// gives the length of a 'data' chunk too long for its own field. `data` gets
// that length (0 for RIFF), held far below where a chunk walk's sums wrap.
bool wave_file(int fd, uint64_t& data) {
  uint8_t h[28];
  data = 0;
  if (!read_at(fd, 0, h, 12) || std::memcmp(h + 8, "WAVE", 4) != 0) return false;
  if (std::memcmp(h, "RIFF", 4) == 0) return true;
  if (std::memcmp(h, "RF64", 4) != 0 && std::memcmp(h, "BW64", 4) != 0) return false;
  uint8_t c[8];
  if (read_at(fd, 12, c, 8) && std::memcmp(c, "ds64", 4) == 0 && get32(c + 4) >= 16 && read_at(fd, 20, h, 16))
    data = std::min(get64(h + 8), uint64_t(1) << 62);
  return true;
}

// A chunk's payload length: the ds64 one for an RF64 'data' chunk that points there.
uint64_t chunk_len(const uint8_t* h, uint64_t ds64_data) {
  const uint32_t n = get32(h + 4);
  return n == 0xFFFFFFFFu && ds64_data && std::memcmp(h, "data", 4) == 0 ? ds64_data : n;
}

}  // namespace

std::vector<uint8_t> chunk(const char (&id)[5], const std::vector<uint8_t>& payload) {
  const size_t n = payload.size();
  std::vector<uint8_t> c(8 + n + n % 2, 0);
  std::memcpy(c.data(), id, 4);
  for (int i = 0; i < 4; i++) c[4 + size_t(i)] = uint8_t(uint32_t(n) >> (8 * i));
  if (n) std::memcpy(c.data() + 8, payload.data(), n);
  return c;
}

std::optional<std::string> xml_tag(const std::string& text, const std::string& name) {
  std::string open = "<" + name + ">", close = "</" + name + ">";
  size_t a = text.find(open);
  if (a == std::string::npos) return std::nullopt;
  a += open.size();
  size_t b = text.find(close, a);
  if (b == std::string::npos) return std::nullopt;
  return std::string(text::trim(std::string_view(text).substr(a, b - a)));
}

std::vector<uint8_t> wav_meta_chunks(const WavMeta& meta, uint32_t rate, int64_t now) {
  std::vector<uint8_t> out;
  auto add = [&](const std::vector<uint8_t>& c) { out.insert(out.end(), c.begin(), c.end()); };
  if (meta.timecode) {
    uint64_t tref = time_reference(*meta.timecode, rate);
    add(chunk("bext", bext_payload(tref, now)));
    if (!meta.timecode->assumed) add(chunk("iXML", ixml_payload(*meta.timecode, rate, tref)));
  }
  if (meta.tempo) add(chunk("acid", acid_payload(meta)));
  if (!meta.beats.empty()) {
    add(chunk("cue ", cue_payload(meta)));
    add(chunk("LIST", list_payload(meta)));
  }
  return out;
}

// ---- what a file held, given back on saving ---------------------------------

namespace {

constexpr uint32_t kKeepChunkMax = 8u << 20;
constexpr uint64_t kKeepTotalMax = 64ull << 20;
// Real files have a few dozen chunks; each kept one costs far more than its header.
constexpr size_t kKeepChunksMax = 4096;

bool is_id(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// Chunks a save makes afresh, or that only describe the old sample data or
// fill space: the rest are kept.
bool made_afresh(const uint8_t* id) {
  for (const char* own : {"fmt ", "data", "fact", "ds64", "levl", "JUNK", "junk", "PAD ", "FLLR", "bext",
                          "iXML", "acid", "cue "})
    if (is_id(id, own)) return true;
  return false;
}

void set_le32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) p[at + size_t(i)] = uint8_t(v >> (8 * i));
}

void set_le64(std::vector<uint8_t>& p, size_t at, uint64_t v) {
  set_le32(p, at, uint32_t(v));
  set_le32(p, at + 4, uint32_t(v >> 32));
}

// Every <TAG>…</TAG> of the text gets `value`; false when there is none.
bool set_xml(std::string& x, std::string_view name, std::string_view value) {
  const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  bool any = false;
  for (size_t a = x.find(open); a != std::string::npos; a = x.find(open, a)) {
    a += open.size();
    const size_t b = x.find(close, a);
    if (b == std::string::npos) break;
    x.replace(a, b - a, value);
    a += value.size() + close.size();
    any = true;
  }
  return any;
}

// The iXML text of the file with the program's values in place; the timecode
// elements a reader needs are added when the file had none.
std::string kept_ixml(std::string x, const WavMeta& meta, uint32_t rate, uint64_t tref, uint16_t bits) {
  set_xml(x, "FILE_SAMPLE_RATE", std::to_string(rate));
  set_xml(x, "AUDIO_BIT_DEPTH", std::to_string(bits));
  if (!meta.timecode) return x;
  const Timecode& tc = *meta.timecode;
  set_xml(x, "TIMESTAMP_SAMPLE_RATE", std::to_string(rate));
  // Recorders write these with leading zeros, which are kept.
  auto width = [&](std::string_view name) {
    auto v = xml_tag(x, std::string(name));
    return v && v->size() <= 20 ? v->size() : 0;
  };
  const size_t hi_w = width("TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI"), lo_w = width("TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO");
  set_xml(x, "TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI", fmt::format("{:0{}}", uint32_t(tref >> 32), hi_w));
  set_xml(x, "TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO", fmt::format("{:0{}}", uint32_t(tref), lo_w));
  // A rate the file never gave is not written into it.
  if (tc.assumed) return x;
  std::string missing;
  const std::string rate_text = fmt::format("{}/{}", tc.num, tc.den);
  if (!set_xml(x, "TIMECODE_RATE", rate_text)) missing += fmt::format("<TIMECODE_RATE>{}</TIMECODE_RATE>", rate_text);
  if (!set_xml(x, "TIMECODE_FLAG", tc.drop ? "DF" : "NDF"))
    missing += fmt::format("<TIMECODE_FLAG>{}</TIMECODE_FLAG>", tc.drop ? "DF" : "NDF");
  if (missing.empty()) return x;
  if (size_t at = x.find("</SPEED>"); at != std::string::npos)
    x.insert(at, missing);
  else if (size_t end = x.rfind("</BWFXML>"); end != std::string::npos)
    x.insert(end, "<SPEED>" + missing + "</SPEED>");
  return x;
}

// The time reference of the start: the file's own sample while the start and
// rate are as it had them (a recorder's start need not fall on a frame).
uint64_t kept_tref(const Timecode& tc, uint32_t rate, const WavKeep& k) {
  if (k.timecode && *k.timecode == tc && k.rate != 0) {
    if (rate == k.rate) return k.tref;
    const unsigned __int128 scaled = ((unsigned __int128)k.tref * rate + k.rate / 2) / k.rate;
    if (scaled <= UINT64_MAX && start_frame(uint64_t(scaled), rate, std::max<uint32_t>(tc.num, 1), tc.den) == tc.start)
      return uint64_t(scaled);
  }
  return time_reference(tc, rate);
}

}  // namespace

std::vector<KeptCue> WavKeep::cue_points() const {
  std::vector<KeptCue> out;
  for (size_t i = 0; i < cues.size(); ++i) out.push_back({get32(&cues[i][20]), get32(&cues[i][0]), i});
  return out;
}

std::vector<uint8_t> wav_meta_chunks(const WavMeta& meta, uint32_t rate, int64_t now, const WavKeep& keep,
                                     uint64_t frames, uint16_t bits) {
  std::vector<uint8_t> out;
  auto add = [&](const std::vector<uint8_t>& c) { out.insert(out.end(), c.begin(), c.end()); };
  const uint64_t tref = meta.timecode ? kept_tref(*meta.timecode, rate, keep) : 0;
  if (keep.bext) {
    std::vector<uint8_t> b = *keep.bext;
    set_le64(b, 338, tref);
    add(chunk("bext", b));
  } else if (meta.timecode) {
    add(chunk("bext", bext_payload(tref, now)));
  }
  if (keep.ixml) {
    const std::string x = kept_ixml(std::string(keep.ixml->begin(), keep.ixml->end()), meta, rate, tref, bits);
    add(chunk("iXML", std::vector<uint8_t>(x.begin(), x.end())));
  } else if (meta.timecode && !meta.timecode->assumed) {
    add(chunk("iXML", ixml_payload(*meta.timecode, rate, tref)));
  }
  if (keep.acid) {
    std::vector<uint8_t> a = *keep.acid;
    set_le32(a, 12, uint32_t(meta.beats.size()));
    a[18] = std::max<uint8_t>(meta.beats_per_bar, 1), a[19] = 0;
    if (meta.tempo) {
      uint32_t u;
      std::memcpy(&u, &*meta.tempo, 4);
      set_le32(a, 20, u);
    }
    add(chunk("acid", a));
  } else if (meta.tempo) {
    add(chunk("acid", acid_payload(meta)));
  }
  // Other programs' cue points keep their identifiers and records, at the
  // frames the document's edits moved them to; a point whose frames were
  // deleted goes with its labels and notes. The beat markers follow with
  // identifiers of their own.
  std::vector<uint8_t> cue, list;
  put_text(list, "adtl");
  uint32_t points = 0, last_id = 0;
  put_le32(cue, 0);
  std::vector<std::optional<uint64_t>> moved(keep.cues.size());
  for (const KeptCue& k : meta.cues)
    if (k.at < moved.size()) moved[k.at] = k.pos;
  std::set<uint32_t> gone, left;
  for (size_t i = 0; i < keep.cues.size(); ++i) {
    const uint32_t cid = get32(&keep.cues[i][0]);
    last_id = std::max(last_id, cid);
    if (!moved[i]) {
      gone.insert(cid);
      continue;
    }
    left.insert(cid);
    std::vector<uint8_t> rec = keep.cues[i];
    const uint32_t pos = uint32_t(std::min<uint64_t>({*moved[i], frames, 0xFFFFFFFFu}));
    set_le32(rec, 4, pos);
    set_le32(rec, 20, pos);
    cue.insert(cue.end(), rec.begin(), rec.end());
    points++;
  }
  // Labels go with the last point of their identifier.
  for (const auto& sub : keep.adtl)
    if (sub.size() < 12 || !gone.count(get32(&sub[8])) || left.count(get32(&sub[8]))) add_to(list, sub);
  uint32_t id = last_id + 1;
  uint64_t bar = 1;
  for (size_t i = 0; i < meta.beats.size(); i++, id++) {
    const beats::Beat& bt = meta.beats[i];
    put_le32(cue, id);
    put_le32(cue, uint32_t(bt.pos));
    put_text(cue, "data");
    put_le32(cue, 0);
    put_le32(cue, 0);
    put_le32(cue, uint32_t(bt.pos));
    points++;
    if (i > 0 && bt.beat == 1) bar++;
    std::vector<uint8_t> d;
    put_le32(d, id);
    put_text(d, fmt::format("Beat {}.{}", bar, bt.beat));
    d.push_back(0);
    add_to(list, chunk("labl", d));
  }
  set_le32(cue, 0, points);
  if (points > 0) add(chunk("cue ", cue));
  if (list.size() > 4) add(chunk("LIST", list));
  for (const auto& c : keep.chunks) add(c);
  return out;
}

namespace {

int64_t now_s() {
  return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count());
}

// Chunks start on an even offset; a WAV file stays below 4 GiB.
bool fits(uint64_t len, size_t chunks) { return len + len % 2 + chunks <= 0xFFFFFFFFull; }

}  // namespace

Result<MetaOutcome> write_wav_meta(const std::string& path, const WavMeta& meta, uint32_t rate) {
  return write_wav_meta(path, meta, rate, now_s());
}

Result<MetaOutcome> write_wav_meta(const std::string& path, const WavMeta& meta, uint32_t rate,
                                   int64_t now) {
  if (!meta.tempo && meta.beats.empty() && !meta.timecode) return MetaOutcome::Written;
  std::vector<uint8_t> chunks = wav_meta_chunks(meta, rate, now);
  auto in = fileio::open_regular(path);
  if (!in) return in.take_err();
  const Fd f(*in);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return err(last_error());
  const uint64_t len = uint64_t(st.st_size);
  // Checked before anything is written, so a file too large keeps its old form.
  if (!fits(len, chunks.size())) return MetaOutcome::LeftOut;
  if (len % 2) chunks.insert(chunks.begin(), 0);
  const uint32_t riff = uint32_t(len + chunks.size() - 8);
  fileio::ReplaceFile out(path);
  QTRY(out.open());
  std::vector<uint8_t> buf(1 << 18);
  for (uint64_t at = 0; at < len;) {
    const size_t n = size_t(std::min<uint64_t>(buf.size(), len - at));
    if (!read_at(f.fd, at, buf.data(), n)) return err(last_error());
    for (uint64_t i = 4; i < 8; i++)
      if (i >= at && i < at + n) buf[size_t(i - at)] = uint8_t(riff >> (8 * (i - 4)));
    QTRY(out.write(buf.data(), n));
    at += n;
  }
  QTRY(out.write(chunks.data(), chunks.size()));
  QTRY(out.commit());
  return MetaOutcome::Written;
}

Result<MetaOutcome> save_wav(const audio::Conformed& in, const std::string& path, audio::WavSample s,
                             const WavMeta& meta, int64_t now, const WavKeep* keep, audio::Reading* lent) {
  const size_t frames = in.len(), count = in.channels();
  const uint32_t rate = in.rate();
  const std::optional<uint32_t> mask = keep ? keep->mask_for(count) : std::nullopt;
  std::vector<uint8_t> chunks;
  MetaOutcome outcome = MetaOutcome::Written;
  if (meta.tempo || !meta.beats.empty() || meta.timecode || (keep && !keep->empty())) {
    chunks = keep ? wav_meta_chunks(meta, rate, now, *keep, frames, audio::wav_bits(s))
                  : wav_meta_chunks(meta, rate, now);
    auto head = audio::wav_header(count, rate, s, frames, 0, mask);
    QTRY(head);
    const uint64_t len = head->size() + uint64_t(frames) * count * (audio::wav_bits(s) / 8);
    if (!fits(len, chunks.size())) chunks.clear(), outcome = MetaOutcome::LeftOut;
  }
  // A float file keeps what lies past full scale, as it was read.
  QTRY(audio::write_wav_samples(in, path, s, chunks, s != audio::WavSample::F32, lent, mask));
  return outcome;
}

Result<MetaOutcome> save_wav(const audio::Buffer& b, const std::string& path, audio::WavSample s,
                             const WavMeta& meta, int64_t now, const WavKeep* keep) {
  Result<audio::Conformed> in = audio::view_of(b.chans.data(), b.channels(), b.rate);
  QTRY(in);
  return save_wav(*in, path, s, meta, now, keep);
}

// ---- reading the chunks ---------------------------------------------------

namespace {

// What read_wav_meta gathers, a chunk at a time.
struct MetaReader {
  WavMeta m;
  uint32_t rate = 0;
  std::optional<std::string> ixml;
  std::optional<uint64_t> tref;
  std::vector<std::pair<uint32_t, uint32_t>> cues;  // identifier, sample offset
  std::map<uint32_t, std::string> labels;
  bool bpb_set = false;

  // Large chunks (embedded pictures and such) are skipped unread.
  static bool wants(const uint8_t* h, uint64_t size) {
    const std::string_view id(reinterpret_cast<const char*>(h), 4);
    return (id == "fmt " || id == "iXML" || id == "cue " || id == "acid" || id == "bext" || id == "LIST") &&
           size < 8388608;
  }

  void take(const uint8_t* h, const std::vector<uint8_t>& p) {
    const std::string_view id(reinterpret_cast<const char*>(h), 4);
    const size_t n = p.size();
    if (id == "fmt ") {
      rate = n >= 8 ? get32(&p[4]) : 0;
    } else if (id == "iXML") {
      ixml = text::utf8_lossy({reinterpret_cast<const char*>(p.data()), n}, text::Lossy::PerByte);
    } else if (id == "cue ") {
      if (n >= 4) {
        uint64_t count = get32(&p[0]);
        for (uint64_t i = 0; i < count && 4 + 24 * i + 24 <= n; i++)
          cues.emplace_back(get32(&p[4 + 24 * i]), get32(&p[4 + 24 * i + 20]));
      }
    } else if (id == "acid") {
      if (n >= 24) {
        float t;
        std::memcpy(&t, &p[20], 4);
        if (t >= 20.0f && t <= 400.0f) m.tempo = t;
      }
      m.beats_per_bar = n >= 20 ? p[18] : 4;
      bpb_set = true;
    } else if (id == "bext") {
      if (n >= 346) tref = get64(&p[338]);
    } else if (id == "LIST") {
      if (n >= 4 && std::memcmp(p.data(), "adtl", 4) == 0) {
        size_t at = 4;
        while (at + 8 <= n) {
          uint32_t sl = get32(&p[at + 4]);
          if (uint64_t(at) + 8 + sl > n) break;
          if (std::memcmp(&p[at], "labl", 4) == 0 && sl >= 4) {
            std::string label =
                text::utf8_lossy({reinterpret_cast<const char*>(&p[at + 12]), sl - 4}, text::Lossy::PerByte);
            while (!label.empty() && label.back() == '\0') label.pop_back();
            labels[get32(&p[at + 8])] = std::move(label);
          }
          at += 8 + size_t(sl) + (sl % 2);
        }
      }
    }
  }

  WavMeta finish() {
    for (const auto& [cid, pos] : cues) {
      auto it = labels.find(cid);
      if (it == labels.end() || it->second.rfind("Beat ", 0) != 0) continue;
      m.beats.push_back(beats::Beat{pos, beat_number(std::string_view(it->second).substr(5))});
    }
    std::stable_sort(m.beats.begin(), m.beats.end(),
                     [](const beats::Beat& a, const beats::Beat& b) { return a.pos < b.pos; });
    if (!bpb_set || m.beats_per_bar == 0) m.beats_per_bar = 4;
    if (rate != 0 && tref) m.timecode = start_timecode();
    return std::move(m);
  }

  // The start the bext time reference and the iXML rate give.
  std::optional<Timecode> start_timecode() const {
    uint32_t num = 0, den = 1;
    bool have_rate = false;
    std::optional<std::string> rs = ixml ? xml_tag(*ixml, "TIMECODE_RATE") : std::nullopt;
    if (rs) {
      std::string_view s = *rs;
      size_t slash = s.find('/');
      if (auto n = parse_uint<uint32_t>(text::trim(s.substr(0, slash)))) {
        num = *n;
        have_rate = true;
        if (slash != std::string_view::npos) {
          std::string_view d = s.substr(slash + 1);
          d = d.substr(0, d.find('/'));
          den = parse_uint<uint32_t>(text::trim(d)).value_or(1);
          if (den == 0) den = 1;
        }
      }
    }
    if (!have_rate) {
      num = 25;
      den = 1;
    }
    if (!have_rate && *tref == 0) return std::nullopt;
    const double exact = double(num) / double(den);
    const uint64_t rounded = num::round_u64(exact);
    std::optional<std::string> flag = ixml ? xml_tag(*ixml, "TIMECODE_FLAG") : std::nullopt;
    bool df = flag && flag->size() == 2 && (((*flag)[0] | 0x20) == 'd') && (((*flag)[1] | 0x20) == 'f') &&
              (rounded == 30 || rounded == 60);
    Timecode tc;
    tc.start = start_frame(*tref, rate, num, den);
    tc.fps = uint32_t(std::max<uint64_t>(rounded, 1));
    tc.num = std::max<uint32_t>(num, 1);
    tc.den = den;
    tc.drop = df;
    tc.assumed = !have_rate;
    return tc;
  }
};

// What read_wav_keep gathers, a chunk at a time, within its bounds.
struct KeepReader {
  WavKeep k;
  uint64_t total = 0;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> points;  // id, record
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> adtl;    // named id, whole sub-chunk
  std::map<uint32_t, bool> beat_ids;

  bool wants(const uint8_t* h, uint64_t size, uint64_t off, uint64_t flen) const {
    return !(size >= kKeepChunkMax || total + size > kKeepTotalMax || off + 8 + size > flen ||
             (made_afresh(h) && !is_id(h, "fmt ") && !is_id(h, "bext") && !is_id(h, "iXML") &&
              !is_id(h, "acid") && !is_id(h, "cue ")));
  }

  void take(const uint8_t* h, std::vector<uint8_t> p) {
    const uint64_t size = p.size();
    total += size;
    if (is_id(h, "fmt ")) {
      if (size >= 8) k.rate = get32(&p[4]);
      if (size >= 24 && get16(&p[0]) == 0xFFFE) k.mask = get32(&p[20]), k.channels = get16(&p[2]);
    } else if (is_id(h, "bext")) {
      if (size >= 346) k.bext = std::move(p), k.tref = get64(&(*k.bext)[338]);
    } else if (is_id(h, "iXML")) {
      k.ixml = std::move(p);
    } else if (is_id(h, "acid")) {
      if (size >= 24) k.acid = std::move(p);
    } else if (is_id(h, "cue ")) {
      const uint64_t count = size >= 4 ? get32(&p[0]) : 0;
      for (uint64_t i = 0; i < count && 4 + 24 * i + 24 <= size; i++)
        points.emplace_back(get32(&p[4 + 24 * i]), std::vector<uint8_t>(p.begin() + long(4 + 24 * i), p.begin() + long(28 + 24 * i)));
    } else if (is_id(h, "LIST") && size >= 4 && is_id(p.data(), "adtl")) {
      for (size_t at = 4; at + 8 <= size;) {
        const uint32_t sl = get32(&p[at + 4]);
        if (uint64_t(at) + 8 + sl > size) break;
        std::vector<uint8_t> sub(p.begin() + long(at), p.begin() + long(at + 8 + sl));
        if (sl % 2) sub.push_back(0);
        if (sl >= 4) {
          const uint32_t id = get32(&p[at + 8]);
          if (is_id(&p[at], "labl")) {
            std::string label(reinterpret_cast<const char*>(&p[at + 12]), sl - 4);
            beat_ids[id] = label.rfind("Beat ", 0) == 0;  // the program's own markers
          }
          adtl.emplace_back(id, std::move(sub));
        } else {
          adtl.emplace_back(0, std::move(sub));  // names no point
        }
        at += 8 + size_t(sl) + (sl % 2);
      }
    } else if (k.chunks.size() < kKeepChunksMax) {
      std::vector<uint8_t> whole(h, h + 8);
      whole.insert(whole.end(), p.begin(), p.end());
      if (size % 2) whole.push_back(0);
      k.chunks.push_back(std::move(whole));
    }
  }

  // `meta`: what the metadata reader made of the same chunks.
  WavKeep finish(const WavMeta& meta) {
    // A cue point is a beat marker when its label (the last one given) says so;
    // the document holds those as beats and writes them afresh.
    auto beat = [&](uint32_t id) {
      auto b = beat_ids.find(id);
      return b != beat_ids.end() && b->second;
    };
    for (auto& [id, rec] : points)
      if (!beat(id)) k.cues.push_back(std::move(rec));
    for (auto& [id, sub] : adtl)
      if (!beat(id)) k.adtl.push_back(std::move(sub));
    if (k.bext) k.timecode = meta.timecode;
    return std::move(k);
  }
};

// One walk over the chunks of an open WAV file, each chunk read once for the
// readers that want it. A chunk that cannot be read ends what is kept; the
// metadata reader goes on past it. False for a file that is no WAV file.
bool walk_chunks(int fd, MetaReader& meta, KeepReader* keep) {
  uint64_t ds64_data = 0;
  if (!wave_file(fd, ds64_data)) return false;
  const uint64_t flen = fileio::size_of(fd);
  for (uint64_t off = 12; flen >= off + 8;) {
    uint8_t h[8];
    if (!read_at(fd, off, h, 8)) break;
    const uint64_t size = chunk_len(h, ds64_data);
    const uint64_t next = off + 8 + size + (size % 2);
    const bool for_meta = MetaReader::wants(h, size);
    const bool for_keep = keep && keep->wants(h, size, off, flen);
    if (for_meta || for_keep) {
      std::vector<uint8_t> p(size);
      if (read_at(fd, off + 8, p.data(), size)) {
        if (for_meta) meta.take(h, p);
        if (for_keep) keep->take(h, std::move(p));
      } else if (for_keep) {
        keep = nullptr;
      }
    }
    off = next;
  }
  return true;
}

}  // namespace

WavChunks read_wav_chunks(int fd) {
  MetaReader meta;
  KeepReader keep;
  WavChunks out;
  if (!walk_chunks(fd, meta, &keep)) return out;
  out.meta = meta.finish();
  out.keep = keep.finish(out.meta);
  return out;
}

WavMeta read_wav_meta(const std::string& path) {
  auto opened = fileio::open_regular(path);
  if (!opened) return {};
  const Fd f(*opened);
  MetaReader meta;
  if (!walk_chunks(f.fd, meta, nullptr)) return {};
  return meta.finish();
}

WavKeep read_wav_keep(const std::string& path) {
  auto opened = fileio::open_regular(path);
  if (!opened) return {};
  const Fd f(*opened);
  return read_wav_chunks(f.fd).keep;
}

}  // namespace media
