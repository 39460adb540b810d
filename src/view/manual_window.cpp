/*
 * Draws one frame of the manual's window: a search row on top, the chapter list on the left and
 * the page on the right, painted into the window's draw list through a Painter. The search field
 * and arrows change `hit` and run find(), chapter rows go out through send(), and the wheel and
 * clicks go to the PageView. That view is made lazily, on the first frame with a page and no
 * error, and is laid out before it takes input or draws.
 */
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "base/fileio.h"
#include "base/i18n.h"
#include "base/pngfile.h"
#include "gui/fonts.h"
#include "gui/texture.h"
#include "view/manual.h"
#include "view/manual_page.h"
#include "view/widgets.h"

namespace fs = std::filesystem;

namespace manual {

namespace {

// Reorders the bytes for the toolkit: 0xFF336699 gives red 51, green 102, blue 153, alpha 255.
ImU32 im(uint32_t argb) {
  return IM_COL32((argb >> 16) & 255, (argb >> 8) & 255, argb & 255, argb >> 24);
}

// Draws the page through the window's draw list, clipped to the page area.
struct DrawListPainter final : Painter {
  ImDrawList* dl;
  ImVec2 a, b;
  // True while a rectangle from clip() lies on top of the page area's own, so the destructor knows
  // whether to pop one or two.
  bool clipped = false;
  DrawListPainter(ImDrawList* d, ImVec2 min, ImVec2 max) : dl(d), a(min), b(max) { dl->PushClipRect(a, b, true); }
  ~DrawListPainter() override {
    if (clipped) dl->PopClipRect();
    dl->PopClipRect();
  }
  void text(std::string_view s, float x, float y, float size, Face face, uint32_t c) override {
    ImFont* f = gui::fonts::get(size, face);
    if (!f) f = ImGui::GetFont();
    dl->AddText(f, size, ImVec2(x, y), im(c), s.data(), s.data() + s.size());
  }
  void fill(Rect r, uint32_t c, float radius) override {
    dl->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), im(c), radius);
  }
  void image(const fs::path& file, Rect r) override {
    static std::map<std::string, ImTextureID> textures;  // the manual's few pictures, kept for the session
    // The entry goes in before the file is read, so a picture that fails to load keeps a zero id
    // and gets the grey outline, instead of being read again every frame.
    auto [it, fresh] = textures.try_emplace(file.string(), ImTextureID{});
    if (fresh)
      if (auto img = pngfile::read_rgba(file))
        it->second = gui::texture::upload(img->width, img->height, img->px.data());
    if (it->second) dl->AddImage(it->second, ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h));
    else dl->AddRect(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), IM_COL32(180, 180, 180, 255));
  }
  // Clips replace each other rather than nest: the previous one is popped first, so the new one is
  // cut only by the page area and what encloses it.
  void clip(const Rect* r) override {
    if (clipped) dl->PopClipRect();
    clipped = r != nullptr;
    if (r) dl->PushClipRect(ImVec2(r->x, r->y), ImVec2(r->x + r->w, r->y + r->h), true);
  }
};

}  // namespace

void Manual::step(bool back) {
  if (hits == 0) return;
  // Adding `hits` before taking 1 keeps the sum from falling below zero: with 5 hits, back from 0
  // gives 4, and forward from 4 gives 0. The check above also prevents a modulo by zero.
  hit = back ? (hit + hits - 1) % hits : (hit + 1) % hits;
  find();
}

