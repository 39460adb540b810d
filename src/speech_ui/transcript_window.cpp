/*
 * Draws the transcript window row by row and collects what the user asked for in a Pass. body runs
 * the rows from top to bottom: header, search, speakers, the text frame, then selection,
 * translation, timecode and export. The rows edit the Transcript in place, while waveform
 * selections, file saves and named actions travel back to the caller in the Pass. Inside the text
 * frame, text_area walks the segments with one running word index, and words_flow has flow_boxes
 * place a segment's words before it paints them and reads the mouse. body clamps the target and
 * the marked range first, because the rows index with them.
 */
#include "speech_ui/transcript_window.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "base/text.h"
#include "base/i18n.h"
#include "core/wave_time.h"
#include "gui/fonts.h"
#include "gui/text_draw.h"
#include "speech/translate.h"
#include "view/widgets.h"

namespace transcript {
namespace {

using i18n::tr;
using widgets::rgb;

// Wraps round the palette, so a speaker whose index equals the palette size gets the first colour
// again.
ImU32 speaker_color(size_t i) {
  const auto& c = SPEAKER_COLORS[i % SPEAKER_COLORS.size()];
  return rgb(c[0], c[1], c[2]);
}

ImU32 weak() { return ImGui::GetColorU32(ImGuiCol_TextDisabled); }
ImU32 strong() { return ImGui::GetColorU32(ImGuiCol_Text); }

void text_at(std::string_view s, float pt, ImU32 col) { widgets::label(s, pt, col); }

// Takes the untranslated label and tip and translates both here. A click counts only while the
// button is enabled, so callers can act on the result without testing the state again.
bool action_button(std::string_view label, bool enabled = true, std::string_view tip = {}) {
  widgets::Btn b = widgets::button(tr(label));
  b.enabled = enabled;
  widgets::Response r = widgets::add(b);
  if (!tip.empty()) widgets::tooltip(r, tr(tip));
  return r.clicked && enabled;
}

// SameLine, or a new line when the next button would pass the right edge.
void flow(std::string_view label) {
  // Measures the same translated button that action_button will draw, so the label given here must
  // be the one drawn next; another label would make the wrap decision with the wrong width.
  const float w = widgets::size_of(widgets::button(tr(label))).x;
  ImGui::SameLine();
  if (ImGui::GetContentRegionAvail().x < w) ImGui::NewLine();
}

// Unlike action_button, this translates the tip but not the label: the header passes labels that
// are already translated, one of them with blanks in front. It only reports the click; the caller
// flips the state that `on` shows.
bool toggle(std::string_view label, bool on, std::string_view tip) {
  widgets::Btn b = widgets::button(label);
  b.selected = on;
  b.min_size = {0, 26};
  b.text_pt = gui::fonts::BODY;
  widgets::Response r = widgets::add(b);
  if (!tip.empty()) widgets::tooltip(r, tr(tip));
  return r.clicked;
}

// 📌 and 🔍 are outside the baked glyph ranges, so they are painted as shapes.
void paint_pin(ImDrawList* dl, ImVec2 c, ImU32 col) {
  dl->AddCircleFilled({c.x, c.y - 3}, 3.5f, col);
  dl->AddLine({c.x, c.y - 1}, {c.x - 3, c.y + 6}, col, 1.6f);
}
void paint_lens(ImDrawList* dl, ImVec2 c, ImU32 col) {
  dl->AddCircle({c.x - 1.5f, c.y - 1.5f}, 4.5f, col, 16, 1.6f);
  dl->AddLine({c.x + 1.8f, c.y + 1.8f}, {c.x + 5.5f, c.y + 5.5f}, col, 2.0f);
}

// Part of the button's label, so the button's measured width already includes the room for the
// pin.
constexpr const char* PIN_ROOM = "     ";  // blanks the pin is painted over

// Shows name, language, length and word count, then the toggles. The toggles are gathered in a
// list first because their total width must be known before the first one can be placed against
// the right edge.
void header(Transcript& t) {
  ImGui::AlignTextToFramePadding();
  text_at(t.name, 15, strong());
  ImGui::SameLine();
  // The length is the end time of the last segment, or 0 for a transcript without segments.
  const double len = t.segments.empty() ? 0.0 : t.segments.back().end;
  text_at(fmt::format("{} · {} · {} {}", tr(translate::lang_label(t.language)), wave::fmt_short(len),
                      t.words.size(), tr("words")),
          gui::fonts::BODY, weak());
  // Right-aligned toggles, placed right to left.
  const float right = ImGui::GetWindowContentRegionMax().x;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  struct Tog {
    std::string label;
    bool on;
    const char* tip;
    int id;
  };
  // The view toggles exist only with a translation and outside editing, so a toggle's position in
  // the list varies; clicks are therefore told apart by `id`, not by position.
  std::vector<Tog> togs;
  if (t.translation && !t.editing) {
    togs.push_back({std::string(tr("Original")), t.view == Transcript::Shows::Original, "", 0});
    togs.push_back({std::string(tr("Translation")), t.view == Transcript::Shows::Translation, "", 1});
    togs.push_back({std::string(tr("Both")), t.view == Transcript::Shows::Both, "", 2});
  }
  togs.push_back({std::string(tr("Edit Text")), t.editing, "Correct the text (for copying and saving)", 3});
  togs.push_back({PIN_ROOM + std::string(tr("Keep on Top")), t.keep_on_top, "Keep this window above the others", 4});
  float w = 0;
  for (const Tog& g : togs) {
    // Must use the same minimum size and font as toggle, or the computed width would not match
    // what is drawn.
    widgets::Btn b = widgets::button(g.label);
    b.min_size = {0, 26};
    b.text_pt = gui::fonts::BODY;
    w += widgets::size_of(b).x + gap;
  }
  // The extra space between the view toggles and the rest; the drawing loop below adds the same 10
  // in front of Edit Text.
  if (t.translation && !t.editing) w += 10;
  // Beside the name when they fit there, else on the next row, at its right end.
  ImGui::SameLine();
  // `w` counts a gap after each toggle, the last one included, so that surplus gap is added back.
  // With toggles of 80 and 120 and a gap of 8, w is 216; for a right edge of 600 the row starts at
  // 392 and ends at 392 + 80 + 8 + 120 = 600.
  if (ImGui::GetCursorPosX() > right - w + gap) ImGui::NewLine();
  // The max keeps the toggles from starting left of the cursor when the window is narrower than
  // they are.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - w + gap));
  for (size_t k = 0; k < togs.size(); ++k) {
    if (k) ImGui::SameLine(0, k == 3 && t.translation && !t.editing ? gap + 10 : gap);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    if (toggle(togs[k].label, togs[k].on, togs[k].tip)) {
      // Ids 0 to 2 are cast straight to Shows, so they must stay equal to that enum's values.
      if (togs[k].id <= 2) t.view = Transcript::Shows(togs[k].id);
      else if (togs[k].id == 3) t.editing = !t.editing;
      else t.keep_on_top = !t.keep_on_top;
    }
    // Done right after the toggle is drawn, because GetItemRectSize reports on the last item
    // submitted.
    if (togs[k].id == 4) {
      // The pin sits in the blanks that lead the label, which the button centres.
      const ImVec2 box = ImGui::GetItemRectSize();
      const float text_w = widgets::text_size(togs[k].label, gui::fonts::BODY).x;
      const float blanks = widgets::text_size(PIN_ROOM, gui::fonts::BODY).x;
      // The label is centred, so it starts half the spare width in, and the pin goes to the middle
      // of its blanks. For a box of 120, a text of 100 and blanks of 20 that is 10 + 10 = 20 from
      // the button's left edge.
      const float x = at.x + (box.x - text_w) / 2 + blanks / 2;
      paint_pin(ImGui::GetWindowDrawList(), {x, at.y + box.y / 2}, rgb(230, 80, 80));
    }
  }
}

// Draws the search field, its arrows and the hit counter. Enter and the arrows only set `step`;
// the move itself happens once, after the controls are drawn, and becomes a selection request if
// step_hit returns a range.
void search_row(Transcript& t, Pass& p) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Reserves the lens's room in the layout, as drawing on the window's draw list does not move the
  // cursor.
  ImGui::Dummy({18, ImGui::GetFrameHeight()});
  paint_lens(ImGui::GetWindowDrawList(), {at.x + 8, at.y + ImGui::GetFrameHeight() / 2}, strong());
  ImGui::SameLine();
  ImGui::SetNextItemWidth(240);
  int step = 0;
  if (ImGui::InputTextWithHint("##find", tr("Find a word or phrase"), &t.query,
                               ImGuiInputTextFlags_EnterReturnsTrue)) {
    // Enter goes to the next hit, Shift+Enter to the previous one.
    step = ImGui::GetIO().KeyShift ? -1 : 1;
    ImGui::SetKeyboardFocusHere(-1);  // Enter keeps the field's focus
  }
  auto arrow = [&](const char* glyph, const char* tip, int dir) {
    ImGui::SameLine();
    widgets::Btn b = widgets::button(glyph);
    b.min_size = {34, 30};
    b.enabled = !t.hits.empty();
    widgets::Response r = widgets::add(b);
    widgets::tooltip(r, tr(tip));
    if (r.clicked && b.enabled) step = dir;
  };
  arrow("◀", "Previous", -1);
  arrow("▶", "Next", 1);
  // A query of blanks alone counts as no query and shows neither a counter nor "No match".
  if (!text::trim(t.query).empty()) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    if (t.hits.empty()) text_at(tr("No match"), gui::fonts::BODY, weak());
    else text_at(fmt::format("{} / {}", t.hit + 1, t.hits.size()), gui::fonts::BODY, strong());
  }
  if (step != 0)
    if (auto r = t.step_hit(step)) p.select_request = r;
}

