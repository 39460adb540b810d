/*
 * Decides which speaker each segment of a sound belongs to. detect converts the sound to mono,
 * features turns each segment into a row of numbers, and the rows are scaled and clustered by
 * average distance. A given speaker count goes to agglomerate; otherwise choose tries several
 * counts and keeps the one that silhouette rates best. Segments too short or too quiet for a row
 * take the label of the segment before them.
 */
#include "speech/diarize.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>

#include "core/wave_fft.h"

namespace diarize {

namespace {

// N_BINS is N_FFT / 2 + 1, the bins that are distinct for real input. The constants 16000 and 512
// written out further down must agree with RATE and N_FFT.
constexpr size_t N_FFT = 512, N_BINS = 257, HOP = 160, N_FILT = 26, N_CEP = 13;

// Orders floats by their bits: for a negative number the lower 31 bits are flipped, so -2 sorts
// before -1. Unlike plain <, this also gives NaN a fixed place, which std::sort needs to stay well
// defined.
bool total_less(float a, float b) {
  auto key = [](float f) {
    int32_t i = std::bit_cast<int32_t>(f);
    return i ^ int32_t(uint32_t(i >> 31) >> 1);
  };
  return key(a) < key(b);
}

double distance(const Row& a, const Row& b) {
  const size_t m = std::min(a.size(), b.size());
  double s = 0;
  for (size_t i = 0; i < m; ++i) {
    const double d = double(a[i]) - double(b[i]);
    s += d * d;
  }
  return std::sqrt(s);
}

// Labels from cluster ids (each the cluster's earliest row): the rank of the id
// among the live ones, which is the cluster's position in the list.
std::vector<unsigned> labels_of(const std::vector<size_t>& owner, const std::vector<char>& live) {
  // With live ids 0, 3 and 5 the ranks are 0, 1 and 2. An owner is always a live id, since cluster
  // redirects the members of a merged cluster.
  std::vector<unsigned> rank(live.size(), 0);
  unsigned r = 0;
  for (size_t i = 0; i < live.size(); ++i)
    if (live[i]) rank[i] = r++;
  std::vector<unsigned> out(owner.size());
  for (size_t i = 0; i < owner.size(); ++i) out[i] = rank[owner[i]];
  return out;
}

// Clusters rows down to `lowest` clusters, calling `at(count, labels)` whenever
// the count reaches one in [lowest, highest].
template <class At>
void cluster(const std::vector<Row>& rows, size_t n, size_t lowest, size_t highest, At at) {
  // A cluster's id is its earliest row. sums holds the total distance between two clusters instead
  // of the mean, so a merge needs only additions. Memory grows with n squared, and lowest must be
  // at least 1.
  std::vector<size_t> owner(n);
  std::vector<char> live(n, 1);
  std::vector<double> size(n, 1.0), sums(n * n, 0.0);
  std::vector<std::vector<size_t>> members(n);
  for (size_t i = 0; i < n; ++i) {
    owner[i] = i;
    members[i] = {i};
    for (size_t j = i + 1; j < n; ++j) sums[i * n + j] = sums[j * n + i] = distance(rows[i], rows[j]);
  }
  auto link = [&](size_t a, size_t b) { return sums[a * n + b] / (size[a] * size[b]); };
  // Per cluster, the smallest linkage to a later cluster and where it is (first
  // on ties, as a scan in list order finds it).
  std::vector<double> best(n, INFINITY);
  std::vector<size_t> best_at(n, SIZE_MAX);
  auto rescan = [&](size_t a) {
    best[a] = INFINITY;
    best_at[a] = SIZE_MAX;
    for (size_t c = a + 1; c < n; ++c)
      if (live[c]) {
        const double l = link(a, c);
        if (best_at[a] == SIZE_MAX || l < best[a]) {
          best[a] = l;
          best_at[a] = c;
        }
      }
  };
  for (size_t a = 0; a < n; ++a) rescan(a);

  size_t count = n;
  // The starting state counts too, when n itself is in the wanted range.
  if (count <= highest && count >= lowest) at(count, labels_of(owner, live));
  while (count > lowest) {
    size_t a = SIZE_MAX;
    // The strict comparison leaves ties with the earliest cluster.
    for (size_t c = 0; c < n; ++c)
      if (live[c] && best_at[c] != SIZE_MAX && (a == SIZE_MAX || best[c] < best[a])) a = c;
    // best_at points only to later clusters, so b > a, and the merged cluster keeps the id of its
    // earliest row.
    const size_t b = best_at[a];
    for (size_t m : members[b]) owner[m] = a;
    members[a].insert(members[a].end(), members[b].begin(), members[b].end());
    members[b].clear();
    live[b] = 0;
    size[a] += size[b];
    // Row b can still be read although b is no longer live. If c is 4 from a and 6 from b, all
    // single rows, the new sum is 10 and the linkage 10 / 2 = 5.
    for (size_t c = 0; c < n; ++c)
      if (live[c] && c != a) sums[a * n + c] = sums[c * n + a] = sums[a * n + c] + sums[b * n + c];
    rescan(a);
    // Clusters after b point further on, to neither a nor b, so their stored minimum still holds.
    // An earlier one needs a full rescan only if it pointed at a or b.
    for (size_t c = 0; c < b; ++c) {
      if (!live[c] || c == a) continue;
      if (best_at[c] == a || best_at[c] == b) {
        rescan(c);
      } else if (c < a) {
        const double l = link(c, a);
        // On a tie the lower id wins, as it would in a rescan.
        if (best_at[c] == SIZE_MAX || l < best[c] || (l == best[c] && a < best_at[c])) {
          best[c] = l;
          best_at[c] = a;
        }
      }
    }
    --count;
    if (count <= highest && count >= lowest) at(count, labels_of(owner, live));
  }
}

}  // namespace

// 28 edges for 26 filters, evenly spaced on the mel scale from 80 to 7600 Hz and rounded to FFT
// bins. The first is 80 / 16000 * 512 = 2.56, so bin 3, and the last is bin 243.
std::vector<uint32_t> edge_bins() {
  const float lo = 2595.0f * std::log10(1.0f + 80.0f / 700.0f);
  const float hi = 2595.0f * std::log10(1.0f + 7600.0f / 700.0f);
  std::vector<uint32_t> bins(28);
  for (size_t i = 0; i < 28; ++i) {
    const float mel = lo + (hi - lo) * float(i) / 27.0f;
    float f = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
    // Sets both ends exactly, free of rounding from the trip to mel and back.
    if (i == 0) f = 80.0f;
    if (i == 27) f = 7600.0f;
    bins[i] = uint32_t(std::lround(f / 16000.0f * 512.0f));
  }
  return bins;
}

// Each filter is a triangle that rises from edge m to edge m + 1 and falls to edge m + 2. The
// first has edges 3, 5 and 7, so bins 4, 5 and 6 get weights 0.5, 1 and 0.5; zero weights are not
// stored.
std::vector<Filter> filterbank() {
  const std::vector<uint32_t> e = edge_bins();
  std::vector<Filter> bank(N_FILT);
  for (size_t m = 0; m < N_FILT; ++m) {
    const uint32_t lo = e[m], c = e[m + 1], hi = e[m + 2];
    for (uint32_t b = lo; b <= std::min<uint32_t>(hi, 256); ++b) {
      // The width is at least 1, so edges that round to the same bin cannot cause a division by
      // zero.
      const float w = b <= c ? float(b - lo) / float(std::max<uint32_t>(c - lo, 1))
                             : float(hi - b) / float(std::max<uint32_t>(hi - c, 1));
      if (w > 0) bank[m].emplace_back(b, w);
    }
  }
  return bank;
}

// Builds a row of 13 cepstral means, 13 halved deviations and one pitch value. Nothing is returned
// for a segment under 2048 samples or with fewer than 4 loud frames. The bank is passed in so that
// detect builds it once.
std::optional<Row> features(const audio::Plane& x, double start, double end,
                            const std::vector<Filter>& bank) {
  const size_t n = x.size();
  auto frame_of = [n](double t) {
    // Times before the start or past the end are clamped to the sound.
    const double v = std::trunc(t * RATE);
    return v <= 0 ? size_t(0) : v >= double(n) ? n : size_t(v);
  };
  const size_t s0 = frame_of(start), e0 = frame_of(end);
  // 2048 samples give 10 windows, so the median taken below has values to work on.
  if (e0 < s0 + 2048) return std::nullopt;

  float win[N_FFT];
  for (size_t k = 0; k < N_FFT; ++k)
    win[k] = 0.5f - 0.5f * std::cos(float(k) * 6.2831855f * 0.001953125f);
  float dct[N_CEP][N_FILT];
  // Starting at i + 1 leaves out the constant term, which would mostly measure how loud the
  // segment is.
  for (size_t i = 0; i < N_CEP; ++i)
    for (size_t m = 0; m < N_FILT; ++m)
      dct[i][m] = std::cos(float(i + 1) * 3.1415927f * (float(m) + 0.5f) / 26.0f);

  std::vector<float> energy, pitches;
  std::vector<std::array<float, N_CEP>> ceps;
  float re[N_FFT], im[N_FFT];
  for (size_t st = s0; st + N_FFT <= e0; st += HOP) {
    const float* f = x.data() + st;
    float sq = 0;
    for (size_t i = 0; i < N_FFT; ++i) sq += f[i] * f[i];
    energy.push_back(sq / float(N_FFT));
    for (size_t i = 0; i < N_FFT; ++i) {
      re[i] = f[i] * win[i];
      im[i] = 0;
    }
    wave::fft(re, im, N_FFT);
    float pw[N_BINS];
    for (size_t k = 0; k < N_BINS; ++k) pw[k] = re[k] * re[k] + im[k] * im[k];
    float lm[N_FILT];
    for (size_t m = 0; m < N_FILT; ++m) {
      if (bank[m].empty()) {
        // The logarithm of 1e-10, the value a filter with no power gets below.
        lm[m] = -23.02585f;
        continue;
      }
      float s = 0;
      for (auto [b, w] : bank[m]) s += w * pw[b];
      lm[m] = std::log(s + 1e-10f);
    }
    std::array<float, N_CEP> c{};
    for (size_t i = 0; i < N_CEP; ++i) {
      float s = 0;
      for (size_t m = 0; m < N_FILT; ++m) s += lm[m] * dct[i][m];
      c[i] = s;
    }
    ceps.push_back(c);
    // Near silence has no usable pitch, and this also keeps sq from being zero in the division.
    if (sq >= 1e-6f) {
      float best = 0;
      size_t lag = 0;
      // Lags 40 to 228 cover 400 Hz down to about 70 Hz. Dividing by the frame's energy makes r
      // comparable between loud and quiet frames; a peak of 0.45 or less counts as unvoiced. A
      // best lag of 100 gives 160 Hz.
      for (size_t d = 40; d <= 228; ++d) {
        float r = 0;
        for (size_t i = 0; i + d < N_FFT; ++i) r += f[i] * f[i + d];
        r /= sq;
        if (r > best) {
          best = r;
          lag = d;
        }
      }
      if (best > 0.45f && lag) pitches.push_back(16000.0f / float(lag));
    }
  }

  std::vector<float> sorted = energy;
  std::sort(sorted.begin(), sorted.end(), total_less);
  // Loud means at least half the median energy, so pauses inside a segment do not blur its
  // averages.
  const float thr = 0.5f * sorted[sorted.size() / 2];
  // A frame with next to nothing in it is never loud, so a silent stretch gets no
  // fingerprint (it would otherwise stand out as a speaker of its own).
  std::vector<size_t> loud;
  for (size_t i = 0; i < energy.size(); ++i)
    if (energy[i] >= thr && energy[i] * float(N_FFT) >= 1e-6f) loud.push_back(i);
  if (loud.size() < 4) return std::nullopt;

  Row row(FEATURES, 0.0f);
  const float cnt = float(loud.size());
  for (size_t i = 0; i < N_CEP; ++i) {
    float s = 0;
    for (size_t f : loud) s += ceps[f][i];
    const float mean = s / cnt;
    float v = 0;
    for (size_t f : loud) v += (ceps[f][i] - mean) * (ceps[f][i] - mean);
    row[i] = mean;
    row[N_CEP + i] = std::sqrt(v / cnt) * 0.5f;
  }
  if (!pitches.empty()) {
    std::sort(pitches.begin(), pitches.end(), total_less);
    // The logarithm makes equal pitch ratios equal distances: an octave is about 5.5. The median
    // resists single frames with a wrong lag. Without any voiced frame the value stays 0.
    row[26] = 8.0f * std::log(pitches[pitches.size() / 2]);
  }
  return row;
}

// The lowest and highest counts are equal, so the callback fires once. A k of 0 counts as 1, and a
// k above n leaves each row on its own.
std::vector<unsigned> agglomerate(const std::vector<Row>& rows, size_t n, size_t k) {
  const size_t want = std::max<size_t>(k, 1);
  std::vector<unsigned> out(n, 0);
  if (n == 0) return out;
  cluster(rows, n, std::min(want, n), std::min(want, n),
          [&](size_t, std::vector<unsigned> l) { out = std::move(l); });
  return out;
}

// Applies the same merge rule as cluster but works out each linkage from the rows on every pass,
// which is far slower. bb lies after ba, so erasing it leaves ba in place and the list in order of
// earliest row.
std::vector<unsigned> agglomerate_plain(const std::vector<Row>& rows, size_t n, size_t k) {
  std::vector<std::vector<size_t>> cl(n);
  for (size_t i = 0; i < n; ++i) cl[i] = {i};
  while (cl.size() > std::max<size_t>(k, 1)) {
    double best = INFINITY;
    size_t ba = 0, bb = 1;
    for (size_t a = 0; a < cl.size(); ++a)
      for (size_t b = a + 1; b < cl.size(); ++b) {
        double s = 0;
        for (size_t i : cl[a])
          for (size_t j : cl[b]) s += distance(rows[i], rows[j]);
        const double l = s / (double(cl[a].size()) * double(cl[b].size()));
        if (l < best) {
          best = l;
          ba = a;
          bb = b;
        }
      }
    cl[ba].insert(cl[ba].end(), cl[bb].begin(), cl[bb].end());
    cl.erase(cl.begin() + ptrdiff_t(bb));
  }
  std::vector<unsigned> out(n, 0);
  for (size_t c = 0; c < cl.size(); ++c)
    for (size_t i : cl[c]) out[i] = unsigned(c);
  return out;
}

// Averages (b - a) / max(a, b), where a is a row's mean distance to its own cluster and b that to
// the nearest other one. With a = 1 and b = 4 a row scores 0.75.
double silhouette(const std::vector<Row>& rows, const std::vector<unsigned>& labels) {
  const size_t n = labels.size();
  if (n == 0) return 0;
  const size_t k = size_t(*std::max_element(labels.begin(), labels.end())) + 1;
  if (k <= 1) return 0;
  double total = 0;
  std::vector<double> sum(k);
  std::vector<size_t> cnt(k);
  for (size_t f = 0; f < n; ++f) {
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(cnt.begin(), cnt.end(), 0);
    for (size_t i = 0; i < n; ++i)
      if (i != f) {
        sum[labels[i]] += distance(rows[f], rows[i]);
        ++cnt[labels[i]];
      }
    const unsigned own = labels[f];
    // A row alone in its cluster adds 0 but still counts in n, so splitting into single rows does
    // not pay.
    if (cnt[own] == 0) continue;
    const double a = sum[own] / double(cnt[own]);
    double b = FLT_MAX;
    bool other = false;
    for (size_t l = 0; l < k; ++l)
      if (l != own && cnt[l] > 0) {
        b = std::min(b, sum[l] / double(cnt[l]));
        other = true;
      }
    if (other) total += (b - a) / std::max({a, b, 1e-6});
  }
  return total / double(n);
}

std::vector<unsigned> choose(const std::vector<Row>& rows, bool plain) {
  const size_t n = rows.size();
  std::vector<unsigned> best(n, 0);
  if (n <= 1) return best;
  // A split must score above 0.12, or all rows stay with one speaker. Two rows therefore always
  // share a label, since splitting them scores 0.
  double score = 0.12;
  const size_t top = std::min<size_t>(n, 6);
  // One clustering run passes through every count from `top` down to 2; the
  // labellings are compared in rising count order, as separate runs would be.
  std::vector<std::vector<unsigned>> levels(top + 1);
  if (plain) {
    for (size_t p = 2; p <= top; ++p) levels[p] = agglomerate_plain(rows, n, p);
  } else {
    cluster(rows, n, 2, top, [&](size_t c, std::vector<unsigned> l) { levels[c] = std::move(l); });
  }
  for (size_t p = 2; p <= top; ++p) {
    const double s = silhouette(rows, levels[p]);
    // Strictly greater, so on equal scores the smaller count stays.
    if (s > score) {
      score = s;
      best = levels[p];
    }
  }
  return best;
}

std::vector<unsigned> detect(const audio::Buffer& buf,
                             const std::vector<std::pair<double, double>>& segments,
                             unsigned speakers) {
  if (segments.empty()) return {};
  const audio::Buffer mono = buf.conform(1, RATE);
  const audio::Plane& x = mono.chans[0];
  const std::vector<Filter> bank = filterbank();
  // Position j holds the segment that row j came from, as some segments give no row.
  std::vector<size_t> with_row;
  std::vector<Row> rows;
  for (size_t i = 0; i < segments.size(); ++i)
    if (auto r = features(x, segments[i].first, segments[i].second, bank)) {
      with_row.push_back(i);
      rows.push_back(std::move(*r));
    }
  std::vector<std::optional<unsigned>> per(segments.size());
  if (!rows.empty()) {
    const size_t n = rows.size();
    // Brings each column to mean 0 and deviation 1, so that columns with large numbers do not rule
    // the distance.
    for (size_t j = 0; j < rows[0].size(); ++j) {
      double mu = 0;
      for (const Row& r : rows) mu += r[j];
      mu /= double(n);
      double var = 0;
      for (const Row& r : rows) var += (r[j] - mu) * (r[j] - mu);
      double sd = std::sqrt(var / double(n));
      // A column with equal values, as with a single row, becomes 0 instead of dividing by zero.
      if (sd <= 0.001) sd = 0.001;
      for (Row& r : rows) r[j] = float((r[j] - mu) / sd);
    }
    const std::vector<unsigned> labels =
        speakers > 0 ? agglomerate(rows, n, std::min<size_t>(n, speakers)) : choose(rows);
    // Speakers are numbered in the order they are first heard: a label's number is its position in
    // order.
    std::vector<unsigned> order;
    for (size_t i = 0; i < n; ++i) {
      auto it = std::find(order.begin(), order.end(), labels[i]);
      if (it == order.end()) order.push_back(labels[i]);
      per[with_row[i]] = unsigned(std::find(order.begin(), order.end(), labels[i]) - order.begin());
    }
  }
  std::vector<unsigned> out(segments.size(), 0);
  // Fills the gaps from the left; those before the first known segment get 0. Labels none, 0,
  // none, 1 become 0, 0, 0, 1.
  for (size_t i = 0; i < segments.size(); ++i)
    out[i] = per[i] ? *per[i] : (i ? out[i - 1] : 0);
  return out;
}

}  // namespace diarize
