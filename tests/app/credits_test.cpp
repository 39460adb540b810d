// The credits: the compiled-in list against what the loader and the package
// database say of the built program, the licence texts saved through the save
// panel, and the window drawn headless.
#include "view/credits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/i18n.h"
#include "../support/gui_headless.h"
#include "headless_app.h"

namespace fs = std::filesystem;

namespace {

// Binary mode and raw stream iterators keep each byte as it is, which the exact comparisons and
// searches below rely on. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The compiled-in list is this build's: every line is complete and sorted, and
// every library the loader gives the built program is there with its package's
// installed version, its copyright file in the licence text.
TEST(CreditsData, EveryLoadedPackageIsListed) {
  // An empty search keeps every row, so the row count can be held against library_count().
  const auto rows = credits::filter(credits::libraries(), "");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.size(), credits::library_count()) << "no line of the compiled table is short";
  // Neighbours are compared with "less or equal", so two rows may carry the same name.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1][0], rows[i][0]) << "sorted by name";
  std::map<std::string, std::string> version;
  for (const auto& r : rows) version[std::string(r[0])] = r[1];

  // The checks above need nothing but the compiled-in table. From here on the test asks the
  // system's tools, so it is skipped where either is missing.
  if (!fixtures::on_path("dpkg-query") || !fixtures::on_path("ldd")) GTEST_SKIP() << "no package database";
  const std::string exe = std::string(QUILLON_TEST_BIN_DIR) + "/quillon";
  const auto ldd = fixtures::output_of({"ldd", exe});
  ASSERT_TRUE(ldd) << "ldd " << exe;
  // Every name the package database may know a loaded file by (merged /usr).
  std::vector<std::string> query = {"dpkg-query", "-S"};
  std::istringstream in(*ldd);
  size_t loaded = 0;
  for (std::string line; std::getline(in, line);) {
    // The needle's slash is at arrow + 3, where the path begins. In "libm.so.6 => /lib/libm.so.6
    // (…)" the arrow is at 10, the path starts at 13 and the next space is at 27, which gives 27 -
    // 10 - 3 = 14 characters. Lines that map to no file have no "=> /" and are passed over.
    const size_t arrow = line.find("=> /");
    if (arrow == std::string::npos) continue;
    ++loaded;
    const std::string path = line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3);
    for (const std::string& p : {path, fs::weakly_canonical(path).string()}) {
      query.push_back(p);
      // Adds the same file under its other root: "/usr/lib/x.so" is also asked for as "/lib/x.so",
      // and "/lib/x.so" as "/usr/lib/x.so".
      query.push_back(p.starts_with("/usr/") ? p.substr(4) : "/usr" + p);
    }
  }
  std::set<std::string> packages;
  // Just the output is used, not the exit status: dpkg-query reports failure when some path has no
  // owner, which is expected with several spellings of each file.
  std::istringstream owners(fixtures::run(query).out);
  // An owner line reads "libc6:amd64: /path", or "a, b: /path" for a shared file. Cutting at the
  // first colon or comma leaves the bare package name, "libc6" or "a". Lines about diversions
  // start differently and name no owner there.
  for (std::string line; std::getline(owners, line);)
    if (line.find(": /") != std::string::npos && !line.starts_with("diversion"))
      packages.insert(line.substr(0, line.find_first_of(":,")));
  // Without these two checks a parse that found nothing would let the loop over the packages pass
  // without testing anything.
  ASSERT_GT(loaded, 10u);
  ASSERT_FALSE(packages.empty());
  // ${Package} carries no architecture, so the names match those cut from the owner lines.
  std::vector<std::string> wq = {"dpkg-query", "-W", "-f=${Package}\t${Version}\n"};
  wq.insert(wq.end(), packages.begin(), packages.end());
  std::map<std::string, std::string> installed;
  std::istringstream ws(fixtures::run(wq).out);
  for (std::string line; std::getline(ws, line);)
    if (size_t tab = line.find('\t'); tab != std::string::npos) installed[line.substr(0, tab)] = line.substr(tab + 1);
  const std::string& text = credits::licence_text();
  for (const std::string& p : packages) {
    SCOPED_TRACE(p);
    // Presence is asserted first because operator[] below would insert an empty version for a
    // missing name, and two empty versions would compare equal.
    ASSERT_TRUE(installed.count(p));
    ASSERT_TRUE(version.count(p)) << "listed";
    EXPECT_EQ(version[p], installed[p]);
    const fs::path copyright = fs::path("/usr/share/doc") / p / "copyright";
    if (fs::exists(copyright)) {
      EXPECT_NE(text.find(slurp(copyright)), std::string::npos) << "copyright file in the text";
    }
  }
  for (const char* part : {"Quillon — Third-Party Licences", "Main components", "Dear ImGui", "Beat detection"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
}

// Draws the credits window through the app itself, one ImGui frame at a time. The window keeps its
// tab and search in the global credits::STATE, so SetUp resets it to keep one test from leaking
// into the next.
struct CreditsApp : headless::App {
  ImGuiContext* ctx = nullptr;
  void SetUp() override {
    headless::App::SetUp();
    ctx = gui_test::make_context(ImVec2(1320, 820));
    credits::STATE = {};
  }
  void TearDown() override { ImGui::DestroyContext(ctx); }
  // Panels are polled after the frame is rendered, so whatever an answer changes, such as an error
  // dialog, is drawn in the following frame at the earliest.
  void frame() {
    ImGui::NewFrame();
    a->dialogs();
    a->credits_window();
    ImGui::Render();
    a->poll_panels();
  }
  // ImGui takes a window's identity from the part after "###", so this finds the window whatever
  // its translated title is.
  static const char* window() { return "###creditswin"; }
};

TEST_F(CreditsApp, SaveWritesTheTextAndReportsFailures) {
  a->tools.show_credits = true;
  const fs::path out = home / "licences.txt";
  std::ofstream(out) << "an older file";
  // The panel's answer is set up before the click that opens the panel.
  choose(out.string());
  ASSERT_TRUE(headless::click(window(), i18n::tr("Save Licence Texts…"), [&] { frame(); }));
  for (int i = 0; i < 3; ++i) frame();
  // Asserted, not just expected, because the next line reads the first entry. It also shows that
  // one click opened one panel.
  ASSERT_EQ(a->asks.panels.seen().size(), 1u);
  EXPECT_EQ(a->asks.panels.seen()[0].name, "Quillon — Third-Party Licences.txt");
  EXPECT_EQ(slurp(out), credits::licence_text()) << "the whole text, replacing the file";
  EXPECT_FALSE(a->dialog);

  // A folder cannot take the text: the user is told.
  choose(home.path.string());
  ASSERT_TRUE(headless::click(window(), i18n::tr("Save Licence Texts…"), [&] { frame(); }));
  frame();
  ASSERT_TRUE(a->dialog);
  auto* m = std::get_if<app::dlg::Message>(&*a->dialog);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->text.starts_with(std::string(i18n::tr("Save failed")) + ": ")) << m->text;
  // The 2 stands for ": ". With the English text of 11 characters the message must be longer than
  // 13, so a bare prefix without a reason fails.
  EXPECT_GT(m->text.size(), std::string(i18n::tr("Save failed")).size() + 2) << "with the system's reason";
  // Emptied so that the check after the cancel cannot be tripped by this message.
  a->dialog.reset();

  // A cancel writes nothing and says nothing.
  fs::remove(out);
  choose(std::nullopt);
  ASSERT_TRUE(headless::click(window(), i18n::tr("Save Licence Texts…"), [&] { frame(); }));
  frame();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(a->dialog);
}

