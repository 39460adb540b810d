// The real window under X (Xvfb in CI): screenshot capture, event queue, close
// requests, repaint scheduling and zoom.
#include "gui/window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <imgui.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's, over ours

#include "base/pngfile.h"
#include "gui/fonts.h"
#include "gui/screenshot.h"
#include "view/widgets.h"

namespace {

namespace fs = std::filesystem;
namespace win = gui::window;
namespace shot = gui::screenshot;

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    dir_ = fs::temp_directory_path() / ("quillon_win_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::unique_ptr<win::Host> open_window(win::Options o = {}) {
    o.vsync = false;
    auto h = win::open(o);
    EXPECT_TRUE(h.ok()) << h.error();
    if (!h.ok()) return nullptr;
    widgets::setup_style(ImGui::GetStyle());
    return std::move(*h);
  }
  fs::path dir_;
};

struct Layout {
  widgets::Response primary, rec, play;
  ImVec2 sw_min;
};

void draw_layout(Layout& l) {
  ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 20));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("layout", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  l.primary = widgets::add(widgets::primary("OK"));
  l.sw_min = ImGui::GetCursorScreenPos();
  widgets::switch_("Editor", "Multitrack", true, "Mode");
  widgets::begin_row(28);
  l.rec = widgets::icon_btn_sized(widgets::Icon::Record, "Record", false, true, 36);
  widgets::sep();
  l.play = widgets::icon_btn_sized(widgets::Icon::Play, "Play", true, true, 36);
  widgets::end_row();
  static float gain = 3.5f;
  widgets::num_box(&gain, 0, 10, 1, "dB", 120);
  widgets::prop("Rate", "44.1 kHz");
  widgets::bottom_bar(widgets::Primary{"Export…", true}, std::string("Cancel"));
  ImGui::End();
  ImGui::PopStyleVar(3);
}

struct Px {
  const pngfile::Rgba& img;
  float scale;
  std::array<int, 3> at(float x, float y) const {
    const uint32_t px = uint32_t(x * scale), py = uint32_t(y * scale);
    const uint8_t* p = img.px.data() + (size_t(py) * img.width + px) * 4;
    return {p[0], p[1], p[2]};
  }
};

::testing::AssertionResult near(std::array<int, 3> got, std::array<int, 3> want, int tol = 3) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tol)
      return ::testing::AssertionFailure()
             << "rgb(" << got[0] << "," << got[1] << "," << got[2] << ") instead of rgb("
             << want[0] << "," << want[1] << "," << want[2] << ")";
  return ::testing::AssertionSuccess();
}

TEST_F(Window, ScreenshotOfFrame120ShowsTheKit) {
  win::Options o;
  o.focus = false;  // as in the screenshot mode
  auto host = open_window(o);
  ASSERT_TRUE(host);
  shot::Shot s;
  s.path = dir_ / "sub" / "shot.png";  // the parent folder is made on the way
  s.exit_on_timeout = false;
  Layout l;
  std::optional<shot::Outcome> done;
  uint64_t done_frame = 0;
  win::App app;
  app.logic = [&](win::Host& h) {
    if (done) return;
    const auto r = shot::step(h, s, h.frame());
    if (r != shot::Outcome::Pending) {
      done = r;
      done_frame = h.frame();
    }
  };
  app.ui = [&](win::Host&) { draw_layout(l); };
  ::testing::internal::CaptureStderr();
  uint64_t frames = 0;
  while (win::run_frame(*host, app) && frames < 1300) ++frames;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(done, shot::Outcome::Saved) << err;
  EXPECT_EQ(done_frame, 121u);  // captured after frame 120, taken the frame after
  EXPECT_EQ(frames, done_frame);  // the close request ended the loop a frame later
  EXPECT_NE(err.find("screenshot saved to " + s.path.string()), std::string::npos) << err;

  auto img = pngfile::read_rgba(s.path);
  ASSERT_TRUE(img.ok()) << img.error();
  const float ppp = host->pixels_per_point();
  EXPECT_EQ(img->width, uint32_t(std::lround(1320 * ppp)));
  EXPECT_EQ(img->height, uint32_t(std::lround(820 * ppp)));
  Px px{*img, ppp};
  EXPECT_TRUE(near(px.at(1000, 400), {44, 44, 44}));  // window fill
  // The primary button's accent fill, left of its label.
  EXPECT_TRUE(near(px.at(l.primary.min.x + 8, l.primary.center().y), {24, 106, 210}));
  // Its label, drawn from the font texture: white glyphs over the fill.
  int brightest = 0;
  for (float y = l.primary.min.y; y < l.primary.max.y; y += 0.5f)
    for (float x = l.primary.min.x; x < l.primary.max.x; x += 0.5f) {
      const auto c = px.at(x, y);
      brightest = std::max(brightest, std::min({c[0], c[1], c[2]}));
    }
  EXPECT_GE(brightest, 230);
  // The switch: the unchosen half on the panel grey, the knob on the right.
  EXPECT_TRUE(near(px.at(l.sw_min.x + 4, l.sw_min.y + 12), {58, 58, 58}));
  EXPECT_TRUE(near(px.at(l.sw_min.x + 84 + 6, l.sw_min.y + 12), {44, 124, 84}));
  // Record: the dark red dot; Play selected: green triangle on the selected background.
  EXPECT_TRUE(near(px.at(l.rec.center().x, l.rec.center().y), {140, 26, 26}));
  EXPECT_TRUE(near(px.at(l.play.center().x, l.play.center().y), {100, 220, 140}));
  EXPECT_TRUE(near(px.at(l.play.min.x + 3, l.play.center().y), {64, 84, 72}));
}

