// The transcript in its own top-level window under X (Xvfb in CI): its size and
// smallest size, its level while Keep on Top, its drawing, Space, and its close button.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdlib>

#include "app_fixture.h"
#include "gui/second_window.h"
#include "view/widgets.h"
#include "../support/x11_wm.h"

// Runs the app's ui through a GLFW host beside a fake window manager, and checks the transcript's
// own window both from the X side and in the app's state. Each frame draws first and then pumps
// the window manager, so a changed flag or an injected key needs frames before its effect can be
// checked. The test goes through the whole cycle twice to show that a closed window can come back.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace {

namespace win = gui::window;

speech::Segment seg(std::string text, double a, double b) { return speech::Segment{std::move(text), a, b, {}}; }

// Looks for one pixel with exactly this colour, ignoring alpha; an empty image gives false.
bool has_rgb(const win::Image& img, uint8_t r, uint8_t g, uint8_t b) {
  for (size_t i = 0; i + 3 < img.rgba.size(); i += 4)
    if (img.rgba[i] == r && img.rgba[i + 1] == g && img.rgba[i + 2] == b) return true;
  return false;
}

struct OwnWindow : app_fixture::Headless {
  std::unique_ptr<x11_wm::Fake> wm;
  std::unique_ptr<win::Host> host;
  win::App cb;

  void SetUp() override {
    // A skip returns before anything is built, yet GoogleTest still runs TearDown, which is why
    // that checks a before using it.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    Headless::SetUp();
    wm = std::make_unique<x11_wm::Fake>();  // before GLFW starts
    ASSERT_TRUE(wm->display());
    auto h = app_fixture::open_window();
    ASSERT_TRUE(h.ok()) << h.error();
    host = std::move(*h);
    cb.ui = [this](win::Host& f) { a->ui(f); };
  }
  // Releases in reverse order of SetUp: the transcript goes while the host still exists, and the
  // host before the window manager it was started under.
  void TearDown() override {
    if (a) a->speech.transcript.reset();
    host.reset();
    wm.reset();
    Headless::TearDown();
  }
  void frames(int n) {
    // A failed ASSERT here leaves only this helper, not the calling test.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(win::run_frame(*host, cb));
    wm->pump();
  }
  win::Second* own() const { return host->find_second("qu_transcript"); }
  // The callback writes to a local, so a frame runs before returning to let the request be filled;
  // the caller checks for null.
  win::ImagePtr capture() {
    win::ImagePtr got;
    own()->request_capture([&](win::ImagePtr i) { got = std::move(i); });
    frames(1);
    return got;
  }
};

TEST_F(OwnWindow, OpensFloatsDrawsClosesAndOpensAgain) {
  add_doc("talk.wav", 1, 44100 * 60);
  // 22050 / 44100 = 0.5 s, exactly where the second segment starts.
  a->docs[0].sel = editor::FrameRange{0, 22050};  // covers "Hello there."
  a->speech.transcript = std::make_unique<transcript::Transcript>(transcript::Transcript::new_(
      "talk.wav", 0, 0, 44100, {seg("Hello there.", 0, 0.5), seg("Fine, thanks.", 0.5, 1)}, "en"));
  a->speech.transcript->doc_id = a->docs[0].id;
  frames(3);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "opened again" : "first opening");
    ASSERT_TRUE(own());
    // Fetched anew each round, since closing destroys the previous window and its handles.
    GLFWwindow* w = own()->glfw_window();
    const Window x = glfwGetX11Window(w);
    int ww = 0, wh = 0;
    glfwGetWindowSize(w, &ww, &wh);
    EXPECT_EQ(ww, 760);
    EXPECT_EQ(wh, 680);
    EXPECT_EQ(wm->min_size(x), (std::pair<int, int>{520, 420}));
    EXPECT_TRUE(wm->above(x)) << "Keep on Top is on for a new transcript";
    EXPECT_TRUE(glfwGetWindowAttrib(w, GLFW_FLOATING));
    a->speech.transcript->keep_on_top = false;
    frames(1);
    EXPECT_FALSE(wm->above(x));
    // Also restores the state that the next round expects at its start.
    a->speech.transcript->keep_on_top = true;
    frames(1);
    EXPECT_TRUE(wm->above(x));

    win::ImagePtr img = capture();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 760u);
    EXPECT_TRUE(has_rgb(*img, transcript::FRAME_RGB[0], transcript::FRAME_RGB[1], transcript::FRAME_RGB[2]))
        << "the text frame";
    EXPECT_TRUE(has_rgb(*img, transcript::MARKED_RGB[0], transcript::MARKED_RGB[1], transcript::MARKED_RGB[2]))
        << "the words the selection covers";
    EXPECT_FALSE(ImGui::FindWindowByName("###transcriptwin")) << "nothing of it inside the main window";

    // Space there plays and pauses the transcribed document (a minute from its
    // start, which a loaded machine cannot play through in two frames).
    a->docs[0].sel.reset();
    // Playback in the first round may have moved the cursor, so each round starts from zero.
    a->docs[0].cursor = 0;
    wm->tap(x, XK_space);
    frames(2);
    EXPECT_TRUE(a->engine.is_playing());
    EXPECT_EQ(a->playback.playing, app::Playing::Editor);
    wm->tap(x, XK_space);
    frames(2);
    EXPECT_FALSE(a->engine.is_playing());
    // The next round's search for the marked colour needs this selection again.
    a->docs[0].sel = editor::FrameRange{0, 22050};

    wm->press_close(x);
    frames(2);
    ASSERT_TRUE(a->speech.transcript) << "closing keeps the transcript";
    // Closing clears just this flag; the transcript object survives, so setting it again is enough
    // to reopen.
    EXPECT_FALSE(a->speech.transcript->open);
    EXPECT_FALSE(own()) << "the window is gone";
    a->speech.transcript->open = true;  // as Show Transcript does
    frames(2);
  }
}

}  // namespace