// Lets the user set the number of speakers, ask for detection and see each speaker's colour.
// Changing the number starts nothing by itself; the button puts the "speakers" action in the Pass.
void speakers_row(Transcript& t, Pass& p) {
  ImGui::AlignTextToFramePadding();
  text_at(tr("Speakers:"), gui::fonts::BODY, strong());
  ImGui::SameLine();
  ImGui::SetNextItemWidth(70);
  // A count of 0 stands for automatic, both here and as the first entry of the list.
  const std::string shown = t.speaker_count == 0 ? std::string(tr("Auto")) : std::to_string(t.speaker_count);
  if (ImGui::BeginCombo("##nspk", shown.c_str())) {
    for (size_t n = 0; n <= 6; ++n) {
      const std::string l = n == 0 ? std::string(tr("Auto")) : std::to_string(n);
      if (widgets::selectable(l.c_str(), t.speaker_count == n)) t.speaker_count = n;
    }
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  if (action_button(t.speaker_of.empty() ? "Detect Speakers" : "Detect Again", true,
                    "Find who speaks when (on this computer); the names can be changed"))
    p.action = "speakers";
  for (size_t i = 0; i < t.speakers.size(); ++i) {
    ImGui::SameLine();
    const std::string l = " " + t.speakers[i] + " ";
    const ImVec2 sz = widgets::text_size(l, gui::fonts::BODY);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Centres the name's coloured patch in the 30 high row: a text 16 high starts 7 below the
    // row's top.
    const float y = at.y + (30 - sz.y) / 2;
    ImGui::Dummy({sz.x, 30});
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled({at.x, y}, {at.x + sz.x, y + sz.y}, speaker_color(i), 3);
    widgets::paint_text(dl, {at.x, y}, gui::fonts::BODY, widgets::ON_PALE, l);
  }
  if (!t.speakers.empty()) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    text_at(tr("(click a name in the text to rename it)"), 11, weak());
  }
}

