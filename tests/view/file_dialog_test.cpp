// The in-window file dialog and message box: the folder listing, keyboard use in a
// toolkit context without a window, and one picture of it in a real window.
#include "view/file_dialog.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <imgui_internal.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "../support/fixtures.h"
#include "../support/gui_headless.h"
#include "base/pngfile.h"
#include "gui/fonts.h"
#include "gui/screenshot.h"
#include "gui/window.h"
#include "view/widgets.h"

namespace {

namespace fs = std::filesystem;
namespace pn = platform::panels;
using Names = std::vector<std::string>;

// root/ beats/{inner.wav, notes.txt}  Zeta/  .hidden.wav  a.WAV  B.mp3  c.txt
struct Tree {
  fixtures::TempDir tmp;
  fs::path root = tmp.path / "root";
  Tree() {
    fs::create_directories(root / "beats");
    fs::create_directories(root / "Zeta");
    for (const char* f : {"beats/inner.wav", "beats/notes.txt", ".hidden.wav", "a.WAV", "B.mp3", "c.txt"})
      std::ofstream(root / f) << "x";
  }
  std::string at(const std::string& rel) const { return (root / rel).string(); }
};

Names names(const std::vector<file_dialog::Entry>& es) {
  Names n;
  for (const auto& e : es) n.push_back(e.name + (e.dir ? "/" : ""));
  return n;
}

TEST(FileDialog, ListsFoldersFirstSortedAndFiltered) {
  Tree t;
  const pn::Filter wav{"WAV", {"wav"}}, all{"All files", {"*"}};
  const struct {
    pn::Kind kind;
    const pn::Filter* filter;
    bool hidden;
    Names want;
  } cases[] = {
      {pn::Kind::Open, &wav, false, {"beats/", "Zeta/", "a.WAV"}},
      {pn::Kind::Open, &all, false, {"beats/", "Zeta/", "a.WAV", "B.mp3", "c.txt"}},
      {pn::Kind::Save, nullptr, true, {"beats/", "Zeta/", ".hidden.wav", "a.WAV", "B.mp3", "c.txt"}},
      {pn::Kind::Folder, &all, false, {"beats/", "Zeta/"}},
  };
  for (const auto& c : cases) {
    auto l = file_dialog::list_folder(t.root, c.kind, c.filter, c.hidden);
    ASSERT_TRUE(l.ok()) << l.error();
    EXPECT_EQ(names(*l), c.want);
  }
  auto l = file_dialog::list_folder(t.root, pn::Kind::Open, &all, false);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ((*l)[2].size, 1u);
  EXPECT_GT((*l)[2].modified, 0);
  EXPECT_FALSE(file_dialog::list_folder(t.root / "missing", pn::Kind::Open, nullptr, false).ok());

  // Numbers in names sort by value.
  const fs::path takes = t.tmp.path / "takes";
  fs::create_directories(takes);
  for (const char* f : {"take 10.wav", "Take 2.wav", "take 1.wav", "take 02b.wav"}) std::ofstream(takes / f) << "x";
  l = file_dialog::list_folder(takes, pn::Kind::Open, &wav, false);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(names(*l), (Names{"take 1.wav", "Take 2.wav", "take 02b.wav", "take 10.wav"}));
}

class Dialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = gui_test::make_context(ImVec2(1000, 700));
  }
  void TearDown() override { ImGui::DestroyContext(ctx_); }

  void frame() {
    ImGui::NewFrame();
    file_dialog::draw(panels_);
    ImGui::Render();
  }
  void start(const pn::Request& r) {
    ASSERT_TRUE(panels_.start(r));
    frame();
    frame();
  }
  void key(int k, bool shift = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyShift = shift;
    io.KeysDown[k] = true;
    frame();
    io.KeysDown[k] = false;
    frame();
    io.KeyShift = false;
  }
  void keys(std::initializer_list<int> ks) {
    for (int k : ks) key(k);
  }
  void type(const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame();
  }

  ImGuiContext* ctx_ = nullptr;
  pn::Panels panels_{pn::Backend::Kit};
  Tree tree_;
};

constexpr int DOWN = GLFW_KEY_DOWN, UP = GLFW_KEY_UP, ENTER = GLFW_KEY_ENTER, ESC = GLFW_KEY_ESCAPE,
              BACK = GLFW_KEY_BACKSPACE;

