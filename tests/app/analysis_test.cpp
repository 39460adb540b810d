// The analysis dialogs and the Ducking dialog: the spectrum plot's geometry and
// drawing, the statistics grid, the ducking grid under synthetic input, and a
// ducking confirmed through the real host on a session made of sox files.
#include "app/menus/analysis.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <charconv>
#include <cmath>

#include "base/i18n.h"
#include "app/app.h"
#include "core/stats.h"
#include "../support/fixtures.h"
#include "../support/gui_harness.h"
#include "../support/drawn_text.h"
#include "app_fixture.h"
#include "headless_app.h"

namespace {

using drawn::squeeze;

// Plot at (100, 50): the area P spans x 140 … 610 and y 60 … 286.
const ImVec2 O(100, 50);
// The tests use the derived sizes as plain numbers: P is 610 - 140 = 470 wide and 286 - 60 = 226
// high. If the insets change, those literals must change with them.
constexpr float L = 140, T = 60, RT = 610, B = 286;

// Keeps the order of the lines, so comparing the result checks the sequence of the grid as well as
// its texts.
std::vector<std::string> labels(const std::vector<menus::FftGeometry::Line>& v) {
  std::vector<std::string> r;
  for (const auto& l : v) r.push_back(l.text);
  return r;
}

// The frequency and level of a read-out "{} Hz · {:.1} dB".
std::pair<float, std::string> parse_readout(const std::string& s) {
  // from_chars leaves its target alone when it finds no number, so -1 marks a read-out that does
  // not begin with one.
  float f = -1;
  std::from_chars(s.data(), s.data() + s.find(' '), f);
  // The middle dot takes two bytes in UTF-8, so the separator's length is measured in bytes and
  // not counted as two characters.
  return {f, s.substr(s.find("· ") + std::string("· ").size())};
}

TEST(FftGeometry, GridsPerRate) {
  const std::vector<float> flat(2048, -50.0f);
  const struct {
    uint32_t rate;
    std::vector<std::string> freqs;
    bool spectrum;
  } cases[] = {
      {22050, {"50", "100", "500", "1k", "5k", "10k"}, true},
      {16000, {"50", "100", "500", "1k", "5k"}, true},
      {8000, {"50", "100", "500", "1k"}, true},
      // No logarithmic axis from 20 Hz fits: frame and level grid only.
      {40, {}, false},
      {0, {}, false},
  };
  // The pointer passed in lies inside P, so whether a read-out appears depends here on the rate
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const menus::FftGeometry g = menus::fft_geometry(O, flat, c.rate, ImVec2(300, 100));
    EXPECT_EQ(g.r0.x, 100);
    EXPECT_EQ(g.r1.x, 620);
    EXPECT_EQ(g.r1.y, 310);
    EXPECT_EQ((std::array{g.l, g.t, g.rt, g.b}), (std::array{L, T, RT, B}));
    EXPECT_EQ(labels(g.levels), (std::vector<std::string>{"0", "-20", "-40", "-60", "-80", "-100"}));
    EXPECT_FLOAT_EQ(g.levels[0].at, T);
    EXPECT_FLOAT_EQ(g.levels[2].at, T + 226 * 2 / 5.0f);
    EXPECT_FLOAT_EQ(g.levels[5].at, B);
    // A label needs a frequency within half the rate: 8000 Hz ends the axis at 4000, which drops
    // "5k", while 22050 Hz ends it at 11025 and keeps "10k".
    EXPECT_EQ(labels(g.freqs), c.freqs);
    // At a rate of 40 the axis would run from 20 Hz to 20 Hz, and ln(20 ÷ 20) = 0 leaves no width
    // to divide by. The points and the read-out must both stay away then.
    EXPECT_EQ(!g.points.empty(), c.spectrum);
    EXPECT_EQ(g.readout.has_value(), c.spectrum);
    for (size_t i = 1; i < g.freqs.size(); ++i) EXPECT_GT(g.freqs[i].at, g.freqs[i - 1].at);
  }
  // 1 kHz at 44.1 kHz: ln(1000 ÷ 20) ÷ ln(22050 ÷ 20) of the width.
  const menus::FftGeometry g = menus::fft_geometry(O, flat, 44100, std::nullopt);
  // Index 3 is "1k" after 50, 100 and 500. Worked out: 3.912 ÷ 7.005 = 0.558 of 470 pixels, which
  // puts the line near x 402.5.
  EXPECT_NEAR(g.freqs[3].at, L + 470 * std::log(50.0) / std::log(1102.5), 0.01);
  EXPECT_FALSE(g.readout) << "no pointer, no read-out";
}