// The contents of the popup opened from a speaker's name. The name field edits the speaker for the
// whole transcript, while the choices below it reassign just the sentence `seg`. Both indexes are
// checked against the current lists before use, since they were stored when the menu was opened.
void speaker_menu(Transcript& t, size_t spk, size_t seg) {
  ImGui::Dummy({220, 0});
  text_at(tr("Name"), gui::fonts::BODY, strong());
  if (spk < t.speakers.size()) {
    ImGui::SetNextItemWidth(200);
    // Writes into the speaker's name directly, so the headers and the coloured patches follow as
    // the user types.
    ImGui::InputText("##spkname", &t.speakers[spk]);
  }
  ImGui::Separator();
  text_at(tr("This sentence is spoken by"), gui::fonts::BODY, weak());
  for (size_t k = 0; k < t.speakers.size(); ++k) {
    if (k == spk) continue;
    // Two speakers may carry the same name; the index keeps their entries' ids apart.
    ImGui::PushID(int(k));
    if (widgets::selectable(t.speakers[k].c_str()) && seg < t.speaker_of.size()) {
      t.speaker_of[seg] = k;
      ImGui::CloseCurrentPopup();
    }
    ImGui::PopID();
  }
  if (widgets::selectable(tr("A new speaker"))) {
    // The number comes from the size before the push: with two speakers the new one is "Speaker 3"
    // at index 2, which is the index given to the sentence next.
    t.speakers.push_back(fmt::format("{} {}", tr("Speaker"), t.speakers.size() + 1));
    if (seg < t.speaker_of.size()) t.speaker_of[seg] = t.speakers.size() - 1;
    ImGui::CloseCurrentPopup();
  }
}

