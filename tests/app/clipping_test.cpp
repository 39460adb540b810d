// Every dialog in English and French, at the normal and the largest text size:
// no label is cut off by the room it is drawn in.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/i18n.h"
#include "app/app.h"
#include "app_fixture.h"
#include "../support/drawn_text.h"
#include "../support/gui_headless.h"

namespace {

// What sticks out of its room in this frame: windows whose content is wider than
// they are (without a horizontal scroll bar), and texts painted across the
// side edges of the area that clips them.
std::vector<std::string> cut_off() {
  std::vector<std::string> out;
  for (ImGuiWindow* w : GImGui->Windows) {
    if (!w->Active || w->Hidden || (w->Flags & ImGuiWindowFlags_HorizontalScrollbar)) continue;
    const float room = w->InnerRect.GetWidth() - 2 * w->WindowPadding.x;
    if (w->ContentSize.x > room + 1)
      out.push_back(std::string("window ") + w->Name + ": content " + std::to_string(w->ContentSize.x) +
                    " wide in " + std::to_string(room));
  }
  std::map<std::array<float, 4>, unsigned> by_uv;
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts)
    for (const ImFontGlyph& g : f->Glyphs)
      if (g.Visible) by_uv[{g.U0, g.V0, g.U1, g.V1}] = g.Codepoint;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int l = 0; dd && l < dd->CmdListsCount; ++l) {
    const ImDrawList* dl = dd->CmdLists[l];
    const ImVector<ImDrawVert>& v = dl->VtxBuffer;
    std::vector<const ImDrawCmd*> cmd_of(size_t(v.Size), nullptr);
    for (const ImDrawCmd& c : dl->CmdBuffer)
      for (unsigned e = c.IdxOffset; e < c.IdxOffset + c.ElemCount && e < unsigned(dl->IdxBuffer.Size); ++e) {
        const unsigned at = c.VtxOffset + dl->IdxBuffer[int(e)];
        if (at < cmd_of.size() && !cmd_of[at]) cmd_of[at] = &c;
      }
    std::string text;
    bool cut = false;
    float last_x = -1e9f;
    auto flush = [&] {
      if (cut) out.push_back("text cut off: " + text);
      text.clear();
      cut = false;
    };
    for (int i = 0; i + 3 < v.Size;) {
      auto it = by_uv.find({v[i].uv.x, v[i].uv.y, v[i + 2].uv.x, v[i + 2].uv.y});
      if (it == by_uv.end() || !cmd_of[size_t(i)]) {
        ++i;
        continue;
      }
      const ImVec4 clip = cmd_of[size_t(i)]->ClipRect;
      const float x0 = std::min(v[i].pos.x, v[i + 2].pos.x), x1 = std::max(v[i].pos.x, v[i + 2].pos.x);
      if (x0 < last_x - 1 || x0 > last_x + 40) flush();  // another line or another text
      char buf[5] = {};
      ImTextCharToUtf8(buf, it->second);
      text += buf;
      // A glyph inside the area's height that crosses its left or right side (by
      // more than the blank margin a glyph's quad may have).
      const float y = (v[i].pos.y + v[i + 2].pos.y) * 0.5f;
      if (y > clip.y && y < clip.w && (x1 > clip.z + 1.5f || x0 < clip.x - 1.5f)) cut = true;
      last_x = x1;
      i += 4;
    }
    flush();
  }
  return out;
}

struct Clipping : app_fixture::Headless {
  ImGuiContext* ctx = nullptr;
  app_fixture::FakeFrame tf;
  void SetUp() override {
    Headless::SetUp();
    ctx = gui_test::make_context(ImVec2(1320, 820));
  }
  void TearDown() override {
    ImGui::DestroyContext(ctx);
    Headless::TearDown();
  }
  void frame() {
    ImGui::NewFrame();
    a->layout.ui_frame = &tf;
    a->dialogs();
    a->speech_windows();
    a->layout.ui_frame = nullptr;
    ImGui::Render();
  }
};

TEST_F(Clipping, NoLabelIsCutOffInAnyDialog) {
  add_doc("A rather long file name for a recording.wav", 2, 44100 * 3);
  struct Dialog {
    const char* name;
    std::function<void()> open;
  };
  const std::vector<Dialog> dialogs = {
      {"Preferences: General", [&] { a->open_prefs(), a->asks.prefs_tab = app::PrefsTab::General; }},
      {"Preferences: Audio", [&] { a->open_prefs(), a->asks.prefs_tab = app::PrefsTab::Audio; }},
      {"Preferences: Appearance", [&] { a->open_prefs(), a->asks.prefs_tab = app::PrefsTab::Appearance; }},
      {"Preferences: Key Bindings", [&] { a->open_prefs(), a->asks.prefs_tab = app::PrefsTab::KeyBindings; }},
      {"About", [&] { a->set_dialog(app::dlg::About{}); }},
      {"Export", [&] { a->export_doc(0); }},
      {"Transcribe", [&] { a->open_transcribe_new(0); }},
      {"Speech Models, offline",
       [&] { a->speech.speech_dlg = fx_app::speech_dlg::Models{std::string("ggml-small.bin")}; }},
      {"Voice Activity Detection", [&] { a->open_vad(0); }},
  };
  for (i18n::Lang lang : {i18n::Lang::En, i18n::Lang::Fr})
    for (float scale : {1.0f, 1.6f}) {
      i18n::LANG = lang;
      a->prefs.language = lang;
      // The window keeps its size in pixels: in points it is smaller at a larger scale.
      ImGui::GetIO().DisplaySize = ImVec2(1320 / scale, 820 / scale);
      for (const Dialog& d : dialogs) {
        SCOPED_TRACE(std::string(d.name) + (lang == i18n::Lang::Fr ? ", French" : ", English") + ", scale " +
                     std::to_string(scale));
        a->dialog.reset();
        a->speech.speech_dlg.reset();
        d.open();
        for (int i = 0; i < 6; ++i) frame();
        ASSERT_GT(drawn::glyphs().size(), 20u) << "the dialog is drawn";
        EXPECT_EQ(cut_off(), std::vector<std::string>{});
      }
    }
  i18n::LANG = i18n::Lang::En;
}

}  // namespace
