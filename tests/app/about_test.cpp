// The About and Software Update dialogs drawn headless: their lines in both
// languages, the way to the credits window, the notes as written, "Download"
// while a job runs; and the whole update flow against a release site in a folder.
#include "app/menus/about.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/i18n.h"
#include "shell/prefs.h"
#include "../support/drawn_text.h"
#include "../support/gui_headless.h"
#include "headless_app.h"
#include "../support/http_server.h"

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
  EXPECT_TRUE(a->tools.show_credits);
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
  a->speech.job.emplace(fx_app::job::Transcribe{"t"}, speech::new_job("Transcribing…"));
  frame();
  EXPECT_TRUE(drawn::shows("Transcribing…")) << "the bar paints the job's own text";
  EXPECT_FALSE(headless::click(title, i18n::tr("Download"), [&] { frame(); })) << "disabled";
  EXPECT_TRUE(std::holds_alternative<fx_app::job::Transcribe>(a->speech.job->first));
  ASSERT_TRUE(headless::click(title, i18n::tr("Stop"), [&] { frame(); }));
  EXPECT_TRUE(a->speech.job->second->cancel);
  a->speech.job.reset();
  ASSERT_TRUE(headless::click(title, i18n::tr("Later"), [&] { frame(); }));
  EXPECT_FALSE(a->dialog);
}

// Release notes of any length are drawn (in one piece they overflowed the draw
// list and aborted every start), and the dialog's choices stay in reach.
TEST_F(Dialogs, LongReleaseNotesDrawAndSkipStaysInReach) {
  update::UpdateInfo u{"2.0.0", "q.deb", "https://quillon.app/q.deb", 10, "", ""};
  for (int i = 0; i < 3000; i++) u.notes += "Fixed item " + std::to_string(i) + " of the long list of changes.\n";
  a->set_dialog(app::dlg::Update{u});
  frame();
  frame();
  EXPECT_TRUE(drawn::shows("Fixed item 0 of"));
  EXPECT_FALSE(drawn::shows("Fixed item 2999 of")) << "only what is in view is drawn";
  ASSERT_TRUE(headless::click("Software Update", i18n::tr("Skip This Version"), [&] { frame(); }));
  EXPECT_FALSE(a->dialog);
  EXPECT_EQ(a->prefs.skip_version, "2.0.0");
}

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program as started by the user (no flags, so it checks for updates), against
// a release site in a folder read with the real curl, in a temporary home. The
// file manager is a stand-in first on PATH that notes what it was asked to show.
struct UpdateFlow : Dialogs {
  static constexpr const char* TITLE = "Software Update";
  const std::string pkg = "Quillon-9.0.0-linux-x86_64.deb";
  fixtures::TempDir site;
  std::string saved_path;
  app_fixture::FakeFrame ff;
  // The release is a script that leaves a mark if anything runs it.
  std::string bytes;
  bool serving = false;  // the release is a pipe that curl waits on until release()
  std::unique_ptr<fixtures::HttpServer> server;  // the release site, on the loopback address

