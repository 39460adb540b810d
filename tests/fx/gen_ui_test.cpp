// The generator window's body without a window: its pages, rules and footer,
// driven by synthetic pointer and key input.
#include "fx/gen_ui.h"

#include <gtest/gtest.h>

#include <optional>

#include "../support/drawn_text.h"
#include "../support/gui_harness.h"
#include "base/i18n.h"

using namespace gen_ui;

namespace {

// The fixture drives the window without opening one. body draws g and keeps the returned actions
// in last, so last describes only the newest frame and must be checked before another one runs.
struct Gen : harness::Gui {
  GenWin g = defaults(GenTab::Noise);
  GenActions last;
  std::function<void()> body = [this] { last = gen_window(g); };
  void SetUp() override {
    harness::Gui::SetUp();
    ImGui::GetIO().DisplaySize = {900, 900};
    win_w_ = 576, win_h_ = 900;
    // One frame is drawn up front so that a test can look up text at once.
    frame(body);
  }
  void TearDown() override {
    // The language is a global, so it is put back here even when a test stops early on a failed
    // ASSERT.
    i18n::LANG = i18n::Lang::En;
    harness::Gui::TearDown();
  }
  // Finds the nth drawn run, counting from 0, whose whole text equals the squeezed argument. nth
  // drops only on a match because && tests the text first: with nth = 1 the first match leaves 0
  // and the second is returned. It reads what was last drawn, so draw a frame after changing g.
  std::optional<drawn::Run> run(std::string_view text, size_t nth = 0) {
    for (const drawn::Run& r : drawn::runs())
      if (r.text == drawn::squeeze(text) && nth-- == 0) return r;
    return std::nullopt;
  }
  bool ok_enabled() {
    frame(body);
    auto ok = run("OK");
    EXPECT_TRUE(ok);
    if (!ok) return false;
    click(ok->center(), body);
    // A click that gave no OK is followed by one more frame, and the result is still false.
    return last.ok || (frame(body), false);
  }
  // Types `text` into the number box showing `shown` (the nth such) and presses Enter.
  void type_into(std::string_view shown, size_t nth, const char* text) {
    frame(body);
    auto box = run(shown, nth);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(box) << shown;
    click(box->center(), body);
    ImGuiIO& io = ImGui::GetIO();
    // Ctrl+A selects the old number so the typed text replaces it. Ctrl must be up again before
    // typing, or ImGui would not take the characters as text.
    io.KeyCtrl = true;
    key(GLFW_KEY_A, body);
    io.KeyCtrl = false;
    type(text, body);
    key(GLFW_KEY_ENTER, body);
    frame(body);
  }
};

TEST(GenRules, DtmfLengthSweepAndFilter) {
  dsp::DtmfSpec s;  // 100 + 40 per key, 500 per comma
  struct Case {
    const char* seq;
    float ms;
  } cases[] = {{"", 0}, {"12AB", 560}, {"1,2", 780}, {"1x2", 280}, {",,", 1000}};
  // Each key brings its own gap, the last one too: "12AB" is 4 × 140 = 560, "1,2" is 140 + 500 +
  // 140 = 780, and the x in "1x2" adds nothing.
  for (const Case& c : cases) EXPECT_FLOAT_EQ(dtmf_ms(c.seq, s), c.ms) << c.seq;
  s.pause_ms = 0;
  EXPECT_EQ(dtmf_ms(",,,", s), 0.0f);

  EXPECT_EQ(filter_dtmf("1a,b"), "1A,B");
  EXPECT_EQ(filter_dtmf("x 9#*dD"), "9#*DD");
  EXPECT_EQ(filter_dtmf("é€e"), "") << "only the keypad alphabet";

  dsp::ToneSpec t;
  EXPECT_FALSE(is_sweep(t));
  t.end_hz = 400.5f;
  EXPECT_FALSE(is_sweep(t)) << "half a hertz apart is still a steady tone";
  t.end_hz = 400.6f;
  EXPECT_TRUE(is_sweep(t));
}

TEST(GenRules, SweepPictureFollowsScaleShapeAndMovement) {
  // With 41 points, index 20 is exactly halfway and index 40 is the end.
  Pt pts[41];
  dsp::ToneSpec t;
  sweep_points(t, 0, 0, 100, 100, pts);
  for (const Pt& p : pts) EXPECT_FLOAT_EQ(p.y, pts[0].y) << "a steady tone is a flat line";
  EXPECT_FLOAT_EQ(pts[0].x, 2);
  EXPECT_FLOAT_EQ(pts[40].x, 98);
  t.start_hz = 20, t.end_hz = 20000;
  sweep_points(t, 0, 0, 100, 100, pts);
  // In the 100 by 100 box, 20 Hz sits at y = 97 and 20,000 Hz at y = 3, which leaves a height of
  // 94.
  EXPECT_FLOAT_EQ(pts[0].y, 97);
  EXPECT_NEAR(pts[40].y, 3, 1e-4);
  t.movement = dsp::Movement::UpDown;
  sweep_points(t, 0, 0, 100, 100, pts);
  EXPECT_NEAR(pts[20].y, 3, 1e-4) << "back and forth peaks in the middle";
  EXPECT_NEAR(pts[40].y, 97, 1e-4);
  // Halfway along: linear in Hz, or the geometric middle on a log scale.
  t.movement = dsp::Movement::Up;
  auto mid_hz = [&] {
    sweep_points(t, 0, 0, 100, 100, pts);
    // Turns the middle point's y back into Hz. The picture's frequency axis is logarithmic
    // whatever log_scale says, so y = 50 would read as √(20 × 20000), about 632 Hz.
    return std::exp((97 - pts[20].y) / 94 * (std::log(20000.f) - std::log(20.f)) + std::log(20.f));
  };
  EXPECT_NEAR(mid_hz(), 10010, 10);
  t.log_scale = true;
  EXPECT_NEAR(mid_hz(), std::sqrt(20.f * 20000), 1);
  t.shape = dsp::SweepShape::Exponential;  // u² at t = 0.5: a quarter of the way
  EXPECT_NEAR(mid_hz(), 20 * std::pow(1000.f, 0.25f), 0.5);
  t.shape = dsp::SweepShape::Logarithmic;
  // This shape takes the square root of the position: √0.5 is about 0.707 of the way up the log
  // range, near 2645 Hz.
  EXPECT_NEAR(mid_hz(), 20 * std::pow(1000.f, std::sqrt(0.5f)), 1);
}

TEST(GenRules, GenerateFollowsTheTabAtTheTargetFormat) {
  GenWin g = defaults(GenTab::Noise);
  EXPECT_EQ(g.secs, 3.5f);
  EXPECT_EQ(g.intensity_db, -6);
  EXPECT_EQ(g.color, dsp::NoiseColor::White);
  EXPECT_TRUE(g.gaussian);
  audio::Buffer n = generate(g, 48000, 1);
  EXPECT_EQ(n.rate, 48000u);
  EXPECT_EQ(n.channels(), 1u);
  EXPECT_EQ(n.len(), size_t(3.5 * 48000));
  float peak = 0;
  for (float v : n.chans[0]) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, std::pow(10.f, -6.f / 20), 1e-4) << "intensity sets the peak";
  EXPECT_EQ(generate(g, 48000, 1).chans, n.chans) << "one seed: the preview and OK agree";
  g.tab = GenTab::Dtmf;
  g.seq = "12";
  // The DTMF length comes from the keys, not from secs: 2 × 140 ms is 0.28 s, or 12,348 frames.
  // Adding 0.5 rounds before the cast cuts the fraction.
  EXPECT_EQ(generate(g, 44100, 2).len(), size_t(0.28 * 44100 + 0.5));