pn::Request file_req(pn::Kind k, const fs::path& folder, std::vector<pn::Filter> filters = {}) {
  pn::Request r;
  r.kind = k;
  r.tag = 4;
  r.folder = folder.string();
  r.filters = std::move(filters);
  return r;
}

const pn::Filter WAV{"WAV", {"wav"}}, ALL{"All files", {"*"}};

TEST_F(Dialog, KeyboardNavigatesFiltersAndChooses) {
  const struct {
    pn::Kind kind;
    std::vector<pn::Filter> filters;
    std::vector<int> keys;
    Names want;
  } cases[] = {
      // Into "beats", where the WAV filter leaves one file.
      {pn::Kind::Open, {WAV, ALL}, {DOWN, ENTER, DOWN, DOWN, ENTER}, {"beats/inner.wav"}},
      // In and back out; the list ends at the last WAV file (B.mp3 and c.txt are hidden).
      {pn::Kind::Open, {WAV, ALL}, {DOWN, ENTER, BACK, DOWN, DOWN, DOWN, DOWN, DOWN, ENTER}, {"a.WAV"}},
      {pn::Kind::Open, {ALL, WAV}, {DOWN, DOWN, DOWN, DOWN, DOWN, DOWN, UP, ENTER}, {"B.mp3"}},
      // Enter on a folder enters it; Enter with nothing under the cursor takes it.
      {pn::Kind::Folder, {WAV}, {DOWN, DOWN, ENTER, ENTER}, {"Zeta"}},
      {pn::Kind::Open, {ALL}, {DOWN, ESC}, {}},
  };
  for (const auto& c : cases) {
    start(file_req(c.kind, tree_.root, c.filters));
    for (int k : c.keys) {
      ASSERT_NE(panels_.kit_request(), nullptr) << "answered too early";
      key(k);
    }
    auto a = panels_.poll();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->tag, 4);
    Names want;
    for (const auto& w : c.want) want.push_back(tree_.at(w));
    EXPECT_EQ(a->paths, want);
    EXPECT_EQ(a->cancelled, want.empty());
    frame();  // the dialog is gone with its request
    EXPECT_EQ(panels_.kit_request(), nullptr);
  }
}

TEST_F(Dialog, ShiftExtendsAManyFileChoice) {
  start(file_req(pn::Kind::OpenMany, tree_.root, {ALL}));
  keys({DOWN, DOWN, DOWN});
  key(DOWN, true);
  key(DOWN, true);
  key(ENTER);
  auto a = panels_.poll();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->paths, (Names{tree_.at("a.WAV"), tree_.at("B.mp3"), tree_.at("c.txt")}));
}

TEST_F(Dialog, SaveAsksBeforeReplacing) {
  pn::Request r = file_req(pn::Kind::Save, tree_.root, {WAV});
  r.name = "a.WAV";
  start(r);
  key(ENTER);
  EXPECT_FALSE(panels_.poll());  // the question is up
  key(ESC);                      // back to the dialog, nothing chosen
  EXPECT_FALSE(panels_.poll());
  ASSERT_NE(panels_.kit_request(), nullptr);
  key(ENTER);
  key(ENTER);
  auto a = panels_.poll();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->paths, Names{tree_.at("a.WAV")});

  r.confirm_replace = false;  // the caller asks itself
  start(r);
  key(ENTER);
  a = panels_.poll();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->paths, Names{tree_.at("a.WAV")});
}

TEST_F(Dialog, SaveTakesTheTypedNameAndEntersFolders) {
  pn::Request r = file_req(pn::Kind::Save, tree_.root, {WAV});
  start(r);
  key(ENTER);  // no name yet: nothing happens
  EXPECT_FALSE(panels_.poll());
  type("beats");
  key(ENTER);  // a folder's name enters the folder
  EXPECT_FALSE(panels_.poll());
  type("take 2.wav");
  key(BACK);   // in the name field, Backspace edits the text
  type("v");
  key(ENTER);
  auto a = panels_.poll();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->paths, Names{tree_.at("beats/take 2.wav")});

  // A file picked in the list gives its name.
  start(r);
  keys({DOWN, DOWN, DOWN, ENTER});  // a.WAV, then the replace question
  EXPECT_FALSE(panels_.poll());
  key(ENTER);
  a = panels_.poll();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->paths, Names{tree_.at("a.WAV")});
}