TEST_F(Window, ScreenshotTimesOutWithoutCapture) {
  auto host = open_window();
  ASSERT_TRUE(host);
  shot::Shot s;
  s.path = dir_ / "never.png";
  s.capture_frame = 0;  // never asked for
  s.timeout_frame = 5;
  s.exit_on_timeout = false;
  std::optional<shot::Outcome> out;
  win::App app;
  app.logic = [&](win::Host& h) {
    if (!out) {
      auto r = shot::step(h, s, h.frame());
      if (r != shot::Outcome::Pending) out = r;
    }
  };
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 10 && !out; ++i) win::run_frame(*host, app);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, shot::Outcome::TimedOut);
  EXPECT_EQ(host->frame(), 5u);
  EXPECT_NE(err.find("screenshot timed out"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.path));
}

// The window opens with only the sizes its first frame draws; the others are
// baked once it is shown. A first frame that draws one of them anyway is not
// shown: it is drawn again with the size baked.
TEST_F(Window, AFrameDrawingASizeNotBakedYetIsNotShown) {
  for (const bool heading : {false, true}) {
    SCOPED_TRACE(heading);
    auto host = open_window();
    ASSERT_TRUE(host);
    std::vector<bool> had_glyph;
    uint64_t shown_at = 0;
    win::App app;
    app.ui = [&](win::Host& h) {
      ImGui::Begin("text");
      ImFont* f = heading ? gui::fonts::get(42, gui::fonts::Family::Bold) : gui::fonts::get(gui::fonts::BODY);
      ASSERT_NE(f, nullptr);
      had_glyph.push_back(f->FindGlyphNoFallback('H') != nullptr);
      ImGui::PushFont(f);
      ImGui::TextUnformatted("Heading");
      ImGui::PopFont();
      ImGui::End();
      (void)h;
    };
    app.shown = [&](win::Host& h) {
      EXPECT_EQ(shown_at, 0u) << "shown twice";
      shown_at = h.frame();
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(win::run_frame(*host, app));
    ASSERT_EQ(had_glyph.size(), 3u);
    if (heading) {
      EXPECT_FALSE(had_glyph[0]);
      EXPECT_EQ(shown_at, 2u);
    } else {
      EXPECT_EQ(shown_at, 1u);
    }
    EXPECT_TRUE(had_glyph[1]);
    EXPECT_TRUE(had_glyph[2]);
  }
}

TEST_F(Window, EventsCloseRequestsAndZoom) {
  std::chrono::steady_clock::time_point now{};
  win::Options o;
  o.clock = [&] { return now; };
  auto host = open_window(o);
  ASSERT_TRUE(host);
  GLFWwindow* w = host->glfw_window();
  // Drive the host's own callbacks, as X would.
  GLFWkeyfun key_cb = glfwSetKeyCallback(w, nullptr);
  glfwSetKeyCallback(w, key_cb);
  GLFWcharfun char_cb = glfwSetCharCallback(w, nullptr);
  glfwSetCharCallback(w, char_cb);
  GLFWwindowclosefun close_cb = glfwSetWindowCloseCallback(w, nullptr);
  glfwSetWindowCloseCallback(w, close_cb);
  GLFWdropfun drop_cb = glfwSetDropCallback(w, nullptr);
  glfwSetDropCallback(w, drop_cb);
  ASSERT_TRUE(key_cb && char_cb && close_cb && drop_cb);

  std::vector<win::KeyEvent> seen;
  std::vector<std::string> drops;
  bool close_seen = false, cancel = true, consume_z = false;
  bool z_down_for_toolkit = true;
  win::App app;
  app.logic = [&](win::Host& h) {
    seen.assign(h.key_events().begin(), h.key_events().end());
    drops = h.dropped_files();
    close_seen = h.close_requested();
    if (close_seen && cancel) h.cancel_close();
    if (consume_z)
      for (size_t i = 0; i < h.key_events().size(); ++i)
        if (h.key_events()[i].key == GLFW_KEY_Z && h.key_events()[i].kind == win::KeyEvent::Press)
          h.consume(i);
  };
  app.ui = [&](win::Host&) { z_down_for_toolkit = ImGui::GetIO().KeysDown[GLFW_KEY_Z]; };
  ASSERT_TRUE(win::run_frame(*host, app));

  // Ordered events, with the clipboard shortcuts reported as such.
  host->set_clipboard_text("pasted text");
  key_cb(w, GLFW_KEY_A, 38, GLFW_PRESS, 0);
  char_cb(w, 'a');
  key_cb(w, GLFW_KEY_A, 38, GLFW_RELEASE, 0);
  key_cb(w, GLFW_KEY_V, 55, GLFW_PRESS, GLFW_MOD_CONTROL);
  ASSERT_TRUE(win::run_frame(*host, app));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].kind, win::KeyEvent::Press);
  EXPECT_EQ(seen[0].key, GLFW_KEY_A);
  EXPECT_EQ(seen[1].kind, win::KeyEvent::Text);
  EXPECT_EQ(seen[1].codepoint, uint32_t('a'));
  EXPECT_EQ(seen[2].kind, win::KeyEvent::Release);
  EXPECT_EQ(seen[3].kind, win::KeyEvent::Press);
  EXPECT_EQ(seen[3].mods, GLFW_MOD_CONTROL);
  EXPECT_EQ(seen[4].kind, win::KeyEvent::Paste);
  EXPECT_EQ(seen[4].text, "pasted text");
  key_cb(w, GLFW_KEY_V, 55, GLFW_RELEASE, GLFW_MOD_CONTROL);
  ASSERT_TRUE(win::run_frame(*host, app));
  ASSERT_EQ(seen.size(), 1u);  // last frame's events are gone
  ASSERT_TRUE(win::run_frame(*host, app));
  EXPECT_TRUE(seen.empty());

  // A consumed key press is hidden from the toolkit until the key is released.
  consume_z = true;
  key_cb(w, GLFW_KEY_Z, 52, GLFW_PRESS, GLFW_MOD_CONTROL);
  ASSERT_TRUE(win::run_frame(*host, app));
  EXPECT_FALSE(z_down_for_toolkit);
  ASSERT_TRUE(win::run_frame(*host, app));
  EXPECT_FALSE(z_down_for_toolkit);  // still held, still hidden
  key_cb(w, GLFW_KEY_Z, 52, GLFW_RELEASE, GLFW_MOD_CONTROL);
  ASSERT_TRUE(win::run_frame(*host, app));
  consume_z = false;
  key_cb(w, GLFW_KEY_Z, 52, GLFW_PRESS, 0);
  ASSERT_TRUE(win::run_frame(*host, app));
  EXPECT_TRUE(z_down_for_toolkit);  // not consumed: the toolkit sees it
  key_cb(w, GLFW_KEY_Z, 52, GLFW_RELEASE, 0);

  // Dropped files arrive in the next frame.
  const char* paths[] = {"/tmp/a.wav", "/tmp/b c.flac"};
  drop_cb(w, 2, paths);
  ASSERT_TRUE(win::run_frame(*host, app));
  EXPECT_EQ(drops, (std::vector<std::string>{"/tmp/a.wav", "/tmp/b c.flac"}));
  ASSERT_TRUE(win::run_frame(*host, app));
  EXPECT_TRUE(drops.empty());

  // Zoom: the fonts are rebuilt before the next frame and points grow.
  const float ppp0 = host->pixels_per_point();
  const float display_w = ImGui::GetIO().DisplaySize.x;
  host->set_zoom(1.5f);
  ASSERT_TRUE(win::run_frame(*host, app));
  EXPECT_FLOAT_EQ(host->pixels_per_point(), ppp0 * 1.5f);
  EXPECT_NEAR(ImGui::GetIO().DisplaySize.x, display_w / 1.5f, 0.01f);
  ASSERT_NE(gui::fonts::get(14), nullptr);
  EXPECT_NEAR(gui::fonts::get(14)->FontSize, 14 * ppp0 * 1.5f, 0.51f);
  EXPECT_NEAR(ImGui::GetIO().FontGlobalScale, 1 / (ppp0 * 1.5f), 1e-4f);

  // Repaint after a delay, on the test's clock. Frames run until the input from
  // before has settled (nothing else moves the clock meanwhile).
  auto settled = [&] {
    for (int i = 0; i < 100 && win::wait_seconds(*host) == 0; ++i)
      if (!win::run_frame(*host, app)) return false;
    return win::wait_seconds(*host) > 0;
  };
  host->request_repaint_after(0.05);
  ASSERT_TRUE(settled());
  EXPECT_NEAR(win::wait_seconds(*host), 0.05, 1e-9);
  now += std::chrono::milliseconds(30);
  EXPECT_NEAR(win::wait_seconds(*host), 0.02, 1e-9);
  host->request_repaint_after(0.5);  // a later time does not put off the earlier one
  EXPECT_NEAR(win::wait_seconds(*host), 0.02, 1e-9);
  host->request_repaint_after(0.01);  // an earlier one wins
  EXPECT_NEAR(win::wait_seconds(*host), 0.01, 1e-9);
  now += std::chrono::milliseconds(10);
  EXPECT_EQ(win::wait_seconds(*host), 0.0);
  win::wait(*host);  // due: returns at once
  ASSERT_TRUE(win::run_frame(*host, app));  // the frame it was for spends it
  ASSERT_TRUE(settled());
  EXPECT_TRUE(std::isinf(win::wait_seconds(*host))) << "only an event ends the wait now";
  host->request_repaint();
  EXPECT_EQ(win::wait_seconds(*host), 0.0);
  win::wait(*host);
  ASSERT_TRUE(win::run_frame(*host, app));

  // Close: cancelled in the frame keeps the window; not cancelled ends the loop.
  close_cb(w);
  ASSERT_TRUE(win::run_frame(*host, app));
  EXPECT_TRUE(close_seen);
  ASSERT_TRUE(win::run_frame(*host, app));
  EXPECT_FALSE(close_seen);
  cancel = false;
  host->request_close();
  EXPECT_FALSE(win::run_frame(*host, app));
  EXPECT_TRUE(close_seen);
  EXPECT_FALSE(win::run_frame(*host, app));  // stays closed
}

