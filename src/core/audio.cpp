#include "core/audio.h"

#include "base/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/i18n.h"
#include "base/progress.h"

namespace audio {

void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

bool Reading::begin() {
  std::lock_guard lk(mu_);
  reading_ = !wanted_;
  return reading_;
}

bool Reading::wanted() const {
  std::lock_guard lk(mu_);
  return wanted_;
}

void Reading::let_go() {
  {
    std::lock_guard lk(mu_);
    reading_ = false;
  }
  cv_.notify_all();
}

void Reading::take_back() {
  std::unique_lock lk(mu_);
  wanted_ = true;
  cv_.wait(lk, [this] { return !reading_; });
}

size_t Buffer::bytes() const {
  size_t n = 0;
  for (const Plane& p : chans) n += p.size() * sizeof(float);
  return n;
}

std::vector<Plane> copy_range(const Buffer& b, size_t lo, size_t hi) {
  std::vector<Plane> out;
  out.reserve(b.chans.size());
  for (const Plane& p : b.chans) {
    if (p.size() < hi || lo > hi) fatal("buffer plane shorter than its range");
    out.emplace_back(p.begin() + lo, p.begin() + hi);
  }
  return out;
}

Buffer Buffer::slice(size_t a, size_t b) const {
  size_t n = len();
  size_t lo = std::min(std::min(a, b), n);
  size_t hi = std::min(std::max(a, b), n);
  Buffer out;
  out.rate = rate;
  out.chans = copy_range(*this, lo, hi);
  return out;
}

void Buffer::insert(size_t at, const Buffer& other) {
  Buffer conv = other.conform(chans.size(), rate);
  size_t pos = chans.empty() ? 0 : std::min(at, len());
  size_t n = std::min(chans.size(), conv.chans.size());
  for (size_t i = 0; i < n; i++) {
    Plane& p = chans[i];
    const Plane& src = conv.chans[i];
    p.insert(p.begin() + pos, src.begin(), src.end());
  }
}

namespace {

// Result frames are made in batches: their source positions are worked out once
// for every channel.
constexpr size_t kBatch = 1024;

// floor(p) as an index. For the positions of interpolation (p >= 0, far below
// 2^63) truncation gives the floor without a call into the maths library.
inline size_t floor_index(double p) {
  if (p >= 0 && p < 9.0e18) return size_t(int64_t(p));
  const double fl = std::floor(p);
  return fl >= double(SIZE_MAX) ? SIZE_MAX : size_t(fl);
}

// Source positions of result frames [i0, i0 + n): whole frame and fraction.
void positions(double ratio, size_t i0, size_t n, size_t* k, float* f) {
  size_t t = 0;
#if defined(__SSE2__)
  if (ratio > 0 && double(i0 + n) < 9.0e15 && ratio * double(i0 + n) < 2147483647.0) {
    // Two frames at a time: frame numbers counted in doubles (exact below 2^53)
    // and positions that fit 32 bits; the same operations as below, so the same
    // bits.
    const __m128d r = _mm_set1_pd(ratio), two = _mm_set1_pd(2.0);
    __m128d x = _mm_set_pd(double(i0 + 1), double(i0));
    for (; t + 2 <= n; t += 2, x = _mm_add_pd(x, two)) {
      const __m128d p = _mm_mul_pd(r, x);
      const __m128i whole = _mm_cvttpd_epi32(p);
      const __m128 frac = _mm_cvtpd_ps(_mm_sub_pd(p, _mm_cvtepi32_pd(whole)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(k + t), _mm_unpacklo_epi32(whole, _mm_setzero_si128()));
      _mm_storel_pi(reinterpret_cast<__m64*>(f + t), frac);
    }
  }
#endif
  for (; t < n; t++) {
    const double p = ratio * double(i0 + t);
    k[t] = floor_index(p);
    f[t] = float(p - double(k[t]));
  }
}

// Interpolates a plane whose frame `base` is s[0] and which ends at frame n:
// past its end a frame reads as 0, and its last frame is held.
void lerp(const float* s, size_t base, size_t n, const size_t* k, const float* f, size_t cnt, float* out) {
  if (cnt > 0 && n > 0 && k[cnt - 1] < n - 1) {  // positions only grow: every pair is inside
    for (size_t t = 0; t < cnt; t++) {
      const float s0 = s[k[t] - base], s1 = s[k[t] + 1 - base];
      out[t] = s0 + (s1 - s0) * f[t];
    }
    return;
  }
  for (size_t t = 0; t < cnt; t++) {
    const size_t kk = k[t];
    const float s0 = kk < n ? s[kk - base] : 0.0f;
    const float s1 = (kk < n && kk + 1 < n) ? s[kk + 1 - base] : s0;
    out[t] = s0 + (s1 - s0) * f[t];
  }
}

// The mono mix of source frames [lo, hi): every plane's sample divided by the
// plane count, added in channel order; a plane that has ended (at ends[c])
// adds nothing.
void mix_mono(const float* const* src, const size_t* ends, size_t count, size_t base, size_t lo, size_t hi,
              float* out) {
  std::fill(out, out + (hi - lo), 0.0f);
  const float div = float(count);
  for (size_t c = 0; c < count; c++) {
    const float* p = src[c];
    const size_t end = std::min(hi, ends[c]);
    for (size_t m = lo; m < end; m++) out[m - lo] += p[m - base] / div;
  }
}

}  // namespace

Plane resample_plane(const Plane& src, double ratio, size_t new_len) {
  Plane out(new_len);
  size_t k[kBatch];
  float f[kBatch];
  for (size_t i0 = 0; i0 < new_len; i0 += kBatch) {
    const size_t n = std::min(kBatch, new_len - i0);
    positions(ratio, i0, n, k, f);
    lerp(src.data(), 0, src.size(), k, f, n, out.data() + i0);
  }
  return out;
}

size_t source_frame(double ratio, size_t i) { return ratio > 0 ? floor_index(ratio * double(i)) : i; }

void convert_frames(const float* const* src, size_t count, size_t base, size_t end, double ratio, size_t chans,
                    size_t lo, size_t hi, float* const* out, const size_t* ends) {
  if (hi <= lo || chans == 0) return;
  const bool mix = chans == 1 && count != 1;
  if (!mix && count == 0) return;
  // Without ends of their own every plane ends with the sound.
  std::vector<size_t> same;
  if (!ends) {
    same.assign(count, end);
    ends = same.data();
  }
  if (ratio <= 0) {
    if (mix) {
      mix_mono(src, ends, count, base, lo, hi, out[0]);
    } else {
      for (size_t o = 0; o < chans; o++) {
        const size_t c = std::min(o, count - 1), stop = std::clamp(ends[c], lo, hi);
        std::copy(src[c] + (lo - base), src[c] + (stop - base), out[o]);
      }
    }
    return;
  }
  size_t k[kBatch];
  float f[kBatch];
  std::vector<float> mono;
  // A mix reads at most about this many source frames per batch.
  const size_t batch = mix ? std::clamp(size_t(65536.0 / ratio), size_t(1), kBatch) : kBatch;
  for (size_t i0 = lo; i0 < hi;) {
    const size_t n = std::min(batch, hi - i0);
    positions(ratio, i0, n, k, f);
    if (mix) {
      const size_t a = std::min(k[0], end), z = std::min(k[n - 1] + 2, end);
      mono.resize(z - a);
      mix_mono(src, ends, count, base, a, z, mono.data());
      lerp(mono.data(), a, end, k, f, n, out[0] + (i0 - lo));
    } else {
      for (size_t o = 0; o < std::min(chans, count); o++) lerp(src[o], base, ends[o], k, f, n, out[o] + (i0 - lo));
      for (size_t o = count; o < chans; o++)  // the last source channel again
        std::copy(out[count - 1] + (i0 - lo), out[count - 1] + (i0 - lo) + n, out[o] + (i0 - lo));
    }
    i0 += n;
  }
}

Conformed::Conformed(const float* const* src, size_t count, size_t len, uint32_t rate, size_t chans,
                     uint32_t to_rate)
    : src_(src, src + count), src_len_(len), chans_(chans), rate_(to_rate) {
  mix_ = chans == 1 && count != 1;
  resample_ = rate != to_rate;
  if (resample_ && rate != 0 && to_rate != 0) ratio_ = double(rate) / double(to_rate);
  // As conform: nothing from no planes but a mix (of silence), nothing at a rate of 0.
  len_ = chans == 0 || (count == 0 && !mix_) ? 0 : resampled_len(len, rate, to_rate);
}

const float* const* Conformed::view(size_t lo, size_t hi, Block& b) const {
  b.at.assign(chans_, nullptr);
  if (src_.empty() && !mix_) return b.at.data();  // no frames to view
  if (!mix_ && !resample_) {
    for (size_t o = 0; o < chans_; o++) b.at[o] = src_[std::min(o, src_.size() - 1)] + lo;
    return b.at.data();
  }
  const size_t n = hi - lo;
  b.room.resize(n * chans_);
  std::vector<float*> out(chans_);
  for (size_t o = 0; o < chans_; o++) out[o] = b.room.data() + o * n, b.at[o] = out[o];
  read(lo, hi, out.data());
  return b.at.data();
}

void Conformed::read(size_t lo, size_t hi, float* const* out) const {
  convert_frames(src_.data(), src_.size(), 0, src_len_, resample_ ? ratio_ : 0.0, chans_, lo, hi, out);
}

Convert::Convert(size_t from_chans, uint32_t from_rate, size_t chans, uint32_t rate)
    : from_chans_(from_chans), from_rate_(from_rate) {
  out.rate = rate;
  out.chans.assign(chans, Plane{});
  if (from_rate != rate && from_rate != 0 && rate != 0) ratio_ = double(from_rate) / double(rate);
}

void Convert::reserve(size_t frames) {
  const size_t n = from_rate_ == out.rate ? frames : resampled_len(frames, from_rate_, out.rate);
  for (Plane& p : out.chans) p.reserve(n);
}

void Convert::produce(const std::vector<Plane>& src, size_t base, size_t end, size_t len) {
  const size_t want = out.chans.size();
  const bool mix = want == 1 && from_chans_ != 1;
  if (end <= next_ || want == 0 || (!mix && from_chans_ == 0)) return;
  const bool same_rate = from_rate_ == out.rate;
  std::vector<const float*> at(src.size());
  std::vector<size_t> ends(src.size());
  for (size_t c = 0; c < src.size(); c++) at[c] = src[c].data(), ends[c] = base + src[c].size();
  // Made a few batches at a time in a small room, then appended: the planes
  // grow without being zero-filled first.
  constexpr size_t kRoom = 8 * kBatch;
  room_.resize(want * kRoom);
  std::vector<float*> into(want);
  for (size_t o = 0; o < want; o++) into[o] = room_.data() + o * kRoom;
  for (size_t i0 = next_; i0 < end; i0 += kRoom) {
    const size_t n = std::min(kRoom, end - i0);
    convert_frames(at.data(), src.size(), base, len, same_rate ? 0.0 : ratio_, want, i0, i0 + n, into.data(),
                   ends.data());
    for (size_t o = 0; o < want; o++) {
      // At the same rate a copied plane is as long as its source.
      size_t m = n;
      if (same_rate && !mix) {
        const size_t e = ends[std::min(o, from_chans_ - 1)];
        m = e > i0 ? std::min(n, e - i0) : 0;
      }
      out.chans[o].insert(out.chans[o].end(), into[o], into[o] + m);
    }
  }
  next_ = end;
}

void Convert::take(const std::vector<Plane>& src, size_t base, size_t sure) {
  sure_ = std::max(sure_, sure);
  if (from_rate_ == out.rate) {
    produce(src, base, sure_, sure_);
    return;
  }
  if (from_rate_ == 0 || out.rate == 0 || sure_ < 2) return;
  // Result frame i is decided once source frames floor(ratio × i) and the one
  // after it are in, and once the sound is sure to be long enough to have it.
  auto decided = [&](size_t i) { return floor_index(ratio_ * double(i)) + 1 < sure_; };
  size_t end = std::max(next_, size_t(double(sure_ - 1) / ratio_));
  while (end > next_ && !decided(end - 1)) --end;
  while (decided(end)) ++end;
  produce(src, base, std::min(end, resampled_len(sure_, from_rate_, out.rate)), sure_);
}

size_t Convert::needed_from() const {
  if (from_rate_ == out.rate) return next_;
  if (from_rate_ == 0 || out.rate == 0) return sure_;
  return std::min(floor_index(ratio_ * double(next_)), sure_);
}

Buffer Convert::finish(const std::vector<Plane>& src, size_t base) {
  const size_t len = src.empty() ? 0 : base + src[0].size();
  if (out.chans.size() == 1 && from_chans_ != 1)
    for (const Plane& p : src)
      if (base + p.size() > len) fatal("buffer plane longer than plane 0");
  if (from_rate_ == out.rate) {
    size_t end = len;
    if (out.chans.size() != 1 || from_chans_ == 1)  // copies: each plane as long as its source
      for (const Plane& p : src) end = std::max(end, base + p.size());
    produce(src, base, end, len);
  } else if (from_rate_ != 0 && out.rate != 0) {
    produce(src, base, resampled_len(len, from_rate_, out.rate), len);
  }
  return std::move(out);
}

size_t Intake::frames() const {
  if (planes.empty()) return 0;
  size_t n = planes[0].size();
  for (const Plane& p : planes) n = std::min(n, p.size());
  return base + n;
}

void Intake::settle() {
  if (!conv) return;
  const size_t have = frames();
  conv->take(planes, base, have > hold ? have - hold : 0);
  // Let go in large steps: each step moves the frames still held.
  constexpr size_t kStep = size_t(1) << 16;
  const size_t from = conv->needed_from();
  if (from < base + kStep) return;
  for (Plane& p : planes) p.erase(p.begin(), p.begin() + ptrdiff_t(from - base));
  base = from;
}

void Intake::cut(size_t n) {
  if (n < base) fatal("sound cut before what was converted");
  for (Plane& p : planes)
    if (base + p.size() > n) p.resize(n - base);
}

Buffer Intake::finish(uint32_t rate) {
  if (conv) {
    Buffer b = conv->finish(planes, base);
    planes.clear();
    conv.reset();
    return b;
  }
  Buffer b;
  b.chans = std::move(planes);
  b.rate = rate;
  return b;
}

Result<Buffer> convert(const Buffer& b, size_t chans, uint32_t rate) {
  const uint64_t frames = b.rate == rate ? b.len() : resampled_len(b.len(), b.rate, rate);
  const uint64_t width = uint64_t(chans) * sizeof(float);
  QTRY(check_memory(width && frames > UINT64_MAX / width ? UINT64_MAX : frames * width));
  Convert c(b.channels(), b.rate, chans, rate);
  c.reserve(b.len());
  size_t shortest = b.len();
  for (const Plane& p : b.chans) shortest = std::min(shortest, p.size());
  constexpr size_t kStep = size_t(1) << 18;
  for (size_t sure = kStep; sure < shortest; sure += kStep) {
    c.take(b.chans, 0, sure);
    if (!progress::report(sure, shortest)) return err(progress::STOPPED);
  }
  return c.finish(b.chans, 0);
}

size_t resampled_len(size_t len, uint32_t from, uint32_t to) {
  if (from == to) return len;
  if (from == 0 || to == 0) return 0;
  double ratio = double(from) / double(to);
  double n = std::round(double(len) / ratio);
  return n >= double(SIZE_MAX) ? SIZE_MAX : size_t(n);
}

uint64_t memory_budget() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  uint64_t budget = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : UINT64_MAX;
  struct rlimit lim {};
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    // The room left under the limit: the limit less the address space in use.
    uint64_t used = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      unsigned long long vm = 0;
      if (std::fscanf(f, "%llu", &vm) == 1) used = vm * uint64_t(page > 0 ? page : 4096);
      std::fclose(f);
    }
    const uint64_t cap = uint64_t(lim.rlim_cur);
    budget = std::min(budget, cap > used ? cap - used : 0);
  }
  return budget;
}

