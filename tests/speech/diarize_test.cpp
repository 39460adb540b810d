/*
 * Checks speaker detection from its parts up to the whole. The filterbank and the clustering are
 * compared with fixed values, and the faster clustering with the plain one on random rows. The
 * last test joins synthesized sentences in two voices into one recording and expects a speaker
 * number for each time segment.
 */
#include "speech/diarize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "platform/process.h"

namespace fs = std::filesystem;

TEST(Diarize, FilterbankBins) {
  const std::vector<uint32_t> want = {3,  5,  7,  10, 13, 16, 20,  24,  28,  33,  38,  43,  49,  56,
                                      63, 70, 79, 88, 98, 109, 121, 135, 149, 165, 182, 201, 221, 243};
  EXPECT_EQ(diarize::edge_bins(), want);
  const std::vector<diarize::Filter> bank = diarize::filterbank();
  // The 28 edges give 26 filters, as filter m runs from edge m to edge m + 2 and overlaps its
  // neighbours. The first lies between bins 3 and 7 and so may use only bins 4 to 6.
  ASSERT_EQ(bank.size(), 26u);
  for (size_t m = 0; m < bank.size(); ++m) {
    ASSERT_FALSE(bank[m].empty());
    for (auto [b, w] : bank[m]) {
      EXPECT_GT(b, want[m]);  // the edges themselves have weight 0
      EXPECT_LT(b, want[m + 2]);
      EXPECT_GT(w, 0.0f);
      EXPECT_LE(w, 1.0f);
    }
  }
}

TEST(Diarize, FewRowsAndLargeCounts) {
  const std::vector<diarize::Row> one = {{1, 2, 3}};
  EXPECT_EQ(diarize::choose(one), std::vector<unsigned>{0});
  EXPECT_EQ(diarize::agglomerate(one, 1, 4), std::vector<unsigned>{0});
  // Two rows: each alone in its cluster scores 0, so one speaker stays.
  const std::vector<diarize::Row> two = {{0, 0}, {50, 50}};
  EXPECT_EQ(diarize::choose(two), (std::vector<unsigned>{0, 0}));
  const std::vector<diarize::Row> three = {{9, 9}, {0, 0}, {9, 8}};
  // Asking for more clusters than there are rows leaves each row alone.
  EXPECT_EQ(diarize::agglomerate(three, 3, 10), (std::vector<unsigned>{0, 1, 2}));
  // Rows 0 and 2 are one unit apart and merge first. Labels are numbered by first appearance,
  // which gives 0, 1, 0.
  EXPECT_EQ(diarize::agglomerate(three, 3, 2), (std::vector<unsigned>{0, 1, 0}));
  // A count of zero behaves like one, and all rows join.
  EXPECT_EQ(diarize::agglomerate(three, 3, 0), (std::vector<unsigned>{0, 0, 0}));
}

// The clustering that keeps running sums must give the same labels as the plain version, which
// serves as the reference here.
TEST(Diarize, KeptSumsGiveThePlainLabels) {
  std::mt19937 rng(44);
  std::normal_distribution<float> g(0, 1);
  std::vector<diarize::Row> rows(200, diarize::Row(27));
  for (size_t i = 0; i < rows.size(); ++i)
    for (float& v : rows[i]) v = g(rng) + float(i % 3) * 1.5f;  // loose groups
  // Covers both ends: 199 clusters from 200 rows take a single merge, and one cluster takes 199,
  // where errors in the kept sums would have the longest time to build up.
  for (size_t k : {1, 2, 5, 17, 199})
    EXPECT_EQ(diarize::agglomerate(rows, rows.size(), k),
              diarize::agglomerate_plain(rows, rows.size(), k))
        << k;
  EXPECT_EQ(diarize::choose(rows), diarize::choose(rows, true));
}

// Six sentences, two voices far apart in pitch, alternating; a short segment and
// a silent one take the speaker before them.
TEST(Diarize, TwoVoices) {
  const fs::path dir = fs::temp_directory_path() / ("q44_dia_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const char* lines[6] = {"The weather is quite pleasant this morning in the valley.",
                          "I would like a cup of tea with some milk please.",
                          "Our train leaves the station at half past seven.",
                          "Please remember to close the windows before you go.",
                          "The library opens again on Monday after the holiday.",
                          "We planted tomatoes and beans in the garden last spring."};
  audio::Buffer all;
  all.chans.resize(1);
  std::vector<std::pair<double, double>> segs;
  // Appends zeros and depends on all.rate, so the rate of the first sentence must be set before
  // the first call.
  auto silence = [&](double secs) { all.chans[0].resize(all.len() + size_t(secs * all.rate), 0.0f); };
  for (int i = 0; i < 6; ++i) {
    const std::string wav = (dir / (std::to_string(i) + ".wav")).string();
    auto r = platform::process::run(
        {"espeak-ng", "-v", i % 2 ? "en+f4" : "en+m3", "-w", wav, lines[i]});
    ASSERT_TRUE(r.ok() && r->status == 0);
    Result<audio::Buffer> b = audio::load_buffer(wav);
    ASSERT_TRUE(b.ok()) << b.error();
    if (i == 0) {
      all.rate = b->rate;
      silence(0.5);
    }
    // Samples are appended without resampling; another rate would shift the pitch and the segment
    // times.
    ASSERT_EQ(b->rate, all.rate);
    const double start = all.seconds();
    all.chans[0].insert(all.chans[0].end(), b->chans[0].begin(), b->chans[0].end());
    segs.emplace_back(start, all.seconds());
    if (i == 1) {
      // The segment covers 0.5 s of the 0.6 s of silence added next, so it contains no speech at
      // all.
      segs.emplace_back(all.seconds(), all.seconds() + 0.5);  // silent: no loud frames
      silence(0.6);
    }
    silence(0.3);
  }
  fs::remove_all(dir);
  // Nobody speaks before this one, and it is expected to get speaker 0.
  segs.insert(segs.begin(), {0.0, 0.05});  // too short
  // After the insertion above, index 3 is the silent segment, and this one starts at the same
  // time. Both follow the second sentence and must take speaker 1.
  segs.insert(segs.begin() + 4, {segs[3].first, segs[3].first + 0.1});  // short, after voice 2
  // A count of 0 lets the detection choose the number of speakers. In the expected list, entries
  // 0, 3 and 4 are the short, silent and short segments; the other six alternate.
  const std::vector<unsigned> got = diarize::detect(all, segs, 0);
  EXPECT_EQ(got, (std::vector<unsigned>{0, 0, 1, 1, 1, 0, 1, 0, 1})) << ::testing::PrintToString(got);
  // A given count of one puts everyone together.
  EXPECT_EQ(diarize::detect(all, segs, 1), std::vector<unsigned>(segs.size(), 0));
  EXPECT_TRUE(diarize::detect(all, {}, 0).empty());
}