TEST(FftGeometry, SpectrumLine) {
  // Entry 0 (0 Hz) is never drawn; levels are clamped to the plot.
  const std::vector<float> s = {0, 3, -130, -50};
  // Four entries divide 0 to 11025 Hz, so they stand 2756.25 Hz apart.
  const menus::FftGeometry g = menus::fft_geometry(O, s, 22050, std::nullopt);
  // Since entry 0 is left out, point i belongs to entry i + 1; the indices below are shifted by
  // one for that reason.
  ASSERT_EQ(g.points.size(), 3u);
  EXPECT_EQ(g.points[0].y, T) << "+3 dB on the top line";
  EXPECT_EQ(g.points[1].y, B) << "-130 dB on the bottom line";
  // -50 dB is halfway down the 100 dB scale, so half of 226 pixels: y 173.
  EXPECT_FLOAT_EQ(g.points[2].y, T + 113);
  // The first point is entry 1 at 2756.25 Hz: 4.926 ÷ 6.312 of the width, near x 506.8.
  EXPECT_NEAR(g.points[0].x, L + 470 * std::log(11025.0 / 4 / 20) / std::log(11025.0 / 20), 0.01);
  EXPECT_FLOAT_EQ(g.points[2].x, L + 470 * std::log(11025.0f * 3 / 4 / 20) / std::log(11025.0f / 20));

  // The first entries of a long spectrum lie below 20 Hz and sit on the left edge.
  const std::vector<float> full(2048, -60.0f);
  const menus::FftGeometry h = menus::fft_geometry(O, full, 44100, std::nullopt);
  ASSERT_EQ(h.points.size(), 2047u);
  // Entry 1 is at 22050 ÷ 2048 = 10.8 Hz, where the logarithm is negative; without the clamp the
  // line would start left of the frame.
  EXPECT_EQ(h.points[0].x, L);
  // The last entry, 2047, falls one step short of half the rate, which on this scale is about 0.03
  // pixels left of the edge.
  EXPECT_GT(h.points.back().x, RT - 1);
  EXPECT_LE(h.points.back().x, RT);

  // A single entry is the one for 0 Hz, which has no place on a logarithmic axis, so it draws as
  // little as an empty list.
  for (size_t n : {0u, 1u}) {
    const std::vector<float> few(n, -6.0f);
    EXPECT_TRUE(menus::fft_geometry(O, few, 44100, std::nullopt).points.empty()) << n << " entries draw no line";
  }
}