  // A buffer with a channel but no frames counts as no document, so its 8000 Hz is ignored in
  // favour of 44,100 Hz stereo.
  audio::Buffer empty{{audio::Plane{}}, 8000}, mono{{audio::Plane(10)}, 48000};
  struct Case {
    const audio::Buffer* cur;
    uint32_t rate;
    size_t chans;
  } cases[] = {{nullptr, 44100, 2}, {&empty, 44100, 2}, {&mono, 48000, 1}};
  for (const Case& c : cases) {
    const Format f = target_format(c.cur);
    EXPECT_EQ(f.rate, c.rate);
    EXPECT_EQ(f.channels, c.chans);
  }
}

// ---------------------------------------------------------------- the body

TEST_F(Gen, TabsSwitchPagesAndResetKeepsTheTab) {
  EXPECT_TRUE(drawn::shows("Black (silence)"));
  EXPECT_TRUE(painted(widgets::rgb(56, 56, 58))) << "the panel fill";
  auto dtmf = run("DTMF");
  ASSERT_TRUE(dtmf);
  click(dtmf->center(), body);
  EXPECT_EQ(g.tab, GenTab::Dtmf);
  // Another frame draws the page for the new tab before its text is read.
  frame(body);
  EXPECT_TRUE(drawn::shows("DTMF Codes"));
  g.seq = "123";
  g.intensity_db = -20;
  g.dtmf.code_ms = 70;
  frame(body);
  auto reset = run("Reset");
  ASSERT_TRUE(reset);
  click(reset->center(), body);
  EXPECT_EQ(g, defaults(GenTab::Dtmf)) << "everything back but the page";
  EXPECT_TRUE(g.seq.empty());
}

