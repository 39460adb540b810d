// Previews of an effect, a generator or a plug-in through the one engine, their
// live re-render while the settings change, the before/after pair and the live
// level of the effect window.
//
// A preview's sound is made on a worker a part at a time, ahead of where it
// plays, and played as it comes: the engine is handed a window of the frames
// made so far round the play position, then all of them once they are made.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/i18n.h"
#include "base/progress.h"
#include "core/wave_peaks.h"
#include "platform/background.h"
#include "platform/wake.h"
#include "fx/dyn_views.h"
#include "fx/fx_app.h"
#include "app/menus/dialog.h"
#include "app/app.h"

namespace {

// Re-renders while the settings change come at most this often.
constexpr auto kRenderGap = std::chrono::milliseconds(120);

// A source this small is copied on the interface thread; a longer one is read
// by the worker where it lies.
constexpr size_t kCopyHereBytes = size_t(8) << 20;

// The render of an effect or a plug-in over `dry`, with the list as it was asked.
Result<audio::Buffer> render_with(const fx_app::PreviewKind& kind, const std::vector<plugins::PluginInfo>& list,
                                  const audio::Buffer& dry) {
  if (const auto* w = std::get_if<fx_app::preview::Win>(&kind)) {
    audio::Buffer out = dry;
    QTRY(w->fx.apply(out, 0, out.len(), list));
    return out;
  }
  const auto& p = std::get<fx_app::preview::Plugin>(kind);
  return plugins::process_props(list, p.index, p.params, {}, dry);
}

// How a request's sound is made a part at a time.
enum class Way {
  // One render of the whole source whose frames are final in order as it
  // reports its progress (the routines that carry their state from block to
  // block): exactly the sound Apply makes.
  InOrder,
  // Renders of a few seconds each, each begun a second earlier and ended a
  // quarter second later than the frames it gives, so that filters, envelopes
  // and look-ahead have settled at the joins (plug-ins, units, the limiter).
  Blocks,
  // A generated sound made block after block, its generator carried on.
  Gen,
  // Normalize: the peak of the whole source is found first (a scan, which is
  // quick), then its gain is applied block by block.
  Scaled,
  // Speed: each frame made is read between two frames of the source, at a
  // position of its own, so any stretch of it is made where it lies.
  Resampled,
  // One render, heard once it is made: stretch and pitch, where each
  // segment's place follows from the one before it over the whole source.
  Whole,
};

Way way_of(const fx_app::PreviewKind& kind) {
  using W = fx_ui::FxWin;
  if (std::holds_alternative<fx_app::preview::Gen>(kind)) return Way::Gen;
  const auto* w = std::get_if<fx_app::preview::Win>(&kind);
  if (!w) return Way::Blocks;
  const W::Kind& v = w->fx.v;
  if (std::holds_alternative<W::Filter>(v) || std::holds_alternative<W::Graphic>(v) ||
      std::holds_alternative<W::Delay>(v))
    return Way::InOrder;
  if (const auto* d = std::get_if<W::Dyn>(&v)) return d->tab == dsp::kLimiter ? Way::Blocks : Way::InOrder;
  if (std::holds_alternative<W::Normalize>(v)) return Way::Scaled;
  if (std::holds_alternative<W::Speed>(v)) return Way::Resampled;
  if (std::holds_alternative<W::TimePitch>(v)) return Way::Whole;
  return Way::Blocks;
}

// The frames a preview of `len` source frames at `rate` makes, where that is
// known before any is made: Speed's new length, else the source's.
size_t made_len(const fx_app::PreviewKind& kind, size_t len, uint32_t rate) {
  if (const auto* w = std::get_if<fx_app::preview::Win>(&kind))
    if (const auto* k = std::get_if<fx_ui::FxWin::Speed>(&w->fx.v))
      return audio::resampled_len(len, audio::speed_rate(rate, k->percent / 100.0f), rate);
  return len;
}

// Frames a block render begins before the frames it gives: a second, or ten
// release times of the limiter, whose gain settles that slowly.
size_t pre_roll_of(const fx_app::PreviewKind& kind, size_t rate) {
  if (const auto* w = std::get_if<fx_app::preview::Win>(&kind))
    if (const auto* d = std::get_if<fx_ui::FxWin::Dyn>(&w->fx.v); d && d->tab == dsp::kLimiter)
      return size_t(double(rate) * std::clamp(double(d->p[d->tab].release_ms) / 100.0, 1.0, 30.0));
  return rate;
}

// Where a preview's source is read: a copy at hand, or a range of a document's
// planes lent to the worker.
struct Source {
  std::shared_ptr<const audio::Buffer> copy;
  editor::Lent lent;
  std::shared_ptr<editor::Reading> reading;
  size_t lo = 0, hi = 0;  // the range of the lent planes
  uint32_t rate = 44100;

