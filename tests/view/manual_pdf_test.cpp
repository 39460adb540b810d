// The PDF manual the build makes from the HTML one: where the manual window looks
// for it, with every chapter of both languages starting a page, and the pictures;
// and the window's "Open the PDF" button, shown because the file is there.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/drawn_text.h"
#include "../support/fixtures.h"
#include "../support/gui_headless.h"
#include "base/fileio.h"
#include "base/i18n.h"
#include "platform/process.h"
#include "view/manual.h"

namespace {

namespace fs = std::filesystem;

// Letters and digits only, in lower case: how a heading compares with the PDF's text.
std::string letters(std::string_view s) {
  std::string o;
  for (unsigned char c : s)
    if (std::isalnum(c) || c >= 0x80) o += char(std::tolower(c));
  return o;
}

std::string run(std::vector<std::string> args) {
  platform::process::Options o;
  o.timeout_s = 120;
  auto r = platform::process::run(args, o);
  EXPECT_TRUE(r.ok() && r->status == 0) << args[0] << ": " << (r.ok() ? r->err : r.error());
  return r.ok() ? r->out : std::string();
}

TEST(ManualPdf, EveryChapterOfBothLanguagesStartsAPageAndThePicturesAreIn) {
  const fs::path pdf = manual::pdf_path();
  ASSERT_TRUE(fileio::is_regular(pdf.string())) << pdf << " is made by the build";
  auto head = fileio::read_capped(pdf.string(), 1 << 24);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->substr(0, 5), "%PDF-");
  if (!fixtures::on_path("pdftotext") || !fixtures::on_path("pdfimages")) GTEST_SKIP() << "no poppler-utils";

  auto html = fileio::read_capped((fs::path(QUILLON_SOURCE_DIR) / "data/manual/manual.html").string(), 1 << 22);
  ASSERT_TRUE(html.ok());
  const std::vector<manual::Chapter> chapters = manual::chapters_of(*html);
  ASSERT_GE(chapters.size(), 20u);
  ASSERT_TRUE(std::any_of(chapters.begin(), chapters.end(), [](const manual::Chapter& c) { return c.french; }));

  // The first line of text of every page.
  const std::string text = run({"pdftotext", "-layout", pdf.string(), "-"});
  std::vector<std::string> page_heads;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\f', at);
    if (end == std::string::npos) end = text.size();
    const std::string page = text.substr(at, end - at);
    size_t l = 0;
    std::string first;
    while (l < page.size() && first.empty()) {
      size_t e = page.find('\n', l);
      if (e == std::string::npos) e = page.size();
      first = letters(page.substr(l, e - l));
      l = e + 1;
    }
    page_heads.push_back(first);
    at = end + 1;
  }
  EXPECT_GE(page_heads.size(), chapters.size());
  for (const manual::Chapter& c : chapters) {
    const std::string want = letters(c.title);
    const bool starts_page = std::any_of(page_heads.begin(), page_heads.end(),
                                         [&](const std::string& h) { return h.rfind(want, 0) == 0; });
    // A language's first chapter follows its opener on the same page.
    EXPECT_TRUE(starts_page || text.find(c.title.substr(c.title.find(' ') + 1)) != std::string::npos) << c.title;
  }
  size_t at_top = 0;
  for (const manual::Chapter& c : chapters)
    at_top += std::count_if(page_heads.begin(), page_heads.end(),
                            [&](const std::string& h) { return h.rfind(letters(c.title), 0) == 0; });
  EXPECT_GE(at_top, chapters.size() - 2) << "chapters begin pages";
  EXPECT_NE(text.find("Quillon Manual"), std::string::npos);
  EXPECT_NE(text.find("Manuel de Quillon"), std::string::npos);
  EXPECT_EQ(text.find("{{VERSION}}"), std::string::npos) << "the version is put in";
  EXPECT_NE(text.find(QUILLON_VERSION), std::string::npos);

  // Each picture of the page, in each language.
  const std::string list = run({"pdfimages", "-list", pdf.string()});
  // A line per picture under the two header lines.
  size_t images = size_t(std::count(list.begin(), list.end(), '\n'));
  images = images >= 2 ? images - 2 : 0;
  size_t imgs_in_html = 0;
  for (size_t p = html->find("<img"); p != std::string::npos; p = html->find("<img", p + 1)) ++imgs_in_html;
  EXPECT_GE(imgs_in_html, 4u);
  EXPECT_GE(images, imgs_in_html) << list;
}

TEST(ManualPdf, TheManualWindowOffersThePdfInBothLanguages) {
  ASSERT_TRUE(fileio::is_regular(manual::pdf_path().string()));
  fixtures::TempDir home;
  setenv("HOME", home.path.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  for (i18n::Lang lang : {i18n::Lang::En, i18n::Lang::Fr}) {
    i18n::LANG = lang;
    manual::Manual m = manual::Manual::default_();
    ImGuiContext* ctx = gui_test::make_context(ImVec2(1320, 820));
    ImGui::NewFrame();
    ImGui::Render();
    for (int i = 0; i < 3; ++i) {
      ImGui::NewFrame();
      m.window(ctx, false);
      ImGui::Render();
    }
    EXPECT_TRUE(drawn::shows(lang == i18n::Lang::Fr ? "Ouvrir le PDF" : "Open the PDF"));
    ImGui::DestroyContext(ctx);
  }
  i18n::LANG = i18n::Lang::En;
}

}  // namespace
