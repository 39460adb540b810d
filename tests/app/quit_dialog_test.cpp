// Quit's "Save All" in the window with the program's own panels: the session's
// save panel shows above the question, its Save button takes the click, and the
// window closes once the session is saved.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../support/drawn_text.h"
#include "headless_app.h"

namespace {

namespace fs = std::filesystem;

struct QuitDialog : headless::WithGui {
  app_fixture::FakeFrame tf;
  fs::path before;
  void SetUp() override {
    WithGui::SetUp();
    std::destroy_at(&a->asks.panels);
    std::construct_at(&a->asks.panels, platform::panels::Backend::Kit);
    // The panel starts in the working folder.
    before = fs::current_path();
    fs::create_directories(home / "work");
    fs::current_path(home / "work");
  }
  void TearDown() override {
    fs::current_path(before);
    WithGui::TearDown();
  }
  void frame() {
    ImGui::NewFrame();
    a->logic(tf);
    a->ui(tf);
    ImGui::Render();
  }
  // A click in the middle of the text `label` drawn inside the window `window`.
  bool click_text(const char* window, std::string_view label) {
    frame();
    const ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (!w) return false;
    // The lowest one: a button under a title that says the same.
    std::optional<drawn::Run> at;
    for (const drawn::Run& r : drawn::runs())
      if (r.text == drawn::squeeze(label) && w->Rect().Contains(r.center()) && (!at || r.min.y > at->min.y)) at = r;
    if (!at) return false;
    headless::click_at(at->center(), [this] { frame(); });
    return true;
  }
};

TEST_F(QuitDialog, SaveAllWithTheSessionsOwnPanelSavesItAndQuits) {
  audio::Buffer b;
  b.rate = 44100;
  b.chans.assign(1, audio::Plane(4410, 0.1f));
  a->project.add_clip_part(0, "c", b, 0, 0, 4410);
  a->project.revision = a->project.saved_revision + 1;  // changed since it was saved
  ASSERT_NE(a->project.revision, a->project.saved_revision);
  a->set_dialog(app::dlg::Quit{});
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_TRUE(click_text(i18n::tr("Quit Quillon"), "Save All"));
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_TRUE(a->asks.panels.kit_request()) << "the session asks where to go";
  // The panel lies above the question.
  const ImGuiWindow* panel = ImGui::FindWindowByName("##quillon_panel");
  const ImGuiWindow* question = ImGui::FindWindowByName(i18n::tr("Quit Quillon"));
  ASSERT_TRUE(panel && question);
  EXPECT_GT(ImGui::FindWindowDisplayIndex(const_cast<ImGuiWindow*>(panel)),
            ImGui::FindWindowDisplayIndex(const_cast<ImGuiWindow*>(question)));
  ASSERT_TRUE(click_text("##quillon_panel", "Save"));
  for (int i = 0; i < 4; ++i) frame();
  EXPECT_FALSE(a->asks.panels.kit_request()) << "the click answered the panel";
  EXPECT_TRUE(fs::exists(home.path / "work" / "Untitled Session.sesx"));
  EXPECT_EQ(a->project.revision, a->project.saved_revision);
  EXPECT_TRUE(a->host.close_window || tf.close_asked) << "no second Quit is needed";
  EXPECT_FALSE(a->dialog) << "no note about the session's folder holds the window open";
}

}  // namespace