  size_t len() const { return copy ? copy->len() : hi - lo; }
  // The largest |sample| of every channel, read where it lies a stretch at a
  // time; none once stopped or the planes were taken back.
  std::optional<float> peak(const std::function<bool()>& stopped) const {
    constexpr size_t kStretch = size_t(1) << 20;
    const audio::Plane* chans = copy ? copy->chans.data() : lent.chans;
    const size_t count = copy ? copy->chans.size() : lent.count, base = copy ? 0 : lo;
    float peak = 0;
    for (size_t c = 0; c < count; c++)
      for (size_t a = 0; a < len(); a += kStretch) {
        const audio::Reading::Hold held(copy ? nullptr : reading.get());
        if (!held || stopped()) return std::nullopt;
        const auto [mn, mx] = wave::block_peak(chans[c].data() + base + a, std::min(kStretch, len() - a));
        peak = std::max({peak, -mn, mx});
      }
    return peak;
  }
  // Frames [a, b) of the source, clamped; nothing once the planes were taken back.
  std::optional<audio::Buffer> read(size_t a, size_t b) const {
    b = std::min(b, len());
    a = std::min(a, b);
    audio::Buffer out;
    out.rate = rate;
    if (copy) {
      out.chans = audio::copy_range(*copy, a, b);
      return out;
    }
    const audio::Reading::Hold held(reading.get());
    if (!held) return std::nullopt;
    out = editor::copy_of(lent, lo + a, lo + b);
    if (out.chans.size() != lent.count) return std::nullopt;
    return out;
  }
};

// The preview's range of the current document: the selection, or ten seconds
// from the cursor (from its last frame when it stands at the end).
std::optional<std::pair<size_t, size_t>> source_range(const editor::Doc* d) {
  if (!d || d->buf.chans.empty() || d->len() == 0) return std::nullopt;
  const size_t n = d->len();
  size_t a, b;
  if (auto s = d->selection()) {
    std::tie(a, b) = *s;
  } else {
    a = std::min(d->cursor, n - 1);
    b = std::min(std::min(d->cursor, n) + size_t(10) * d->buf.rate, n);
  }
  return std::pair{std::min({a, b, n}), std::min(std::max(a, b), n)};
}

// The source of the current document for a worker: a short one copied here,
// a long one lent (or copied here when another reader holds the planes).
std::optional<Source> doc_source(editor::Doc* d) {
  const auto r = source_range(d);
  if (!r) return std::nullopt;
  Source s;
  s.rate = d->buf.rate;
  s.lo = r->first;
  s.hi = r->second;
  const size_t bytes = (s.hi - s.lo) * d->buf.chans.size() * sizeof(float);
  if (bytes > kCopyHereBytes && !d->read_by.r) {
    s.lent = editor::lend(d->buf);
    s.reading = std::make_shared<editor::Reading>();
    d->lend_to(s.reading);
    return s;
  }
  auto c = std::make_shared<audio::Buffer>();
  c->rate = d->buf.rate;
  c->chans = audio::copy_range(d->buf, s.lo, s.hi);
  s.copy = std::move(c);
  return s;
}

// The planes lent for `reading` go back to document `doc` (when it still has them).
void give_back(std::vector<editor::Doc>& docs, uint64_t doc, std::shared_ptr<editor::Reading>& reading) {
  if (!reading) return;
  const std::optional<size_t> at = app::find_doc(docs, doc);
  if (at && docs[*at].read_by.r == reading)
    docs[*at].take_back();
  else
    reading->take_back();
  reading.reset();
}

// Frames [lo, hi) of `b` as the engine plays them (left from channel 0, right
// from channel min(channels, 2) - 1) into `out`.
void put_frames(const audio::Buffer& b, size_t lo, size_t hi, engine::Frame* out) {
  if (b.chans.empty()) return std::fill(out, out + (hi - lo), engine::Frame{0.0f, 0.0f});
  const audio::Plane& l = b.chans[0];
  const audio::Plane& r = b.chans[std::min<size_t>(b.chans.size(), 2) - 1];
  for (size_t i = lo; i < hi; i++) out[i - lo] = {i < l.size() ? l[i] : 0.0f, i < r.size() ? r[i] : 0.0f};
}

}  // namespace

