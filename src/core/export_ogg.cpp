// Ogg Vorbis export with libvorbis, on one core or several.
//
// On several cores the sound is cut into segments, each encoded by its own
// encoder, and their packets are joined into one logical stream (one set of
// headers, granule positions running on). A Vorbis packet is one MDCT block
// whose half overlaps the next block's, so a join is seamless only where both
// encoders put a block at the same sample with the same size and the blocks
// after it also agree: the decoder then overlaps two halves that were made from
// the same samples with matching windows. Where the long blocks fall depends on
// the short blocks chosen before, but a run of short blocks (a transient) ends
// at the same sample for every encoder whose start lies on the same grid of
// half long blocks: past it their blocks agree. So every encoder starts on that
// grid a little before its cut, the cut's first transient is found by running
// libvorbis's block choice alone over a short stretch, and the encoder before
// the cut reads on until just past it. Where no transient is near, the block
// choice alone follows the encoder before the cut from its start to the cut
// (a cost only steady sound pays), and the encoder after it is started where
// its blocks fall on those; a cut that finds neither is not made, and the
// segments on both sides are encoded as one.
#include <ogg/ogg.h>
#include <sys/random.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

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

// Where two segments meet: the encoder after it starts at `start`, the one
// before it reads on past `until`, and the join is a block both chose in
// [at, until). A cut whose place neither way finds is not made (`on` false).
struct Cut {
  size_t start = 0, at = 0, until = 0;
  bool on = false;
};

struct Piece {
  std::vector<uint8_t> bytes;
  std::vector<Packet> packets;
  bool ok = false;
  bool empty = false;  // its cut was not made: the segment before covers it
  Cut from;            // the cut it starts at (none for the first)
  std::string error;
};

// The lengths a parallel encoding works with, in samples, and where it tries
// to cut: one place per segment after the first.
struct Layout {
  size_t n = 0, bs1 = 0;
  size_t align = 0;   // every encoder starts on a multiple of this
  size_t step = 0;    // one short block's advance
  size_t probe = 0;   // the stretch a steady cut's blocks are compared over
  size_t settle = 0;  // past this an encoder's transient detection has settled
  size_t reach = 0;   // a transient is looked for this far past a place
  size_t tail = 0;    // the block choice reads this far ahead of its last block
  std::vector<size_t> places;
};

Layout layout(size_t n, uint32_t rate, size_t bs0, size_t bs1, size_t seg_frames) {
  Layout L;
  L.n = n, L.bs1 = bs1, L.align = bs1 / 2, L.step = bs0 / 2, L.settle = 2 * bs1, L.tail = 4 * bs1;
  const size_t fixed = L.tail + 4 * bs1;
  seg_frames = std::max(seg_frames, fixed + rate / 2);
  // Every join lies before the next cut's encoder starts.
  L.reach = std::min(size_t(rate) * 10, seg_frames - fixed);
  L.probe = std::min(8 * bs1, L.reach);
  const size_t segs = std::max<size_t>(1, n / seg_frames);
  for (size_t i = 1; i < segs; ++i) L.places.push_back(size_t(uint64_t(i) * n / segs));
  return L;
}

// The block choice alone of an encoder started at `from`, reading no further
// than `to`: `visit(centre, size flag)` gets each block until it returns false.
template <class Visit>
Status choose_blocks(const audio::Conformed& in, uint32_t kbps, size_t from, size_t to, Visit visit) {
  Vorbis v;
  QTRY(start(v, in.channels(), in.rate(), kbps));
  for (size_t at = from; at < to; at += kBlock) {
    QTRY(feed(v, in, at, std::min(to, at + kBlock)));
    while (vorbis_analysis_blockout(&v.vd, &v.vb) == 1)
      if (!visit(size_t(v.vb.granulepos) + from, v.vb.W)) return {};
  }
  return {};
}

// A run of short blocks: its first block's sample and the long one after it.
struct Run {
  size_t first, last;
};

// The first run of short blocks starting at `lo` or later, as an encoder
// started at `from` chooses them, reading no further than `to`.
Result<std::optional<Run>> first_run(const audio::Conformed& in, uint32_t kbps, size_t from, size_t lo, size_t to) {
  std::optional<size_t> first;
  std::optional<Run> run;
  QTRY(choose_blocks(in, kbps, from, to, [&](size_t pos, int w) {
    if (pos < lo) return true;
    if (w == 0 && !first) first = pos;
    if (w == 1 && first) run = Run{*first, pos};
    return !run;
  }));
  return run;
}

using Blocks = std::vector<std::pair<size_t, int>>;  // centre, size flag

// The blocks centred in [lo, hi) that an encoder started at `from` chooses.
Result<Blocks> blocks_of(const audio::Conformed& in, uint32_t kbps, const Layout& L, size_t from, size_t lo,
                         size_t hi) {
  Blocks out;
  QTRY(choose_blocks(in, kbps, from, std::min(L.n, hi + L.tail), [&](size_t pos, int w) {
    if (pos >= lo && pos < hi) out.emplace_back(pos, w);
    return pos < hi;
  }));
  return out;
}

