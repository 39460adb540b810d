// MP3 encoding with LAME, loaded at run time: the program never links it, so a
// machine without it only loses MP3 export.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/export.h"
#include "core/ordered_work.h"
#include "base/progress.h"

namespace export_::lame {

namespace {

// LAME's C interface, declared here since no header is installed with the library.
using Gfp = void*;
struct Api {
  Gfp (*init)();
  int (*set_num_channels)(Gfp, int);
  int (*set_in_samplerate)(Gfp, int);
  int (*set_brate)(Gfp, int);
  int (*set_quality)(Gfp, int);
  int (*set_mode)(Gfp, int);
  int (*init_params)(Gfp);
  int (*encode_buffer_ieee_float)(Gfp, const float*, const float*, int, unsigned char*, int);
  int (*encode_flush)(Gfp, unsigned char*, int);
  int (*close)(Gfp);
  // Without it LAME may pick a lower output rate than asked at low bit rates.
  int (*set_out_samplerate)(Gfp, int);
  // Optional: fills LAME's own Info frame (length, encoder delay and padding), so
  // decoders trim the padding and report the true duration.
  size_t (*get_lametag_frame)(Gfp, unsigned char*, size_t);
};

template <typename F>
bool resolve(void* h, const char* name, F& fn, std::string& missing) {
  if (!missing.empty()) return false;
  void* s = dlsym(h, name);
  if (!s) {
    missing = name;
    return false;
  }
  fn = reinterpret_cast<F>(s);
  return true;
}

Result<Api> resolve_all(void* h) {
  Api a{};
  std::string m;
  resolve(h, "lame_init", a.init, m);
  resolve(h, "lame_set_num_channels", a.set_num_channels, m);
  resolve(h, "lame_set_in_samplerate", a.set_in_samplerate, m);
  resolve(h, "lame_set_brate", a.set_brate, m);
  resolve(h, "lame_set_quality", a.set_quality, m);
  resolve(h, "lame_set_mode", a.set_mode, m);
  resolve(h, "lame_init_params", a.init_params, m);
  resolve(h, "lame_encode_buffer_ieee_float", a.encode_buffer_ieee_float, m);
  resolve(h, "lame_encode_flush", a.encode_flush, m);
  resolve(h, "lame_close", a.close, m);
  resolve(h, "lame_set_out_samplerate", a.set_out_samplerate, m);
  if (!m.empty()) return errf("MP3 encoder: {} missing", m);
  a.get_lametag_frame = reinterpret_cast<decltype(a.get_lametag_frame)>(dlsym(h, "lame_get_lametag_frame"));
  return a;
}

constexpr int kModeJointStereo = 1, kModeMono = 3;
constexpr size_t kBlock = 8192;
// LAME's worst case for one block: 1.25 × samples + 7200.
constexpr size_t kScratch = 17440;

}  // namespace

std::string exe_dir() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || size_t(n) >= buf.size()) return {};
  buf.resize(size_t(n));
  size_t s = buf.rfind('/');
  if (s == std::string::npos) return {};
  return s == 0 ? "/" : buf.substr(0, s);
}

std::vector<std::string> search_paths(const std::string& dir) {
  std::vector<std::string> c;
  if (!dir.empty()) {
    c.push_back(dir + "/../lib/" + LIBRARY);
    c.push_back(dir + "/" + LIBRARY);
  }
  c.push_back(LIBRARY);
  return c;
}

Library::Library(Library&& o) noexcept : handle(o.handle), path(std::move(o.path)) { o.handle = nullptr; }
Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    if (handle) dlclose(handle);
    handle = o.handle;
    path = std::move(o.path);
    o.handle = nullptr;
  }
  return *this;
}
Library::~Library() {
  if (handle) dlclose(handle);
}

Result<Library> open(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    // A name with a folder is a file to check; a bare name goes to the system's
    // own search path. A file that exists but will not load is passed over.
    if (c.find('/') != std::string::npos) {
      struct stat st;
      if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    void* h = dlopen(c.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!h) continue;
    Library lib;
    lib.handle = h;
    lib.path = c;
    return lib;
  }
  return errf(
      "The MP3 encoder library ({}) was not found. It can be installed with the system's "
      "package manager (package libmp3lame0).",
      LIBRARY);
}