// What a preview's worker fills and the interface thread reads. Frames count
// from `from` on, round past the end to 0: `done` of them are final.
struct QuillonApp::PreviewStream {
  struct Made {
    std::atomic<bool> stop{false};
    std::atomic<size_t> done{0};
    std::mutex mu;
    std::condition_variable cv;
    // Under `mu`:
    size_t n = 0;
    uint32_t rate = 44100;
    engine::FramesRef first;                   // the first frames, before `all` is there
    std::shared_ptr<engine::Frames> all;       // every frame, filled as `done` grows
    std::shared_ptr<const audio::Buffer> dry;  // the source, once read
    std::optional<std::string> error;
    bool ended = false;
  };
  std::shared_ptr<Made> made = std::make_shared<Made>();
  fx_app::PreviewKind kind;
  std::string sig;
  size_t from = 0;
  uint64_t doc = 0;
  std::shared_ptr<editor::Reading> reading;  // the document's planes lent to the worker
  bool whole = false;                         // all of its frames are with the engine
  size_t src_len = 0;                         // frames of the source it is made from

  PreviewStream() = default;
  PreviewStream(const PreviewStream&) = delete;
  PreviewStream& operator=(const PreviewStream&) = delete;
  ~PreviewStream() { made->stop = true; }
};

namespace {

using Made = QuillonApp::PreviewStream::Made;

void end_with(Made& m, std::optional<std::string> error) {
  {
    std::lock_guard lk(m.mu);
    m.error = std::move(error);
    m.ended = true;
  }
  m.cv.notify_all();
  platform::wake::now();
}

// Frames [lo, hi) of Speed, read as if the source were at `read_rate`: read
// where the planes lie, each stretch needing only its own part of them.
template <class Stop>
Status resampled(const Source& src, const audio::Buffer* from_buf, uint32_t read_rate, uint32_t rate, size_t lo,
                 size_t hi, engine::Frame* out, const Stop& stop) {
  // Read where the planes lie: the frames [lo, hi) need only their own stretch of them.
  const audio::Reading::Hold held(from_buf || src.copy ? nullptr : src.reading.get());
  if (!held || stop()) return err(progress::STOPPED);
  const audio::Buffer* whole = from_buf ? from_buf : src.copy.get();
  std::vector<const float*> planes;
  for (size_t c = 0; c < (whole ? whole->chans.size() : src.lent.count); c++)
    planes.push_back(whole ? whole->chans[c].data() : src.lent.chans[c].data() + src.lo);
  const audio::Conformed at(planes.data(), planes.size(), src.len(), read_rate, planes.size(), uint32_t(rate));
  audio::Buffer wet;
  wet.chans.assign(planes.size(), audio::Plane(hi - lo));
  std::vector<float*> to;
  for (audio::Plane& p : wet.chans) to.push_back(p.data());
  at.read(lo, hi, to.data());
  put_frames(wet, 0, hi - lo, out);
  return {};
}

// The source's sound as it was, read whole unless it is at hand, handed to the
// stream; none when stopped.
template <class Read>
std::shared_ptr<const audio::Buffer> dry_of(Made& m, const Source& src, Read& read) {
  std::shared_ptr<const audio::Buffer> dry = src.copy;
  if (!dry) {
    std::optional<audio::Buffer> d = read(0, src.len());
    if (!d) return nullptr;
    dry = std::make_shared<const audio::Buffer>(std::move(*d));
  }
  {
    // A change of settings is made from it as soon as it is here.
    std::lock_guard lk(m.mu);
    m.dry = dry;
  }
  platform::wake::now();
  return dry;
}

// The preview made whole before it plays: effects that need all of the sound,
// and generators of no set length.
template <class Read>
void make_whole(const std::shared_ptr<Made>& m, const fx_app::PreviewKind& kind,
                const std::vector<plugins::PluginInfo>& list, const Source& src, gen_ui::Format gen, Read& read) {
  auto stopped = [&] { return m->stop.load(); };
  Result<audio::Buffer> wet = err(progress::STOPPED);
  std::shared_ptr<const audio::Buffer> dry = src.copy;
  if (const auto* g = std::get_if<fx_app::preview::Gen>(&kind)) {
    wet = gen_ui::generate(g->gen, gen.rate, gen.channels);
  } else {
    if (!dry) {
      std::optional<audio::Buffer> d = read(0, src.len());
      if (!d || stopped()) return end_with(*m, progress::STOPPED);
      dry = std::make_shared<const audio::Buffer>(std::move(*d));
    }
    wet = render_with(kind, list, *dry);
  }
  if (stopped()) return end_with(*m, progress::STOPPED);
  if (!wet) return end_with(*m, wet.error());
  if (wet->chans.empty()) wet->chans.resize(1);
  auto all = std::make_shared<engine::Frames>(engine::frames_of(*wet));
  {
    std::lock_guard lk(m->mu);
    m->n = all->size();
    m->rate = wet->rate;
    m->all = std::move(all);
    m->dry = std::move(dry);
    m->done = m->n;
  }
  return end_with(*m, std::nullopt);
}

// Part [a, b) of an effect that runs in order through the sound, from `dry`
// with the first frames' start and pre-roll (those come out the same), its
// frames copied out as the effect reports them done; the failure, if any.
std::optional<std::string> make_in_order(Made& mm, const fx_app::PreviewKind& kind,
                                         const std::vector<plugins::PluginInfo>& list, const audio::Buffer& dry,
                                         size_t a, size_t b, size_t had, size_t pre_roll, size_t& done,
                                         engine::Frame* out) {
  Made* m = &mm;
  // The same start and pre-roll as the first frames: those come out the same.
  const size_t pre = std::min(pre_roll, a);
  audio::Buffer tmp;
  tmp.rate = dry.rate;
  tmp.chans = audio::copy_range(dry, a - pre, b);
  const size_t len = tmp.len(), base = done - had;
  size_t got = had;  // frames of the part copied out
  auto copy_up_to = [&](size_t upto) {
    if (upto <= got) return;
    put_frames(tmp, pre + got, pre + upto, out + a + got);
    got = upto;
    m->done.store(base + got);
  };
  std::optional<std::string> failed;
  {
    progress::Scope finished([&](double f) {
      const size_t fin = std::min(size_t(f * double(len)), len);
      if (fin > pre) copy_up_to(fin - pre);
      return !m->stop.load();
    });
    Result<size_t> r = std::get<fx_app::preview::Win>(kind).fx.apply(tmp, 0, len, list);
    if (!r) failed = r.error();
  }
  if (m->stop.load()) return std::string(progress::STOPPED);
  if (failed) return failed;
  copy_up_to(b - a);
  done = base + (b - a);
  return std::nullopt;
}

// Makes the preview's frames, from `from` to the end and then from 0 up to `from`.
void make_stream(const std::shared_ptr<Made>& m, const fx_app::PreviewKind& kind,
                 const std::vector<plugins::PluginInfo>& list, const Source& src, size_t from, gen_ui::Format gen) {
  progress::Scope asked([m](double) { return !m->stop.load(); });
  const Way way = way_of(kind);
  auto stopped = [&] { return m->stop.load(); };
  // Reading the source also stops when the document wants its planes back.
  auto read = [&](size_t a, size_t b) {
    progress::Scope reading([&](double) { return !m->stop.load() && !(src.reading && src.reading->wanted()); });
    return src.read(a, b);
  };

  // A generator's sound, or the gain of Normalize, found before any sound.
  std::optional<dsp::GenStream> gs;
  std::optional<float> gain;
  if (const auto* g = std::get_if<fx_app::preview::Gen>(&kind)) {
    gs = gen_ui::generate_stream(g->gen, gen.rate, gen.channels);
    if (stopped()) return end_with(*m, progress::STOPPED);
  } else if (way == Way::Scaled) {
    const std::optional<float> peak = src.peak(stopped);
    if (!peak) return end_with(*m, progress::STOPPED);
    gain = audio::normalize_gain(*peak, std::get<fx_ui::FxWin::Normalize>(std::get<fx_app::preview::Win>(kind).fx.v).level_db);
  }

  if (way == Way::Whole || (gs && gs->len == 0)) return make_whole(m, kind, list, src, gen, read);

  const size_t rate = std::max<uint32_t>(gs ? gs->rate : src.rate, 1);
  const size_t n = gs ? gs->len : made_len(kind, src.len(), uint32_t(rate));
  // The rate Speed reads the source as if it were at.
  const uint32_t read_rate =
      way == Way::Resampled
          ? audio::speed_rate(uint32_t(rate), std::get<fx_ui::FxWin::Speed>(std::get<fx_app::preview::Win>(kind).fx.v).percent / 100.0f)
          : uint32_t(rate);
  const size_t pre_roll = way == Way::Blocks || way == Way::InOrder ? pre_roll_of(kind, rate) : 0;
  const size_t post_roll = way == Way::Blocks ? rate / 4 : 0;
  // Renders frames [lo, hi) of `from_buf` (or of the source), begun early and
  // ended late by the rolls; their frames go to `out`.
  auto block = [&](const audio::Buffer* from_buf, size_t lo, size_t hi, engine::Frame* out) -> Status {
    if (gs) {
      // Made in order from the start: generators begin at 0.
      put_frames(dsp::next(*gs, hi - lo), 0, hi - lo, out);
      return stopped() ? err(progress::STOPPED) : Status{};
    }
    if (way == Way::Resampled) return resampled(src, from_buf, read_rate, uint32_t(rate), lo, hi, out, stopped);
    const size_t pre = std::min(pre_roll, lo), post = std::min(post_roll, n - hi);
    std::optional<audio::Buffer> tmp;
    if (from_buf) {
      tmp.emplace();
      tmp->rate = from_buf->rate;
      tmp->chans = audio::copy_range(*from_buf, lo - pre, hi + post);
    } else {
      tmp = read(lo - pre, hi + post);
    }
    if (!tmp || stopped()) return err(progress::STOPPED);
    if (way == Way::Scaled) {
      if (gain)
        for (audio::Plane& p : tmp->chans)
          for (float& v : p) v *= *gain;
      put_frames(*tmp, 0, hi - lo, out);
      return {};
    }
    Result<audio::Buffer> wet = render_with(kind, list, *tmp);
    if (!wet) return wet.take_err();
    put_frames(*wet, pre, pre + (hi - lo), out);
    return {};
  };

  // The first second or two, from the source where it lies: the sound starts
  // with these while the rest is read and made.
  const size_t first_n = std::min(n - from, way == Way::InOrder ? 2 * rate : rate / 2);
  auto first = std::make_shared<engine::Frames>(first_n);
  if (Status st = block(nullptr, from, from + first_n, first->data()); !st) return end_with(*m, st.error());
  {
    std::lock_guard lk(m->mu);
    m->n = n;
    m->rate = uint32_t(rate);
    m->first = first;
    m->done = first_n;
  }
  platform::wake::now();

  const std::shared_ptr<const audio::Buffer> dry = dry_of(*m, src, read);
  if (!dry) return end_with(*m, progress::STOPPED);
  auto all = std::make_shared<engine::Frames>(n);
  std::copy(first->begin(), first->end(), all->begin() + ptrdiff_t(from));
  {
    std::lock_guard lk(m->mu);
    m->all = all;
  }
  if (stopped()) return end_with(*m, progress::STOPPED);

  engine::Frame* out = all->data();
  size_t done = first_n;  // frames final, counted from `from`
  const std::pair<size_t, size_t> parts[2] = {{from, n}, {0, from}};
  for (size_t k = 0; k < 2; k++) {
    const auto [a, b] = parts[k];
    if (a >= b) continue;
    // Frames of this part already made.
    const size_t had = k == 0 ? first_n : 0;
    if (way == Way::InOrder) {
      if (std::optional<std::string> failed = make_in_order(*m, kind, list, *dry, a, b, had, pre_roll, done, out))
        return end_with(*m, std::move(failed));
      continue;
    }
    size_t step = rate / 2;
    for (size_t lo = a + had; lo < b;) {
      if (fx_app::preview_part) fx_app::preview_part();
      step = std::min(step * 2, size_t(8) * rate);
      const size_t hi = std::min(b, lo + step);
      if (Status st = block(dry.get(), lo, hi, out + lo); !st) return end_with(*m, st.error());
      done += hi - lo;
      m->done.store(done);
      lo = hi;
    }
  }
  end_with(*m, std::nullopt);
}

// What the interface thread reads of a stream at once.
struct Seen {
  size_t n = 0, done = 0;
  uint32_t rate = 44100;
  engine::FramesRef first;
  std::shared_ptr<engine::Frames> all;
  std::shared_ptr<const audio::Buffer> dry;
  std::optional<std::string> error;
  bool ended = false, started = false;  // started: frames to play are there
};

Seen seen(const QuillonApp::PreviewStream& s) {
  Made& m = *s.made;
  Seen v;
  std::lock_guard lk(m.mu);
  v.done = m.done.load();
  v.n = m.n;
  v.rate = m.rate;
  v.first = m.first;
  v.all = m.all;
  v.dry = m.dry;
  v.error = m.error;
  v.ended = m.ended;
  v.started = m.first || m.all;
  return v;
}

void wait_end(const QuillonApp::PreviewStream& s) {
  std::unique_lock lk(s.made->mu);
  s.made->cv.wait(lk, [&] { return s.made->ended; });
}

// The stretch of made frames [lo, hi) that holds frame `at`, or none.
std::optional<std::pair<size_t, size_t>> made_round(const Seen& v, size_t from, size_t at) {
  if (v.n == 0) return std::nullopt;
  const size_t end1 = std::min(v.n, from + v.done);
  if (at >= from && at < end1) return std::pair{from, end1};
  const size_t end2 = from + v.done > v.n ? from + v.done - v.n : 0;
  if (at < end2) return std::pair{size_t(0), end2};
  return std::nullopt;
}

// Frames of a window round the play position that the preview hands over at a
// time: ten seconds, made in well under a millisecond.
size_t preview_window(uint32_t rate) { return size_t(10) * std::max<uint32_t>(rate, 1); }

}  // namespace