// A cut at `place` where no transient is near: the blocks of the encoder
// before it, started at `prev`, are followed up to the cut by the block choice
// alone, and the encoder after it starts where its own blocks fall on them:
// a start a short block's step earlier mostly moves them by that step, but a
// fresh encoder's first blocks depend on the sound where it starts, so the
// starts over three long blocks' halves are tried.
Result<Cut> steady_cut(const audio::Conformed& in, uint32_t kbps, const Layout& L, size_t place, size_t prev) {
  const size_t hi = place + L.probe;
  if (hi + L.tail >= L.n) return Cut{};
  Result<Blocks> ref = blocks_of(in, kbps, L, prev, place, hi);
  QTRY(ref);
  if (ref->size() < 2) return Cut{};
  const size_t base = (place - L.settle - L.bs1) / L.align * L.align;
  for (size_t k = 0; k * L.step < 3 * L.align; ++k) {
    Result<Blocks> own = blocks_of(in, kbps, L, base - k * L.step, place, hi);
    QTRY(own);
    if (*own == *ref) return Cut{base - k * L.step, place, hi, true};
  }
  return Cut{};
}

// The cut near `place`: a transient past it found by the block choice alone,
// then the encoder's start on the grid a little before it, checked to reach
// the same transient's end by itself.
Result<Cut> find_cut(const audio::Conformed& in, uint32_t kbps, const Layout& L, size_t place) {
  const size_t to = std::min(L.n, place + L.reach);
  for (size_t look = place / L.align * L.align; look + L.settle < to;) {
    Result<std::optional<Run>> seen = first_run(in, kbps, look, look + L.settle, to);
    QTRY(seen);
    if (!*seen) break;
    const size_t st = ((*seen)->first - L.settle) / L.align * L.align;
    Result<std::optional<Run>> own = first_run(in, kbps, st, st + L.bs1, std::min(to, (*seen)->last + L.tail));
    QTRY(own);
    if (*own && (*own)->last >= (*seen)->first) {
      const size_t until = (*own)->last + 2 * L.bs1;
      if (until + L.tail >= L.n) break;
      return Cut{st, st + L.settle, until, true};
    }
    look = ((*seen)->last + L.align - 1) / L.align * L.align;
  }
  return Cut{};
}

// The cuts of one encoding, each looked for once, by the first encoder that
// needs it; a steady one needs where the encoder before it starts, so the cuts
// before it first.
struct Cuts {
  const audio::Conformed& in;
  uint32_t kbps;
  const Layout& L;
  std::vector<std::once_flag> once;
  std::vector<Cut> cut;
  std::vector<std::string> error;
  Cuts(const audio::Conformed& in, uint32_t kbps, const Layout& L)
      : in(in), kbps(kbps), L(L), once(L.places.size()), cut(L.places.size()), error(L.places.size()) {}

  const Cut& get(size_t k) {
    std::call_once(once[k], [&] {
      Result<Cut> c = find_cut(in, kbps, L, L.places[k]);
      if (c.ok() && !c->on) {
        size_t prev = 0;
        for (size_t j = k; j-- > 0;)
          if (const Cut& p = get(j); p.on) {
            prev = p.start;
            break;
          }
        c = steady_cut(in, kbps, L, L.places[k], prev);
      }
      if (c.ok()) cut[k] = *c;
      else error[k] = c.error();
    });
    return cut[k];
  }
};

// A segment's packets from its cut (the start for the first) through the join
// of the next cut made (the end for the last), each with its global granule.
Piece encode_segment(const audio::Conformed& in, uint32_t kbps, const Layout& L, const Cut* from, const Cut* to,
                     const std::atomic<bool>& stop) {
  Piece p;
  const size_t lo = from ? from->start : 0, hi = to ? to->until + L.tail : L.n;
  const int64_t keep = from ? int64_t(from->at) : INT64_MIN;
  if (from) p.from = *from;
  Vorbis v;
  Status st = start(v, in.channels(), in.rate(), kbps);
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
  // Only the last segment ends the stream; the others stop past their join.
  if (st && !to) {
    if (int r = vorbis_analysis_wrote(&v.vd, 0); r != 0) st = err(ogg_err("vorbis_analysis_wrote", r));
    if (st) st = drain(v, take);
  }
  if (!st) {
    p.error = st.error();
    return p;
  }
  p.ok = true;
  return p;
}

