// The render and input callbacks, and the recording store they append to.
// Both run on the device layer's real-time threads: no allocation (the
// recording store draws on chunks handed over in advance), one lock per buffer.
#include <algorithm>
#include <cmath>
#include <new>

#include "core/engine.h"
#include "core/numeric.h"

namespace engine {

// ---- Recording store ----

void free_chunks(std::unique_ptr<RecStore::Chunk> list) {
  while (list) {
    // Unlinking the rest first leaves the chunk with a null `next`, so its destructor has no chain
    // to recurse through, however long the take.
    std::unique_ptr<RecStore::Chunk> next = std::move(list->next);
    list.reset();
    list = std::move(next);
  }
}

std::unique_ptr<RecStore::Chunk> make_chunks(size_t count) {
  std::unique_ptr<RecStore::Chunk> list;
  for (size_t i = 0; i < count; i++) {
    // Without parentheses after the type the samples stay uninitialized: only those that push()
    // has written may be read.
    std::unique_ptr<RecStore::Chunk> c(new RecStore::Chunk);
    c->next = std::move(list);
    list = std::move(c);
  }
  return list;
}

// The member initializers have already made this store empty, so the assignment finds no old
// chunks to free.
RecStore::RecStore(RecStore&& o) noexcept { *this = std::move(o); }

RecStore& RecStore::operator=(RecStore&& o) noexcept {
  if (this == &o) return *this;
  // Moving over a non-empty list would destroy it recursively, one level per chunk, so the old
  // lists are freed by loop first.
  free_chunks(std::move(head));
  free_chunks(std::move(spare));
  len = std::exchange(o.len, 0);
  head = std::move(o.head);
  // Chunks stay where they are on the heap, so the raw `tail` and `read_chunk` pointers stay valid
  // here. They are nulled in `o`, which no longer owns what they point to.
  tail = std::exchange(o.tail, nullptr);
  tail_used = std::exchange(o.tail_used, 0);
  chunks = std::exchange(o.chunks, 0);
  spare = std::move(o.spare);
  spare_count = std::exchange(o.spare_count, 0);
  callback_allocs = std::exchange(o.callback_allocs, 0);
  dropped = std::exchange(o.dropped, 0);
  read_chunk = std::exchange(o.read_chunk, nullptr);
  read_base = std::exchange(o.read_base, 0);
  return *this;
}

RecStore::~RecStore() {
  free_chunks(std::move(head));
  free_chunks(std::move(spare));
}

void RecStore::push(float v) {
  // A full tail is only replaced when the next sample comes: sample 16384 fills the first chunk,
  // sample 16385 links the second.
  if (!tail || tail_used == CHUNK) {
    std::unique_ptr<Chunk> c;
    if (spare) {
      c = std::move(spare);
      // This also nulls `c->next`, so the new tail ends the recorded list and doesn't drag the
      // spares along.
      spare = std::move(c->next);
      spare_count--;
    } else {
      // The UI thread fell behind with spare chunks: one fixed-size allocation,
      // still no copying of what was recorded.
      c.reset(new (std::nothrow) Chunk);
      if (!c) {
        // Tail and length are untouched, so the next sample simply tries again.
        dropped++;
        return;
      }
      callback_allocs++;
    }
    Chunk* raw = c.get();
    if (tail)
      tail->next = std::move(c);
    else
      head = std::move(c);
    tail = raw;
    tail_used = 0;
    chunks++;
  }
  tail->data[tail_used++] = v;
  len++;
}

void RecStore::clear() {
  // The chunks are about to be refilled with other samples, so a remembered read place would be
  // stale.
  read_chunk = nullptr;
  read_base = 0;
  if (head) {
    // Linking the old spares behind the tail recycles the whole take without walking it.
    tail->next = std::move(spare);
    spare = std::move(head);
    spare_count += chunks;
  }
  tail = nullptr;
  tail_used = 0;
  chunks = 0;
  len = 0;
}

void RecStore::add_spare(std::unique_ptr<Chunk> list, size_t count) {
  if (!list) return;
  Chunk* last = list.get();
  while (last->next) last = last->next.get();
  // The walk above covers the new list, not the spares already here. `count` must match that
  // list's length, since it is added unchecked.
  last->next = std::move(spare);
  spare = std::move(list);
  spare_count += count;
}

std::vector<float> RecStore::to_vector() const {
  std::vector<float> out;
  out.reserve(len);
  for (const Chunk* c = head.get(); c; c = c->next.get()) {
    size_t n = c == tail ? tail_used : CHUNK;
    out.insert(out.end(), c->data, c->data + n);
  }
  return out;
}

void RecStore::read_from(size_t from, size_t to, std::vector<float>& out) {
  to = std::min(to, len);
  if (from >= to) return;
  const Chunk* c = head.get();
  size_t base = 0;
  // The links only run forward, so the remembered chunk helps only when it starts at or before
  // `from`; otherwise the walk begins at the head.
  if (read_chunk && read_base <= from) {
    c = read_chunk;
    base = read_base;
  }
  // For `from` = 40000 this stops at base 32768, and copying starts at offset 7232 of that chunk.
  while (c && base + CHUNK <= from) {
    c = c->next.get();
    base += CHUNK;
  }
  for (size_t at = from; c && at < to; c = c->next.get(), base += CHUNK) {
    // `n` is an end offset within the chunk, not a count. `to - base` can't wrap, because `base`
    // <= `at` < `to`.
    const size_t n = std::min(c == tail ? tail_used : CHUNK, to - base);
    out.insert(out.end(), c->data + (at - base), c->data + n);
    at = base + n;
    read_chunk = c;
    read_base = base;
  }
}

std::vector<float> RecStore::release() {
  std::vector<float> out;
  out.reserve(len);
  // Each chunk is freed once copied, so a long take is never held twice.
  while (head) {
    size_t n = head.get() == tail ? tail_used : CHUNK;
    out.insert(out.end(), head->data, head->data + n);
    std::unique_ptr<Chunk> next = std::move(head->next);
    head = std::move(next);
  }
  // The chunk `tail` pointed to is freed by now; left set, the next push() would write into it.
  tail = nullptr;
  tail_used = 0;
  chunks = 0;
  len = 0;
  read_chunk = nullptr;
  read_base = 0;
  return out;
}

RecStore RecStore::take() {
  RecStore r;
  // The chunk remembered here leaves with the take. The `dropped` and `callback_allocs` counts
  // stay with this store.
  read_chunk = nullptr;
  read_base = 0;
  r.len = std::exchange(len, 0);
  r.head = std::move(head);
  r.tail = std::exchange(tail, nullptr);
  r.tail_used = std::exchange(tail_used, 0);
  r.chunks = std::exchange(chunks, 0);
  return r;
}

// ---- Render callback ----

void render_locked(Shared& s, double out_rate, uint16_t channels, float* out, size_t count) {
  if (channels == 0) audio::fatal("audio output stream with no channels");
  if (!s.playing) {
    std::fill(out, out + count, 0.0f);
    s.peak = {0.0f, 0.0f};
    return;
  }
  // Source frames per output frame: a 22050 Hz sound on a 44100 Hz device at speed 1 moves 0.5, at
  // speed -2 it moves -1.
  const double step = (double(s.src_rate) / out_rate) * s.speed;
  const float gain = s.volume;
  double p = s.pos;
  // A second reference keeps the sound alive for the whole buffer; the state
  // still holds its own, so this never frees it here.
  const FramesRef hold = s.data;
  const Frame* d = hold ? hold->data() : nullptr;
  const size_t n = hold ? hold->size() : 0;
  const size_t base = s.base;
  // Only a window of the sound at hand: past it, play waits in silence.
  const bool window = base > 0 || base + n < s.len;
  float peak_l = 0.0f, peak_r = 0.0f;

  for (size_t k = 0; k < count; k += channels) {
    float* fr = out + k;
    const size_t avail = std::min<size_t>(channels, count - k);
    if (step >= 0 && p >= s.end) {
      if (s.looping && s.loop_start < s.end) {
        p = s.loop_start;
      } else {
        // `p` stays put, so the remaining frames of this buffer come back to this branch and are
        // silenced too.
        s.playing = false;
        std::fill(fr, fr + avail, 0.0f);
        continue;
      }
    } else if (step < 0 && p <= 0) {
      if (s.looping && s.end > 0) {
        // A backward loop always runs from the end down to 0.
        p = s.end - 1;
      } else {
        p = 0;
        s.playing = false;
        std::fill(fr, fr + avail, 0.0f);
        continue;
      }
    }
    const double rel = p - double(base);
    // Interpolation needs the following frame as well. With base 1000, n 500 and len 5000,
    // position 1499 waits because frame 1500 is not at hand; were len 1500, it would play. `p`
    // doesn't advance, so sound resumes at the same spot after a swap.
    if (window && (rel < 0 || (rel + 1 >= double(n) && (base + n < s.len || rel >= double(n))))) {
      std::fill(fr, fr + avail, 0.0f);
      continue;
    }
    const size_t i = num::to_usize(rel);
    // The play range may reach past the data; those frames are silent, yet the position still
    // advances.
    const Frame a = i < n ? d[i] : Frame{0.0f, 0.0f};
    const Frame b = i < n && i + 1 < n ? d[i + 1] : a;
    const float f = float(rel - double(i));
    // Linear interpolation: 0.2 and 0.6 at fraction 0.25 give 0.3 before the gain.
    const float l = ((b[0] - a[0]) * f + a[0]) * gain;
    const float r = ((b[1] - a[1]) * f + a[1]) * gain;
    if (channels == 1) {
      fr[0] = (l + r) * 0.5f;
    } else {
      fr[0] = l;
      if (avail > 1) fr[1] = r;
      for (size_t c = 2; c < avail; c++) fr[c] = 0.0f;
    }
    // Peaks are taken after the volume but before any mono fold.
    peak_l = num::fmax_nan(peak_l, std::fabs(l));
    peak_r = num::fmax_nan(peak_r, std::fabs(r));
    p += step;
  }
  s.pos = p;
  s.peak = {peak_l, peak_r};
}

void render(SharedBox& sh, double out_rate, uint16_t channels, float* out, size_t count) {
  std::lock_guard lk(sh.mu);
  render_locked(sh.st, out_rate, channels, out, count);
}

// ---- Input callback ----

void input_locked(Shared& s, uint16_t channels, const float* in, size_t count) {
  if (channels == 0) audio::fatal("audio input stream with no channels");
  if (!s.recording) return;
  float level = 0.0f;
  const float div = float(channels);
  for (size_t k = 0; k < count; k += channels) {
    const size_t avail = std::min<size_t>(channels, count - k);
    // Negative zero is the exact identity of float addition, so a sample of -0.0 keeps its sign.
    float sum = -0.0f;
    for (size_t c = 0; c < avail; c++) sum += in[k + c];
    // In stereo, a lone last sample of 0.8 is stored as 0.4.
    const float v = sum / div;  // the full count, also for a short last frame
    s.rec.push(v);
    // A NaN sample fails this comparison and leaves the level alone.
    if (std::fabs(v) > level) level = std::fabs(v);
  }
  s.rec_level = level;
}

void input(SharedBox& sh, uint16_t channels, const float* in, size_t count) {
  std::lock_guard lk(sh.mu);
  input_locked(sh.st, channels, in, count);
}

}  // namespace engine