bool QuillonApp::preview_pending() const {
  return !preview.on && preview.stream && !preview.stream->whole && !seen(*preview.stream).started;
}

bool QuillonApp::preview_made() const {
  if (!preview.stream || preview.next) return false;
  const Seen v = seen(*preview.stream);
  return v.started && v.done >= v.n;
}

bool QuillonApp::feed_preview(PreviewStream& s, bool taking_over) {
  const Seen v = seen(s);
  if (!v.started || s.whole) return false;
  if (v.done >= v.n && v.all) {
    // Every frame is made: the engine plays them all, and a loop is seamless.
    free_frames(engine.replace(engine::FramesRef(v.all), v.n));
    s.whole = true;
    return true;
  }
  const engine::Engine::Window w = engine.window();
  const size_t at = w.pos > 0 ? size_t(w.pos) : 0;
  const auto round = made_round(v, s.from, at);
  if (!round) return false;  // not made yet: the old sound plays on, or play waits
  const size_t span = preview_window(v.rate);
  const size_t lo = std::max(round->first, at > span / 8 ? at - span / 8 : 0);
  const size_t hi = std::min(round->second, lo + span);
  const size_t have_hi = w.base + w.count;
  const bool inside = at >= w.base && at < have_hi;
  if (!taking_over && inside && !(hi > have_hi && at + span / 4 >= have_hi)) return false;
  engine::FramesRef frames;
  if (!v.all) {
    frames = v.first;  // it starts at `from`
    if (s.from + v.first->size() <= at) return false;
    free_frames(engine.swap(std::move(frames), s.from, v.n));
    return true;
  }
  frames = std::make_shared<const engine::Frames>(v.all->begin() + ptrdiff_t(lo), v.all->begin() + ptrdiff_t(hi));
  free_frames(engine.swap(std::move(frames), lo, v.n));
  return true;
}