TEST_F(CreditsApp, TabAndSearchSurviveClosing) {
  a->tools.show_credits = true;
  frame();
  ASSERT_TRUE(headless::click(window(), i18n::tr("All libraries"), [&] { frame(); }));
  EXPECT_EQ(credits::STATE.tab, credits::Credits::Tab::AllLibraries);
  credits::STATE.search = "mit ";
  ASSERT_TRUE(headless::click(window(), i18n::tr("Close"), [&] { frame(); }));
  EXPECT_FALSE(a->tools.show_credits);
  // One frame runs with the window hidden, so the state has to survive a real closed frame and not
  // just a flag flipped back.
  frame();
  a->tools.show_credits = true;
  frame();
  EXPECT_EQ(credits::STATE.tab, credits::Credits::Tab::AllLibraries);
  EXPECT_EQ(credits::STATE.search, "mit ");
}

// Thousands of licence lines: a frame lays out the rows in view, not the text.
TEST_F(CreditsApp, LicenceTabDrawsOnlyTheRowsInView) {
  // Guards the test's premise: with a short text, drawing everything would also stay under the
  // limit below.
  ASSERT_GT(credits::licence_lines().size(), 2000u);
  a->tools.show_credits = true;
  credits::STATE.tab = credits::Credits::Tab::LicenceTexts;
  size_t glyphs = 0;
  for (int i = 0; i < 3; ++i) frame();
  ImDrawData* dd = ImGui::GetDrawData();
  // ImGui draws a glyph as a quad of four vertices, so a quarter of the vertices is an upper
  // estimate of the glyphs; backgrounds and lines are counted in as well.
  for (int i = 0; i < dd->CmdListsCount; ++i) glyphs += size_t(dd->CmdLists[i]->VtxBuffer.Size) / 4;
  EXPECT_LT(glyphs, 6000u) << "about one window of text";
  ImGuiWindow* w = ImGui::FindWindowByName(window());
  ASSERT_NE(w, nullptr);
  bool found = false;
  // ImGui builds a child window's name from its parent's name and an id around the given one,
  // hence the search for a part of it.
  for (ImGuiWindow* c : w->DC.ChildWindows)
    if (std::string_view(c->Name).find("creditlicences") != std::string_view::npos) {
      found = true;
      // The scroll range must still cover the rows that are not drawn: 2001 lines need more than
      // 30015 points, far beyond the 820 of the display.
      EXPECT_GT(c->ContentSize.y, 15.0f * float(credits::licence_lines().size())) << "the full height scrolls";
    }
  EXPECT_TRUE(found);
}

}  // namespace
