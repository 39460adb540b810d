// Input in the program's window under the test display: a click whose press and
// release arrive together (a touchpad's tap, a scripted click) shows its result in
// the frames the window draws after it, without the pointer having to move; then
// the window waits again.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "../support/drawn_text.h"
#include "app_fixture.h"
#include "base/i18n.h"
#include "base/pngfile.h"
#include "gui/settle.h"
#include "view/widgets.h"
#include "../support/x_pointer.h"

namespace {

namespace win = gui::window;

struct InputWindow : app_fixture::InWindow {
  // Frames as the loop runs them, until it would wait: for an event, or for a
  // repaint asked for later. How many ran.
  int run_until_idle() {
    int n = 0;
    for (; n < 500 && win::wait_seconds(*host) == 0; ++n)
      if (!win::run_frame(*host, cb)) break;
    return n;
  }
  // The middle of the lowest text `label` drawn inside the window `window` in the
  // last frame.
  std::optional<ImVec2> text_in(const char* window, std::string_view label) {
    const ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (!w) return std::nullopt;
    std::optional<drawn::Run> at;
    for (const drawn::Run& r : drawn::runs())
      if (r.text == drawn::squeeze(label) && w->Rect().Contains(r.center()) && (!at || r.min.y > at->min.y)) at = r;
    if (!at) return std::nullopt;
    return at->center();
  }
  // Some text of the last frame holds `text`, inside the window `window`.
  bool shows(const char* window, std::string_view text) {
    const ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (!w || !w->Active) return false;
    for (const drawn::Run& r : drawn::runs())
      if (w->Rect().Contains(r.center()) && r.text.find(drawn::squeeze(text)) != std::string::npos) return true;
    return false;
  }
  // The picture of the next frame, as the window captures it.
  pngfile::Rgba capture() {
    pngfile::Rgba img;
    host->request_capture([&](win::ImagePtr p) {
      if (p) img = pngfile::Rgba{p->width, p->height, p->rgba};
    });
    EXPECT_TRUE(win::run_frame(*host, cb));
    EXPECT_GT(img.width, 0u) << "the capture came";
    return img;
  }
  // Pixels of a title bar's strong fill along the top of `box` (points).
  size_t title_pixels(const pngfile::Rgba& img, const ImRect& box) {
    const ImU32 title = ImGui::GetColorU32(ImGuiCol_TitleBgActive);
    const float ppp = host->pixels_per_point();
    size_t n = 0;
    for (float y = box.Min.y; y < box.Min.y + ImGui::GetFrameHeight(); y += 1)
      for (float x = box.Min.x; x < box.Max.x; x += 1) {
        const size_t px = size_t(x * ppp), py = size_t(y * ppp);
        if (px >= img.width || py >= img.height) continue;
        const uint8_t* p = &img.px[(py * img.width + px) * 4];
        n += p[0] == uint8_t(title >> IM_COL32_R_SHIFT) && p[1] == uint8_t(title >> IM_COL32_G_SHIFT) &&
             p[2] == uint8_t(title >> IM_COL32_B_SHIFT);
      }
    return n;
  }
  // The toolkit window of a drop-down list that is open and drawn, if any.
  static const ImGuiWindow* open_list() {
    for (const ImGuiWindow* w : GImGui->Windows)
      if (w->Active && !w->Hidden && std::string_view(w->Name).starts_with("##Combo_")) return w;
    return nullptr;
  }
};

// A tap, with the pointer already resting where it lands: on About ▸ Close, on
// a file in the list, on the Export dialog's format list. The frames that follow
// it end with the result drawn, and then the loop waits for the next event.
TEST_F(InputWindow, ATapShowsItsResultWithoutThePointerMoving) {
  add_doc("first.wav");
  add_doc("second.wav");
  a->cur = 0;
  const char* about = i18n::tr("About");
  const char* export_ = i18n::tr("Export");
  ImRect dialog_box;  // where About was
  struct Case {
    const char* what;
    std::function<void()> open;
    const char* window;  // where the tapped text is
    const char* label;
    std::function<void()> check;  // on the last frame drawn
    std::function<void(const pngfile::Rgba&)> picture = {};  // on its picture
  };
  const Case cases[] = {
      {"About ▸ Close", [&] { a->set_dialog(app::dlg::About{}); }, about, "Close",
       [&] {
         EXPECT_FALSE(a->dialog);
         const ImGuiWindow* w = ImGui::FindWindowByName(about);
         EXPECT_FALSE(w && w->Active) << "the dialog is not in the picture";
         EXPECT_FALSE(drawn::find(i18n::tr("Credits & Licences…"))) << "nor any of its text";
       },
       [&](const pngfile::Rgba& img) {
         if (const char* keep = std::getenv("QUILLON_KEEP_SHOT")) (void)pngfile::write_rgba(keep, img);
         EXPECT_EQ(title_pixels(img, dialog_box), 0u) << "the dialog's title bar is still on screen";
       }},
      {"a file in the list", [&] { a->cur = 0; }, "files", "second.wav",
       [&] {
         EXPECT_EQ(a->cur, 1u);
         EXPECT_TRUE(shows("topbar", "second.wav")) << "the top bar names the file shown";
         EXPECT_FALSE(shows("topbar", "first.wav"));
       }},
      {"the Export dialog's format list", [&] { a->export_doc(a->cur); }, export_, "WAV (uncompressed)",
       [&] {
         const ImGuiWindow* list = open_list();
         ASSERT_TRUE(list) << "the list is open and drawn";
         EXPECT_TRUE(shows(list->Name, "Ogg Vorbis")) << "with its entries";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.open();
    for (int i = 0; i < 3; ++i) frame();  // as after the click that opened it
    run_until_idle();
    if (const ImGuiWindow* w = ImGui::FindWindowByName(about); w && w->Active) {
      dialog_box = w->Rect();
      ASSERT_GT(title_pixels(capture(), dialog_box), 0u) << "a title bar shows in the picture while it is open";
    }
    const std::optional<ImVec2> at = text_in(c.window, c.label);
    ASSERT_TRUE(at) << c.label << " is drawn in " << c.window;
    // The pointer comes to rest there first; the loop then waits.
    host->hold_pointer(std::pair{at->x, at->y});
    frame();
    run_until_idle();
    ASSERT_TRUE(std::isinf(win::wait_seconds(*host))) << "the window waits for input";

    xpointer::tap(*host, *at);
    win::wait(*host);  // as the loop does: the events end its wait
    const int frames = run_until_idle();
    EXPECT_GE(frames, 3) << "the press, the release, and the frame showing what they did";
    EXPECT_LT(frames, win::Settle::CAP) << "the picture came to rest before the cap";
    EXPECT_TRUE(std::isinf(win::wait_seconds(*host))) << "then the window waits again";
    c.check();
    // The picture it rests on: one more frame, captured, draws the same.
    const uint64_t last = win::draw_hash(ImGui::GetDrawData());
    const pngfile::Rgba img = capture();
    EXPECT_EQ(win::draw_hash(ImGui::GetDrawData()), last) << "the last frame drawn is the still picture";
    if (c.picture) c.picture(img);
    host->hold_pointer(std::nullopt);
    a->set_dialog(std::nullopt);
  }
}

}  // namespace