Result<std::vector<uint8_t>> encode(const std::vector<audio::Plane>& planes, uint32_t rate,
                                    uint32_t kbps) {
  return encode(planes, rate, kbps, search_paths(exe_dir()));
}

Result<std::vector<uint8_t>> encode(const std::vector<audio::Plane>& planes, uint32_t rate,
                                    uint32_t kbps, const std::vector<std::string>& candidates) {
  if (planes.empty()) audio::fatal("MP3 encoding without planes");
  std::vector<uint8_t> out;
  const float* chans[2] = {planes[0].data(), planes.size() > 1 ? planes[1].data() : nullptr};
  if (planes.size() > 1 && planes[1].size() < planes[0].size()) audio::fatal("MP3 planes of different lengths");
  QTRY(encode_to(chans, std::min<size_t>(planes.size(), 2), planes[0].size(), rate, kbps, candidates,
                 [&](const uint8_t* p, size_t n) -> Status {
                   out.insert(out.end(), p, p + n);
                   return {};
                 },
                 [&](const uint8_t* p, size_t n) -> Status {
                   if (n <= out.size()) std::copy_n(p, n, out.begin());
                   return {};
                 }));
  return out;
}

Status encode_to(const float* const* chans, size_t count, size_t n, uint32_t rate, uint32_t kbps,
                 const std::vector<std::string>& candidates, const Sink& out, const Sink& head) {
  if (count == 0) audio::fatal("MP3 encoding without planes");
  return encode_to(audio::Conformed(chans, count, n, rate, count, rate), kbps, candidates, out, head);
}

Status encode_to(const audio::Conformed& in, uint32_t kbps, const std::vector<std::string>& candidates,
                 const Sink& out, const Sink& head) {
  const size_t count = in.channels(), n = in.len();
  const uint32_t rate = in.rate();
  if (count == 0) audio::fatal("MP3 encoding without planes");
  auto lib = open(candidates);
  QTRY(lib);
  auto api = resolve_all(lib->handle);
  QTRY(api);
  const Api& a = *api;

  Gfp g = a.init();
  if (!g) return err("Could not start the MP3 encoder");
  struct Closer {
    const Api& a;
    Gfp g;
    ~Closer() { a.close(g); }
  } closer{a, g};

  const int c = count == 1 ? 1 : 2;
  const int r = int(std::min<uint32_t>(rate, INT_MAX));
  a.set_num_channels(g, c);
  a.set_in_samplerate(g, r);
  a.set_out_samplerate(g, r);
  a.set_brate(g, int(std::min<uint32_t>(kbps, INT_MAX)));
  a.set_quality(g, 0);
  a.set_mode(g, c == 1 ? kModeMono : kModeJointStereo);
  if (a.init_params(g) < 0) return errf("MP3: unsupported settings ({} Hz, {} kbps)", rate, kbps);

  // Frames go out as LAME makes them: the whole MP3 is never held.
  std::vector<unsigned char> scratch(kScratch);
  audio::Conformed::Block blk;
  size_t total = 0;
  for (size_t at = 0; at < n; at += kBlock) {
    if (!progress::report(at, n)) return err(progress::STOPPED);
    const int len = int(std::min(kBlock, n - at));
    const float* const* p = in.view(at, at + size_t(len), blk);
    int w = a.encode_buffer_ieee_float(g, p[0], p[c == 1 ? 0 : 1], len, scratch.data(), int(kScratch));
    if (w < 0) return errf("MP3 encoding failed ({})", w);
    if (w > 0) QTRY(out(scratch.data(), size_t(w)));
    total += size_t(w);
  }
  int w = a.encode_flush(g, scratch.data(), int(kScratch));
  // A failed flush loses the end of the sound: an error, not a shorter file.
  if (w < 0) return errf("MP3 encoding failed ({})", w);
  if (w > 0) QTRY(out(scratch.data(), size_t(w)));
  total += size_t(w);
  // The stream starts with the blank Info frame LAME reserved for this.
  if (a.get_lametag_frame) {
    size_t t = a.get_lametag_frame(g, scratch.data(), scratch.size());
    if (t > 0 && t <= scratch.size() && t <= total) QTRY(head(scratch.data(), t));
  }
  return {};
}