TEST_F(Gen, OkOnDtmfNeedsALengthAndNoiseAndTonesAlwaysAllowIt) {
  EXPECT_TRUE(ok_enabled()) << "Noise";
  g.tab = GenTab::Tones;
  EXPECT_TRUE(ok_enabled()) << "Tones";
  g.tab = GenTab::Dtmf;
  EXPECT_FALSE(ok_enabled()) << "empty sequence";
  g.seq = ",,";
  g.dtmf.pause_ms = 0;
  EXPECT_FALSE(ok_enabled()) << "commas with no pause";
  // Two commas of 5 ms make a length of 10 ms, which is enough to enable OK.
  g.dtmf.pause_ms = 5;
  EXPECT_TRUE(ok_enabled());
  auto cancel = run("Cancel");
  ASSERT_TRUE(cancel);
  click(cancel->center(), body);
  EXPECT_TRUE(last.cancel);
  frame(body);
  auto preview = run("Preview");
  ASSERT_TRUE(preview);
  click(preview->center(), body);
  EXPECT_TRUE(last.preview);
  EXPECT_FALSE(last.ok);
}

TEST_F(Gen, DtmfFieldKeepsKeypadCharactersAndKeysAppend) {
  g.tab = GenTab::Dtmf;
  frame(body);
  auto hint = run("#");
  ASSERT_TRUE(hint) << "the field's hint";
  click(hint->center(), body);
  type("1a,b", body);
  EXPECT_EQ(g.seq, "1A,B");
  // The field still has the focus, so these characters would be appended if the filter let them
  // through.
  type("x ", body);
  EXPECT_EQ(g.seq, "1A,B");
  // The keypad: the last "D" drawn is its key (the label's "ABCD" comes first).
  std::optional<drawn::Run> d;
  // There is no break, so d ends up holding the last match.
  for (const drawn::Run& r : drawn::runs())
    if (r.text == "D") d = r;
  ASSERT_TRUE(d);
  click(d->center(), body);
  EXPECT_EQ(g.seq, "1A,BD");
  auto star = run("*");
  ASSERT_TRUE(star);
  click(star->center(), body);
  EXPECT_EQ(g.seq, "1A,BD*");
}

TEST_F(Gen, DurationOnDtmfShowsTheSequenceLengthUpToSixty) {
  g.tab = GenTab::Dtmf;
  // 500 keys of 140 ms each come to 70 s, above the 60 the row can show.
  g.seq = std::string(500, '1');  // 70 s
  frame(body);
  EXPECT_TRUE(run("60")) << "clamped to the row's range";
  EXPECT_EQ(g.secs, 3.5f) << "never written back";
  g.seq = "1,";
  frame(body);
  // One key and one comma: 140 + 500 = 640 ms.
  EXPECT_TRUE(run("0.64"));
}

TEST_F(Gen, LockScalesEndFromStart) {
  g.tab = GenTab::Tones;
  g.tone.end_hz = 800;
  g.lock = true;
  type_into("400", 0, "1000");
  // Start went from 400 to 1000, a factor of 2.5, so End goes from 800 to 2000.
  EXPECT_EQ(g.tone.start_hz, 1000);
  EXPECT_EQ(g.tone.end_hz, 2000);
  type_into("2000", 0, "3000");
  EXPECT_EQ(g.tone.end_hz, 3000);
  EXPECT_EQ(g.tone.start_hz, 1000) << "End alone never moves Start";
  type_into("1000", 0, "9000");
  EXPECT_EQ(g.tone.start_hz, 9000);
  // The factor is 9, and 3000 × 9 = 27,000 is cut to 20,000.
  EXPECT_EQ(g.tone.end_hz, 20000) << "held at the top of the range";
  g.lock = false;
  type_into("9000", 0, "500");
  EXPECT_EQ(g.tone.end_hz, 20000);
}

TEST_F(Gen, SweepRowsWaitForASweep) {
  g.tab = GenTab::Tones;
  frame(body);
  EXPECT_TRUE(run("-")) << "Movement without a sweep";
  EXPECT_FALSE(run("Oneway"));
  g.tone.end_hz = 800;
  frame(body);
  EXPECT_FALSE(run("-"));
  EXPECT_TRUE(run("Oneway"));
  EXPECT_TRUE(painted(widgets::rgb(22, 22, 22))) << "the sweep picture";
}

TEST_F(Gen, FrenchLabels) {
  i18n::LANG = i18n::Lang::Fr;
  frame(body);
  EXPECT_TRUE(drawn::shows(i18n::tr("Distribution")));
  EXPECT_TRUE(drawn::shows(i18n::tr("Configuration")));
  // The missing English label shows that the text was really translated, since tr on its own would
  // also match an untranslated string.
  EXPECT_FALSE(drawn::shows("Black (silence)"));
}

}  // namespace
