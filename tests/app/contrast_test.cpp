// Every text the window shows reads at 4.5:1 or more against what it is drawn on,
// in the dark and the light theme, English and French: the program runs in a real
// window on the test display, and each text drawn (found from the frame's glyphs,
// with the colour it was painted in) is compared with the pixels of the picture
// around it.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "fx/model/fx_ui.h"
#include "shell/theme.h"

namespace {

namespace win = gui::window;

double lin(double c) {
  const double s = c / 255.0;
  return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}
double luminance(double r, double g, double b) { return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b); }
double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// A run of glyphs painted one after another in one colour on one line, its
// rectangle held to the clip rectangle it was drawn in.
struct Text {
  std::string utf8;
  ImRect box{ImVec2(1e9f, 1e9f), ImVec2(-1e9f, -1e9f)};
  ImU32 col = 0;
  float size = 0;
  bool covered = false;  // under another window drawn later
};

// Marks the texts that a window of another root, drawn after theirs, lies over:
// what shows there is that window, and a pixel of it that happens to be near the
// text's colour must not pass for the text.
void mark_covered(const ImDrawData* dd, std::vector<Text>& texts, const std::vector<int>& list_of) {
  std::map<const ImDrawList*, const ImGuiWindow*> owner;
  for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (w->WasActive && !w->Hidden) owner[w->DrawList] = w;
  auto window_of = [&](int l) -> const ImGuiWindow* {
    auto it = owner.find(dd->CmdLists[l]);
    return it == owner.end() ? nullptr : it->second;
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const ImGuiWindow* mine = window_of(list_of[i]);
    for (int l = list_of[i] + 1; l < dd->CmdListsCount && !texts[i].covered; ++l) {
      const ImGuiWindow* w = window_of(l);
      if (!w || (w->Flags & ImGuiWindowFlags_NoBackground) || (mine && w->RootWindow == mine->RootWindow)) continue;
      texts[i].covered = ImRect(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y)).Overlaps(texts[i].box);
    }
  }
}

std::vector<Text> texts_of(const ImDrawData* dd) {
  std::map<std::array<float, 4>, const ImFontGlyph*> by_uv;
  std::map<const ImFontGlyph*, float> size_of;
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts)
    for (const ImFontGlyph& g : f->Glyphs)
      if (g.Visible) by_uv[{g.U0, g.V0, g.U1, g.V1}] = &g, size_of[&g] = f->FontSize;
  const ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
  std::vector<Text> out;
  std::vector<int> list_of;
  for (int l = 0; l < dd->CmdListsCount; ++l) {
    const ImDrawList* list = dd->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback || cmd.TextureId != atlas) continue;
      const ImRect clip(cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w);
      Text* cur = nullptr;
      float last_x = 0, last_top = 0;
      // A glyph is a quad of two triangles (a b c, a c d); other shapes may take any
      // number of triangles, so the walk goes a triangle at a time.
      for (unsigned e = cmd.IdxOffset, step = 3; e + 2 < cmd.IdxOffset + cmd.ElemCount; e += step) {
        step = 3;
        const auto idx = [&](unsigned k) { return list->IdxBuffer[int(k)]; };
        if (e + 5 >= cmd.IdxOffset + cmd.ElemCount || idx(e + 3) != idx(e) || idx(e + 4) != idx(e + 2)) {
          cur = nullptr;
          continue;
        }
        const ImDrawVert& a = list->VtxBuffer[int(cmd.VtxOffset + idx(e))];
        const ImDrawVert& c = list->VtxBuffer[int(cmd.VtxOffset + idx(e + 2))];
        auto it = by_uv.find({a.uv.x, a.uv.y, c.uv.x, c.uv.y});
        if (it == by_uv.end() || a.col != c.col) {
          cur = nullptr;
          continue;
        }
        step = 6;
        ImRect r(ImMin(a.pos, c.pos), ImMax(a.pos, c.pos));
        const float top = r.Min.y;
        const bool joins = cur && cur->col == a.col && r.Min.x >= last_x - 3 && r.Min.x - last_x < 24 &&
                           std::fabs(top - last_top) < 12;
        r.ClipWithFull(clip);
        if (!joins) {
          out.push_back({});
          cur = &out.back();
          cur->col = a.col;
          cur->size = size_of[it->second];
          list_of.push_back(l);
        }
        char buf[5] = {};
        ImTextCharToUtf8(buf, it->second->Codepoint);
        cur->utf8 += buf;
        if (r.GetWidth() > 0 && r.GetHeight() > 0) cur->box.Add(r);
        last_x = ImMax(a.pos, c.pos).x;
        last_top = top;
      }
    }
  }
  mark_covered(dd, out, list_of);
  return out;
}

