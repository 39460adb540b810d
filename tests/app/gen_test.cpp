// The generator window's host: OK generating into the current document or a
// new one, in the current document's format, as one "Generate" step; closing
// the window while its preview plays stops it.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "../support/gui_headless.h"
#include "headless_app.h"

namespace {

// Drives the generator window with scripted clicks, drawing its frames by hand in a toolkit
// context without a display. Each test fills a->effects.gen_win, which holds the settings while
// the window is open and is empty once it has closed, then reads the documents, preview and engine
// for the outcome. OK leaves its result to a->long_work, so poll_work must run before the
// documents are checked.
constexpr const char* WIN = "Generate###genwin";

struct GenHost : app_fixture::App {
  ImGuiContext* ctx = nullptr;
  void SetUp() override {
    App::SetUp();
    ctx = gui_test::make_context(ImVec2(1320, 820));
    // Clicks that follow each other quickly must count as separate single clicks, not as a double
    // click.
    ImGui::GetIO().MouseDoubleClickTime = 0.0001f;
  }
  void TearDown() override {
    ImGui::DestroyContext(ctx);
    App::TearDown();
  }
  void frame() {
    ImGui::NewFrame();
    a->generator_window();
    ImGui::Render();
  }
  // Opens the window on `tab` and presses one of its buttons.
  void press(uint8_t tab, const char* button) {
    a->effects.gen_win = gen_ui::defaults(gen_ui::GenTab(tab));
    // The window has to be drawn once before the click, so that its button exists to be found.
    frame();
    ASSERT_TRUE(headless::click(WIN, button, [this] { frame(); })) << button;
  }
};

TEST_F(GenHost, OkGeneratesInTheTargetFormatAsOneStep) {
  struct Case {
    const char* what;
    int doc;  // -1 none, 0 an empty document, else frames of a 48 kHz mono one
    uint32_t rate;
    size_t chans;
  } cases[] = {{"no document", -1, 44100, 2}, {"an empty one", 0, 44100, 2}, {"48 kHz mono", 4800, 48000, 1}};
  for (const Case& c : cases) {
    // The cases share one application, so the last result must go or the count of one document
    // fails.
    a->docs.clear();
    a->cur = 0;
    if (c.doc == 0) a->new_doc();
    if (c.doc > 0) {
      editor::Doc& d = add_doc("m.wav", 1, size_t(c.doc), 48000);
      d.cursor = 2400;
    }
    // Starts in the multitrack view so that the later check proves OK switched away from it.
    a->sessions.multitrack = true;
    press(0, "OK");
    ASSERT_TRUE(a->long_work.work) << c.what << ": made behind the progress window";
    ASSERT_TRUE(a->poll_work(true)) << c.what;
    ASSERT_EQ(a->docs.size(), 1u) << c.what;
    const editor::Doc& d = a->docs[a->cur];
    EXPECT_EQ(d.buf.rate, c.rate) << c.what;
    EXPECT_EQ(d.buf.channels(), c.chans) << c.what;
    // The default length is 3.5 seconds: 154350 frames at 44100 Hz, 168000 at 48000 Hz.
    const size_t made = size_t(3.5 * c.rate);
    // The mono case gives 168000 + 4800 = 172800 frames; max turns the -1 of no document into 0.
    EXPECT_EQ(d.len(), made + size_t(std::max(c.doc, 0))) << c.what;
    EXPECT_EQ(d.history().first, std::vector<std::string>{"Generate"}) << c.what;
    EXPECT_FALSE(a->sessions.multitrack) << "the editor shows the result";
    EXPECT_FALSE(a->effects.gen_win) << "OK closes the window";
    if (c.doc > 0) {
      EXPECT_EQ(d.sel, (editor::FrameRange{2400, 2400 + made})) << "inserted at the cursor";
      EXPECT_EQ(d.buf.chans[0][0], 0.1f) << "the sound before the cursor is kept";
    }
  }
}

TEST_F(GenHost, ClosingWhilePreviewingStopsThePreview) {
  // "#CLOSE" is the toolkit's own id for the title bar's close button.
  for (const char* how : {"Cancel", "#CLOSE"}) {
    a->engine.play(engine::Frames(44100 * 5), 44100, 0, 44100 * 5, true);
    a->preview.on = true;
    a->preview.sig = "Gen(…)";
    // A filled buffer makes the later null check meaningful.
    a->preview.dry = std::make_shared<const audio::Buffer>(audio::Buffer{{audio::Plane{}}, 44100});
    press(1, how);
    EXPECT_FALSE(a->effects.gen_win) << how;
    EXPECT_FALSE(a->preview.on) << how;
    EXPECT_FALSE(a->engine.is_playing()) << how;
    EXPECT_TRUE(a->preview.sig.empty());
    EXPECT_FALSE(a->preview.dry);
    EXPECT_TRUE(a->docs.empty()) << "nothing generated";
  }
}

TEST_F(GenHost, TheWindowStaysWithItsSettingsUntilClosed) {
  a->effects.gen_win = gen_ui::defaults(gen_ui::GenTab::Dtmf);
  a->effects.gen_win->seq = "12#";
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_TRUE(a->effects.gen_win);
  EXPECT_EQ(a->effects.gen_win->seq, "12#");
  EXPECT_EQ(a->effects.gen_win->tab, gen_ui::GenTab::Dtmf);
  ImGuiWindow* w = ImGui::FindWindowByName(WIN);
  ASSERT_TRUE(w);
  // Expects the corner at 370, 90, give or take a pixel.
  EXPECT_NEAR(w->Pos.x, 1320 / 2 - 290, 1);
  EXPECT_NEAR(w->Pos.y, 820 / 2 - 320, 1);
}

}  // namespace