std::shared_ptr<QuillonApp::PreviewStream> QuillonApp::spawn_stream(const fx_app::PreviewKind& kind, size_t from) {
  Source src;
  auto s = std::make_shared<PreviewStream>();
  s->kind = kind;
  s->sig = fx_app::signature(kind);
  s->from = from;
  if (std::holds_alternative<fx_app::preview::Gen>(kind)) {
    auto placeholder = std::make_shared<audio::Buffer>();  // not read by the generator
    placeholder->rate = 44100;
    placeholder->chans.resize(1);
    src.copy = std::move(placeholder);
    s->from = 0;
  } else if (preview.dry && preview.stream) {
    src.copy = preview.dry;  // a change of settings: the source as it was read
    src.rate = preview.dry->rate;
    s->doc = preview.stream->doc;
  } else {
    editor::Doc* d = current();
    std::optional<Source> got = doc_source(d);
    if (!got) return nullptr;
    src = std::move(*got);
    s->doc = d->id;
    s->reading = src.reading;
    preview.doc = d->id;
    preview.lo = src.lo;
  }
  s->src_len = src.len();
  if (s->from >= made_len(kind, src.len(), src.rate)) s->from = 0;
  const gen_ui::Format gen = gen_ui::target_format(current() ? &current()->buf : nullptr);
  platform::background::spawn([m = s->made, kind, list = plugin_list.plugins, src = std::move(src), from = s->from, gen] {
    make_stream(m, kind, list, src, from, gen);
  });
  return s;
}

