// MXF sound reader: one sequential pass over the KLV items of the file, decoding
// Generic Container PCM and D-10 AES3 sound elements and the start timecode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/media.h"

#include "core/byteorder.h"
#include "base/fileio.h"
#include "core/numeric.h"
#include "platform/files.h"

namespace media::mxf {

// One sound descriptor set, in file order.
struct SoundDesc {
  // Track id this descriptor names, compared with the ids in Parser::track_table; unset when the
  // set carried no 0x3006 item.
  std::optional<uint32_t> linked_track;
  // In rate, channels and bits, 0 means "not stated"; open() replaces it with 48000 Hz, 24 bits,
  // and 4 channels for AES3 or 1 for PCM.
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
};

namespace {

constexpr size_t kBufSize = 1 << 20;
// Sets of this size or larger are stepped over unread, which bounds the memory one metadata set
// can claim.
constexpr uint64_t kSetCap = 1 << 20;
constexpr uint64_t kElementCap = uint64_t(1) << 31;
// Planes kept of a PCM track; further channels of a frame are stepped over.
constexpr uint32_t kMaxPlanes = 256;

const char* const kNoSound =
    "No sound found in this MXF file (or its sound is in a format Quillon cannot read yet: only "
    "uncompressed PCM / AES3 sound is supported in MXF).";
const char* const kCompressed =
    "The sound in this MXF file is compressed in a format Quillon cannot read yet (only "
    "uncompressed PCM / AES3 sound is supported in MXF).";
const char* const kTruncated = "Read error: the file ends in the middle of an item";

using byteorder::get_be16;
using byteorder::get_be32;
using byteorder::get_be64;

std::string sys_error(int e) { return fmt::format("Read error: {}", std::strerror(e)); }

// Sequential reader with a 1 MiB buffer; moves inside the buffer do not seek.
class Reader {
 public:
  // A small file gets a buffer of its own size.
  Reader(int fd, size_t cap) : fd_(fd), buf_(std::max<size_t>(cap, 64)) {}

  // Logical position: fpos_ is where the descriptor stands, and the unread bytes between head_ and
  // tail_ have already been fetched beyond the caller's place.
  uint64_t pos() const { return fpos_ - (tail_ - head_); }

  // Exactly n bytes; false with `error` set (empty at end of file).
  bool read(uint8_t* dst, size_t n) {
    while (n > 0) {
      if (head_ == tail_) {
        // With the buffer drained, a request at least as large as the buffer goes straight into
        // dst and saves a copy. raw() may deliver less than asked, hence the loop.
        if (n >= buf_.size()) {
          ssize_t got = raw(dst, n);
          if (got <= 0) return false;
          dst += got, n -= size_t(got);
          continue;
        }
        ssize_t got = raw(buf_.data(), buf_.size());
        if (got <= 0) return false;
        head_ = 0, tail_ = size_t(got);
      }
      size_t take = std::min(n, tail_ - head_);
      std::memcpy(dst, buf_.data() + head_, take);
      head_ += take, dst += take, n -= take;
    }
    return true;
  }

  bool seek(uint64_t to) {
    // Only forward moves up to the end of the fetched bytes stay in the buffer; going back, even
    // by one byte, costs an lseek and a refill.
    if (to >= pos() && to <= fpos_) {
      head_ += size_t(to - pos());
      return true;
    }
    if (to > uint64_t(std::numeric_limits<off_t>::max()) || lseek(fd_, off_t(to), SEEK_SET) < 0) {
      error = errno;
      return false;
    }
    // The buffered bytes belong to the old place, so they must be dropped together with the change
    // of fpos_, or pos() would be wrong.
    fpos_ = to, head_ = tail_ = 0;
    return true;
  }

  int error = 0;  // errno of the last failure, 0 for end of file

 private:
  // One read(2), restarted when a signal interrupts it. It is the one place where fpos_ advances
  // by bytes fetched, for direct and buffered reads alike.
  ssize_t raw(uint8_t* dst, size_t n) {
    ssize_t got;
    do got = ::read(fd_, dst, n);
    while (got < 0 && errno == EINTR);
    if (got < 0) error = errno;
    if (got > 0) fpos_ += uint64_t(got);
    return got;
  }