void Manual::window(ImGuiContext* ctx, bool dialog_open) {
  if (!ctx || !open) return;
  ImGui::SetCurrentContext(ctx);
  const ImVec2 disp = ImGui::GetIO().DisplaySize;
  using i18n::tr;
  ImGui::SetNextWindowSize(ImVec2(900, 660), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints(ImVec2(420, 300), ImVec2(disp.x * 0.92f, disp.y * 0.90f));
  ImGui::SetNextWindowPos(ImVec2(disp.x * 0.5f, disp.y * 0.5f), ImGuiCond_FirstUseEver, ImVec2(0.5f, 0.5f));
  // Only the part from "###" on makes the window's id, so a translated title keeps the same
  // position and size.
  const std::string title = fmt::format("{}###manualwin", tr("Quillon Manual"));
  const bool shown = widgets::begin_window(title.c_str(), &open, ImGuiWindowFlags_NoCollapse);
  if (!shown || !open) {
    // End() is owed even when the window is collapsed or was closed just now.
    ImGui::End();
    return;
  }

  // ---- search bar: the field and the count as tall as the 30-point buttons
  const ImVec2 row_pad(ImGui::GetStyle().FramePadding.x, std::max(0.0f, (30 - ImGui::GetFontSize()) / 2));
  ImGui::SetNextItemWidth(240);
  // With a 14-pixel font the padding is (30 - 14) / 2 = 8 above and below, which makes 30.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, row_pad);
  const bool enter = ImGui::InputTextWithHint("##msearch", tr("Search the manual"), &search,
                                              ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::PopStyleVar();
  if (ImGui::IsItemEdited()) {
    hit = 0;
    find();
  }
  if (enter) {
    step(ImGui::GetIO().KeyShift);
    // -1 means the widget just submitted, so this must stay ahead of the arrows.
    ImGui::SetKeyboardFocusHere(-1);  // repeated Enter walks through the hits
  }
  ImGui::SameLine();
  widgets::Btn prev = widgets::button("◀##mprev"), next = widgets::button("▶##mnext");
  prev.min_size = next.min_size = ImVec2(34, 30);
  prev.enabled = next.enabled = hits > 0;
  if (auto r = widgets::add(prev); widgets::tooltip(r, tr("Previous result")), r.clicked) step(true);
  ImGui::SameLine();
  if (auto r = widgets::add(next); widgets::tooltip(r, tr("Next result")), r.clicked) step(false);
  if (!text::trim(search).empty()) {
    ImGui::SameLine();
    const std::string count = hits ? fmt::format("{} / {}", hit + 1, hits) : std::string(tr("No results"));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, row_pad);
    // The padding is read here, not when the text is drawn, so it can be popped at once.
    ImGui::AlignTextToFramePadding();
    ImGui::PopStyleVar();
    ImGui::TextDisabled("%s", count.c_str());
    ImGui::SameLine();
    if (widgets::add(widgets::button(tr("Clear"))).clicked) {
      search.clear();
      hit = 0;
      find();
    }
  }
  {
    // Right to left at the end of the row.
    float right = ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowPos().x;
    // Taken from whichever item ended the row, before add_at() submits another.
    const float y = ImGui::GetItemRectMin().y;
    std::error_code ec;
    const fs::path pdf = pdf_path();
    if (fileio::is_regular(pdf.string())) {
      const widgets::Btn b = widgets::button(tr("Open the PDF"));
      // `right` is the free edge: from 880, a button 100 wide starts at 780 and the next one ends
      // at 774.
      right -= widgets::size_of(b).x;
      if (widgets::add_at(b, ImVec2(right, y)).clicked) widgets::open_url(pdf.string());
      right -= 6;
    }
    if (page) {
      const widgets::Btn b = widgets::button(tr("Open in Browser"));
      right -= widgets::size_of(b).x;
      if (widgets::add_at(b, ImVec2(right, y)).clicked) widgets::open_url(page->string());
    }
  }
  ImGui::Separator();

  // ---- contents
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // The group makes heading and list one item, so SameLine() puts the page beside both.
  ImGui::BeginGroup();
  ImGui::PushFont(gui::fonts::get(14, Face::Bold));
  ImGui::TextUnformatted(tr("Contents"));
  ImGui::PopFont();
  ImGui::BeginChild("mtoc", ImVec2(200, std::max(40.0f, ImGui::GetContentRegionAvail().y)), false);
  for (const Chapter& c : chapters) {
    if (c.french != french) continue;
    ImGui::PushID(int(c.number));
    if (widgets::selectable(c.title.c_str(), false)) send(ChapterCall{c.number});
    ImGui::PopID();
  }
  ImGui::EndChild();
  ImGui::EndGroup();
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();

  // ---- page area
  const ImVec2 size(std::max(200.0f, ImGui::GetContentRegionAvail().x), std::max(200.0f, avail.y));
  const ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + size.x, a.y + size.y);
  // Reserves the area and catches the mouse; the hover and click queries must follow directly, as
  // they ask about the last item.
  ImGui::InvisibleButton("##mpage", size);
  const bool hovered = ImGui::IsItemHovered(), clicked = ImGui::IsItemClicked();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, widgets::rgb(233, 238, 234));
  const bool popup = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
  // A failed load sets `error`, which keeps this from trying again each frame.
  if (page && !error && !view) {
    view = std::make_unique<PageView>(measure_with_fonts, [](std::string u) { widgets::open_url(std::move(u)); });
    if (Status s = view->load(*page); !s) {
      error = s.error();
      view.reset();
    } else {
      opened_at = Clock::now();
      if (!search.empty()) find();  // applied once the page is laid out
    }
  }
  if (view) {
    view->layout(size.x, size.y);
    if (hovered && !dialog_open && !popup) {
      // One notch up (w = 1) passes -60, one down 60.
      if (float w = ImGui::GetIO().MouseWheel; w != 0) view->scroll_by(-w * 60);
      if (clicked) {
        const ImVec2 mp = ImGui::GetIO().MousePos;
        view->click(mp.x - a.x, mp.y - a.y);
      }
    }
    // Its scope ends before End(), so its clips are popped while the window is still current.
    DrawListPainter p(dl, a, b);
    view->draw(p, a.x, a.y);
  } else {
    const std::string msg = error ? *error : std::string(tr("Loading the manual…"));
    widgets::paint_text_centered(dl, ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f), 14, widgets::rgb(70, 80, 74),
                                 msg);
  }
  ImGui::End();
}

}  // namespace manual