namespace {
// The before/after render on a thread of its own; its result lands between frames.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<audio::Buffer>> out;
  std::optional<audio::Buffer> dry;
  bool ended = false;
  std::atomic<bool> stop{false};
};
}  // namespace

struct QuillonApp::PreviewJob {
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  std::string key;
  uint64_t doc = 0;
  std::shared_ptr<editor::Reading> reading;
  PreviewJob() = default;
  PreviewJob(const PreviewJob&) = delete;
  PreviewJob& operator=(const PreviewJob&) = delete;
  // The thread holds copies of all it reads; it is not waited for.
  ~PreviewJob() { slot->stop = true; }
};

bool QuillonApp::poll_previews(bool wait) {
  bool landed = false;
  // Play of a document or of the session took the engine: the preview is over.
  if (preview.started && playback.playing != app::Playing::Nothing) {
    preview.on = false;
    stop_preview();
  }
  if (wait) {
    if (preview.stream) wait_end(*preview.stream);
    if (preview.next) wait_end(*preview.next);
  }
  // A change of settings takes over once its frames reach the play position.
  if (preview.next) {
    const Seen v = seen(*preview.next);
    if (v.error) {
      // Tried again after the gap; the sound that plays stays, made on from
      // where it plays when it was left unfinished for the change.
      give_back(docs, preview.next->doc, preview.next->reading);
      preview.next.reset();
      landed = true;
      if (preview.on && preview.stream && !preview.stream->whole) {
        const Seen old = seen(*preview.stream);
        if (old.done < old.n) {
          const double pos = engine.pos();
          preview.next = spawn_stream(preview.stream->kind, pos > 0 ? size_t(pos) : 0);
          if (preview.next) preview.next->sig = preview.stream->sig;
        }
      }
    } else if (!preview.on) {
      preview.stream = std::move(preview.next);
      preview.sig = preview.stream->sig;
      landed = true;
    } else if (feed_preview(*preview.next, true)) {
      if (preview.stream) platform::background::let_go(std::move(preview.stream));
      preview.stream = std::move(preview.next);
      preview.sig = preview.stream->sig;
      landed = true;
    }
  }
  if (PreviewStream* s = preview.stream.get()) {
    const Seen v = seen(*s);
    if (!preview.on && !s->whole && !preview.started) {
      if (v.error) {
        if (*v.error != progress::STOPPED) status = *v.error;
        give_back(docs, s->doc, s->reading);
        preview.stream.reset();
        return true;
      }
      if (v.started) {
        play_preview();
        landed = true;
      }
    } else if (preview.on) {
      landed = feed_preview(*s, false) || landed;
      if (v.error && !s->whole && !preview.next) {
        // Its source was taken back (the document changed) or its render
        // failed part way: what was made has played, and the preview ends.
        if (*v.error != progress::STOPPED) status = *v.error;
        stop_preview();
        return true;
      }
    }
    if (preview.stream && v.dry && preview.dry != v.dry) preview.dry = v.dry;
    // Once read, the document's planes go back to it.
    if (preview.stream && (v.dry || v.ended)) give_back(docs, preview.stream->doc, preview.stream->reading);
  }
  if (preview.before_after_job) {
    PreviewJob& j = *preview.before_after_job;
    std::unique_lock lk(j.slot->mu);
    if (wait) j.slot->cv.wait(lk, [&] { return j.slot->ended; });
    if (j.slot->ended) {
      std::optional<Result<audio::Buffer>> r = std::move(j.slot->out);
      std::optional<audio::Buffer> dry = std::move(j.slot->dry);
      lk.unlock();
      give_back(docs, j.doc, j.reading);
      std::string key = std::move(j.key);
      preview.before_after_job.reset();
      landed = true;
      if (r && *r && dry) preview.before_after.emplace(std::move(key), std::move(*dry), std::move(**r));
    }
  }
  return landed;
}