// The words of one segment in a wrapping flow, in the segment's reading direction;
// `k` is the running word index.
void words_flow(Transcript& t, size_t seg, size_t& k, const std::vector<uint8_t>& marks,
                std::optional<std::pair<size_t, size_t>> marked, std::optional<uint64_t> play_pos,
                Pass& p) {
  const float pt = 15.5f;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // At least 40 wide, so a very narrow window still gives the words a usable line.
  const float right = origin.x + std::max(ImGui::GetContentRegionAvail().x, 40.0f);
  const size_t first = k;
  size_t end = k;
  std::vector<ImVec2> boxes;
  std::vector<std::string_view> texts;
  // Collects the run of words that belong to this segment. This relies on the words being stored
  // in segment order: a word tagged with an earlier segment would stop the run here and in the
  // segments after it.
  for (; end < t.words.size() && t.words[end].first == seg; ++end) {
    const ImVec2 sz = widgets::text_size(t.words[end].second.text, pt);
    // The box is 4 wider and 2 higher than its text, which is painted at an offset of (2, 1) to
    // sit in the middle.
    boxes.push_back({sz.x + 4, sz.y + 2});
    texts.push_back(t.words[end].second.text);
  }
  const bool rtl = seg < t.segments.size() && gui::text::reads_right_to_left(t.segments[seg].text);
  const std::vector<ImVec2> at =
      flow_boxes(boxes, gui::text::word_levels(texts, rtl), origin.x, right, origin.y, rtl, {4, 3});
  float bottom = origin.y;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool held = ImGui::IsMouseDown(ImGuiMouseButton_Left);
  // `k` is the caller's index and ends at the next segment's first word; `first` converts it to
  // this segment's boxes.
  for (; k < end; ++k) {
    const std::string& w = t.words[k].second.text;
    const ImVec2 box = boxes[k - first];
    const float x = at[k - first].x, y = at[k - first].y;
    bottom = std::max(bottom, y + box.y);
    ImGui::PushID(int(k));
    // The id is taken while the word index is on the id stack, so equal words still get separate
    // ids.
    widgets::Response r =
        widgets::allocate_at({x, y}, box, widgets::ClickAndDrag, ImGui::GetID("w"));
    ImGui::PopID();
    std::optional<ImU32> bg;
    ImU32 fg = strong();
    // The later tests win: mark 2 has its own colour, and the marked range covers either search
    // mark.
    if (marks[k] == 1) bg = rgb(255, 214, 90), fg = widgets::ON_PALE;
    if (marks[k] == 2) bg = rgb(255, 150, 60), fg = widgets::ON_PALE;
    if (marked && k >= marked->first && k <= marked->second)
      bg = rgb(MARKED_RGB[0], MARKED_RGB[1], MARKED_RGB[2]), fg = widgets::ON_FILL;
    bool playing = false;
    if (play_pos) {
      const Frames f = t.word_frames(k, k);
      // The end is exclusive, so a position exactly where one word ends does not light it up: for
      // frames 1000 to 2000, 1999 still plays and 2000 no longer does.
      playing = *play_pos >= f.first && *play_pos < f.second;
      // On a fill (a hit, the selection) the word keeps the text that reads on it
      // and shows it plays by its underline alone.
      if (playing && !bg) fg = widgets::GOOD_TEXT;
    }
    if (bg) dl->AddRectFilled({x, y}, {x + box.x, y + box.y}, *bg, 3);
    widgets::paint_text(dl, {x + 2, y + 1}, pt, fg, w);
    if (playing) dl->AddLine({x + 2, y + box.y - 1}, {x + box.x - 2, y + box.y - 1}, fg, 1);
    if (t.scroll_to == k) {
      // Turns the word's screen position into one relative to the window and scrolls it to
      // mid-height. The request is then cleared; otherwise it would pull the view back in each
      // frame and the user could not scroll away.
      ImGui::SetScrollFromPosY(y + box.y / 2 - ImGui::GetWindowPos().y, 0.5f);
      t.scroll_to.reset();
    }
    if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // The word where the drag starts becomes the fixed end of the range; the words passed later
    // are handed to drag_to.
    if (r.drag_started) {
      t.anchor = k;
      t.dragging = true;
    }
    if (r.clicked) p.select_request = t.click_word(k, ImGui::GetIO().KeyShift);
    else if (t.dragging && held && ImGui::IsMouseHoveringRect({x, y}, {x + box.x, y + box.y}, false) &&
             !r.drag_started)
      p.select_request = t.drag_to(k);
  }
  // The words were placed at absolute positions, so the cursor returns to the start and one Dummy
  // claims the whole block. Without it the next segment would be laid out without regard to this
  // one's height.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy({std::max(right - origin.x, 1.0f), bottom - origin.y});
}