  int fd_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0, tail_ = 0;
  uint64_t fpos_ = 0;
};

using platform::files::Fd;

struct TrackRef {
  uint32_t number = 0;
  // Edit rate as a fraction; 0/1 stands for a missing or short item and never matches the 1001
  // test in timecode().
  int32_t rate_num = 0, rate_den = 1;
};

struct TcEntry {
  int64_t start = 0;
  uint16_t base = 0;
  bool drop = false;
};

struct EssenceTrack {
  uint32_t channels = 0, rate = 0, bits = 0;
  std::vector<audio::Plane> planes;
};

// Integer local item by its length.
uint32_t item_int(const uint8_t* p, size_t n) {
  // Lengths 0 and 3 yield 0, and anything longer than 4 bytes uses its first four.
  if (n == 1) return p[0];
  if (n == 2) return get_be16(p);
  if (n >= 4) return get_be32(p);
  return 0;
}

// Metadata gathered so far plus the sound tracks being filled. Sets and sound elements arrive
// interleaved, so desc_for() can only draw on the sets that came before the element asking.
struct Parser {
  std::unordered_map<uint32_t, TrackRef> track_table;
  // Lookups for the linked-descriptor choice, kept as sets arrive so that many
  // tracks and descriptors cost no more than the items themselves.
  std::unordered_map<uint32_t, std::unordered_set<uint32_t>> ids_by_number;
  // Index into descs rather than a pointer, because descs may reallocate as it grows.
  std::unordered_map<uint32_t, size_t> first_desc_of_id;
  std::vector<SoundDesc> descs;
  std::vector<TcEntry> timecodes;
  // Pins the answer for a track number at its first request, so later sets cannot change the
  // format halfway through a track.
  std::unordered_map<uint32_t, SoundDesc> desc_cache;
  // Ordered by track number, which fixes the order of the tracks in the result.
  std::map<uint32_t, EssenceTrack> tracks;

  // Collects the items of one set first and files them by kind afterwards, because items may come
  // in any order. An item is a 2-byte tag, a 2-byte length and the data; if a tag repeats, the
  // later value normally replaces the earlier one.
  void header_set(uint8_t kind, const std::vector<uint8_t>& v) {
    std::optional<uint32_t> track_id, track_number, linked;
    std::optional<uint32_t> bits, channels, rate;
    std::optional<std::pair<int32_t, int32_t>> edit_rate;
    std::optional<int64_t> tc_start;
    std::optional<uint16_t> tc_base;
    std::optional<bool> tc_drop;
    size_t pos = 0;
    while (v.size() - pos >= 4) {
      const uint32_t tag = get_be16(&v[pos]);
      const size_t n = get_be16(&v[pos + 2]);
      // An item that overruns the set ends the scan, but the items read before it still count. The
      // loop condition guarantees 4 bytes here, so the subtraction cannot wrap.
      if (n > v.size() - pos - 4) break;
      const uint8_t* p = v.data() + pos + 4;
      pos += 4 + n;
      switch (tag) {
        case 0x4801: track_id = item_int(p, n); break;
        case 0x4804: track_number = item_int(p, n); break;
        case 0x4B01:
          edit_rate = n >= 8 ? std::pair{int32_t(get_be32(p)), int32_t(get_be32(p + 4))} : std::pair{0, 1};
          break;
        case 0x3006: linked = item_int(p, n); break;
        case 0x3D01: bits = item_int(p, n); break;
        case 0x3D07: channels = item_int(p, n); break;
        case 0x3D03:
          if (n < 8) {
            rate = 0;
          } else if (int32_t den = int32_t(get_be32(p + 4)); den >= 1) {
            rate = num::to_u32(std::round(double(int32_t(get_be32(p))) / den));
          }
          break;
        case 0x1501:
          if (n >= 8) tc_start = int64_t(get_be64(p));
          break;
        case 0x1502:
          if (n >= 2) tc_base = uint16_t(get_be16(p));
          break;
        case 0x1503:
          if (n >= 1) tc_drop = p[0] != 0;
          break;
        default: break;
      }
    }
    switch (kind) {
      case 0x39: case 0x3A: case 0x3B:
        if (track_id) {
          auto [num, den] = edit_rate.value_or(std::pair{0, 1});
          auto [it, fresh] = track_table.try_emplace(*track_id);
          // A track id seen again replaces its earlier entry. Its id must leave the set of the old
          // number first, otherwise desc_for() would still find it under a number it no longer
          // has.
          if (!fresh) ids_by_number[it->second.number].erase(*track_id);
          it->second = {track_number.value_or(0), num, den};
          ids_by_number[it->second.number].insert(*track_id);
        }
        break;
      case 0x42: case 0x47: case 0x48:
        // try_emplace keeps the first descriptor for an id. It must run before the push_back,
        // while descs.size() is still the index the new entry will get.
        if (linked) first_desc_of_id.try_emplace(*linked, descs.size());
        descs.push_back({linked, rate.value_or(0), channels.value_or(0), bits.value_or(0)});
        break;
      case 0x14:
        if (tc_start) timecodes.push_back({*tc_start, tc_base.value_or(0), tc_drop.value_or(false)});
        break;
      default: break;
    }
  }