TEST(FftGeometry, Readout) {
  std::vector<float> s(2048);
  // Neighbouring entries differ by 1 dB or more, so a read-out from the wrong entry shows. On the
  // left edge 20 ÷ 22050 × 2048 = 1.86 is cut down to entry 1, hence -1.0 dB; rounding to the
  // nearest would give -2.0.
  for (size_t i = 0; i < s.size(); ++i) s[i] = -float(i % 97);
  const auto readout = [](std::span<const float> sp, uint32_t rate, ImVec2 p) {
    return menus::fft_geometry(O, sp, rate, p).readout;
  };
  // Inside P, borders included; outside it nothing.
  EXPECT_EQ(readout(s, 44100, ImVec2(L, T)).value_or(""), "20 Hz · -1.0 dB");
  EXPECT_TRUE(readout(s, 44100, ImVec2(RT, B)));
  // Half a pixel beyond each of the four sides in turn, with the other coordinate kept inside P.
  for (ImVec2 out : {ImVec2(L - 0.5f, 100), ImVec2(300, T - 0.5f), ImVec2(RT + 0.5f, 100), ImVec2(300, B + 0.5f)})
    EXPECT_FALSE(readout(s, 44100, out)) << out.x << "," << out.y;

  // The right edge gives N or a hair below; the bin then reaches n only at N.
  for (uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    const auto [f, db] = parse_readout(readout(s, rate, ImVec2(RT, 100)).value_or(""));
    const float n = float(rate) * 0.5f;
    EXPECT_LE(f, n);
    // The float logarithm and its inverse may lose a little, so the bound is relative: at 44.1 kHz
    // it allows about 0.22 Hz below 22050.
    EXPECT_GT(f, n * (1 - 1e-5f));
    // At exactly half the rate the entry would be 2048, one past the end, so the floor value is
    // shown. Just below it is entry 2047, and 2047 % 97 = 10 gives -10.0 dB.
    EXPECT_EQ(db, f == n ? "-120.0 dB" : fmt::format("{:.1f} dB", s.back()));
  }
  // Past the list: -120 dB; a one-entry list reads its entry wherever the bin is 0.
  EXPECT_TRUE(readout({}, 44100, ImVec2(400, 100))->ends_with("· -120.0 dB"));
  const std::vector<float> one = {-42.0f};
  EXPECT_TRUE(readout(one, 44100, ImVec2(400, 100))->ends_with("· -42.0 dB"));
  EXPECT_TRUE(readout(one, 44100, ImVec2(L, 100))->ends_with("· -42.0 dB"));

  // f in its shortest round-trip form, never with an exponent, even at the
  // largest rate.
  const std::string mid = *readout(s, 44100, ImVec2(400, 100));
  // Parsing the shown number and formatting it again must give the same text; a rounded or padded
  // number would differ.
  const float f = parse_readout(mid).first;
  EXPECT_EQ(fmt::format("{}", f), mid.substr(0, mid.find(' ')));
  const std::string huge = *readout(s, UINT32_MAX, ImVec2(RT, 100));
  EXPECT_EQ(huge.find('e'), std::string::npos) << huge;
  // Half of the largest 32-bit rate is about 2.147e9, so passing 2.1e9 shows that the digits were
  // read in full.
  EXPECT_GT(parse_readout(huge).first, 2.1e9f);
}

// The body reads spectrum and rate when a frame runs, so a test can change them between frames.
// The cursor position is noted just before the plot is drawn, which lets the test compute the same
// geometry for comparison.
struct Plot : harness::Gui {
  std::vector<float> spectrum = std::vector<float>(2048, -60.0f);
  uint32_t rate = 44100;
  ImVec2 at;
  std::function<void()> body() {
    return [this] {
      at = ImGui::GetCursorScreenPos();
      menus::fft_plot(spectrum, rate);
    };
  }
  // Labels and read-out differ in colour, which is how the tests tell them apart. Drawing order is
  // kept, and the tests index into it.
  std::vector<drawn::Run> in_colour(ImU32 col) {
    std::vector<drawn::Run> r;
    for (const drawn::Run& run : drawn::calls())
      if (run.col == col) r.push_back(run);
    return r;
  }
};