void QuillonApp::stop_preview() {
  // Renders under way are stopped, their hosts killed; the planes they read go
  // back once the stretch they are reading ends.
  for (PreviewStream* s : {preview.stream.get(), preview.next.get()})
    if (s) s->made->stop = true;
  if (preview.before_after_job) preview.before_after_job->slot->stop = true;
  if (preview.stream) give_back(docs, preview.stream->doc, preview.stream->reading);
  if (preview.next) give_back(docs, preview.next->doc, preview.next->reading);
  if (preview.before_after_job) give_back(docs, preview.before_after_job->doc, preview.before_after_job->reading);
  if (preview.stream) platform::background::let_go(std::move(preview.stream));
  if (preview.next) platform::background::let_go(std::move(preview.next));
  preview.stream.reset();
  preview.next.reset();
  preview.before_after_job.reset();
  if (preview.on) engine.stop();
  preview.on = false;
  preview.started = false;
  preview.dry.reset();
  preview.sig.clear();
}

std::optional<audio::Buffer> QuillonApp::preview_source() const {
  const editor::Doc* d = current();
  const auto r = source_range(d);
  if (!r) return std::nullopt;
  audio::Buffer dry;
  dry.rate = d->buf.rate;
  dry.chans = audio::copy_range(d->buf, r->first, r->second);
  return dry;
}

std::optional<size_t> QuillonApp::preview_frame() {
  if (!preview.on || !preview.doc || !preview.stream || !engine.is_playing()) return std::nullopt;
  const editor::Doc* d = current();
  if (!d || d->id != preview.doc) return std::nullopt;
  double pos = std::max(engine.pos(), 0.0);
  // A preview of a new length (speed, stretch) plays through its source at its own pace.
  const size_t n = seen(*preview.stream).n;
  if (n > 0 && n != preview.stream->src_len) pos = pos * double(preview.stream->src_len) / double(n);
  return std::min(preview.lo + size_t(pos), d->len());
}

Result<audio::Buffer> QuillonApp::render_preview(const fx_app::PreviewKind& kind, const audio::Buffer& dry) {
  if (const auto* g = std::get_if<fx_app::preview::Gen>(&kind)) {
    const gen_ui::Format f = gen_ui::target_format(current() ? &current()->buf : nullptr);
    return gen_ui::generate(g->gen, f.rate, f.channels);
  }
  return render_with(kind, plugin_list.plugins, dry);
}

void QuillonApp::play_preview() {
  PreviewStream& s = *preview.stream;
  const Seen v = seen(s);
  if (playback.playing != app::Playing::Nothing && engine.is_playing()) stop();
  if (v.done >= v.n && v.all) {
    free_frames(engine.play(engine::FramesRef(v.all), v.rate, s.from, v.n, preview.loop));
    s.whole = true;
  } else {
    free_frames(engine.play(v.first, s.from, v.n, v.rate, s.from, v.n, preview.loop));
  }
  playback.playing = app::Playing::Nothing;
  preview.on = true;
  preview.started = true;
  if (engine.err) {
    status = *engine.err;
    engine.err.reset();
    preview.on = false;
  }
  preview.sig = s.sig;
  if (v.dry) preview.dry = v.dry;
}