// ---- several cores ------------------------------------------------------------
//
// The sound is cut into segments on the frame grid, each encoded by its own
// LAME instance from a little before its start to a little past its end, and
// the streams are joined frame for frame. At a join the frame that starts the
// next segment may draw on bytes its own stream kept in the bit reservoir; the
// join is placed where the previous stream left at least that many bytes
// unused, and those bytes are copied there, so every frame decodes as its own
// encoder made it. LAME's Info frame is rewritten for the whole stream at the end.

namespace {

// One MPEG audio frame of a stream: where it is and where its main data begins.
struct Frame {
  size_t at = 0, len = 0;
  size_t payload = 0;  // offset of the main data area within the frame
  size_t back = 0;     // main_data_begin: bytes of earlier frames it starts in
};

constexpr int kBitrates1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int kBitrates2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
constexpr int kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// The frames of a layer III stream, in order; none when it does not parse
// from its first byte to its last.
std::optional<std::vector<Frame>> frames_of(const std::vector<uint8_t>& s) {
  std::vector<Frame> out;
  size_t at = 0;
  while (at + 4 <= s.size()) {
    const uint8_t* h = s.data() + at;
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
    const int ver = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = (h[1] >> 1) & 3;
    if (ver == 1 || layer != 1) return std::nullopt;
    const bool crc = (h[1] & 1) == 0;
    const int bi = h[2] >> 4, ri = (h[2] >> 2) & 3, pad = (h[2] >> 1) & 1;
    if (bi == 0 || bi == 15 || ri == 3) return std::nullopt;
    const bool mpeg1 = ver == 3;
    const int rate = kRates[mpeg1 ? 0 : ver == 2 ? 1 : 2][ri];
    const int kbps = (mpeg1 ? kBitrates1 : kBitrates2)[bi];
    const size_t len = size_t((mpeg1 ? 144000 : 72000) * kbps / rate + pad);
    const bool mono = (h[3] >> 6) == 3;
    const size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    Frame f;
    f.at = at;
    f.len = len;
    f.payload = 4 + (crc ? 2 : 0) + side;
    if (at + len > s.size() || f.payload + 2 > len) return std::nullopt;
    const uint8_t* si = h + 4 + (crc ? 2 : 0);
    f.back = mpeg1 ? size_t((si[0] << 1) | (si[1] >> 7)) : size_t(si[0]);
    out.push_back(f);
    at += len;
  }
  if (at != s.size()) return std::nullopt;
  return out;
}

// What one segment's encoder made: its stream with the frames parsed, the
// global number of its first audio frame, and for the first segment the Info
// frame LAME completed.
struct Piece {
  std::vector<uint8_t> bytes;
  std::vector<Frame> frames;  // audio frames only
  size_t first = 0;
  std::vector<uint8_t> tag;
  size_t tag_len = 0;        // the Info frame's length in the stream
  size_t own_frames = 0;     // frames of the whole stream, Info frame included
  size_t own_input = 0;      // input frames the encoder was given
  bool ok = false;
  std::string error;
};

// CRC-16 as LAME computes it for its Info frame (reflected 0x8005, from 0).
uint16_t crc16(const uint8_t* p, size_t n, uint16_t crc = 0) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The segments in MPEG frames: segment i covers [start[i], start[i + 1]),
// its encoder reading `kWarm` frames before and `kChoice + kTail` past it.
constexpr size_t kWarm = 16, kChoice = 32, kTail = 4;

struct Segments {
  int c = 2;         // channels
  size_t spf = 0;    // samples per frame
  size_t total = 0;  // frames of the whole sound
  std::vector<size_t> start;
};

Segments segments(const audio::Conformed& in, size_t seg_frames) {
  Segments S;
  S.c = in.channels() == 1 ? 1 : 2;
  S.spf = in.rate() >= 32000 ? 1152 : 576;
  S.total = (in.len() + S.spf - 1) / S.spf;
  seg_frames = std::max(seg_frames, kWarm + kChoice + kTail);
  const size_t segs = std::max<size_t>(1, S.total / seg_frames);
  S.start.resize(segs + 1);
  for (size_t i = 0; i <= segs; ++i) S.start[i] = i * S.total / segs;
  return S;
}

// A LAME instance set up as every one of an export's, or null.
Gfp start_encoder(const Api& a, int c, uint32_t rate, uint32_t kbps, std::mutex& init_mu) {
  std::lock_guard lk(init_mu);  // LAME fills shared tables on its first set-up
  Gfp g = a.init();
  if (!g) return g;
  a.set_num_channels(g, c);
  a.set_in_samplerate(g, int(rate));
  a.set_out_samplerate(g, int(rate));
  a.set_brate(g, int(kbps));
  a.set_quality(g, 0);
  a.set_mode(g, c == 1 ? 3 : 1);
  if (a.init_params(g) < 0) {
    a.close(g);
    return nullptr;
  }
  return g;
}

// Segment i's stream, from its warm-up to past its choice (to the end for the
// last), parsed into frames; the first keeps LAME's completed Info frame.
Piece encode_segment(const Api& a, const audio::Conformed& in, uint32_t kbps, const Segments& S, size_t i,
                     std::mutex& init_mu, const std::atomic<bool>& stop) {
  Piece p;
  const size_t n = in.len(), segs = S.start.size() - 1;
  const size_t from_frame = i == 0 ? 0 : S.start[i] - std::min(S.start[i], kWarm);
  const size_t to_frame = i + 1 == segs ? SIZE_MAX : S.start[i + 1] + kChoice + kTail;
  const size_t lo = from_frame * S.spf, hi = to_frame == SIZE_MAX ? n : std::min(n, to_frame * S.spf);
  p.first = from_frame;
  p.own_input = hi - lo;
  Gfp g = start_encoder(a, S.c, in.rate(), kbps, init_mu);
  if (!g) {
    p.error = fmt::format("MP3: unsupported settings ({} Hz, {} kbps)", in.rate(), kbps);
    return p;
  }
  std::vector<unsigned char> scratch(kScratch);
  audio::Conformed::Block blk;
  p.bytes.reserve((hi - lo) / 4);
  auto keep = [&](int w) {
    if (w < 0) p.error = fmt::format("MP3 encoding failed ({})", w);
    else p.bytes.insert(p.bytes.end(), scratch.begin(), scratch.begin() + w);
    return w >= 0;
  };
  bool failed = false;
  for (size_t at = lo; at < hi && !failed; at += kBlock) {
    if (stop) {
      failed = true;
      break;
    }
    const int len = int(std::min<size_t>(kBlock, hi - at));
    const float* const* v = in.view(at, at + size_t(len), blk);
    failed = !keep(a.encode_buffer_ieee_float(g, v[0], v[S.c == 1 ? 0 : 1], len, scratch.data(),
                                              int(scratch.size())));
  }
  if (!failed) failed = !keep(a.encode_flush(g, scratch.data(), int(scratch.size())));
  if (!failed && i == 0) {
    p.tag.resize(scratch.size());
    p.tag.resize(a.get_lametag_frame(g, p.tag.data(), p.tag.size()));
  }
  a.close(g);
  if (failed) return p;
  std::optional<std::vector<Frame>> fr = frames_of(p.bytes);
  // Every stream starts with LAME's Info frame, which only the first keeps.
  if (!fr || fr->empty()) {
    p.error = "MP3: the encoder's stream does not parse";
    return p;
  }
  p.own_frames = fr->size();
  p.tag_len = (*fr)[0].len;
  p.frames.assign(fr->begin() + 1, fr->end());
  p.ok = true;
  return p;
}

// The join after frame `from` of `cur`: a frame J of the choice from `cut` on
// where the stream so far leaves at least as many bytes unused before J as the
// next stream's frame J draws on.
std::optional<size_t> find_join(const Piece& cur, size_t from, const Piece& nxt, size_t cut) {
  for (size_t j = cut; j < cut + kChoice; ++j) {
    if (j < cur.first || j - cur.first >= cur.frames.size() || j < nxt.first || j - nxt.first >= nxt.frames.size())
      continue;
    if (j - cur.first <= from) continue;
    if (cur.frames[j - cur.first].back >= nxt.frames[j - nxt.first].back) return j;
  }
  return std::nullopt;
}

// The bytes the next stream's frame jn draws on are its last ones of main data
// before it; they go into the last unused bytes before frame jc of `cur`, no
// further back than frame `from`. False when they do not fit.
bool lend_reservoir(Piece& cur, size_t from, size_t jc, const Piece& nxt, size_t jn) {
  size_t need = nxt.frames[jn].back;
  size_t k = jc, kn = jn;
  size_t left_c = 0, left_n = 0;  // bytes taken from the end of frame k-1's / kn-1's area
  while (need > 0) {
    const Frame& fc = cur.frames[k - 1];
    const Frame& fn = nxt.frames[kn - 1];
    const size_t room_c = fc.len - fc.payload - left_c, room_n = fn.len - fn.payload - left_n;
    const size_t step = std::min({need, room_c, room_n});
    std::memcpy(cur.bytes.data() + fc.at + fc.len - left_c - step, nxt.bytes.data() + fn.at + fn.len - left_n - step,
                step);
    need -= step;
    left_c += step;
    left_n += step;
    if (left_c == fc.len - fc.payload) {
      if (k - 1 <= from) break;
      --k;
      left_c = 0;
    }
    if (left_n == fn.len - fn.payload) {
      if (kn <= 1) break;
      --kn;
      left_n = 0;
    }
  }
  return need == 0;
}

// What the Info frame of the whole stream is made from: the first segment's
// own, its stream's size and check sum, and the whole stream's.
struct Totals {
  std::vector<uint8_t> tag;  // the first segment's Info frame
  size_t own_frames = 0, own_input = 0, own_bytes = 0;
  uint16_t own_crc = 0;
  size_t frames = 0, bytes = 0, n = 0, spf = 0;
  uint16_t crc = 0;
};

// The Info frame for the whole stream: LAME's own for the first segment, its
// counts moved by what the whole stream adds (each checked against that
// segment's own stream first). None when it has no such frame.
std::optional<std::vector<uint8_t>> whole_info(const Totals& t) {
  std::vector<uint8_t> tag = t.tag;
  const std::optional<std::vector<Frame>> tf = frames_of(tag);
  if (!tf || tf->size() != 1 || tag.size() <= (*tf)[0].payload + 8 + 100 + 4 + 36) return std::nullopt;
  const size_t p = (*tf)[0].payload;
  const bool named = std::memcmp(tag.data() + p, "Info", 4) == 0 || std::memcmp(tag.data() + p, "Xing", 4) == 0;
  const uint32_t flags = named ? be32(tag.data() + p + 4) : 0;
  if (!named || (flags & 0xF) != 0xF) return std::nullopt;
  uint8_t* frames_at = tag.data() + p + 8;
  uint8_t* bytes_at = frames_at + 4;
  uint8_t* toc = bytes_at + 4;
  uint8_t* lame = toc + 100 + 4;
  const int64_t df = int64_t(be32(frames_at)) - int64_t(t.own_frames);
  const int64_t db = int64_t(be32(bytes_at)) - int64_t(t.own_bytes);
  put32(frames_at, uint32_t(int64_t(t.frames) + df));
  put32(bytes_at, uint32_t(int64_t(t.bytes) + db));
  for (int k = 0; k < 100; ++k) toc[k] = uint8_t(std::min(255, k * 256 / 100));
  if (lame + 36 > tag.data() + tag.size()) return tag;
  uint8_t* dp = lame + 21;  // encoder delay and padding, 12 bits each
  const size_t pad0 = size_t(dp[1] & 0xF) << 8 | dp[2];
  const int64_t dpad = int64_t(pad0) - (int64_t(t.own_frames - 1) * int64_t(t.spf) - int64_t(t.own_input));
  const int64_t pad = int64_t(t.frames - 1) * int64_t(t.spf) - int64_t(t.n) + dpad;
  if (pad >= 0 && pad < 4096) {
    dp[1] = uint8_t((dp[1] & 0xF0) | (pad >> 8));
    dp[2] = uint8_t(pad & 0xFF);
  }
  uint8_t* len_at = lame + 28;
  const int64_t dl = int64_t(be32(len_at)) - int64_t(t.own_bytes);
  put32(len_at, uint32_t(int64_t(t.bytes) + dl));
  uint8_t* mcrc = lame + 32;
  if ((uint16_t(mcrc[0] << 8 | mcrc[1])) == t.own_crc) {
    mcrc[0] = uint8_t(t.crc >> 8);
    mcrc[1] = uint8_t(t.crc);
  }
  uint8_t* tcrc = lame + 34;
  const size_t covered = size_t(tcrc - tag.data());
  const uint8_t* orig = t.tag.data() + covered;
  if (crc16(t.tag.data(), covered) == uint16_t(orig[0] << 8 | orig[1])) {
    const uint16_t c = crc16(tag.data(), covered);
    tcrc[0] = uint8_t(c >> 8);
    tcrc[1] = uint8_t(c);
  }
  return tag;
}

}  // namespace