struct Finding {
  std::string what;
  double ratio;
};

// The contrast of each text against the picture under it: the commonest colour
// around its glyphs is what it is drawn on; the text's own colour is laid over
// that with its alpha. Texts under another window, or hidden under something else
// (no pixel of their colour in their box), are not seen and not counted.
std::vector<Finding> low_contrast(const std::vector<Text>& texts, const win::Image& img,
                                  std::vector<std::string>* checked) {
  std::vector<Finding> out;
  auto px = [&](int x, int y) { return &img.rgba[(size_t(y) * img.width + size_t(x)) * 4]; };
  for (const Text& t : texts) {
    if (t.box.Min.x > t.box.Max.x || t.covered) continue;
    // Disabled items (the toolkit fades them to 60 %) are not there to be read.
    if ((t.col >> IM_COL32_A_SHIFT & 255) < 180) continue;
    const int x0 = std::max(0, int(std::floor(t.box.Min.x)) - 1), y0 = std::max(0, int(std::floor(t.box.Min.y)) - 1);
    const int x1 = std::min(int(img.width) - 1, int(std::ceil(t.box.Max.x)) + 1);
    const int y1 = std::min(int(img.height) - 1, int(std::ceil(t.box.Max.y)) + 1);
    if (x1 - x0 < 3 || y1 - y0 < 4) continue;
    std::map<uint32_t, int> n;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const uint8_t* p = px(x, y);
        ++n[uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]];
      }
    const uint32_t bg = std::max_element(n.begin(), n.end(), [](auto& l, auto& r) { return l.second < r.second; })->first;
    const double br = bg >> 16 & 255, bgc = bg >> 8 & 255, bb = bg & 255;
    const double al = double(t.col >> IM_COL32_A_SHIFT & 255) / 255;
    const double tr = (t.col >> IM_COL32_R_SHIFT & 255) * al + br * (1 - al);
    const double tg = (t.col >> IM_COL32_G_SHIFT & 255) * al + bgc * (1 - al);
    const double tb = (t.col >> IM_COL32_B_SHIFT & 255) * al + bb * (1 - al);
    bool seen = false;
    for (int y = y0; y <= y1 && !seen; ++y)
      for (int x = x0; x <= x1 && !seen; ++x) {
        const uint8_t* p = px(x, y);
        seen = std::fabs(p[0] - tr) < 40 && std::fabs(p[1] - tg) < 40 && std::fabs(p[2] - tb) < 40;
      }
    if (!seen) continue;
    checked->push_back(t.utf8);
    const double ratio = contrast(luminance(tr, tg, tb), luminance(br, bgc, bb));
    if (ratio < 4.5) {
      char buf[160];
      std::snprintf(buf, sizeof buf, " at %.0f,%.0f: #%02x%02x%02x on #%06x", t.box.Min.x, t.box.Min.y, int(tr), int(tg),
                    int(tb), unsigned(bg));
      out.push_back({"\"" + t.utf8 + "\"" + buf, ratio});
    }
  }
  return out;
}

struct Contrast : app_fixture::Headless {
  std::unique_ptr<win::Host> host;
  win::App cb;
  std::vector<Text> texts;

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    Headless::SetUp();
    a->prefs.autosave = prefs::Autosave::Off;
    auto h = app_fixture::open_window();
    ASSERT_TRUE(h.ok()) << h.error();
    host = std::move(*h);
    cb = app_fixture::frames_of(*a);
    cb.drawn = [this](win::Host&, ImDrawData* dd) {
      theme::apply(dd, a->prefs.appearance == prefs::Theme::Light ? prefs::Theme::Light : prefs::Theme::Dark);
      texts = texts_of(dd);
    };
  }
  void TearDown() override {
    a.reset();
    host.reset();
    Headless::TearDown();
  }
  // Frames for the state to settle, then the picture of the last one with its texts.
  std::pair<win::ImagePtr, std::vector<Text>> picture() {
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(win::run_frame(*host, cb));
    win::ImagePtr got;
    host->request_capture([&](win::ImagePtr i) { got = std::move(i); });
    EXPECT_TRUE(win::run_frame(*host, cb));
    const std::vector<Text> drawn = texts;
    for (int i = 0; i < 3 && !got; ++i) EXPECT_TRUE(win::run_frame(*host, cb));
    return {got, drawn};
  }
};

