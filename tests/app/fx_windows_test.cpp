// The effect and generator windows in the program's window under the test display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/fixtures.h"
#include "../support/gui_headless.h"
#include "../support/screenshots.h"
#include "view/widgets.h"

namespace {

using shots::Box;
using widgets::rgb;

struct FxWindows : ::testing::Test {
  fixtures::TempDir home;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!fixtures::on_path("sox")) GTEST_SKIP() << "sox missing";
  }
};

const ImU32 accent = widgets::ACCENT, group = rgb(52, 52, 54), plot = rgb(18, 20, 34),
            curve = rgb(150, 160, 255), knob = rgb(40, 70, 180), wave = rgb(90, 170, 255),
            gen_fill = rgb(56, 56, 58);

struct Case {
  std::vector<std::string> args;
  std::vector<ImU32> colours;
};

// One program run per window, each ended by its capture frame or its time limit;
// the windows come three at most to a test, so that a loaded machine's slow runs
// stay well inside one test's time limit.
void each_shows_its_colours(const fixtures::TempDir& home, std::vector<Case> cases) {
  const std::string wav = home / "tone.wav";
  ASSERT_TRUE(fixtures::ok({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", wav, "synth", "2", "sine", "440",
                            "vol", "0.5"}));
  ImGuiContext* ctx = gui_test::make_context(ImVec2(100, 100));
  const ImGuiStyle& st = ImGui::GetStyle();
  const std::vector<ImU32> title = {ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_TitleBgActive]),
                                    ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_TitleBg])};
  ImGui::DestroyContext(ctx);
  for (Case& c : cases) {
    const std::string what = c.args[0] + " " + c.args[1];
    c.args.insert(c.args.begin(), {"--open", wav});
    const pngfile::Rgba img = shots::shot(home, c.args);
    ASSERT_GT(img.width, 0u) << what;
    for (ImU32 col : c.colours)
      EXPECT_FALSE(shots::box_of(img, {col}).empty()) << what << " shows colour " << std::hex << col;
    // The tool window's title bar and every colour of its body lie inside.
    const Box bar = shots::box_of(img, title);
    ASSERT_FALSE(bar.empty()) << what;
    EXPECT_GT(bar.x0, 0u) << what;
    EXPECT_LT(bar.x1, img.width - 1) << what;
  }
}

TEST_F(FxWindows, GraphicEqualizersShowTheirColoursInsideTheMainWindow) {
  each_shows_its_colours(home, {{{"--fx", "eq11"}, {accent}},
                                {{"--fx", "eq31"}, {accent}},
                                {{"--fx", "agraphic"}, {plot, knob}}});
}

TEST_F(FxWindows, CurveEqualizersShowTheirColoursInsideTheMainWindow) {
  each_shows_its_colours(home, {{{"--fx", "nband"}, {plot, curve}},
                                {{"--fx", "param"}, {plot, curve}}});
}

TEST_F(FxWindows, DelayDynamicsAndTimeShowTheirColoursInsideTheMainWindow) {
  each_shows_its_colours(home, {{{"--fx", "delay"}, {accent, group}},
                                {{"--fx", "dyn", "--wave"}, {accent, group, wave}},
                                {{"--fx", "time"}, {accent, group}}});
}

TEST_F(FxWindows, LevelSpeedAndNoiseShowTheirColoursInsideTheMainWindow) {
  each_shows_its_colours(home, {{{"--fx", "norm"}, {group}},
                                {{"--fx", "speed"}, {group}},
                                {{"--fx", "ai"}, {group}}});
}

TEST_F(FxWindows, DynamicsUnitsShowTheirColoursInsideTheMainWindow) {
  // The built-in dynamics units in their own views.
  each_shows_its_colours(home, {{{"--fx", "adyn"}, {plot}},
                                {{"--fx", "apeak"}, {rgb(120, 150, 235)}},
                                {{"--fx", "amulti"}, {plot}}});
}

TEST_F(FxWindows, GeneratorsShowTheirColoursInsideTheMainWindow) {
  each_shows_its_colours(home, {{{"--gen", "0"}, {accent, gen_fill}},
                                {{"--gen", "1"}, {accent, gen_fill}},
                                {{"--gen", "2"}, {accent, gen_fill}}});
}

}  // namespace