  // Picks the format for a track number: a linked descriptor first, then one by position, then the
  // first of all, and with no descriptors a default of 48 kHz and 24 bits.
  SoundDesc desc_for(uint32_t number) {
    if (auto it = desc_cache.find(number); it != desc_cache.end()) return it->second;
    SoundDesc d;
    // The first descriptor (in file order) linked to a track with this number.
    const SoundDesc* pick = nullptr;
    if (auto ids = ids_by_number.find(number); ids != ids_by_number.end()) {
      // The set of ids has no order, so the smallest descriptor index is sought to keep the choice
      // stable; descs.size() means none was found.
      size_t best = descs.size();
      for (uint32_t id : ids->second)
        if (auto f = first_desc_of_id.find(id); f != first_desc_of_id.end()) best = std::min(best, f->second);
      if (best < descs.size()) pick = &descs[best];
    }
    // Without a link, the nth track takes the nth descriptor. This relies on open() calling here
    // before it adds the new track: with one track present, tracks.size() is 1 and the second
    // descriptor is taken.
    if (!pick && tracks.size() < descs.size()) pick = &descs[tracks.size()];
    if (!pick && !descs.empty()) pick = &descs[0];
    if (pick)
      d = *pick;
    else
      d.rate = 48000, d.channels = 0, d.bits = 24;
    desc_cache[number] = d;
    return d;
  }

  std::optional<Timecode> timecode() const {
    if (timecodes.empty()) return std::nullopt;
    // The latest entry with a start above zero wins; if there is none, the last entry is used,
    // with a negative start raised to 0.
    const TcEntry* e = &timecodes.back();
    for (auto it = timecodes.rbegin(); it != timecodes.rend(); ++it)
      if (it->start > 0) {
        e = &*it;
        break;
      }
    Timecode tc;
    tc.start = uint64_t(std::max<int64_t>(e->start, 0));
    tc.fps = std::max<uint32_t>(e->base, 1);
    tc.num = tc.fps, tc.den = 1;
    // The timecode base is a whole number, so the exact rate comes from a track's edit rate. For
    // base 30, a track at 30000/1001 rounds to 30 and turns 30/1 into 30000/1001.
    for (auto& [id, t] : track_table)
      if (t.rate_den == 1001 && num::round_i64(double(t.rate_num) / 1001.0) == int64_t(tc.fps)) {
        tc.num = tc.fps * 1000, tc.den = 1001;
        break;
      }
    const uint64_t r = num::round_u64(double(tc.num) / tc.den);
    // The drop flag is honoured only at nominal 30 or 60 frames per second.
    tc.drop = e->drop && (r == 30 || r == 60);
    return tc;
  }
};

bool is_header_set(const uint8_t* k) { return k[4] == 0x02 && k[5] == 0x53 && k[12] == 0x01 && k[13] == 0x01; }
bool is_sound_element(const uint8_t* k) {
  return k[4] == 0x01 && k[5] == 0x02 && k[8] == 0x0D && k[9] == 0x01 && k[10] == 0x03 &&
         (k[12] == 0x16 || k[12] == 0x06);
}

// Appends interleaved little-endian samples to one plane per channel, scaled to about -1 to 1. The
// caller passes whole frames, and t.channels and t.bits must stay fixed for the life of the track.
void decode_pcm(EssenceTrack& t, const uint8_t* p, size_t frames) {
  // Bits round up to whole bytes, at most 4: 20 bits take (20 + 7) / 8 = 3 bytes.
  const uint32_t bps = t.bits > 24 ? 4 : (t.bits + 7) / 8;
  const uint32_t kept = std::min(t.channels, kMaxPlanes);
  if (t.planes.empty()) t.planes.resize(kept);
  // Bytes of the channels beyond kMaxPlanes in each frame: 300 channels of 3 bytes leave 44 * 3 =
  // 132 to step over.
  const size_t rest = size_t(t.channels - kept) * bps;
  for (size_t i = 0; i < frames; i++, p += rest)
    for (uint32_t c = 0; c < kept; c++, p += bps) {
      float s;
      switch (bps) {
        // One-byte samples are unsigned with silence at 128; the wider ones are signed.
        case 1: s = float(int(p[0]) - 128) / 128.0f; break;
        case 2: s = float(int16_t(uint16_t(p[0] | p[1] << 8))) / 32768.0f; break;
        // The three bytes go to the top of the word so that the shift back by 8 extends the sign:
        // 00 00 80 becomes 0x80000000, then -8388608, which is -1.0.
        case 3: s = float(int32_t(uint32_t(p[0] << 8 | p[1] << 16 | uint32_t(p[2]) << 24)) >> 8) / 8388608.0f; break;
        default: s = float(int32_t(uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24))) / 2147483648.0f; break;
      }
      t.planes[c].push_back(s);
    }
}

void decode_aes3(EssenceTrack& t, const uint8_t* p, size_t groups) {
  // A 32-byte group always holds eight 4-byte words, so p advances by 32 even when fewer channels
  // are kept.
  const uint32_t n = std::min<uint32_t>(t.channels, 8);
  if (t.planes.empty()) t.planes.resize(n);
  for (size_t g = 0; g < groups; g++, p += 32)
    for (uint32_t k = 0; k < n; k++) {
      const uint8_t* w = p + 4 * k;
      const uint32_t word = w[0] | w[1] << 8 | w[2] << 16 | uint32_t(w[3]) << 24;
      // Bits 4 to 27 hold the sample; the rest are auxiliary and status bits.
      t.planes[k].push_back(float(int32_t(word << 4) >> 8) / 8388608.0f);
    }
}

}  // namespace