Status encode_parallel(const float* const* chans, size_t count, size_t n, uint32_t rate, uint32_t kbps,
                       const std::string& library, size_t threads, size_t seg_frames, const Sink& out,
                       const Sink& head, bool* joined) {
  return encode_parallel(audio::Conformed(chans, count, n, rate, count, rate), kbps, library, threads, seg_frames,
                         out, head, joined);
}

Status encode_parallel(const audio::Conformed& in, uint32_t kbps, const std::string& library, size_t threads,
                       size_t seg_frames, const Sink& out, const Sink& head, bool* joined) {
  if (joined) *joined = false;
  auto lib = open({library});
  QTRY(lib);
  auto api = resolve_all(lib->handle);
  QTRY(api);
  const Api& a = *api;
  if (!a.get_lametag_frame) return err("MP3 encoder: lame_get_lametag_frame missing");
  const Segments S = segments(in, seg_frames);
  const size_t segs = S.start.size() - 1;
  std::mutex init_mu;
  std::atomic<bool> stop{false};
  OrderedWork<Piece> work(segs, threads, std::max<size_t>(threads, 1) * 2,
                          [&](size_t i) { return encode_segment(a, in, kbps, S, i, init_mu, stop); });
  // Whatever ends the writing stops the encoders at their next block.
  struct Raise {
    std::atomic<bool>& f;
    ~Raise() { f = true; }
  } raise{stop};
  auto take = [&](size_t i) -> Piece {
    std::optional<Piece> p = work.take(i);
    if (!p) stop = true;
    return p ? std::move(*p) : Piece{};
  };

  // The writing: segment i is written up to the join with segment i + 1 once
  // that one is made too.
  Totals t;
  t.n = in.len(), t.spf = S.spf;
  auto emit = [&](const uint8_t* p, size_t k, bool audio) -> Status {
    if (audio) t.crc = crc16(p, k, t.crc);
    t.bytes += k;
    return out(p, k);
  };
  auto emit_frames = [&](const Piece& p, size_t lo, size_t hi) -> Status {
    for (size_t k = lo; k < hi; ++k, ++t.frames) QTRY(emit(p.bytes.data() + p.frames[k].at, p.frames[k].len, true));
    return {};
  };
  Piece cur = take(0);
  if (stop) return err(progress::STOPPED);
  if (!cur.ok) return err(cur.error);
  QTRY(emit(cur.bytes.data(), cur.tag_len, false));
  ++t.frames;
  t.tag = cur.tag, t.own_frames = cur.own_frames, t.own_input = cur.own_input, t.own_bytes = cur.bytes.size();
  t.own_crc = crc16(cur.bytes.data() + cur.tag_len, cur.bytes.size() - cur.tag_len);
  size_t from = 0;  // first frame of `cur` still to write
  for (size_t i = 1; i < segs; ++i) {
    Piece nxt = take(i);
    if (stop) return err(progress::STOPPED);
    if (!nxt.ok) return err(nxt.error);
    const std::optional<size_t> at = find_join(cur, from, nxt, S.start[i]);
    if (!at) return err("MP3: no join");
    const size_t jc = *at - cur.first, jn = *at - nxt.first;
    if (!lend_reservoir(cur, from, jc, nxt, jn)) return err("MP3: no join");
    QTRY(emit_frames(cur, from, jc));
    cur = std::move(nxt);
    from = jn;
  }
  QTRY(emit_frames(cur, from, cur.frames.size()));
  if (!progress::report(1.0)) return err(progress::STOPPED);
  const std::optional<std::vector<uint8_t>> tag = whole_info(t);
  if (!tag) return err("MP3: no Info frame to complete");
  QTRY(head(tag->data(), tag->size()));
  if (joined) *joined = true;
  return {};
}

}  // namespace export_::lame