// Where `nxt` takes over from `cur`: packet a of `cur` and b of `nxt` at the
// same sample with the same block size, the blocks after them alike too; a is
// the last written of `cur`, b + 1 the first of `nxt`.
std::optional<std::pair<size_t, size_t>> find_join(const Piece& cur, size_t from, const Piece& nxt) {
  size_t b = 0;
  for (size_t a = from; a + 1 < cur.packets.size(); ++a) {
    const Packet& pa = cur.packets[a];
    if (pa.granule < int64_t(nxt.from.at)) continue;
    if (pa.granule >= int64_t(nxt.from.until)) break;
    while (b < nxt.packets.size() && nxt.packets[b].granule < pa.granule) ++b;
    if (b + 1 >= nxt.packets.size()) break;
    const Packet &pb = nxt.packets[b], &qa = cur.packets[a + 1], &qb = nxt.packets[b + 1];
    if (pb.granule == pa.granule && pb.w == pa.w && qb.w == qa.w && qb.granule == qa.granule) return std::pair{a, b};
  }
  return std::nullopt;
}

// The joined stream: one encoder's headers, then the pieces' packets numbered on.
struct Joined {
  Stream s;
  const lame::Sink& out;
  int64_t packetno = 3;
  Status emit(const Piece& p, size_t k, bool eos) {
    const Packet& pk = p.packets[k];
    ogg_packet op{};
    op.packet = const_cast<unsigned char*>(p.bytes.data() + pk.at);
    op.bytes = long(pk.len);
    op.granulepos = pk.granule;
    op.packetno = packetno++;
    op.e_o_s = eos ? 1 : 0;
    return packet_in(s, op, out);
  }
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
                       size_t threads, size_t seg_frames, const lame::Sink& out, bool* joined, size_t* segments) {
  return encode_parallel(audio::Conformed(chans, ch, n, rate, ch, rate), kbps, serial, threads, seg_frames, out,
                         joined, segments);
}

Status encode_parallel(const audio::Conformed& in, uint32_t kbps, int serial, size_t threads, size_t seg_frames,
                       const lame::Sink& out, bool* joined, size_t* segments) {
  if (joined) *joined = false;
  size_t made = 1;
  Vorbis head;
  QTRY(start(head, in.channels(), in.rate(), kbps));
  const Layout L = layout(in.len(), in.rate(), size_t(vorbis_info_blocksize(&head.vi, 0)),
                          size_t(vorbis_info_blocksize(&head.vi, 1)), seg_frames);
  Cuts cuts(in, kbps, L);
  const size_t ncuts = L.places.size();
  std::atomic<bool> stop{false};
  // Segment k runs from cut k - 1 to the next cut made after it.
  auto make = [&](size_t k) -> Piece {
    Piece p;
    const Cut* from = nullptr;
    const Cut* to = nullptr;
    for (size_t j = k == 0 ? 0 : k - 1; j < ncuts && !to; ++j) {
      const Cut& c = cuts.get(j);
      if (!cuts.error[j].empty()) return p.error = cuts.error[j], p;
      if (j + 1 == k && !c.on) return p.ok = p.empty = true, p;
      if (j + 1 == k) from = &c;
      else if (c.on) to = &c;
    }
    return encode_segment(in, kbps, L, from, to, stop);
  };
  OrderedWork<Piece> work(ncuts + 1, std::max<size_t>(threads, 1), std::max<size_t>(threads, 1) * 2, make);
  auto take = [&](size_t i) -> Piece {
    std::optional<Piece> p = work.take(i);
    if (!p) stop = true;
    return p ? std::move(*p) : Piece{};
  };

  Joined j{{}, out};
  if (int r = ogg_stream_init(&j.s.os, serial); r != 0) return err(ogg_err("ogg_stream_init", r));
  j.s.on = true;
  QTRY(headers(head, j.s, out));
  Piece cur = take(0);
  if (stop) return err(progress::STOPPED);
  if (!cur.ok) return err(cur.error);
  size_t from = 0;  // first packet of `cur` still to write
  for (size_t k = 1; k <= ncuts; ++k) {
    Piece nxt = take(k);
    if (stop) return err(progress::STOPPED);
    if (!nxt.ok) return err(nxt.error);
    if (nxt.empty) continue;
    const auto at = find_join(cur, from, nxt);
    if (!at) return err("Ogg: no join");
    for (size_t i = from; i <= at->first; ++i) QTRY(j.emit(cur, i, false));
    cur = std::move(nxt);
    from = at->second + 1;
    ++made;
  }
  for (size_t i = from; i < cur.packets.size(); ++i) QTRY(j.emit(cur, i, i + 1 == cur.packets.size()));
  ogg_page pg;
  while (ogg_stream_flush(&j.s.os, &pg) != 0) QTRY(put_page(out, pg));
  if (!progress::report(1.0)) return err(progress::STOPPED);
  if (joined) *joined = true;
  if (segments) *segments = made;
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
  // Long sounds on several cores, in segments of up to two minutes: the few
  // blocks encoded twice around each join then cost well under 1 %, and the
  // packets waiting to be written stay a few megabytes.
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
