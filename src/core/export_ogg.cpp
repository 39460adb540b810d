// Ogg Vorbis export with libvorbis, on one core or several.
//
// On several cores the sound is cut into segments, each encoded by its own
// encoder, and their packets are joined into one logical stream (one set of
// headers, granule positions running on). A Vorbis packet is one MDCT block
// whose half overlaps the next block's, so a join is seamless only where both
// encoders put a block at the same sample with the same size and the blocks
// after it also agree: the decoder then overlaps two halves that were made from
// the same samples with matching windows. Where the blocks fall depends on every
// short block chosen since the encoder started, so each segment's encoder is
// started on the grid a single encoder of the whole sound would use; that grid
// is found by a scan that only runs libvorbis's block choice (cheap next to the
// encoding itself), ahead of the encoders.
#include <ogg/ogg.h>
#include <sys/random.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/export.h"
#include "base/fileio.h"
#include "core/ordered_work.h"
#include "base/progress.h"
#include "platform/cpu.h"

namespace export_ {

namespace {

// libvorbis/libogg state, cleared in reverse order of set-up.
struct Vorbis {
  vorbis_info vi;
  vorbis_dsp_state vd;
  vorbis_block vb;
  bool info = false, dsp = false, block = false;
  Vorbis() { vorbis_info_init(&vi), info = true; }
  ~Vorbis() {
    if (block) vorbis_block_clear(&vb);
    if (dsp) vorbis_dsp_clear(&vd);
    if (info) vorbis_info_clear(&vi);
  }
  Vorbis(const Vorbis&) = delete;
  Vorbis& operator=(const Vorbis&) = delete;
};

struct Stream {
  ogg_stream_state os;
  bool on = false;
  ~Stream() {
    if (on) ogg_stream_clear(&os);
  }
};

std::string ogg_err(const char* call, int code) { return fmt::format("Ogg: {} failed ({})", call, code); }

// An encoder set up as every one of an export's is: the same settings give the
// same headers and codebooks, so packets of several encoders make one stream.
Status start(Vorbis& v, size_t ch, uint32_t rate, uint32_t kbps) {
  const long nominal = long(std::max<uint32_t>(kbps, 32)) * 1000;
  int r = vorbis_encode_setup_managed(&v.vi, int(ch), long(rate), -1, nominal, -1);
  if (r != 0) return err(ogg_err("vorbis_encode_setup_managed", r));
  // Rate management off: a variable bit rate aimed at the nominal one.
  if ((r = vorbis_encode_ctl(&v.vi, OV_ECTL_RATEMANAGE2_SET, nullptr)) != 0)
    return err(ogg_err("vorbis_encode_ctl", r));
  if ((r = vorbis_encode_setup_init(&v.vi)) != 0) return err(ogg_err("vorbis_encode_setup_init", r));
  if ((r = vorbis_analysis_init(&v.vd, &v.vi)) != 0) return err(ogg_err("vorbis_analysis_init", r));
  v.dsp = true;
  if ((r = vorbis_block_init(&v.vd, &v.vb)) != 0) return err(ogg_err("vorbis_block_init", r));
  v.block = true;
  return {};
}

// Frames [lo, hi) of every plane into the encoder, converted there as they are read.
Status feed(Vorbis& v, const audio::Conformed& in, size_t lo, size_t hi) {
  const size_t n = hi - lo;
  float** buf = vorbis_analysis_buffer(&v.vd, int(n));
  if (!buf) return err(ogg_err("vorbis_analysis_buffer", -1));
  in.read(lo, hi, buf);
  if (int r = vorbis_analysis_wrote(&v.vd, int(n)); r != 0) return err(ogg_err("vorbis_analysis_wrote", r));
  return {};
}

// Analyses every ready block; `take(packet, block size flag)` gets each packet.
template <class Take>
Status drain(Vorbis& v, Take take) {
  ogg_packet op;
  int r;
  while ((r = vorbis_analysis_blockout(&v.vd, &v.vb)) == 1) {
    const int w = v.vb.W;
    if ((r = vorbis_analysis(&v.vb, nullptr)) < 0) return err(ogg_err("vorbis_analysis", r));
    if ((r = vorbis_bitrate_addblock(&v.vb)) < 0) return err(ogg_err("vorbis_bitrate_addblock", r));
    while ((r = vorbis_bitrate_flushpacket(&v.vd, &op)) == 1) QTRY(take(op, w));
    if (r < 0) return err(ogg_err("vorbis_bitrate_flushpacket", r));
  }
  if (r < 0) return err(ogg_err("vorbis_analysis_blockout", r));
  return {};
}

Status put_page(const lame::Sink& out, const ogg_page& pg) {
  QTRY(out(pg.header, size_t(pg.header_len)));
  return out(pg.body, size_t(pg.body_len));
}

// The three header packets into the stream, on pages of their own.
Status headers(Vorbis& v, Stream& s, const lame::Sink& out) {
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  ogg_packet h0, h1, h2;
  int r = vorbis_analysis_headerout(&v.vd, &vc, &h0, &h1, &h2);
  // The packets point into the encoder's own storage, not into the comment.
  vorbis_comment_clear(&vc);
  if (r != 0) return err(ogg_err("vorbis_analysis_headerout", r));
  for (ogg_packet* h : {&h0, &h1, &h2})
    if (ogg_stream_packetin(&s.os, h) != 0) return err(ogg_err("ogg_stream_packetin", -1));
  ogg_page pg;
  while (ogg_stream_flush(&s.os, &pg) != 0) QTRY(put_page(out, pg));
  return {};
}

Status packet_in(Stream& s, ogg_packet& op, const lame::Sink& out) {
  if (ogg_stream_packetin(&s.os, &op) != 0) return err(ogg_err("ogg_stream_packetin", -1));
  ogg_page pg;
  while (ogg_stream_pageout(&s.os, &pg) != 0) QTRY(put_page(out, pg));
  return {};
}

constexpr size_t kBlock = 4096;

// ---- several cores ----------------------------------------------------------

// The packets one segment's encoder made from the join before it on.
struct Packet {
  size_t at, len;
  int64_t granule;  // global: the sample at the centre of its block
  int w;            // 1 long block, 0 short
};
struct Piece {
  std::vector<uint8_t> bytes;
  std::vector<Packet> packets;
  bool ok = false;
  std::string error;
};

// Where the blocks of one encoder of the whole sound fall, found ahead of the
// segment encoders.
struct Grid {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int64_t, int>> blocks;  // centre, size flag
  bool done = false;
  std::string error;
};

}  // namespace

namespace vorbis {

Status encode(const float* const* chans, size_t ch, size_t n, uint32_t rate, uint32_t kbps, int serial,
              const lame::Sink& out) {
  return encode(audio::Conformed(chans, ch, n, rate, ch, rate), kbps, serial, out);
}

Status encode(const audio::Conformed& in, uint32_t kbps, int serial, const lame::Sink& out) {
  const size_t ch = in.channels(), n = in.len();
  const uint32_t rate = in.rate();
  Vorbis v;
  QTRY(start(v, ch, rate, kbps));
  Stream s;
  if (int r = ogg_stream_init(&s.os, serial); r != 0) return err(ogg_err("ogg_stream_init", r));
  s.on = true;
  QTRY(headers(v, s, out));
  auto take = [&](ogg_packet& op, int) { return packet_in(s, op, out); };
  for (size_t at = 0; at < n; at += kBlock) {
    if (!progress::report(at, n)) return err(progress::STOPPED);
    QTRY(feed(v, in, at, std::min(n, at + kBlock)));
    QTRY(drain(v, take));
  }
  if (int r = vorbis_analysis_wrote(&v.vd, 0); r != 0) return err(ogg_err("vorbis_analysis_wrote", r));
  QTRY(drain(v, take));
  ogg_page pg;
  while (ogg_stream_flush(&s.os, &pg) != 0) QTRY(put_page(out, pg));
  return {};
}

Status encode_parallel(const float* const* chans, size_t ch, size_t n, uint32_t rate, uint32_t kbps, int serial,
                       size_t threads, size_t seg_frames, const lame::Sink& out, bool* joined) {
  return encode_parallel(audio::Conformed(chans, ch, n, rate, ch, rate), kbps, serial, threads, seg_frames, out,
                         joined);
}

Status encode_parallel(const audio::Conformed& in, uint32_t kbps, int serial, size_t threads, size_t seg_frames,
                       const lame::Sink& out, bool* joined) {
  const size_t ch = in.channels(), n = in.len();
  const uint32_t rate = in.rate();
  if (joined) *joined = false;
  threads = std::max<size_t>(threads, 1);
  // Block sizes, from an encoder set up as the others.
  Vorbis head;
  QTRY(start(head, ch, rate, kbps));
  const int64_t bs0 = vorbis_info_blocksize(&head.vi, 0), bs1 = vorbis_info_blocksize(&head.vi, 1);
  // Samples of warm-up before a segment (its encoder's first blocks are its
  // own), of choice for the join after it, and past the last choice (the block
  // choice looks ahead).
  const size_t warm = std::max<size_t>(rate / 2, size_t(8 * bs1));
  const size_t choice = std::max<size_t>(rate / 2, size_t(8 * bs1));
  const size_t tail = size_t(8 * bs1);
  seg_frames = std::max(seg_frames, warm + choice + tail);
  const size_t segs = std::max<size_t>(1, n / seg_frames);
  std::vector<size_t> start_at(segs + 1);
  for (size_t i = 0; i <= segs; ++i) start_at[i] = size_t(uint64_t(i) * n / segs);

  Grid grid;
  std::atomic<bool> stop{false};

  // The scan: libvorbis's block choice alone, no analysis, over the sound up to
  // the last segment's warm-up.
  const size_t scan_to = std::min(n, start_at[segs - 1] + 8 * size_t(bs1));
  auto scan = [&] {
    Vorbis v;
    Status st = start(v, ch, rate, kbps);
    std::vector<std::pair<int64_t, int>> found;
    for (size_t at = 0; st && at < scan_to && !stop; at += kBlock) {
      st = feed(v, in, at, std::min(scan_to, at + kBlock));
      while (st && vorbis_analysis_blockout(&v.vd, &v.vb) == 1) found.emplace_back(v.vb.granulepos, v.vb.W);
      if (!found.empty()) {
        std::lock_guard lk(grid.mu);
        grid.blocks.insert(grid.blocks.end(), found.begin(), found.end());
        found.clear();
      }
      grid.cv.notify_all();
    }
    {
      std::lock_guard lk(grid.mu);
      grid.done = true;
      if (!st) grid.error = st.error();
    }
    grid.cv.notify_all();
  };

  // Where segment i's encoder starts: so that its blocks, once past its first
  // few, fall on the grid. Each candidate start is tried by the block choice
  // alone over a short stretch; the first whose blocks then all lie on the
  // grid is taken.
  const int64_t probe = 8 * bs1, settle = 2 * bs1;
  auto first_of = [&](size_t i) -> std::optional<size_t> {
    if (i == 0) return size_t(0);
    const int64_t want = int64_t(start_at[i]) - int64_t(warm);
    std::vector<std::pair<int64_t, int>> near;  // the grid from `want` on
    {
      std::unique_lock lk(grid.mu);
      for (;;) {
        const bool enough = !grid.blocks.empty() && grid.blocks.back().first > want + probe + 2 * bs1;
        if (enough || grid.done || stop) break;
        grid.cv.wait(lk);
      }
      if (stop) return std::nullopt;
      for (const auto& b : grid.blocks)
        if (b.first >= want && b.first <= want + probe + 2 * bs1) near.push_back(b);
    }
    if (near.empty()) return std::nullopt;
    const auto [c, w] = near[0];
    // A fresh encoder opens with one to three short blocks, depending on the
    // sound where it starts: its first long block is aimed at this grid block
    // or one of the three before, after each of those openings.
    std::optional<size_t> first;
    for (int tries = 0; tries < 12; ++tries) {
      const int64_t back = (tries % 3) * (bs0 / 2) + (tries / 3) * (bs1 / 2);
      const int64_t st = c - (w ? bs0 / 4 + bs1 / 4 : 0) - back;
      if (st < 0) continue;
      if (!first) first = size_t(st);
      Vorbis v;
      if (!start(v, ch, rate, kbps)) break;
      const size_t hi = std::min(n, size_t(st + probe));
      bool on = true, any = false;
      size_t g = 0;
      for (size_t at = size_t(st); at < hi && on; at += kBlock) {
        if (!feed(v, in, at, std::min(hi, at + kBlock))) return first;
        while (on && vorbis_analysis_blockout(&v.vd, &v.vb) == 1) {
          const int64_t pos = v.vb.granulepos + st;
          if (pos < st + settle) continue;
          while (g < near.size() && near[g].first < pos) ++g;
          if (g >= near.size()) break;
          on = near[g].first == pos && near[g].second == v.vb.W;
          any = true;
        }
      }
      if (on && any) return size_t(st);
    }
    return first;
  };

  auto encode_one = [&](size_t i) {
    Piece p;
    const std::optional<size_t> from = first_of(i);
    if (!from) {
      std::lock_guard lk(grid.mu);
      p.error = grid.error.empty() ? "Ogg: no block grid" : grid.error;
      return p;
    }
    const bool last = i + 1 == segs;
    const size_t lo = *from, hi = last ? n : std::min(n, start_at[i + 1] + choice + tail);
    const int64_t keep = i == 0 ? INT64_MIN : int64_t(start_at[i]) - 2 * bs1;
    Vorbis v;
    Status st = start(v, ch, rate, kbps);
    auto take = [&](ogg_packet& op, int w) -> Status {
      const int64_t g = op.granulepos + int64_t(lo);
      if (g < keep) return {};
      p.packets.push_back({p.bytes.size(), size_t(op.bytes), g, w});
      p.bytes.insert(p.bytes.end(), op.packet, op.packet + op.bytes);
      return {};
    };
    for (size_t at = lo; st && at < hi; at += kBlock) {
      if (stop) return p;
      st = feed(v, in, at, std::min(hi, at + kBlock));
      if (st) st = drain(v, take);
    }
    // Only the last segment ends the stream; the others stop past their choice.
    if (st && last) {
      if (int r = vorbis_analysis_wrote(&v.vd, 0); r != 0) st = err(ogg_err("vorbis_analysis_wrote", r));
      if (st) st = drain(v, take);
    }
    if (!st) {
      p.error = st.error();
      return p;
    }
    p.ok = true;
    return p;
  };

  OrderedWork<Piece> work(segs, threads, threads * 2, encode_one);
  // Whatever ends the writing stops the scan and the encoders, the scan first
  // (an encoder may be waiting for it).
  std::thread scanner(scan);
  struct Join {
    std::thread& scanner;
    std::atomic<bool>& stop;
    Grid& grid;
    ~Join() {
      {
        std::lock_guard lk(grid.mu);
        stop = true;
      }
      grid.cv.notify_all();
      scanner.join();
    }
  } join{scanner, stop, grid};
  auto take = [&](size_t i) -> Piece {
    std::optional<Piece> p = work.take(i);
    if (!p) stop = true;
    return p ? std::move(*p) : Piece{};
  };

  Stream s;
  if (int r = ogg_stream_init(&s.os, serial); r != 0) return err(ogg_err("ogg_stream_init", r));
  s.on = true;
  QTRY(headers(head, s, out));
  int64_t packetno = 3;
  auto emit = [&](const Piece& p, size_t k, bool eos) -> Status {
    const Packet& pk = p.packets[k];
    ogg_packet op{};
    op.packet = const_cast<unsigned char*>(p.bytes.data() + pk.at);
    op.bytes = long(pk.len);
    op.granulepos = pk.granule;
    op.packetno = packetno++;
    op.e_o_s = eos ? 1 : 0;
    return packet_in(s, op, out);
  };

  Piece cur = take(0);
  if (stop) return err(progress::STOPPED);
  if (!cur.ok) return err(cur.error);
  size_t from = 0;  // first packet of `cur` still to write
  for (size_t i = 1; i < segs; ++i) {
    Piece nxt = take(i);
    if (stop) return err(progress::STOPPED);
    if (!nxt.ok) return err(nxt.error);
    // The join: packet a of this stream and b of the next at the same sample
    // with the same block size, the blocks after them alike too; a is the last
    // written of this one, b + 1 the first of the next.
    std::optional<std::pair<size_t, size_t>> at;
    size_t b = 0;
    for (size_t a = from; a + 1 < cur.packets.size() && !at; ++a) {
      const Packet& pa = cur.packets[a];
      if (pa.granule < int64_t(start_at[i])) continue;
      if (pa.granule >= int64_t(start_at[i] + choice)) break;
      while (b < nxt.packets.size() && nxt.packets[b].granule < pa.granule) ++b;
      if (b + 1 >= nxt.packets.size()) break;
      const Packet &pb = nxt.packets[b], &qa = cur.packets[a + 1], &qb = nxt.packets[b + 1];
      if (pb.granule == pa.granule && pb.w == pa.w && qb.w == qa.w && qb.granule == qa.granule) at = {a, b};
    }
    if (!at) return err("Ogg: no join");
    for (size_t k = from; k <= at->first; ++k) QTRY(emit(cur, k, false));
    cur = std::move(nxt);
    from = at->second + 1;
  }
  for (size_t k = from; k < cur.packets.size(); ++k) QTRY(emit(cur, k, k + 1 == cur.packets.size()));
  ogg_page pg;
  while (ogg_stream_flush(&s.os, &pg) != 0) QTRY(put_page(out, pg));
  if (!progress::report(1.0)) return err(progress::STOPPED);
  if (joined) *joined = true;
  return {};
}

}  // namespace vorbis

Status write_ogg(const audio::Buffer& b, const std::string& path, uint32_t kbps) {
  return write_ogg(b.chans.data(), b.channels(), b.rate, path, kbps);
}

Status write_ogg(const audio::Plane* chans, size_t ch, uint32_t rate, const std::string& path, uint32_t kbps) {
  if (rate == 0) return err("Bad sample rate");
  if (ch == 0 || chans[0].empty()) return err("Nothing to export");
  const size_t len = chans[0].size();
  for (size_t c = 0; c < ch; ++c)
    if (chans[c].size() != len) return err("The channels of this sound have different lengths");
  std::vector<const float*> planes(ch);
  for (size_t c = 0; c < ch; ++c) planes[c] = chans[c].data();
  return write_ogg(audio::Conformed(planes.data(), ch, len, rate, ch, rate), path, kbps);
}

Status write_ogg(const audio::Conformed& in, const std::string& path, uint32_t kbps) {
  // Everything that can be checked is checked before the file is touched.
  const size_t ch = in.channels(), len = in.len();
  const uint32_t rate = in.rate();
  if (rate == 0) return err("Bad sample rate");
  if (ch == 0 || len == 0) return err("Nothing to export");
  if (ch > 255) return errf("Ogg: {} channels are too many", ch);
  if (rate > uint32_t(INT32_MAX)) return err("Bad sample rate");

  uint32_t serial_u = 0;
  if (getentropy(&serial_u, sizeof serial_u) != 0) return errf("Ogg: {}", fileio::sys_error(errno));
  int serial;
  std::memcpy(&serial, &serial_u, sizeof serial);

  const size_t cores = size_t(platform::cpu::cores_available());
  // Long sounds on several cores, in segments of up to two minutes: the second
  // or so encoded twice around each join then costs under 1 %, and the packets
  // waiting to be written stay a few megabytes.
  const size_t seg = std::clamp<size_t>(len / (cores * 2), size_t(rate) * 10, size_t(rate) * 120);
  if (cores > 1 && len >= 4 * size_t(rate) * 10) {
    fileio::ReplaceFile f(path);
    QTRY(f.open());
    bool joined = false;
    Status st = vorbis::encode_parallel(in, kbps, serial, cores, seg,
                                        [&](const uint8_t* p, size_t m) { return f.write(p, m); }, &joined);
    if (st && joined) return f.commit();
    if (!st && st.error() != "Ogg: no join") return st;
    // A stream the joins could not make is made in one piece instead.
  }
  fileio::ReplaceFile f(path);
  QTRY(f.open());
  QTRY(vorbis::encode(in, kbps, serial, [&](const uint8_t* p, size_t m) { return f.write(p, m); }));
  return f.commit();
}

}  // namespace export_