TEST_F(Contrast, EveryTextReadsInBothThemesAndLanguages) {
  add_doc("Interview take 3.wav", 2, 44100 * 4).sel = editor::FrameRange{44100, 88200};
  add_doc("Ambience.wav", 1, 44100 * 2);
  audio::Buffer b;
  b.rate = a->project.rate;
  b.chans.assign(2, audio::Plane(size_t(a->project.rate) * 3, 0.2f));
  a->project.add_clip_part(0, "Voice", b, 0, 0, b.len());
  struct Screen {
    const char* name;
    std::function<void()> show;
    std::vector<std::string> read = {};  // texts that must be among those checked
  };
  const std::vector<Screen> screens = {
      {"editor", [&] { a->status = "Opened: Interview take 3.wav"; }, {"+0.00dB"}},
      {"multitrack", [&] { a->sessions.multitrack = true; }},
      {"preferences, general", [&] { a->open_prefs(), a->asks.prefs_tab = app::PrefsTab::General; }},
      {"preferences, audio", [&] { a->open_prefs(), a->asks.prefs_tab = app::PrefsTab::Audio; }},
      {"preferences, appearance", [&] { a->open_prefs(), a->asks.prefs_tab = app::PrefsTab::Appearance; }},
      {"preferences, key bindings", [&] { a->open_prefs(), a->asks.prefs_tab = app::PrefsTab::KeyBindings; }},
      {"export", [&] { a->export_doc(0); }},
      {"delay effects", [&] { a->open_fx(*fx_ui::named_fx("delay", a->prefs.normalize_db)); }},
      {"gain effect", [&] { a->open_fx(*fx_ui::named_fx("gain", a->prefs.normalize_db)); }},
      // An open menu's title lies on the selection fill, and so does an open submenu's row.
      {"Edit menu", [&] { a->layout.open_menu = "Edit"; }, {"Edit"}},
      {"Plugins submenu", [&] { a->layout.open_menu = "Effects/Plugins"; }, {"Effects", "Plugins"}},
      // Selected words, search hits and the current hit, each on its fill; the
      // window shows inside the main one, as in screenshots.
      {"transcript",
       [&] {
         a->script.screenshot_mode = true;
         a->demo_transcript();
         a->speech.transcript->query = "the";
         a->speech.transcript->hit = 1;
         a->speech.transcript->hit_shown = true;
       },
       {"Click", "any", "the"}},
  };
  for (prefs::Theme th : {prefs::Theme::Dark, prefs::Theme::Light})
    for (i18n::Lang lang : {i18n::Lang::En, i18n::Lang::Fr})
      for (const Screen& s : screens) {
        const std::string where = std::string(s.name) + (th == prefs::Theme::Light ? ", light" : ", dark") +
                                  (lang == i18n::Lang::Fr ? ", French" : ", English");
        SCOPED_TRACE(where);
        a->prefs.appearance = th;
        i18n::LANG = lang;
        a->prefs.language = lang;
        a->sessions.multitrack = false;
        a->dialog.reset();
        a->effects.fx_win.reset();
        a->speech.transcript.reset();
        a->script.screenshot_mode = false;
        if (ImGuiContext* g = ImGui::GetCurrentContext(); g && !g->OpenPopupStack.empty())
          ImGui::ClosePopupToLevel(0, false);
        a->cur = 0;
        a->docs[0].sel = editor::FrameRange{44100, 88200};
        s.show();
        auto [img, drawn] = picture();
        ASSERT_TRUE(img);
        std::vector<std::string> checked;
        for (const Finding& f : low_contrast(drawn, *img, &checked)) ADD_FAILURE() << f.what << " reads at " << f.ratio << ":1";
        EXPECT_GT(checked.size(), 20u) << "texts were found in the picture";
        for (const std::string& r : s.read) {
          std::string want;
          for (char c : std::string(i18n::tr(r)))
            if (c != ' ') want += c;
          EXPECT_NE(std::find(checked.begin(), checked.end(), want), checked.end()) << "\"" << want << "\" was checked";
        }
      }
}

}  // namespace