// The desktop entry names this class (StartupWMClass), so docks group the window with it.
TEST_F(Window, ClassMatchesTheDesktopEntry) {
  auto h = open_window();
  ASSERT_TRUE(h);
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(dpy, ::Window(std::stoul(h->x11_id(), nullptr, 16)), &hint));
  EXPECT_STREQ(hint.res_class, "quillon");
  EXPECT_STREQ(hint.res_name, "quillon");
  XFree(hint.res_name);
  XFree(hint.res_class);
  XCloseDisplay(dpy);
}

TEST_F(Window, RunDrivesFramesUntilClosed) {
  int logic = 0, ui = 0;
  bool order_ok = true;
  win::Options o;
  o.vsync = false;
  o.icon = win::Image{256, 256, std::vector<uint8_t>(256 * 256 * 4, 200)};
  Status st = win::run(o, [&](win::Host& h) {
    h.set_title("Quillon — test");
    win::App app;
    app.logic = [&](win::Host& hh) {
      order_ok &= logic == ui;
      ++logic;
      if (hh.frame() == 3) hh.request_close();
      hh.request_repaint();
    };
    app.ui = [&](win::Host&) { ++ui; };
    return app;
  });
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(logic, 4);  // the close asked in frame 3 is seen and honoured in frame 4
  EXPECT_EQ(ui, 4);
  EXPECT_TRUE(order_ok);
}

}  // namespace
