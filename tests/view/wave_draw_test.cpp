// Waveform geometry: columns against a direct min/max, the regime switch, the
// vertical band, highlights, and the mesh handed to the painter.
#include "view/wave_draw.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "core/audio.h"
#include "core/wave_peaks.h"

namespace {

using wave::PeakPair;

audio::Buffer sine(size_t n, double freq, uint32_t rate = 44100) {
  audio::Buffer b;
  b.rate = rate;
  audio::Plane p(n);
  for (size_t i = 0; i < n; ++i) p[i] = float(0.8 * std::sin(2 * M_PI * freq * double(i) / rate));
  b.chans.push_back(std::move(p));
  return b;
}

PeakPair direct(const audio::Plane& p, size_t a, size_t e) {
  PeakPair r{FLT_MAX, -FLT_MAX};
  for (size_t i = a; i < e; ++i) r = {std::min(r.first, p[i]), std::max(r.second, p[i])};
  return r;
}

TEST(WaveColumns, MatchDirectMinMaxAtThreeZooms) {
  const audio::Buffer b = sine(2'000'000, 997.3);
  const wave::Peaks pk = wave::Peaks::build(b);
  const audio::Plane& p = b.chans[0];
  // Sample columns (≤ 512 frames), near (a few blocks), overview (many blocks),
  // each from a start that is not on a block edge.
  for (double spp : {37.5, 1900.25, 151515.0}) {
    const double start = 123.7;
    for (int c = 0; c < 12; ++c) {
      const double s = start + spp * c;
      const auto got = wave::column_range(p, pk.blocks[0], s, spp);
      ASSERT_TRUE(got) << spp << " col " << c;
      const size_t a = size_t(s), e = std::min(size_t(s + spp), p.size());
      const PeakPair want = direct(p, a, e);
      EXPECT_EQ(got->first, want.first) << spp << " col " << c;
      EXPECT_EQ(got->second, want.second) << spp << " col " << c;
    }
  }
}

TEST(WaveColumns, NarrowColumnsReadSamplesWideOnesReadPeaks) {
  audio::Buffer b = sine(4096, 100);
  wave::Peaks pk = wave::Peaks::build(b);
  // Peaks that lie: only a column that reads them sees 5.
  for (auto& pr : pk.blocks[0]) pr = {-5, 5};
  const audio::Plane& p = b.chans[0];
  EXPECT_LT(wave::column_range(p, pk.blocks[0], 0, 512)->second, 1);
  EXPECT_EQ(wave::column_range(p, pk.blocks[0], 0, 513)->second, 5);
}

TEST(WaveColumns, EdgesOfTheSound) {
  const audio::Buffer b = sine(1000, 200);
  const wave::Peaks pk = wave::Peaks::build(b);
  const audio::Plane& p = b.chans[0];
  EXPECT_FALSE(wave::column_range(p, pk.blocks[0], -10, 10));   // ends at frame 0
  EXPECT_FALSE(wave::column_range(p, pk.blocks[0], 1000, 10));  // starts at the end
  EXPECT_TRUE(wave::column_range(p, pk.blocks[0], -5, 10));
  // Overhanging the end: only existing samples.
  const auto tail = wave::column_range(p, pk.blocks[0], 995, 100);
  const PeakPair want = direct(p, 995, 1000);
  EXPECT_EQ(tail->first, want.first);
  EXPECT_EQ(tail->second, want.second);
  // NaN is ignored; a column of nothing but NaN draws nothing.
  audio::Plane q(600, NAN);
  q[300] = 0.25f;
  const wave::Peaks qk = wave::Peaks::build(audio::Buffer{{q}, 44100});
  EXPECT_EQ(wave::column_range(q, qk.blocks[0], 0, 600)->second, 0.25f);
  EXPECT_FALSE(wave::column_range(q, qk.blocks[0], 0, 100));
}

TEST(WaveBars, BandClampHighlightAndStart) {
  audio::Plane p(100'000, 0.0f);
  p[50'000] = 1.5f;
  const wave::Peaks pk = wave::Peaks::build(audio::Buffer{{p}, 44100});
  const ImVec2 mn(100, 0), mx(400, 100);  // mid 50, half 47
  // Start at −1000 at 10 frames per point: the first 100 columns are empty.
  auto bs = wave::bars(p, pk.blocks[0], mn, mx, -1000, 10, 1, std::pair{200.f, 300.f});
  ASSERT_FALSE(bs.empty());
  EXPECT_FLOAT_EQ(bs.front().x, 200);
  EXPECT_EQ(bs.size(), 200u);
  EXPECT_TRUE(bs.front().lit);   // x = 200 is inside [200, 300)
  EXPECT_FALSE(bs.back().lit);   // x = 399
  const auto at300 = std::find_if(bs.begin(), bs.end(), [](const wave::Bar& b) { return b.x == 300; });
  EXPECT_FALSE(at300->lit);
  // Silence is a one-point line at mid height.
  EXPECT_FLOAT_EQ(bs.front().y0, 50);
  EXPECT_FLOAT_EQ(bs.front().y1, 51);
  // 1.5 is clamped to the top of the 94 % band.
  auto loud = wave::bars(p, pk.blocks[0], mn, mx, 49'990, 100, 1, std::nullopt);
  EXPECT_FLOAT_EQ(loud.front().y0, 3);
  EXPECT_FLOAT_EQ(loud.front().y1, 50);
  // The gain scales before the clamp.
  auto half = wave::bars(p, pk.blocks[0], mn, mx, 49'990, 100, 0.5f, std::nullopt);
  EXPECT_FLOAT_EQ(half.front().y0, 50 - 47 * 0.75f);
}

TEST(WaveDraw, RegimeSwitchAndOneMeshPerLane) {
  ImGuiContext* ctx = ImGui::CreateContext();
  {
    ImDrawList dl(ImGui::GetDrawListSharedData());
    dl._ResetForNewFrame();
    dl.PushClipRectFullScreen();
    const audio::Buffer b = sine(100'000, 440);
    const wave::Peaks pk = wave::Peaks::build(b);
    const ImU32 col = IM_COL32(1, 2, 3, 255), hi = IM_COL32(9, 9, 9, 255);
    wave::draw_channel(&dl, ImVec2(0, 0), ImVec2(200, 80), b.chans[0], pk.blocks[0], col,
                       std::nullopt, 0, 1.5, 1, hi);
    // Bars: four vertices and six indices per column, all in one command.
    EXPECT_EQ(dl.VtxBuffer.Size, 200 * 4);
    EXPECT_EQ(dl.IdxBuffer.Size, 200 * 6);
    EXPECT_EQ(dl.VtxBuffer[0].col, col);
    const int before = dl.VtxBuffer.Size;
    wave::draw_channel(&dl, ImVec2(0, 0), ImVec2(200, 80), b.chans[0], pk.blocks[0], col,
                       std::nullopt, 0, 1.49, 1, hi);
    // Line: every neighbouring pair is its own stroked segment.
    const auto pts = wave::line_points(b.chans[0], ImVec2(0, 0), ImVec2(200, 80), 0, 1.49, 1, std::nullopt);
    EXPECT_EQ(pts.size(), size_t(std::ceil(1.49 * 200)) + 1);
    EXPECT_GT(dl.VtxBuffer.Size - before, int(pts.size() - 1) * 4 - 1);
    EXPECT_FLOAT_EQ(pts[3].p.x, float(3 / 1.49));
  }
  ImGui::DestroyContext(ctx);
}


// Columns read through the coarse level equal those from the blocks alone and
// a direct min/max, at zooms from one block to the whole sound, with starts on
// and off block and group edges and columns running past the end; again after
// an edit patched into the peaks.
TEST(WaveColumns, CoarseLevelGivesTheSameColumns) {
  audio::Buffer b = sine(4096 * 40 + 1234, 431.7);
  audio::Plane& p = b.chans[0];
  for (size_t i = 0; i < p.size(); i += 977) p[i] = NAN;
  wave::Peaks pk = wave::Peaks::build(b);
  auto check = [&](const char* when) {
    for (double spp : {513.0, 4095.5, 4096.0, 8191.0, 12'000.3, 65'536.0, 70'001.7, double(p.size())})
      for (double start : {-3000.0, 0.0, 255.0, 4096.0, 4097.5, 61'440.0 - 1, double(p.size()) - 5000})
        for (int c = 0; c < 4; ++c) {
          const double s = start + spp * c;
          const auto fine = wave::column_range(p, pk.blocks[0], s, spp);
          const auto got = wave::column_range(p, pk.blocks[0], s, spp, pk.coarse[0]);
          ASSERT_EQ(got.has_value(), fine.has_value()) << when << ' ' << spp << ' ' << s;
          if (!got) continue;
          EXPECT_EQ(*got, *fine) << when << ' ' << spp << ' ' << s;
          const size_t a = size_t(std::max(s, 0.0));
          const size_t e = std::min(std::max(std::min(size_t(s + spp), p.size()), a + 1), p.size());
          PeakPair want{FLT_MAX, -FLT_MAX};
          for (size_t i = a; i < e; ++i)
            if (!std::isnan(p[i])) want = {std::min(want.first, p[i]), std::max(want.second, p[i])};
          EXPECT_EQ(*got, want) << when << ' ' << spp << ' ' << s;
        }
    const ImVec2 mn(0, 0), mx(300, 100);
    for (double spp : {600.0, 5000.0, double(p.size()) / 300}) {
      const auto fine = wave::bars(p, pk.blocks[0], mn, mx, 17, spp, 1, std::nullopt);
      const auto got = wave::bars(p, pk.blocks[0], mn, mx, 17, spp, 1, std::nullopt, pk.coarse[0]);
      ASSERT_EQ(got.size(), fine.size()) << when;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].y0, fine[i].y0) << when << ' ' << i;
        EXPECT_EQ(got[i].y1, fine[i].y1) << when << ' ' << i;
      }
    }
  };
  check("built");
  for (size_t i = 50'000; i < 120'000; ++i) p[i] *= 1.2f;  // a gain over part of the sound
  pk.update(b, 50'000, 120'000);
  check("updated");

  // A coarse level that does not match the blocks is not read.
  const auto whole = wave::column_range(p, pk.blocks[0], 0, double(p.size()));
  std::vector<PeakPair> short_coarse(pk.coarse[0].begin(), pk.coarse[0].end() - 1);
  EXPECT_EQ(wave::column_range(p, pk.blocks[0], 0, double(p.size()), short_coarse), whole);
  // A wide column does read it: a lying pair shows through.
  pk.coarse[0][5] = {-7, 7};
  EXPECT_EQ(wave::column_range(p, pk.blocks[0], 0, double(p.size()), pk.coarse[0])->second, 7);
}

}  // namespace