TEST_F(Plot, DrawsFrameGridLabelsLineAndReadout) {
  const ImU32 label = widgets::rgb(160, 160, 160), white = widgets::rgb(255, 255, 255);
  frame(body());
  EXPECT_TRUE(painted(widgets::rgb(28, 28, 28)));
  EXPECT_TRUE(painted(widgets::rgb(56, 56, 56)));
  EXPECT_TRUE(painted(widgets::rgb(80, 200, 140)));
  const menus::FftGeometry g = menus::fft_geometry(at, spectrum, rate, std::nullopt);
  std::vector<std::string> texts;
  for (const drawn::Run& r : in_colour(label)) texts.push_back(r.text);
  // Levels come before frequencies, so runs 0 to 5 are levels and run 9 is the fourth frequency,
  // "1k". The position checks below rely on this order.
  EXPECT_EQ(texts, (std::vector<std::string>{"0", "-20", "-40", "-60", "-80", "-100", "50", "100", "500", "1k",
                                             "5k", "10k"}));
  const std::vector<drawn::Run> runs = in_colour(label);
  // "-40" right-centred left of the plot area; "1k" top-centred under its line.
  EXPECT_NEAR(runs[2].max.x, g.l - 4, 1.5);
  EXPECT_NEAR(runs[2].cy(), g.levels[2].at, 2);
  EXPECT_NEAR((runs[9].min.x + runs[9].max.x) / 2, g.freqs[3].at, 1.5);
  EXPECT_NEAR(runs[9].top, g.b + 4, 2.5);
  EXPECT_TRUE(in_colour(white).empty()) << "no read-out without the pointer";

  // The left edge stands for 20 Hz, and the flat spectrum gives -60 dB whichever entry is read.
  move(ImVec2(g.l, (g.t + g.b) / 2), body());
  const std::vector<drawn::Run> ro = in_colour(white);
  ASSERT_EQ(ro.size(), 1u);
  // Drawn runs are compared without spaces, so "20 Hz · -60.0 dB" appears in this joined form.
  EXPECT_EQ(ro[0].text, "20Hz·-60.0dB");
  EXPECT_NEAR(ro[0].max.x, g.rt - 4, 1.5);
  EXPECT_NEAR(ro[0].min.y, g.t + 4, 2.5);

  rate = 40;
  frame(body());
  EXPECT_TRUE(painted(widgets::rgb(28, 28, 28)));
  EXPECT_FALSE(painted(widgets::rgb(80, 200, 140)));
  EXPECT_EQ(in_colour(label).size(), 6u) << "the level labels only";
  EXPECT_TRUE(in_colour(white).empty());
}

// ---------------------------------------------------------------- app fixture

struct WithApp : ::testing::Test {
  // Declared before the app, so it is destroyed after it: members go in reverse order, and the
  // folder outlives the app that uses it as home.
  fixtures::TempDir home;
  std::unique_ptr<QuillonApp> a;
  ImGuiContext* ctx = nullptr;
  void SetUp() override {
    if (!fixtures::on_path("sox")) GTEST_SKIP() << "sox missing";
    app_fixture::use_temp_home(home);
    a = app_fixture::make_app();
    ctx = gui_test::make_context(ImVec2(1320, 820));
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no context has been made yet.
    if (ctx) ImGui::DestroyContext(ctx);
    // The language is a global, so a test that ended in French would otherwise pass it on to the
    // next one.
    i18n::LANG = i18n::Lang::En;
  }
  // A sox-made file of `chans` channels at 44.1 kHz, 16 bits.
  std::string sox(const std::string& name, const char* chans, std::vector<std::string> effects) {
    // "-n" means no input file, so the sound comes from the effects alone, and sox wants those
    // after the output path.
    const std::string path = home / name;
    std::vector<std::string> argv = {"sox", "-n", "-r", "44100", "-b", "16", "-c", chans, path};
    argv.insert(argv.end(), effects.begin(), effects.end());
    // An EXPECT because ASSERT returns without a value, which a function returning a string does
    // not allow.
    EXPECT_TRUE(fixtures::ok(argv)) << name;
    return path;
  }
  void frame() {
    ImGui::NewFrame();
    a->dialogs();
    ImGui::Render();
  }
  void click(ImVec2 p) {
    headless::click_at(p, [&] { frame(); });
  }
};

