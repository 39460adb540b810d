// The About and Software Update dialogs drawn headless: their lines in both
// languages, the way to the credits window, the notes as written, and "Download"
// while a job runs.
#include "menus/about.h"

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "../support/gui_headless.h"
#include "../support/headless_app.h"

namespace {

struct Dialogs : headless::App {
  ImGuiContext* ctx = nullptr;
  void SetUp() override {
    headless::App::SetUp();
    ctx = gui_test::make_context(ImVec2(1320, 820));
  }
  void TearDown() override {
    ImGui::DestroyContext(ctx);
    i18n::LANG = i18n::Lang::En;
  }
  // One frame of the dialog host and the credits window; returned is the text the
  // toolkit drew as text in the dialog (its log, which ends with the window and
  // goes to the clipboard).
  std::string frame() {
    std::string logged;
    ImGuiIO& io = ImGui::GetIO();
    io.ClipboardUserData = &logged;
    io.SetClipboardTextFn = [](void* to, const char* t) { static_cast<std::string*>(to)->append(t); };
    ImGui::NewFrame();
    ImGui::LogToClipboard();
    a->dialogs();
    ImGui::LogFinish();
    a->credits_window();
    ImGui::Render();
    io.SetClipboardTextFn = nullptr;
    return logged;
  }
  bool has_child(const char* window, std::string_view child) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (!w) return false;
    for (ImGuiWindow* c : w->DC.ChildWindows)
      if (std::string_view(c->Name).find(child) != std::string_view::npos) return true;
    return false;
  }
};

TEST_F(Dialogs, AboutLinesInBothLanguages) {
  i18n::LANG = i18n::Lang::En;
  const about::Lines en = about::lines();
  EXPECT_EQ(en.version, std::string("Version ") + update::VERSION);
  EXPECT_EQ(en.coffee, "☕ Buy me a coffee");
  EXPECT_EQ(en.email, "hello@quillon.app");
  EXPECT_EQ(about::site_url(), update::SITE) << "the site is the update feed's host";
  EXPECT_NE(en.credit.find("OpenBLAS"), std::string::npos);
  EXPECT_EQ(en.credit.find("whisper.cpp"), std::string::npos) << "this build has no whisper.cpp";
  i18n::LANG = i18n::Lang::Fr;
  const about::Lines fr = about::lines();
  EXPECT_EQ(fr.coffee, "☕ Offrez-moi un café");
  EXPECT_NE(fr.credit.find("OpenBLAS"), std::string::npos);
  // Translated: the version word (the same in French), the description, the coffee, the credit line, both buttons.
  EXPECT_EQ(fr.version, std::string(i18n::tr("Version")) + " " + update::VERSION);
  for (auto m : {&about::Lines::description, &about::Lines::coffee, &about::Lines::credit,
                 &about::Lines::credits_button, &about::Lines::close})
    EXPECT_NE(en.*m, fr.*m) << en.*m;
  EXPECT_NE(fr.version.find(update::VERSION), std::string::npos);
  // As they stand: the name and the maker's lines.
  for (auto m : {&about::Lines::name, &about::Lines::maker, &about::Lines::email, &about::Lines::site, &about::Lines::rights})
    EXPECT_EQ(en.*m, fr.*m) << en.*m;
}

TEST_F(Dialogs, CreditsButtonLeavesOnlyTheCreditsWindow) {
  a->set_dialog(app::dlg::About{});
  frame();
  ASSERT_TRUE(headless::click("About", i18n::tr("Credits & Licences…"), [&] { frame(); }));
  EXPECT_FALSE(a->dialog) << "the About dialog closed in the frame of the click";
  EXPECT_TRUE(a->show_credits);
  frame();
  ImGuiWindow* about = ImGui::FindWindowByName("About");
  ImGuiWindow* credits = ImGui::FindWindowByName("###creditswin");
  ASSERT_NE(credits, nullptr);
  EXPECT_TRUE(credits->Active);
  EXPECT_TRUE(!about || !about->Active) << "no About window is left behind";

  a->set_dialog(app::dlg::About{});
  frame();
  ASSERT_TRUE(headless::click("About", i18n::tr("Close"), [&] { frame(); }));
  EXPECT_FALSE(a->dialog);
}

TEST_F(Dialogs, UpdateHeaderNotesAndDownload) {
  const std::pair<const char*, const char*> header[] = {{"1.2.0-beta.1", "Quillon 1.2 BETA1 is available"},
                                                        {"0.92.0", "Quillon 0.92 is available"}};
  for (auto [v, want] : header) {
    update::UpdateInfo u;
    u.version = v;
    EXPECT_EQ(about::update_header(u).first, want);
    EXPECT_EQ(about::update_header(u).second, "You have version " + update::pretty(update::VERSION));
  }
  update::UpdateInfo fr;
  fr.version = "1.2.0-beta.1";
  i18n::LANG = i18n::Lang::Fr;
  EXPECT_EQ(about::update_header(fr).first, "Quillon 1.2 BETA1 est disponible");
  i18n::LANG = i18n::Lang::En;

  // Notes from the feed show as written; without notes there is no notes area.
  const char* title = "Software Update";
  update::UpdateInfo u{"2.0.0", "q.deb", "https://quillon.app/q.deb", 10, "Fixes 100%s of ##crashes {}", ""};
  a->set_dialog(app::dlg::Update{u});
  frame();
  EXPECT_NE(frame().find("Fixes 100%s of ##crashes {}"), std::string::npos);
  EXPECT_TRUE(has_child(title, "notes"));
  const float with_notes = ImGui::FindWindowByName(title)->Size.y;
  u.notes.clear();
  a->set_dialog(app::dlg::Update{u});
  frame();
  frame();
  EXPECT_FALSE(has_child(title, "notes"));
  EXPECT_LT(ImGui::FindWindowByName(title)->Size.y, with_notes - 6);

  // Any running job keeps "Download" off and shows its progress with Stop.
  a->job.emplace(fx_app::job::Transcribe{"t"}, speech::new_job("Transcribing…"));
  std::string drawn = frame();
  EXPECT_NE(drawn.find("Transcribing…"), std::string::npos) << drawn;
  EXPECT_FALSE(headless::click(title, i18n::tr("Download"), [&] { frame(); })) << "disabled";
  EXPECT_TRUE(std::holds_alternative<fx_app::job::Transcribe>(a->job->first));
  ASSERT_TRUE(headless::click(title, i18n::tr("Stop"), [&] { frame(); }));
  EXPECT_TRUE(a->job->second->cancel);
  a->job.reset();
  ASSERT_TRUE(headless::click(title, i18n::tr("Later"), [&] { frame(); }));
  EXPECT_FALSE(a->dialog);
}

}  // namespace