void QuillonApp::toggle_preview(const fx_app::PreviewKind& kind) {
  // A second press stops the preview, or the render it waits for.
  if (preview.on || preview_pending()) {
    stop_preview();
    return;
  }
  stop_preview();
  preview.doc = 0;
  if (!std::holds_alternative<fx_app::preview::Gen>(kind) && !source_range(current())) {
    status = i18n::tr("Open a sound to preview the effect");
    return;
  }
  preview.stream = spawn_stream(kind, 0);
  preview.at = host.clock();
}

void QuillonApp::live_preview(const fx_app::PreviewKind& kind) {
  // One render at a time: a change made meanwhile is picked up once it lands.
  if (!preview.on || preview.next || !preview.stream) return;
  if (fx_app::signature(kind) == preview.sig) return;
  const auto now = host.clock();
  if (now - preview.at < kRenderGap || !preview.dry) return;
  // A failed render is tried again after the same gap, not on every frame.
  preview.at = now;
  const double pos = engine.pos();
  preview.next = spawn_stream(kind, pos > 0 ? size_t(pos) : 0);
  // What is made of the old sound plays on until the change takes over; its
  // worker gives way to the change's.
  if (preview.next) preview.stream->made->stop = true;
}

void QuillonApp::before_after_step(const fx_ui::FxWin& settings) {
  editor::Doc* d = current();
  if (!d) {
    preview.before_after.reset();
    return;
  }
  const auto [lo, hi] = d->selection().value_or(editor::FrameRange{0, d->len()});
  std::string key = fmt::format("{}|{}|{}|({}, {})|{}", settings.text(), cur, d->len(), lo, hi, d->cursor);
  if (preview.before_after && std::get<0>(*preview.before_after) == key) return;
  if (preview.before_after_job) {
    if (preview.before_after_job->key == key) return;  // it lands soon
    if (host.clock() - preview.before_after_at < kRenderGap) return;
    // Made for settings no longer shown.
    give_back(docs, preview.before_after_job->doc, preview.before_after_job->reading);
    preview.before_after_job.reset();
  }
  const auto now = host.clock();
  // The last render (or failed attempt) is recent: a later frame picks the change up.
  if (now - preview.before_after_at < kRenderGap) return;
  const auto range = source_range(d);
  if (!range) {
    preview.before_after.reset();
    return;
  }
  std::optional<Source> src;
  if (preview.dry && preview.doc == d->id && preview.lo == range->first &&
      preview.dry->len() == range->second - range->first) {
    // The preview's source is this range: the pair is made from it.
    src.emplace();
    src->copy = preview.dry;
    src->rate = preview.dry->rate;
  } else {
    // Another reader holds the planes of a long range for a moment: a later frame lends them.
    const size_t bytes = (range->second - range->first) * d->buf.chans.size() * sizeof(float);
    if (bytes > kCopyHereBytes && d->read_by.r) return;
    src = doc_source(d);
  }
  preview.before_after_at = now;
  auto j = std::make_shared<PreviewJob>();
  j->key = std::move(key);
  j->doc = d->id;
  j->reading = src->reading;
  const fx_app::PreviewKind kind = fx_app::preview::Win{settings};
  platform::background::spawn([slot = j->slot, kind, list = plugin_list.plugins, src = std::move(*src)] {
    std::optional<Result<audio::Buffer>> r;
    std::optional<audio::Buffer> dry;
    {
      progress::Scope scope(
          [slot, rd = src.reading](double) { return !slot->stop.load() && !(rd && rd->wanted()); });
      dry = src.copy ? std::optional<audio::Buffer>(*src.copy) : src.read(0, src.len());
      if (dry) r.emplace(render_with(kind, list, *dry));
    }
    {
      std::lock_guard lk(slot->mu);
      slot->out = std::move(r);
      slot->dry = std::move(dry);
      slot->ended = true;
    }
    slot->cv.notify_all();
    platform::wake::now();
  });
  preview.before_after_job = std::move(j);
}

void QuillonApp::live_level_step() {
  if (!preview.on) {
    dyn_views::set_live_peak(std::nullopt);
    return;
  }
  const auto pk = engine.peak();
  const float m = std::max(pk[0], pk[1]);
  dyn_views::set_live_peak(m <= 0.000001f ? -120.0f : 20.0f * std::log10(m));
  if (layout.ui_frame) layout.ui_frame->request_repaint_after(0.04);
}