// Draws either the plain editor or the segments one after another, each with an optional speaker
// header, its time, its words and its translation. `k` runs on across segments, so each segment
// must move it past its own words, even when they are not shown.
void text_area(Transcript& t, std::optional<std::pair<size_t, size_t>> marked,
               std::optional<uint64_t> play_pos, Pass& p) {
  if (t.editing) {
    ImGui::PushFont(gui::fonts::get(15));
    ImGui::InputTextMultiline("##text", &t.text, {ImGui::GetContentRegionAvail().x, 300});
    ImGui::PopFont();
    return;
  }
  const std::vector<uint8_t> marks = t.mark_levels();
  // Checked before the words are drawn, so a button released outside them still ends the drag.
  if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) t.dragging = false;
  // Segment times count from the transcript's start frame; this shifts them to the document's
  // time. A start of 96000 at a rate of 48000 adds 2 seconds. The max avoids dividing by a zero
  // rate.
  const double offset = double(t.start) / double(std::max<uint32_t>(t.rate, 1));
  std::optional<size_t> last_header;
  size_t k = 0;
  // Static because the popup is opened in one frame and drawn in the following ones.
  static size_t menu_spk = 0, menu_seg = 0;  // which speaker and sentence the open menu is for
  for (size_t i = 0; i < t.segments.size(); ++i) {
    const speech::Segment& s = t.segments[i];
    ImGui::PushID(int(i));
    // A header appears only where the speaker changes, so consecutive sentences by one speaker
    // share it.
    if (i < t.speaker_of.size() && (!last_header || *last_header != t.speaker_of[i])) {
      const size_t spk = t.speaker_of[i];
      ImGui::Dummy({0, 4});
      const std::string name = spk < t.speakers.size() ? "● " + t.speakers[spk]
                                                       : fmt::format("{} {}", tr("Speaker"), spk + 1);
      widgets::Btn b = widgets::button(name + "##spk");
      b.text_color = speaker_color(spk);
      b.min_size = {0, 22};
      b.fill = IM_COL32(0, 0, 0, 0);
      widgets::Response r = widgets::add(b);
      widgets::tooltip(r, tr("Rename this speaker, or say who speaks here"));
      if (r.clicked) {
        menu_spk = spk;
        menu_seg = i;
        ImGui::OpenPopup("##spkmenu");
      }
      last_header = spk;
    }
    // Stands outside the header's condition and is tried for each segment; the segment index on
    // the id stack makes it open just where the name was clicked. Its id does not contain the
    // name, so renaming does not close it.
    if (ImGui::BeginPopup("##spkmenu")) {
      widgets::keep_inside_window();
      speaker_menu(t, menu_spk, menu_seg);
      ImGui::EndPopup();
    }
    widgets::Btn tb = widgets::button(wave::fmt_short(s.start + offset) + "##time");
    tb.text_pt = 11;
    tb.text_color = rgb(160, 160, 170);
    tb.fill = IM_COL32(0, 0, 0, 0);
    tb.min_size = {44, 20};
    widgets::Response tr_ = widgets::add(tb);
    widgets::tooltip(tr_, tr("Select this sentence"));
    if (tr_.clicked) p.select_request = t.frames(s.start, s.end);
    ImGui::SameLine();
    ImGui::BeginGroup();
    const bool has_line = t.translation && i < t.translation->second.size();
    // The original is drawn unless Translation alone is chosen and a translation exists; without
    // one, that setting has no effect here.
    if (!(t.view == Transcript::Shows::Translation && t.translation)) {
      words_flow(t, i, k, marks, marked, play_pos, p);
    } else {
      while (k < t.words.size() && t.words[k].first == i) ++k;  // the index still advances
    }
    if (t.view != Transcript::Shows::Original && has_line) {
      const float pt = t.view == Transcript::Shows::Translation ? 15.5f : 13.5f;
      using gui::fonts::Family;
      ImGui::PushFont(gui::fonts::get(pt, gui::fonts::has_face(Family::Italic) ? Family::Italic : Family::Sans));
      ImGui::PushStyleColor(ImGuiCol_Text, rgb(150, 190, 255));
      widgets::wrapped_text(t.translation->second[i]);
      ImGui::PopStyleColor();
      ImGui::PopFont();
      // Refers to the translated text just drawn, the last item submitted; clicking it selects the
      // whole sentence, like the time button.
      if (ImGui::IsItemClicked()) p.select_request = t.frames(s.start, s.end);
    }
    ImGui::EndGroup();
    ImGui::Dummy({0, 5});
    ImGui::PopID();
  }
}