TEST_F(WithApp, StatisticsOfASineShowLabelsAndMonospaceValues) {
  a->open_stats();
  EXPECT_FALSE(a->dialog) << "no document, no dialog";
  a->open_path(sox("sine.wav", "2", {"synth", "1", "sine", "1000", "vol", "0.5"}));
  ASSERT_TRUE(a->current());
  a->open_stats();
  ASSERT_TRUE(a->dialog);
  // Points into the open dialog, so it holds only while that dialog is not replaced; both runs of
  // the check below use it.
  const auto* st = std::get_if<app::dlg::Statistics>(&*a->dialog);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->rows, stats::rows(*a->current()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : st->rows) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Range", "Duration", "Samples", "Sample rate", "Left peak", "Left RMS",
                                            "Left DC offset", "Right peak", "Right RMS", "Right DC offset", "Tempo"}));

  const ImFont* mono = gui::fonts::get(gui::fonts::BODY, gui::fonts::Family::Mono);
  const auto check = [&] {
    // The second frame is the one examined, after the first has given the new window its content
    // to measure.
    frame();
    frame();
    const std::vector<drawn::Run> runs = drawn::calls();
    for (const auto& [k, v] : st->rows) {
      SCOPED_TRACE(k);
      const auto label = std::find_if(runs.begin(), runs.end(), [&](const drawn::Run& r) {
        return r.text == squeeze(i18n::tr(k)) && r.font != mono;
      });
      ASSERT_NE(label, runs.end());
      // Text alone would not identify a value, since left and right can show the same figure. It
      // must also be within 3 pixels of the label's height and to the right of it.
      const auto value = std::find_if(runs.begin(), runs.end(), [&](const drawn::Run& r) {
        // Words among the values ("Whole file") are translated as they are drawn.
        return r.text == squeeze(i18n::tr(v)) && std::fabs(r.cy() - label->cy()) < 3 && r.min.x > label->max.x;
      });
      ASSERT_NE(value, runs.end()) << "the value on the label's row";
      EXPECT_EQ(value->font, mono);
    }
  };
  check();
  i18n::LANG = i18n::Lang::Fr;
  check();
  // Shows that the second run really looked for other words; if the translation were missing, it
  // would merely repeat the English one.
  EXPECT_NE(std::string(i18n::tr("Left peak")), "Left peak");
  EXPECT_EQ(std::get<app::dlg::Statistics>(*a->dialog).rows, stats::rows(*a->current()))
      << "the values stay as built";
}

TEST_F(WithApp, SpectrumOfTheCurrentDocument) {
  a->open_fft();
  EXPECT_FALSE(a->dialog);
  a->open_path(sox("sine.wav", "2", {"synth", "1", "sine", "1000", "vol", "0.5"}));
  a->open_fft();
  ASSERT_TRUE(a->dialog);
  const auto* f = std::get_if<app::dlg::FftAnalysis>(&*a->dialog);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rate, 44100u);
  ASSERT_EQ(f->spectrum.size(), 2048u);
  const size_t peak = size_t(std::max_element(f->spectrum.begin(), f->spectrum.end()) - f->spectrum.begin());
  // The 2048 entries cover half the rate, so they are 44100 ÷ 4096 = 10.77 Hz apart. 1000 Hz falls
  // at 92.9, and the tolerance admits entries 92 and 93.
  EXPECT_NEAR(double(peak), 1000.0 * 4096 / 44100, 1);
  // Half of full scale is 20 · log10(0.5) = -6.02 dB.
  EXPECT_NEAR(f->spectrum[peak], -6, 1.5) << "a half-scale sine, less the loss between bins";
}

// ---------------------------------------------------------------- ducking grid

