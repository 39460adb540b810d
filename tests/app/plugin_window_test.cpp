// Every effect unit opened from the Effects menu, as a user would: its window shows
// a control for each parameter, and a moved control is what Apply renders with.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "../support/drawn_text.h"
#include "../support/gui_headless.h"
#include "headless_app.h"
#include "../support/screenshots.h"
#include "base/i18n.h"
#include "plugins/plugins.h"
#include "app/menus/menus.h"

namespace {

using W = fx_ui::FxWin;

// The Effects menu's items that open a plug-in, by the index they open.
void openers(const std::vector<menus::Item>& items, std::map<size_t, menus::Click>& out) {
  for (const menus::Item& it : items) {
    if (it.cmd == menus::Cmd::OpenPlugin && it.enabled) out[size_t(it.arg)] = menus::Click{it.cmd, it.arg};
    openers(it.items, out);
  }
}

// One row of the parameter list as drawn: its name and the control beside it.
struct Row {
  std::string name;  // spaces left out
  ImGuiID control = 0;
  ImVec2 at;  // a point of the control
};

struct PluginWindow : app_fixture::App {
  ImGuiContext* ctx = nullptr;
  app_fixture::FakeFrame f;

  void SetUp() override {
    setenv("LV2_PATH", QUILLON_FX_FIXTURES "/lv2", 1);
    setenv("VST_PATH", QUILLON_FX_FIXTURES "/vst2", 1);
    App::SetUp();
    // The program's own scan, waited for: the fixtures fill the plug-in menus.
    a->start_plugin_scan(app::scan_plugins);
    ASSERT_TRUE(a->poll_plugin_scan(true));
    ctx = gui_test::make_context(ImVec2(1400, 900));
  }
  void TearDown() override {
    a->stop_preview();
    a->effects.fx_win.reset();
    a->effects.plugin_ui.reset();
    ImGui::DestroyContext(ctx);
    App::TearDown();
    unsetenv("LV2_PATH");
    unsetenv("VST_PATH");
  }
  // One frame of the program's window.
  void frame() {
    ImGui::NewFrame();
    a->ui(f);
    ImGui::Render();
  }
  ImGuiWindow* fx_window() { return ImGui::FindWindowByName("###fxwin"); }
  // Frames until the window has found its size and place, as a user first sees it.
  void settle(const char* window) {
    ImVec4 last;
    for (int k = 0; k < 10; ++k) {
      frame();
      const ImGuiWindow* w = ImGui::FindWindowByName(window);
      if (!w) continue;
      const ImVec4 now(w->Pos.x, w->Pos.y, w->Size.x, w->Size.y);
      if (k > 0 && now.x == last.x && now.y == last.y && now.z == last.z && now.w == last.w) return;
      last = now;
    }
    ADD_FAILURE() << window << " keeps moving";
  }
  // The scroll area of the window's parameter list.
  ImGuiWindow* list_area() {
    ImGuiWindow* w = fx_window();
    for (ImGuiWindow* c : GImGui->Windows)
      if (w && c->ParentWindow == w && std::string_view(c->Name).find("auparams") != std::string_view::npos)
        return c;
    return nullptr;
  }
  // Opens the VST 2 fixture `name` from the Plugins submenu; its Plugin dialog settled.
  void open_vst2(const std::string& name) {
    std::map<size_t, menus::Click> open;
    openers(menus::effects(*a).items, open);
    std::optional<size_t> at;
    for (size_t i = 0; i < a->plugin_list.plugins.size(); ++i)
      if (a->plugin_list.plugins[i].kind == plugins::PluginKind::Vst2 && a->plugin_list.plugins[i].name == name) at = i;
    ASSERT_TRUE(at && open.count(*at)) << name << " is in the Plugins submenu";
    menus::run(*a, open[*at]);
    ASSERT_TRUE(a->dialog && std::holds_alternative<app::dlg::Plugin>(*a->dialog));
    settle(i18n::tr("Plugin"));
  }
  ImGuiID hovered_at(ImVec2 p) {
    ImGui::GetIO().MousePos = p;
    frame();
    return GImGui->HoveredId;
  }