// The audio buttons depend on the document's selection and the copy buttons on the marked words,
// which are separate inputs. The audio buttons only name an action for the host; the copy buttons
// fill the clipboard here and report it.
void selection_row(Transcript& t, std::optional<Frames> doc_sel,
                   std::optional<std::pair<size_t, size_t>> marked, Pass& p) {
  // An empty range, with start equal to end, counts as no selection and disables the audio
  // buttons.
  const bool sel = doc_sel && doc_sel->first < doc_sel->second;
  ImGui::AlignTextToFramePadding();
  if (sel) {
    const double len = double(doc_sel->second - doc_sel->first) / double(std::max<uint32_t>(t.rate, 1));
    text_at(fmt::format("{} {}", tr("Selection:"), wave::fmt_short(len)), gui::fonts::BODY, strong());
  } else {
    text_at(tr("No selection"), gui::fonts::BODY, strong());
  }
  struct B {
    std::string label;
    const char* tip;
    const char* act;
  };
  const B bs[] = {{fmt::format("▶ {}", tr("Play")), "", "play"},
                  {"Copy Audio", "", "copy"},
                  {"New File", "Copy the selected part into a new file", "new"},
                  {"Send to Multitrack", "", "multi"},
                  {"Delete", "Remove this part from the sound", "delete"}};
  for (const B& b : bs) {
    flow(b.label);
    if (action_button(b.label, sel, b.tip)) p.action = b.act;
  }
  if (marked) {
    flow("Copy with Times");
    if (action_button("Copy with Times", true, "The selected words with their start and end times")) {
      ImGui::SetClipboardText(t.timed_words(marked->first, marked->second).c_str());
      p.action = "copied";
    }
    if (t.translation) {
      flow("Copy Translation with Times");
      if (action_button("Copy Translation with Times", true,
                        "The translation of the selected sentences, with their times")) {
        ImGui::SetClipboardText(t.timed_translation(marked->first, marked->second).c_str());
        p.action = "copied_tr";
      }
    }
  }
}

// Chooses the target language, starts the job and shows its progress and the language of the
// translation at hand.
void translation_row(Transcript& t) {
  ImGui::AlignTextToFramePadding();
  text_at(tr("Translate into"), gui::fonts::BODY, strong());
  ImGui::SameLine();
  ImGui::SetNextItemWidth(200);
  // at() throws on an index out of range; body resets such a target before this row runs.
  if (ImGui::BeginCombo("##trtarget", tr(TARGETS.at(t.target).name))) {
    for (size_t k = 0; k < TARGETS.size(); ++k)
      if (widgets::selectable(tr(TARGETS[k].name), k == t.target)) t.target = k;
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  widgets::Btn b = widgets::primary(tr("Translate"));
  // No second job can be started from here while one is present.
  b.enabled = !t.translation_job;
  if (widgets::add(b).clicked && b.enabled) t.start_translation();
  if (t.translation_job) {
    ImGui::SameLine();
    const ImVec2 c = ImGui::GetCursorScreenPos();
    ImGui::Dummy({20, 30});
    // The arc's start angle grows by 6 radians per second, about one turn a second, and the arc
    // spans 4.5 of the 6.28 radians of a circle, so its gap shows the motion.
    const float a = float(ImGui::GetTime()) * 6.0f;
    ImGui::GetWindowDrawList()->PathArcTo({c.x + 10, c.y + 15}, 7, a, a + 4.5f, 16);
    ImGui::GetWindowDrawList()->PathStroke(strong(), 0, 2);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    text_at(tr("Translating on this computer…"), gui::fonts::BODY, weak());
  }
  if (t.translation) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    text_at(fmt::format("✔ {}", tr(translate::target_name(t.translation->first))), gui::fonts::BODY,
            rgb(150, 190, 255));
    if (!t.translation_route.empty()) {
      ImGui::SameLine();
      text_at(t.translation_route, 11.5f, weak());
    }
  }
}