struct DuckGrid : harness::Gui {
  multitrack::DuckParams p;
  bool region = false;
  std::vector<std::string> names = {"T1 · Voice", "T2 · Music"};
  // The rows as the last frame drew them, with their places on screen. The helpers below look
  // things up here, so after a change to the parameters a frame must run before they are asked.
  std::vector<menus::DuckRowShown> shown;
  std::function<void()> body() {
    return [this] { shown = menus::duck_grid(p, region, names); };
  }
  // Fitted columns take their widths from the frame before.
  void settle() {
    frame(body());
    frame(body());
  }
  void TearDown() override {
    i18n::LANG = i18n::Lang::En;
    harness::Gui::TearDown();
  }
  std::vector<menus::DuckRow> rows() const {
    std::vector<menus::DuckRow> r;
    for (const auto& s : shown) r.push_back(s.row);
    return r;
  }
  // The pointer leads into the list that the next frame replaces. Tests that need a row's place
  // across frames copy the row instead.
  const menus::DuckRowShown* row(menus::DuckRow r) const {
    for (const auto& s : shown)
      if (s.row == r) return &s;
    return nullptr;
  }
  // The visible text drawn inside a row's control.
  std::string text_in(menus::DuckRow r) const {
    // A missing row gets its own answer, because an empty string is a valid result: the control of
    // a listened track that no longer exists.
    const menus::DuckRowShown* s = row(r);
    if (!s) return "<no row>";
    std::string t;
    for (const drawn::Run& run : drawn::calls())
      if (run.cy() > s->min.y && run.cy() < s->max.y && run.min.x >= s->min.x - 1 && run.max.x <= s->max.x + 1)
        t += run.text;
    return t;
  }
  // The row must have been on screen in the last frame. The point is near the left end of the
  // control, at mid height.
  ImVec2 field(menus::DuckRow r) const {
    const menus::DuckRowShown* s = row(r);
    return ImVec2(s->min.x + 20, (s->min.y + s->max.y) / 2);
  }
  void enter(menus::DuckRow r, const char* typed) {
    click(field(r), body());
    type(typed, body());
    key(GLFW_KEY_ENTER, body());
  }
};

TEST_F(DuckGrid, RowsPerCase) {
  using enum menus::DuckRow;
  // With a region, the rows for listening, level choice and threshold go, and auto_level no longer
  // matters: Depth stays even when it is on. Without one, auto_level removes Depth.
  const struct {
    bool region, auto_level;
    std::vector<menus::DuckRow> want;
  } cases[] = {
      {false, false, {Listen, Level, Depth, Attack, Release, Easing, Threshold}},
      {false, true, {Listen, Level, Attack, Release, Easing, Threshold}},
      {true, false, {Depth, Attack, Release, Easing}},
      {true, true, {Depth, Attack, Release, Easing}},
  };
  for (const auto& c : cases) {
    region = c.region;
    p.auto_level = c.auto_level;
    settle();
    EXPECT_EQ(rows(), c.want) << c.region << c.auto_level;
  }
  // Back to the case with all seven rows, so that the words looked for below are on screen.
  region = false;
  p.auto_level = false;
  i18n::LANG = i18n::Lang::Fr;
  settle();
  std::string all;
  // The bar closes each run, so a phrase is found only where it ends a run, not when longer text
  // merely begins with it.
  for (const drawn::Run& r : drawn::calls()) all += r.text + "|";
  for (const char* en : {"Listen to", "Ducking level", "Manual", "Rapid", "Listened track counts above"})
    EXPECT_NE(all.find(squeeze(i18n::tr(en)) + "|"), std::string::npos) << en;
}