TEST_F(Dialog, MessageBoxButtons) {
  pn::Request r;
  r.kind = pn::Kind::Message;
  r.title = "Replace the file?";
  r.text = "/x/a.wav\nalready exists. Replace it?";
  r.buttons = {"Save", "Don't Save", "Cancel"};
  const struct {
    int key;
    int button;
    bool cancelled;
  } cases[] = {{ENTER, 0, false}, {ESC, 2, true}};
  for (const auto& c : cases) {
    start(r);
    key(c.key);
    auto a = panels_.poll();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->button, c.button);
    EXPECT_EQ(a->cancelled, c.cancelled);
  }
}

// ---------------------------------------------------------------- in a real window

TEST(FileDialogWindow, DrawnOverTheWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
  Tree tree;
  for (int i = 0; i < 14; ++i) std::ofstream(tree.root / ("take " + std::to_string(i) + ".wav")) << "xx";
  gui::window::Options o;
  o.vsync = false;
  o.focus = false;
  auto host = gui::window::open(o);
  ASSERT_TRUE(host.ok()) << host.error();
  widgets::setup_style(ImGui::GetStyle());
  pn::Panels panels(pn::Backend::Kit);
  pn::Request r;
  r.kind = pn::Kind::Save;
  r.folder = tree.root.string();
  r.name = "selection.wav";
  r.filters = {{"WAV", {"wav"}}, {"All files", {"*"}}};
  ASSERT_TRUE(panels.start(r));

  gui::screenshot::Shot shot;
  shot.path = tree.tmp.path / "dialog.png";
  shot.capture_frame = UINT64_MAX;  // set once the dimming has faded in
  shot.timeout_frame = UINT64_MAX;
  shot.exit_on_timeout = false;
  std::optional<gui::screenshot::Outcome> done;
  gui::window::App app;
  app.logic = [&](gui::window::Host& h) {
    // The toolkit fades the dimming in over a sixth of a second of frame time:
    // the picture is taken once it is whole, however fast the frames come.
    if (shot.capture_frame == UINT64_MAX && h.frame() >= 8 && GImGui->DimBgRatio >= 1.0f) shot.capture_frame = h.frame();
    if (!done) {
      auto st = gui::screenshot::step(h, shot, h.frame());
      if (st != gui::screenshot::Outcome::Pending) done = st;
    }
  };
  app.ui = [&](gui::window::Host&) {
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(4000, 4000), widgets::rgb(58, 58, 58));
    file_dialog::draw(panels);
  };
  ::testing::internal::CaptureStderr();
  // A bound in frames only for a fade that never ends (about 3 ms a frame here).
  for (int i = 0; i < 20000 && !done && gui::window::run_frame(**host, app); ++i) {
  }
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(done, gui::screenshot::Outcome::Saved);
  if (const char* keep = std::getenv("QUILLON_KEEP_SHOT")) fs::copy_file(shot.path, keep, fs::copy_options::overwrite_existing);

  auto img = pngfile::read_rgba(shot.path);
  ASSERT_TRUE(img.ok()) << img.error();
  const float ppp = (*host)->pixels_per_point();
  auto px = [&](float x, float y) {
    const uint8_t* p = img->px.data() + (size_t(y * ppp) * img->width + size_t(x * ppp)) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Outside the dialog the window is dimmed; the dialog has the window fill.
  const auto dim = px(20, 20);
  EXPECT_LT(dim[0], 40);
  EXPECT_GT(dim[0], 20);
  const auto fill = px(660 - 380, 410);  // inside the dialog's left margin
  EXPECT_EQ(fill, (std::array<int, 3>{44, 44, 44}));
  // Folder glyphs and the primary button's blue are on the picture.
  bool folder = false, blue = false;
  for (size_t i = 0; i + 3 < img->px.size(); i += 4) {
    const uint8_t* p = img->px.data() + i;
    folder |= p[0] == 222 && p[1] == 178 && p[2] == 82;
    blue |= p[0] == 24 && p[1] == 106 && p[2] == 210;  // widgets::ACCENT
  }
  EXPECT_TRUE(folder);
  EXPECT_TRUE(blue);
  EXPECT_NE(panels.kit_request(), nullptr);  // still showing: nothing chosen
  EXPECT_FALSE(panels.poll());
}

}  // namespace