// Offers copies and saves of the transcript. Copies go to the clipboard at once; saves only fill a
// SaveRequest with a suggested name, the finished text and the type.
void export_row(Transcript& t, std::optional<std::pair<size_t, size_t>> marked, Pass& p) {
  const std::string base = base_name(t.name);
  const bool tv = t.translation_view();
  bool first = true;
  // The first button starts the row; those after it continue it or wrap. The buttons vary with
  // translation and timecode, so the flag decides which one is first.
  auto next = [&](std::string_view label) {
    if (!first) flow(label);
    first = false;
  };
  next("Copy Text");
  if (action_button("Copy Text", true, "The selected words, or everything")) {
    // Marked words come first, except while editing; then the translation if it is the view shown;
    // else the full text. The save buttons below ignore the marked words.
    const std::string s = marked && !t.editing ? t.words_text(marked->first, marked->second)
                          : tv                 ? t.translation_text()
                                               : t.full_text();
    ImGui::SetClipboardText(s.c_str());
    p.action = "copied";
  }
  if (t.translation) {
    next("Copy Translation");
    if (action_button("Copy Translation", true, "The whole translation, to paste anywhere")) {
      ImGui::SetClipboardText(t.translation_text().c_str());
      p.action = "copied_tr";
    }
  }
  next("Save as Text…");
  if (action_button("Save as Text…"))
    p.save_request = SaveRequest{base + ".txt", tv ? t.translation_text() : t.full_text(), "txt"};
  if (t.timecode) {
    next("Save with Timecodes (.txt)…");
    if (action_button("Save with Timecodes (.txt)…", true, "Each sentence with its start and end timecode"))
      p.save_request = SaveRequest{base + " (timecodes).txt", t.timecoded_text(), "txt"};
  }
  next("Save Subtitles (.srt)…");
  if (action_button("Save Subtitles (.srt)…"))
    p.save_request = SaveRequest{base + ".srt",
                                 tv ? t.translated_srt().value_or("") : t.srt_body(t.segs_with_speakers()),
                                 "srt"};
  if (t.translation) {
    next("Save Both (.txt)…");
    if (action_button("Save Both (.txt)…"))
      p.save_request = SaveRequest{base + " (bilingual).txt", t.bilingual_text(), "txt"};
  }
}

}  // namespace

std::vector<ImVec2> flow_boxes(const std::vector<ImVec2>& sizes, std::span<const uint8_t> levels, float left,
                               float right, float top, bool rtl, ImVec2 gap) {
  std::vector<ImVec2> out(sizes.size());
  // Missing levels take the segment's base direction: 1 for right to left, 0 for left to right.
  const auto level = [&](size_t item) { return item < levels.size() ? levels[item] : uint8_t(rtl ? 1 : 0); };
  float y = top;
  // Lines are filled in reading order; then each line's words go where the
  // bidirectional algorithm shows them, from the edge the segment reads from.
  for (size_t first = 0; first < sizes.size();) {
    // A line takes its first word without a width test, so the loop advances even when that word
    // is too wide.
    size_t end = first + 1;
    float width = sizes[first].x, line_h = sizes[first].y;
    // With 100 available, a gap of 4 and words of 40, 50 and 30, the first two take 94; the third
    // would make 128 and starts the next line.
    for (; end < sizes.size() && width + gap.x + sizes[end].x <= right - left; ++end) {
      width += gap.x + sizes[end].x;
      line_h = std::max(line_h, sizes[end].y);
    }
    std::vector<uint8_t> line_levels;
    // Words sit at even positions in `levels` and the gaps between them at odd ones. Words 3 to 5
    // use items 6 to 10: word, gap, word, gap, word, with no gap at the line's end.
    for (size_t item = 2 * first; item < 2 * end - 1; ++item) line_levels.push_back(level(item));
    // The pen moves rightwards in both directions; a right-to-left line just starts where it will
    // end at the right edge.
    float pen = rtl ? right - width : left;
    for (const size_t item : gui::text::visual_order(line_levels)) {
      if (item % 2) continue;  // a gap
      // visual_order works on this line's items alone, so item 4 of a line starting at word 3 is
      // word 3 + 4 / 2 = 5.
      const size_t k = first + item / 2;
      out[k] = {pen, y};
      pen += sizes[k].x + gap.x;
    }
    y += line_h + gap.y;
    first = end;
  }
  return out;
}