TEST_F(DuckGrid, TypedLevelsAndTheLevelChoice) {
  using enum menus::DuckRow;
  settle();
  EXPECT_EQ(text_in(Depth), "-15") << "the level shown below zero";
  // The depth is a reduction, so a number typed without a sign is taken as negative: 12 becomes
  // -12 dB.
  enter(Depth, "12");
  EXPECT_EQ(p.level_db, -12.0f);
  frame(body());
  EXPECT_EQ(text_in(Depth), "-12");
  enter(Depth, "-75");
  EXPECT_EQ(p.level_db, -60.0f) << "clamped to the range";
  // Puts back a value inside the range, which the switch to Auto and back must later preserve.
  enter(Depth, "12");
  enter(Attack, "9000");
  EXPECT_EQ(p.attack_ms, 5000.0f);
  // Unlike the depth, a positive threshold is not turned negative; 5 is cut to the upper limit of
  // 0.
  enter(Threshold, "5");
  EXPECT_EQ(p.threshold_db, 0.0f);

  // Auto: the depth row goes in the frame of the click.
  const menus::DuckRowShown level = *row(Level);
  // The right end of the control is Auto and the left end is Manual, so the two clicks differ only
  // in x.
  move(ImVec2(level.max.x - 3, (level.min.y + level.max.y) / 2), body());
  press(body());
  release(body());
  EXPECT_TRUE(p.auto_level);
  EXPECT_EQ(row(Depth), nullptr);
  EXPECT_EQ(shown.size(), 6u);
  // The earlier copy of the place still holds, because Level stands above the row that vanished.
  click(ImVec2(level.min.x + 5, (level.min.y + level.max.y) / 2), body());
  EXPECT_FALSE(p.auto_level);
  frame(body());
  EXPECT_EQ(text_in(Depth), "-12") << "the kept value comes back";

  // Looked up anew after Depth came back, since this row lies below it and moves with it.
  const menus::DuckRowShown easing = *row(Easing);
  click(ImVec2(easing.min.x + 5, (easing.min.y + easing.max.y) / 2), body());
  EXPECT_FALSE(p.smooth) << "Rapid";
}

TEST_F(DuckGrid, ListenedTrackList) {
  multitrack::Project s;
  s.add_track("Voice");
  s.add_track("Music");
  // The fixture's hand-written names must match what real tracks produce, or the list test would
  // check a made-up form.
  EXPECT_EQ(menus::track_names(s), names);

  // An index past the two names must leave the control blank rather than pick some other track.
  p.listen_track = 5;  // tracks were deleted since
  settle();
  EXPECT_EQ(text_in(menus::DuckRow::Listen), "") << "no track named";
  click(field(menus::DuckRow::Listen), body());
  settle();
  // The open list offers every name; pick the first.
  const std::vector<drawn::Run> runs = drawn::calls();
  const auto voice = std::find_if(runs.begin(), runs.end(), [](const drawn::Run& r) { return r.text == "T1·Voice"; });
  ASSERT_NE(voice, runs.end());
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [](const drawn::Run& r) { return r.text == "T2·Music"; }));
  click(ImVec2(voice->min.x + 4, voice->cy()), body());
  EXPECT_EQ(p.listen_track, 0u);
  frame(body());
  EXPECT_EQ(text_in(menus::DuckRow::Listen), "T1·Voice");
}

// ---------------------------------------------------------------- ducking end to end