  // The rows of the list from top to bottom, scrolling it as a user would; each
  // row's control is found by pointing right of the name until something answers,
  // and a row seen again after a scroll is known by its control.
  std::vector<Row> rows() {
    std::vector<Row> out;
    std::set<ImGuiID> seen;
    float control_x = 0;
    settle("###fxwin");
    for (int page = 0; page < 64; ++page) {
      frame();
      ImGuiWindow* area = list_area();
      if (!area) return out;
      const ImRect clip = area->InnerClipRect;
      std::vector<drawn::Run> names;
      for (const drawn::Run& r : drawn::calls())
        // Names start the rows at the area's left; values sit in the slider column.
        if (r.min.x <= clip.Min.x + 12 && r.min.y >= clip.Min.y && r.max.y <= clip.Max.y) names.push_back(r);
      std::sort(names.begin(), names.end(), [](const drawn::Run& x, const drawn::Run& y) { return x.min.y < y.min.y; });
      const float scroll = area->Scroll.y, max_scroll = area->ScrollMax.y, page_h = clip.GetHeight();
      for (const drawn::Run& n : names) {
        Row row{n.text, 0, {}};
        const float y = n.cy();
        if (control_x > 0) row.control = hovered_at(ImVec2(control_x, y));
        for (float x = n.max.x + 4; !row.control && x < clip.Max.x; x += 10) {
          row.control = hovered_at(ImVec2(x, y));
          control_x = x;
        }
        row.at = ImVec2(control_x, y);
        if (!row.control || seen.insert(row.control).second) out.push_back(row);
      }
      ImGui::GetIO().MousePos = ImVec2(-1, -1);
      if (scroll >= max_scroll) break;
      ImGui::SetScrollY(list_area(), std::min(scroll + page_h * 0.75f, max_scroll));
    }
    return out;
  }
};

TEST_F(PluginWindow, EveryUnitShowsAControlPerParameterAndAppliesAMovedOne) {
  // A stereo sound with a gentle ramp, current in the editor.
  editor::Doc& d = add_doc("tone.wav", 2, 6000);
  for (auto& p : d.buf.chans)
    for (size_t i = 0; i < p.size(); ++i) p[i] = 0.4f * std::sin(0.01f * float(i));
  const audio::Buffer original = d.buf;
  frame();

  std::map<size_t, menus::Click> open;
  openers(menus::effects(*a).items, open);
  std::vector<size_t> units;
  std::optional<size_t> gain;
  for (size_t i = 0; i < a->plugin_list.plugins.size(); ++i) {
    const plugins::PluginInfo& p = a->plugin_list.plugins[i];
    if (p.kind != plugins::PluginKind::Unit || !p.desc) continue;
    if (p.desc->manufacturer == plugins::kBuiltinMaker) units.push_back(i);
    if (p.name == "Test Gain") gain = i;
  }
  ASSERT_TRUE(gain) << "the LV2 fixture is not listed";
  ASSERT_GT(units.size(), 10u);
  units.push_back(*gain);

  for (size_t i : units) {
    const std::string name = a->plugin_list.plugins[i].name;
    ASSERT_TRUE(open.count(i)) << name << " has no Effects menu item";
    menus::run(*a, open[i]);
    ASSERT_TRUE(a->effects.fx_win) << name;
    const auto* s = std::get_if<W::Plugin>(&a->effects.fx_win->v);
    ASSERT_TRUE(s) << name;
    const std::vector<plugins::Param> params = s->params;
    ASSERT_FALSE(params.empty()) << name;
    const std::vector<Row> drawn = rows();
    ASSERT_EQ(drawn.size(), params.size()) << name;
    std::set<ImGuiID> controls;
    for (size_t k = 0; k < params.size(); ++k) {
      EXPECT_EQ(drawn[k].name, drawn::squeeze(params[k].name)) << name << " row " << k;
      EXPECT_NE(drawn[k].control, 0u) << name << " " << params[k].name;
      controls.insert(drawn[k].control);
    }
    EXPECT_EQ(controls.size(), params.size()) << name << ": one control per parameter";
    if (i != *gain) continue;

    // The gain: press on its slider and drag it along, then apply.
    const Row& g = drawn[0];
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = g.at;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MousePos = ImVec2(g.at.x + 60, g.at.y);
    frame();
    io.MouseDown[0] = false;
    frame();
    const float db = std::get<W::Plugin>(a->effects.fx_win->v).params[0].value;
    EXPECT_GT(std::fabs(db - params[0].value), 1.0f) << "the drag moved the gain";
    const auto apply = drawn::find("Apply");
    ASSERT_TRUE(apply);
    headless::click_at(apply->center(), [&] { frame(); });
    EXPECT_FALSE(a->effects.fx_win) << "applied and closed";
    ASSERT_TRUE(a->long_work.work) << "the render runs behind the progress window";
    ASSERT_TRUE(a->poll_work(true));
    ASSERT_EQ(d.undo_stack.size(), 1u);

    auto defaults = plugins::params(a->plugin_list.plugins, i);
    ASSERT_TRUE(defaults) << defaults.error();
    auto plain = plugins::process_props(a->plugin_list.plugins, i, *defaults, {}, original);
    ASSERT_TRUE(plain) << plain.error();
    const float factor = std::pow(10.0f, (db - (*defaults)[0].value) / 20.0f);
    ASSERT_EQ(d.buf.channels(), 2u);
    for (size_t c = 0; c < 2; ++c)
      for (size_t k = 0; k < original.len(); k += 37)
        ASSERT_NEAR(d.buf.chans[c][k], plain->chans[c][k] * factor, 1e-5f) << c << " " << k;
  }
}

TEST_F(PluginWindow, AVst2WithoutAProcessFunctionShowsAnErrorLine) {
  editor::Doc& d = add_doc("tone.wav", 2, 3000);
  const audio::Buffer original = d.buf;
  ASSERT_NO_FATAL_FAILURE(open_vst2("no_process"));
  const auto apply = drawn::find("Apply");
  ASSERT_TRUE(apply);
  headless::click_at(apply->center(), [&] { frame(); });
  // It renders behind the progress window; once it has ended the dialog stays
  // with the reason in its error line, and the sound is untouched.
  ASSERT_TRUE(a->long_work.work) << "the render runs behind the progress window";
  ASSERT_TRUE(a->poll_work(true));
  ASSERT_TRUE(a->dialog && std::holds_alternative<app::dlg::Plugin>(*a->dialog));
  const std::string why = "The plugin lacks a function Quillon needs (processReplacing)";
  EXPECT_EQ(std::get<app::dlg::Plugin>(*a->dialog).error, std::optional<std::string>(why));
  frame();
  EXPECT_TRUE(drawn::shows(why));
  EXPECT_TRUE(d.undo_stack.empty());
  EXPECT_EQ(d.buf, original);
}

TEST_F(PluginWindow, AnLv2WhoseLibraryWillNotLoadSaysSoOnceInTheLanguageShown) {
  add_doc("tone.wav", 2, 3000);
  i18n::LANG = i18n::Lang::Fr;
  std::optional<size_t> at;
  for (size_t i = 0; i < a->plugin_list.plugins.size(); ++i)
    if (a->plugin_list.plugins[i].name == "Test No Library") at = i;
  ASSERT_TRUE(at);
  a->open_plugin(*at);
  ASSERT_TRUE(a->dialog && std::holds_alternative<app::dlg::Plugin>(*a->dialog));
  settle(i18n::tr("Plugin"));
  const size_t shown = drawn::find_all("Impossible de charger le plug-in").size();
  const bool english = drawn::shows("Could not load");
  i18n::LANG = i18n::Lang::En;
  EXPECT_EQ(shown, 1u);
  EXPECT_FALSE(english);
}

// The Plugin dialog's footer as a user meets it: its four buttons side by side,
// none over another, inside the dialog, and each one answers where it shows.
TEST_F(PluginWindow, ThePluginDialogsFooterButtonsStandApartAndAnswerWhereTheyShow) {
  add_doc("tone.wav", 2, 3000);
  ASSERT_NO_FATAL_FAILURE(open_vst2("stereo_in"));
  ASSERT_FALSE(std::get<app::dlg::Plugin>(*a->dialog).params.empty());
  const ImGuiWindow* w = ImGui::FindWindowByName(i18n::tr("Plugin"));
  ASSERT_TRUE(w);
  const ImRect inside = w->InnerClipRect;
  std::vector<drawn::Run> buttons;
  for (const char* label : {"Preview", "Reset", "Cancel", "Apply"}) {
    const auto r = drawn::find(label);
    ASSERT_TRUE(r) << label;
    EXPECT_TRUE(inside.Contains(ImRect(r->min, r->max))) << label << " inside the dialog";
    buttons.push_back(*r);
  }
  for (size_t k = 1; k < buttons.size(); ++k) {
    EXPECT_NEAR(buttons[k].cy(), buttons[0].cy(), 1.0f) << buttons[k].text << " on the footer's line";
    EXPECT_GT(buttons[k].min.x, buttons[k - 1].max.x + 8) << buttons[k].text << " right of " << buttons[k - 1].text;
  }

  // A moved value, then Reset where it shows: the values go back and the dialog stays.
  std::vector<plugins::Param>& params = std::get<app::dlg::Plugin>(*a->dialog).params;
  const float reset = plugins::reset_value(params[0]);
  params[0].value = reset > 0.5f ? 0.0f : 1.0f;
  headless::click_at(buttons[1].center(), [&] { frame(); });
  ASSERT_TRUE(a->dialog && std::holds_alternative<app::dlg::Plugin>(*a->dialog)) << "Reset is not under Cancel";
  EXPECT_EQ(std::get<app::dlg::Plugin>(*a->dialog).params[0].value, reset);
  // Cancel where it shows closes the dialog.
  headless::click_at(buttons[2].center(), [&] { frame(); });
  EXPECT_FALSE(a->dialog);
}

// The program itself under the test display: an LV2 plug-in's own X11 interface
// is a child of its window, placed in the effect window and in the screenshot.
// A VST 2 plug-in's editor the same way, from its host: the fixture's colour
// shows the value of its parameter 1, which its first idle moves and which the
// window's controls move after it.
TEST(PluginScreenshot, OwnInterfaceShowsInTheProgramsWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  struct Case {
    std::vector<std::string> args;
    std::string env;
    uint32_t colour, w, h;
  };
  const Case cases[] = {
      {{"--plugin", "Test X11 Face"}, "LV2_PATH=" QUILLON_FX_FIXTURES "/lv2ui", widgets::rgb(200, 40, 160), 240, 160},
      {{"--plugin", "editor"}, "VST_PATH=" QUILLON_FX_FIXTURES "/vst2", widgets::rgb(210, 50, 40), 220, 140},
      {{"--plugin", "editor", "--plugin-param", "1=0.25"}, "VST_PATH=" QUILLON_FX_FIXTURES "/vst2",
       widgets::rgb(20, 60, 200), 220, 140}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    fixtures::TempDir home;
    std::vector<std::string> args{"--demo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string err;
    const pngfile::Rgba img = shots::shot(home, args, {c.env}, &err);
    ASSERT_GT(img.width, 0u);
    // At the end the interface closes before the window it lives in.
    EXPECT_EQ(err.find("X Error"), std::string::npos) << err;
    // The fixture paints its pixels in one colour, centred in the 440-point area.
    const shots::Box face = shots::box_of(img, {c.colour});
    ASSERT_FALSE(face.empty()) << "the interface is in the capture";
    EXPECT_EQ(face.x1 - face.x0 + 1, c.w);
    EXPECT_EQ(face.y1 - face.y0 + 1, c.h);
    const shots::Box area = shots::box_of(img, {widgets::rgb(30, 30, 32)});
    ASSERT_FALSE(area.empty());
    EXPECT_NEAR(area.cx(), face.cx(), 1.0);
  }
}

// Closing x42-eq's own interface, which takes its GL context and its display down
// while the program's context is current, leaves the program's window drawing.
// Only with x42-plugins installed (QUILLON_TEST_X42_LV2 names another folder).
TEST(PluginScreenshot, ClosingX42sOwnInterfaceLeavesTheWindowDrawing) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  std::string dir;
  const char* own = std::getenv("QUILLON_TEST_X42_LV2");
  for (const char* d : std::initializer_list<const char*>{own, "/usr/lib/lv2", "/usr/lib/x86_64-linux-gnu/lv2"})
    if (d && std::filesystem::exists(std::filesystem::path(d) / "fil4.lv2" / "fil4UI_gl.so")) {
      dir = d;
      break;
    }
  if (dir.empty()) GTEST_SKIP() << "x42-plugins is not installed";
  fixtures::TempDir home, lv2;
  std::filesystem::create_directory_symlink(std::filesystem::path(dir) / "fil4.lv2", lv2.path / "fil4.lv2");
  std::vector<std::string> env = {"LV2_PATH=" + lv2.path.string()};
  if (const char* ld = std::getenv("LD_LIBRARY_PATH")) env.push_back(std::string("LD_LIBRARY_PATH=") + ld);
  const pngfile::Rgba img =
      shots::shot(home, {"--demo", "--plugin", "x42-eq - Parametric Equalizer Stereo", "--close-plugin"}, env);
  ASSERT_GT(img.width, 0u);
  size_t black = 0;
  for (size_t i = 0; i + 3 < img.px.size(); i += 4) black += img.px[i] < 8 && img.px[i + 1] < 8 && img.px[i + 2] < 8;
  EXPECT_LT(double(black) / double(img.width * img.height), 0.5) << "the window went black";
}

}  // namespace