  void SetUp() override {
    Dialogs::SetUp();
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    unsetenv("XDG_DOWNLOAD_DIR");  // Downloads of the temporary home
    server = std::make_unique<fixtures::HttpServer>(site.path);
    setenv("QUILLON_UPDATE_ROOT", server->root().c_str(), 1);
    fs::create_directories(site.path / "bin");
    std::ofstream(site.path / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << site / "shown" << "'\n";
    fs::permissions(site.path / "bin" / "xdg-open", fs::perms::owner_all);
    setenv("PATH", (site / "bin" + ":" + saved_path).c_str(), 1);

    bytes = "#!/bin/sh\ntouch '" + site / "ran" + "'\n";
    std::ofstream(site.path / "release.bin", std::ios::binary) << bytes;
    auto sum = speech::sha256_file(site / "release.bin");
    ASSERT_TRUE(sum.ok()) << sum.error();
    std::ofstream(site.path / "latest.json")
        << R"({"version": "9.0.0", "file": ")" << pkg << R"(", "size_mb": 1, "notes": "Faster", "sha256": ")"
        << *sum << R"("})";
  }
  void TearDown() override {
    if (serving) release();
    a.reset();
    server.reset();
    setenv("PATH", saved_path.c_str(), 1);
    unsetenv("QUILLON_UPDATE_ROOT");
    Dialogs::TearDown();
  }

  fs::path downloads() const { return home.path / "Downloads"; }
  // The release as a named pipe: the download runs until the test writes to it.
  void serve_slowly() {
    ASSERT_EQ(::mkfifo((site / pkg).c_str(), 0600), 0);
    serving = true;
  }
  // Writes the release into the pipe once curl has it open; bounded.
  bool release() {
    serving = false;
    int fd = -1;
    fixtures::wait_until([&] { return (fd = ::open((site / pkg).c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    return ok;
  }

  void start() {
    a.reset();
    app::StartArgs s;
    s.argv = {"quillon"};
    a = QuillonApp::new_(s, nullptr);
    app_fixture::script_panels(*a);
  }
  void tick() {
    a->logic(ff);
    frame();
  }
  // Frames until `done` (the bound is for a hang), as the loop runs them.
  template <class F>
  bool until(F done) {
    return fixtures::wait_until(
        [&] {
          tick();
          return bool(done());
        },
        300, std::chrono::milliseconds(20));
  }
  const app::dlg::Update* offer() const { return a->dialog ? std::get_if<app::dlg::Update>(&*a->dialog) : nullptr; }
  bool press(const char* label) { return headless::click(TITLE, i18n::tr(label), [&] { tick(); }); }
  bool downloading() const { return a->speech.job && std::holds_alternative<fx_app::job::UpdateDownload>(a->speech.job->first); }

  // What the file manager was asked to show, once it has been started.
  std::string shown() {
    until([&] { return slurp(site / "shown").ends_with('\n'); });
    return slurp(site / "shown");
  }
  // The download reached the user as a file in Downloads, shown, never run.
  void check_saved(const fs::path& file) {
    EXPECT_EQ(slurp(file), bytes);
    EXPECT_EQ(a->status, "New version downloaded: " + file.string());
    EXPECT_EQ(shown(), downloads().string() + "\n") << "the folder is shown, not the file opened";
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none);
    EXPECT_FALSE(fs::exists(site / "ran"));
  }
};

TEST_F(UpdateFlow, SkipThisVersionHoldsAtTheNextStart) {
  start();
  ASSERT_TRUE(until([&] { return offer(); })) << a->status;
  EXPECT_EQ(offer()->info.version, "9.0.0");
  EXPECT_EQ(offer()->info.notes, "Faster");
  ASSERT_TRUE(press("Skip This Version"));
  EXPECT_FALSE(a->dialog);
  EXPECT_FALSE(a->speech.job);
  EXPECT_NE(slurp(prefs::Prefs::path()).find("skip_version=9.0.0\n"), std::string::npos);

  start();
  ASSERT_TRUE(a->update_check.slot) << "the next start checks again";
  ASSERT_TRUE(until([&] { return !a->update_check.slot; }));
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_FALSE(a->dialog);
  EXPECT_FALSE(a->update_check.found);
  EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(UpdateFlow, DownloadSavesIntoDownloadsAndShowsTheFolder) {
  serve_slowly();
  // A file of that name is the user's: it stays, and the report names the new one.
  fs::create_directories(downloads());
  std::ofstream(downloads() / pkg) << "mine";
  start();
  ASSERT_TRUE(until([&] { return offer(); })) << a->status;
  ASSERT_TRUE(press("Download"));
  ASSERT_TRUE(downloading());
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_TRUE(offer()) << "the dialog stays while the download runs";

  ASSERT_TRUE(release());
  ASSERT_TRUE(until([&] { return !a->speech.job; }));
  EXPECT_FALSE(a->dialog) << "the dialog goes when the download is done";
  check_saved(downloads() / "Quillon-9.0.0-linux-x86_64 (2).deb");
  EXPECT_EQ(slurp(downloads() / pkg), "mine");
}

TEST_F(UpdateFlow, LaterClosesWhileTheDownloadGoesOn) {
  serve_slowly();
  start();
  ASSERT_TRUE(until([&] { return offer(); })) << a->status;
  ASSERT_TRUE(press("Download"));
  ASSERT_TRUE(press("Later"));
  EXPECT_FALSE(a->dialog);
  ASSERT_TRUE(downloading()) << "the download goes on";

  ASSERT_TRUE(release());
  ASSERT_TRUE(until([&] { return !a->speech.job; }));
  EXPECT_FALSE(a->dialog);
  check_saved(downloads() / pkg);
}

}  // namespace