Result<Media> open(const std::string& path) {
  auto opened = fileio::open_regular_or(path, "Cannot open file");
  if (!opened) return opened.take_err();
  const Fd fd(*opened);
  const uint64_t flen = fileio::size_of(fd.fd);

  Reader r(fd.fd, size_t(std::min<uint64_t>(flen, kBufSize)));
  Parser ps;
  // A value that cannot be read in full ends the parse; the sound decoded until then
  // is still returned, and the error only when there is none.
  std::string read_error;
  auto fail_read = [&] { read_error = r.error ? sys_error(r.error) : std::string(kTruncated); };
  std::vector<uint8_t> value;

  bool first = true;
  // 17 bytes are the smallest item, a 16-byte key and one length byte. flen does not change, so
  // the loop itself ends through the breaks.
  while (flen >= 17) {
    uint8_t key[16];
    if (!r.read(key, 16)) break;
    if (std::memcmp(key, "\x06\x0E\x2B\x34", 4) != 0) {
      // Only a wrong first key rejects the file; a wrong key later on just ends the pass and keeps
      // what was decoded.
      if (first) return err("This is not an MXF file.");
      break;
    }
    first = false;
    uint8_t b0;
    if (!r.read(&b0, 1)) break;
    uint64_t len = b0;
    if (b0 >= 0x80) {
      // From 0x81 to 0x88 the low bits count the length bytes that follow, big-endian: 83 00 10 00
      // means 4096. Eight bytes at most fit both lb and len.
      if (b0 < 0x81 || b0 > 0x88) break;
      uint8_t lb[8];
      const size_t n = b0 - 0x80;
      if (!r.read(lb, n)) break;
      len = 0;
      for (size_t i = 0; i < n; i++) len = len << 8 | lb[i];
    }
    const uint64_t vpos = r.pos();
    // Bytes the file really holds for this value: lengths are checked against it
    // before anything is allocated.
    const uint64_t avail = flen > vpos ? flen - vpos : 0;

    if (is_header_set(key) && len < kSetCap) {
      if (len > avail) {
        fail_read();
        break;
      }
      value.resize(len);
      if (!r.read(value.data(), len)) {
        fail_read();
        break;
      }
      ps.header_set(key[14], value);
    } else if (is_sound_element(key) && len < kElementCap) {
      // The last four key bytes serve as the track number, the same value that item 0x4804 gives
      // in a track set.
      const uint32_t number = get_be32(key + 12);
      const SoundDesc d = ps.desc_for(number);
      const uint8_t item = key[12], elem = key[14];
      const bool aes = item == 0x06 || elem == 0x10;
      if (aes || (elem >= 0x01 && elem <= 0x04)) {
        auto [it, created] = ps.tracks.try_emplace(number);
        EssenceTrack& t = it->second;
        // Format and defaults are settled by the first element of a track; later elements append
        // to the same planes with the same layout.
        if (created) {
          t.rate = d.rate ? d.rate : 48000;
          t.bits = d.bits ? d.bits : 24;
          t.channels = d.channels ? d.channels : (aes ? 4 : 1);
        }
        const uint64_t have = std::min(len, avail);
        // Decode in blocks of whole frames (AES3: a 4-byte header, then 32-byte groups).
        uint64_t unit, skip = 0;
        if (aes) {
          unit = 32, skip = 4;
        } else {
          const uint64_t bps = t.bits > 24 ? 4 : (t.bits + 7) / 8;
          // Computed in 64 bits so that a huge channel count cannot wrap. It is never zero, as
          // bits and channels are at least 1 here, so the divisions below are sound.
          unit = bps * t.channels;
        }
        bool ok = true;
        // A declared channel count whose one frame is larger than the whole file
        // holds no sound: nothing is made for it.
        const bool fits = unit <= flen;
        if (fits && len >= skip && have >= skip) {
          if (skip && !r.seek(r.pos() + skip)) ok = false;
          // Bytes after the last whole frame are ignored: 1000 bytes of 6-byte frames give 166
          // frames, and the seek to the item's end passes the other 4.
          uint64_t units = (have - skip) / unit;
          // At least one frame per block, even when a single frame is larger than kBufSize.
          const uint64_t per_block = std::max<uint64_t>(1, kBufSize / unit);
          while (ok && units > 0) {
            const uint64_t n = std::min(units, per_block);
            value.resize(n * unit);
            if (!r.read(value.data(), value.size())) {
              ok = false;
              break;
            }
            if (aes)
              decode_aes3(t, value.data(), n);
            else
              decode_pcm(t, value.data(), n);
            units -= n;
          }
        }
        // For an element cut off by the end of the file, the whole frames present have been
        // decoded by now; only then is the error noted.
        if (!ok || len > avail) {
          fail_read();
          break;
        }
      }
    }

    // len is compared first so that flen - len cannot wrap. An item reaching past the end of the
    // file finishes the pass.
    if (len > flen || vpos > flen - len) break;
    const uint64_t end = vpos + len;
    if (flen - end < 17) break;
    if (!r.seek(end)) {
      fail_read();
      break;
    }
  }

  bool any_sound = false;
  for (auto& [n, t] : ps.tracks)
    if (!t.planes.empty() && !t.planes[0].empty()) any_sound = true;
  if (!read_error.empty() && !any_sound) return err(read_error);
  if (ps.tracks.empty()) return err(kNoSound);

  Media m;
  std::optional<uint32_t> bad_rate;
  for (auto& [number, t] : ps.tracks) {
    // Tracks that received no whole frame are left out; if no track remains, one of the errors
    // below is returned.
    if (t.planes.empty() || t.planes[0].empty()) continue;
    if (!rate_supported(t.rate)) {
      bad_rate = t.rate;
      continue;
    }
    size_t len = t.planes[0].size();
    // All planes of a buffer are cut to the shortest one so that they share one length.
    for (auto& p : t.planes) len = std::min(len, p.size());
    for (auto& p : t.planes) p.resize(len);
    audio::Buffer buf;
    buf.rate = t.rate;
    buf.chans = std::move(t.planes);
    std::string label = fmt::format("A{} · {}, {:.1f} kHz, {}-bit PCM", m.tracks.size() + 1,
                                    chan_word(buf.chans.size()), t.rate / 1000.0, t.bits);
    // Whole rates lose their decimal: 48000 shows as "48 kHz", while 44100 stays "44.1 kHz".
    if (auto at = label.find(".0 kHz"); at != std::string::npos) label.replace(at, 6, " kHz");
    m.tracks.push_back({std::move(label), buf.chans.size(), t.rate, audio::Depth{uint16_t(t.bits), false}});
    // tracks and buffers are pushed together, so the same index refers to the same sound in both.
    m.buffers.push_back(std::move(buf));
  }
  if (m.tracks.empty()) return bad_rate ? rate_error(*bad_rate) : err(kCompressed);
  m.timecode = ps.timecode();
  return m;
}

}  // namespace media::mxf