Pass body(Transcript& t, std::optional<Frames> doc_sel, std::optional<std::pair<size_t, size_t>> marked,
          std::optional<uint64_t> play_pos) {
  Pass p;
  if (t.target >= TARGETS.size()) t.target = 0;
  if (marked && !t.words.empty()) {
    // The range may be older than the words. The end is clamped first and the start then to the
    // end, which keeps them in order: with 10 words, 8 to 12 becomes 8 to 9, and 12 to 15 becomes
    // 9 to 9.
    marked->second = std::min(marked->second, t.words.size() - 1);
    marked->first = std::min(marked->first, marked->second);
  } else {
    marked.reset();
  }
  header(t);
  search_row(t, p);
  speakers_row(t, p);
  // Wrapped: in French it is wider than the window.
  ImGui::PushFont(gui::fonts::get(11.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, weak());
  widgets::wrapped_text(tr("Click a word to select it in the waveform; drag or shift-click to select several. "
                           "Selecting in the waveform highlights the words."));
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::Dummy({0, 4});
  // The text takes what the rows under it leave (as tall as they were last time:
  // a message there may take several lines), so the last row stays in the window.
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID below_id = ImGui::GetID("##below_text");
  const float below = store->GetFloat(below_id, 190.0f);
  // With 600 left and 190 needed below, the text gets 410. The lower bound of 60 keeps some text
  // visible in a small window, where the rows below may then run past the edge.
  const float h = std::clamp(ImGui::GetContentRegionAvail().y - below, 60.0f, 2000.0f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, rgb(FRAME_RGB[0], FRAME_RGB[1], FRAME_RGB[2]));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {6, 6});
  // A child without a border ignores WindowPadding unless this flag is set.
  ImGui::BeginChild("##textframe", {0, h}, false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  text_area(t, marked, play_pos, p);
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  const float below_from = ImGui::GetCursorPosY();
  ImGui::Dummy({0, 6});
  selection_row(t, doc_sel, marked, p);
  ImGui::Separator();
  translation_row(t);
  if (t.translation_error) {
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(240, 170, 110));
    widgets::wrapped_text(*t.translation_error);
    ImGui::PopStyleColor();
    // What is installed, what reaches each language and what would add the rest.
    if (action_button("Open Translation Languages Settings…")) translate::open_settings(t.language);
  }
  ImGui::Separator();
  if (t.timecode) {
    ImGui::Checkbox(tr("Use the source timecode"), &t.use_timecode);
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", tr("Times shown, copied and saved (subtitles included) follow the timecode of "
                                 "the video or BWF file"));
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    text_at(fmt::format("{} @ {}", t.timecode->at(double(t.start) / double(std::max<uint32_t>(t.rate, 1))),
                        t.timecode->rate_label()),
            gui::fonts::BODY, strong());
  }
  export_row(t, marked, p);
  if (action_button("Transcribe Again…", true, "Forget this transcription and make a new one")) p.action = "redo";
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - 90));
  if (action_button("Close")) p.close_clicked = true;
  // Read after the pushed padding was popped, so this is the window's own bottom padding and not
  // the text frame's.
  const float measured = ImGui::GetCursorPosY() - below_from + ImGui::GetStyle().WindowPadding.y;
  // The half-pixel tolerance keeps rounding from asking for a new layout in each frame. After a
  // real change the stored height serves the next draw, which `relayout` asks for.
  if (std::fabs(measured - below) > 0.5f) {
    store->SetFloat(below_id, measured);
    p.relayout = true;
  }
  return p;
}

}  // namespace transcript
