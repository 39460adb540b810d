// Speaker detection: a 27-value voice fingerprint per sentence (cepstral
// statistics and median pitch), grouped bottom-up by average linkage.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/audio.h"

namespace diarize {

inline constexpr uint32_t RATE = 16000;
inline constexpr size_t FEATURES = 27;

using Filter = std::vector<std::pair<uint32_t, float>>;  // (bin of 257, weight)
// 26 triangular mel filters from 80 Hz to 7600 Hz over a 512-point spectrum.
std::vector<Filter> filterbank();
// The 28 edge bins the filters are built on.
std::vector<uint32_t> edge_bins();

using Row = std::vector<float>;
// The fingerprint of samples [start, end) seconds of a 16 kHz plane; nothing
// when the stretch is under 128 ms or has fewer than 4 loud frames.
std::optional<Row> features(const audio::Plane& x, double start, double end,
                            const std::vector<Filter>& bank);

// Average-linkage clustering down to max(k, 1) clusters; one label per row,
// numbered by each cluster's earliest row. The sums of distances between
// clusters are kept and updated on every merge.
std::vector<unsigned> agglomerate(const std::vector<Row>& rows, size_t n, size_t k);
// The same clustering recomputing every distance at every merge; the reference
// the kept-sums form is checked and timed against.
std::vector<unsigned> agglomerate_plain(const std::vector<Row>& rows, size_t n, size_t k);
// Mean silhouette of a labelling (0 with fewer than two labels).
double silhouette(const std::vector<Row>& rows, const std::vector<unsigned>& labels);
// The automatic choice: the labelling for 2..min(n, 6) clusters with the best
// silhouette above 0.12, else one speaker. `plain` picks the reference clustering.
std::vector<unsigned> choose(const std::vector<Row>& rows, bool plain = false);

// One speaker number per (start, end) segment in seconds, counted from 0 in order
// of first appearance; `speakers` 0 chooses the count. The buffer has a channel.
std::vector<unsigned> detect(const audio::Buffer& buf,
                             const std::vector<std::pair<double, double>>& segments,
                             unsigned speakers);

}  // namespace diarize