TEST_F(WithApp, DuckingThroughTheHost) {
  // The defaults are checked first because the first ducking below runs on them: it listens to
  // track 0 with a threshold of -40 dB.
  EXPECT_EQ(a->sessions.duck_params.listen_track, 0u);
  EXPECT_EQ(a->sessions.duck_params.level_db, -15.0f);
  EXPECT_EQ(a->sessions.duck_params.attack_ms, 150.0f);
  EXPECT_EQ(a->sessions.duck_params.release_ms, 400.0f);
  EXPECT_EQ(a->sessions.duck_params.threshold_db, -40.0f);
  EXPECT_FALSE(a->sessions.duck_params.auto_level);
  EXPECT_TRUE(a->sessions.duck_params.smooth);

  // Two 1-second bursts 3 seconds apart on the voice track, one music bed under both.
  auto voice = audio::load_buffer(sox("voice.wav", "1", {"synth", "1", "sine", "440", "vol", "0.5", "pad", "0", "2", "repeat", "1"}));
  // The voice file is 1 s of tone and 2 s of silence, played twice, so 6 s. Placed at 44100 it
  // sounds from 1 to 2 s and from 4 to 5 s, and the 8 s bed lies under both bursts.
  auto music = audio::load_buffer(sox("music.wav", "2", {"synth", "8", "sine", "220", "vol", "0.3"}));
  auto room = audio::load_buffer(sox("room.wav", "1", {"trim", "0", "8"}));
  ASSERT_TRUE(voice && music && room);
  multitrack::Project& s = a->project;
  ASSERT_GE(s.tracks.size(), 2u);
  s.tracks[0].name = "Voice";
  s.tracks[1].name = "Music";
  s.add_clip(0, "Voice", *voice, 44100);
  const uint64_t bed = s.add_clip(1, "Music", *music, 0);
  // With two tracks to start with, this one gets index 2, the silent track that the later steps
  // listen to.
  s.add_clip(s.add_track("Room"), "Room", *room, 0);

  const auto confirm = [&](multitrack::DuckParams p) {
    // A range is set on purpose, so that its clearing can be seen after the click.
    s.range = multitrack::Range{1, 44100, 88200};
    a->open_dialog(app::dlg::Ducking{std::nullopt, p, bed});
    // The window fits its content and centres itself over a few frames.
    for (int i = 0; i < 4; ++i) frame();
    const std::vector<drawn::Run> runs = drawn::calls();
    // The fill text colour picks the button's label out from the same word drawn elsewhere. The
    // word goes through the translation, so the search works in French too.
    const auto duck = std::find_if(runs.begin(), runs.end(), [](const drawn::Run& r) {
      return r.text == squeeze(i18n::tr("Duck")) && r.col == widgets::ON_FILL;
    });
    // A failure here leaves the lambda only; the test itself goes on with the checks after it.
    ASSERT_NE(duck, runs.end()) << "the Duck button";
    click(ImVec2((duck->min.x + duck->max.x) / 2, duck->cy()));
    EXPECT_FALSE(a->dialog) << "Duck closes the dialog";
    EXPECT_FALSE(s.range) << "the range selection is cleared";
  };

  // Counts the undo steps so far. A ducking that changes the clip must add exactly one, and one
  // that finds silence must add none.
  const size_t steps = s.history().first.size();
  confirm(a->sessions.duck_params);
  // Two bursts above the threshold make two parts.
  EXPECT_EQ(a->status, "Ducked: 2 parts");
  EXPECT_FALSE(s.clip(bed)->keyframes.empty());
  ASSERT_EQ(s.history().first.size(), steps + 1);
  EXPECT_EQ(s.history().first.back(), "Ducking");

  // The next dialog starts from what was confirmed; a silent listened track
  // changes nothing.
  multitrack::DuckParams quiet = a->sessions.duck_params;
  quiet.listen_track = 2;
  // A copy, not a reference, so that it still holds the old keyframes after the next confirmation.
  const std::vector<multitrack::Keyframe> before = s.clip(bed)->keyframes;
  confirm(quiet);
  EXPECT_EQ(a->status, "Nothing to duck: the listened track is silent under this clip");
  EXPECT_EQ(s.history().first.size(), steps + 1);
  EXPECT_EQ(s.clip(bed)->keyframes.size(), before.size());
  EXPECT_EQ(a->sessions.duck_params.listen_track, 2u) << "kept for the next dialog";

  // The same silent track again, now for the translated message; the French texts have a no-break
  // space before the colon.
  i18n::LANG = i18n::Lang::Fr;
  confirm(quiet);
  EXPECT_EQ(a->status, "Rien à atténuer\u00a0: la piste écoutée est silencieuse sous ce clip");
  // Listening to the voice again finds the same two bursts, although the bed already carries
  // keyframes from the first ducking.
  quiet.listen_track = 0;
  confirm(quiet);
  EXPECT_EQ(a->status, "Atténué\u00a0: 2 parties");
}

}  // namespace