void prefer_large_pages(Plane& p) {
  constexpr uintptr_t kLarge = uintptr_t(2) << 20;
  const auto lo = (reinterpret_cast<uintptr_t>(p.data()) + kLarge - 1) & ~(kLarge - 1);
  const auto hi = (reinterpret_cast<uintptr_t>(p.data() + p.capacity())) & ~(kLarge - 1);
  if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

void take_pages(std::vector<Plane*> planes, size_t from, size_t to) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = uintptr_t(2) << 20, kPiece = uintptr_t(16) << 20;
  struct Span {
    uintptr_t lo, hi;
  };
  std::vector<Span> spans;
  size_t bytes = 0;
  for (Plane* p : planes) {
    // Whole large pages inside the room: the edges are left to the first touch.
    const size_t a = std::min(from, p->capacity()), b = std::min(to, p->capacity());
    const auto lo = (reinterpret_cast<uintptr_t>(p->data() + a) + kPage - 1) & ~(kPage - 1);
    const auto hi = reinterpret_cast<uintptr_t>(p->data() + b) & ~(kPage - 1);
    for (uintptr_t at = lo; at < hi; at += kPiece) spans.push_back({at, std::min(hi, at + kPiece)});
    bytes += (b - std::min(a, b)) * sizeof(float);
  }
  parallel::each_block(spans.size(), parallel::threads_for(bytes), [&](size_t i) {
    (void)madvise(reinterpret_cast<void*>(spans[i].lo), spans[i].hi - spans[i].lo, MADV_POPULATE_WRITE);
  });
#else
  (void)planes;
#endif
}

Status check_memory(uint64_t bytes) {
  if (bytes <= memory_budget()) return {};
  const double gb = double(bytes) / 1e9;
  return errf("{} ({:.1f} {})", i18n::tr("Not enough memory to open this file"), gb, i18n::tr("GB needed"));
}

std::vector<Plane> Buffer::resample(uint32_t new_rate) const {
  std::vector<Plane> out;
  out.reserve(chans.size());
  if (new_rate == 0 || rate == 0) {
    // Nothing meaningful to interpolate: keep the plane count, no frames.
    for (size_t i = 0; i < chans.size(); i++) out.emplace_back();
    return out;
  }
  double ratio = double(rate) / double(new_rate);
  size_t new_len = resampled_len(len(), rate, new_rate);
  for (const Plane& p : chans) out.push_back(resample_plane(p, ratio, new_len));
  return out;
}

Buffer Buffer::conform(size_t want, uint32_t new_rate) const {
  Convert c(chans.size(), rate, want, new_rate);
  c.reserve(len());
  return c.finish(chans, 0);
}

}  // namespace audio
