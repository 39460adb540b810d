#include <gtest/gtest.h>
#include <imgui.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <fmt/format.h>

#include "app_fixture.h"
#include "../support/drawn_text.h"
#include "../support/gui_headless.h"
#include "headless_app.h"
#include "speech/translate.h"
#include "speech_ui/transcript_window.h"
#include "speech_ui/translation_languages.h"
#include "../support/fixtures.h"

namespace {

using transcript::Transcript;

speech::Segment seg(std::string text, double a, double b) { return speech::Segment{std::move(text), a, b, {}}; }

struct TranscriptHost : headless::WithGui {
  Transcript& give(size_t doc) {
    a->speech.transcript = std::make_unique<Transcript>(Transcript::new_(
        a->docs[doc].name, doc, 0, 44100, {seg("Hello there.", 0, 0.5), seg("Fine, thanks.", 0.5, 1)}, "en"));
    a->speech.transcript->doc_id = a->docs[doc].id;
    return *a->speech.transcript;
  }
  // One frame of the window in the headless context.
  void frame() {
    ImGui::NewFrame();
    a->transcript_window();
    ImGui::Render();
  }
  // Where the drawn text `text` sits, spaces ignored; it may share a run with its
  // neighbours (words drawn close together), so the spot is taken within the run.
  std::optional<ImVec2> spot(std::string_view text) {
    frame();
    const std::optional<drawn::Run> r = drawn::find(text);
    if (!r) return std::nullopt;
    const std::string want = drawn::squeeze(text);
    const double at = (double(r->text.find(want)) + double(want.size()) / 2) / double(r->text.size());
    return ImVec2(r->min.x + float(at) * (r->max.x - r->min.x), r->center().y);
  }
  // Moves over, presses and releases on the drawn text.
  bool click_text(std::string_view text, bool shift = false) {
    const std::optional<ImVec2> p = spot(text);
    if (!p) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = *p;
    frame();
    io.KeyShift = shift;
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    io.KeyShift = false;
    return true;
  }
  void key(int glfw_key, bool shift = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyShift = shift;
    io.KeysDown[glfw_key] = true;
    frame();
    io.KeysDown[glfw_key] = false;
    frame();
    io.KeyShift = false;
  }
};

// At 44100 Hz the words lie on: Hello 0–11025, there. 11025–22050, Fine, 22050–33075,
// thanks. 33075–44100.
TEST_F(TranscriptHost, ClickingWordsSelectsStopsAndShowsTheView) {
  add_doc("first.wav", 1, 44100);
  editor::Doc& d = add_doc("talk.wav", 1, 44100);
  give(1);
  a->view_of(d).samples_per_px = 200;
  a->layout.view_width = 100;  // 20,000 frames in view
  a->view_of(d).view_start = 30000;
  a->start_play();
  ASSERT_TRUE(a->engine.is_playing());
  a->cur = 0;
  a->sessions.multitrack = true;
  frame();  // a new window measures itself first
  ASSERT_TRUE(click_text("thanks."));
  EXPECT_EQ(a->docs[1].sel, (editor::FrameRange{33075, 44100}));
  EXPECT_EQ(a->docs[1].cursor, 33075u);
  EXPECT_EQ(a->view_of(a->docs[1]).view_start, 30000) << "the word is in view: no scrolling";
  EXPECT_FALSE(a->engine.is_playing()) << "a click while playing stops first";
  EXPECT_EQ(a->cur, 1u);
  EXPECT_FALSE(a->sessions.multitrack);
  // Shift-click on an earlier word: from its start to the first word's end.
  ASSERT_TRUE(click_text("there.", true));
  EXPECT_EQ(a->docs[1].sel, (editor::FrameRange{11025, 44100}));
  EXPECT_EQ(a->view_of(a->docs[1]).view_start, 11025 - 2000.0) << "out of view: it begins a tenth in";
  // The words the selection covers are marked, and the selection row shows its length.
  frame();
  const std::optional<drawn::Run> w = drawn::find("Fine,");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->col, widgets::ON_FILL);
  EXPECT_TRUE(drawn::shows("Selection: 0:00.8"));
  // A click on the sentence's time selects the sentence.
  ASSERT_TRUE(click_text("0:00.5"));
  EXPECT_EQ(a->docs[1].sel, (editor::FrameRange{22050, 44100}));
}

// Where each word of the marked run was painted: the boxes of the marked fill, in
// painting order, which is the words' order.
std::vector<ImRect> marked_boxes() {
  const auto& m = transcript::MARKED_RGB;
  const ImU32 rgb = IM_COL32(m[0], m[1], m[2], 0);
  std::vector<ImRect> out;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int l = 0; dd && l < dd->CmdListsCount; ++l) {
    bool in = false;
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer) {
      const bool mine = (v.col & ~IM_COL32_A_MASK) == rgb && (v.col >> IM_COL32_A_SHIFT) == 255;
      const bool fringe = (v.col & ~IM_COL32_A_MASK) == rgb;
      if (mine && !in) out.emplace_back(v.pos, v.pos);
      if (mine) out.back().Add(v.pos);
      in = mine || (in && fringe);
    }
  }
  return out;
}

// A segment in Arabic reads from the right edge leftwards and wraps there; a click
// lands on the word drawn under the pointer.
TEST_F(TranscriptHost, ARightToLeftSegmentFlowsFromTheRightEdge) {
  editor::Doc& d = add_doc("talk.wav", 1, 44100 * 8);
  std::string long_line;
  for (int i = 0; i < 6; ++i) long_line += "مرحبا بكم في هذا العرض القصير لنافذة النص ";
  a->speech.transcript = std::make_unique<Transcript>(
      Transcript::new_(d.name, 0, 0, 44100, {seg(long_line, 0, 6), seg("Hello there.", 6, 8)}, "ar"));
  a->speech.transcript->doc_id = d.id;
  const size_t n = a->speech.transcript->words.size() - 2;  // the Arabic words
  ASSERT_EQ(n, 48u);
  // Every Arabic word marked, so each shows its box.
  const auto all = a->speech.transcript->word_frames(0, n - 1);
  d.sel = editor::FrameRange{size_t(all.first), size_t(all.second) - 100};
  frame();
  frame();
  const std::vector<ImRect> box = marked_boxes();
  ASSERT_EQ(box.size(), n);
  const float top = box[0].Min.y, right = box[0].Max.x;
  size_t second_line = 0;  // the first word of the next line
  for (size_t k = 1; k < n && !second_line; ++k) {
    if (box[k].Min.y > top + 1) {
      second_line = k;
      break;
    }
    EXPECT_LT(box[k].Max.x, box[k - 1].Min.x) << "word " << k << " goes on leftwards";
  }
  ASSERT_GT(second_line, 0u) << "the segment wraps";
  EXPECT_NEAR(box[second_line].Max.x, right, 0.5f) << "the next line starts at the right edge again";
  EXPECT_LT(box[second_line - 1].Min.x, box[0].Min.x - 200) << "the first line is full";
  EXPECT_GT(box[n - 1].Min.y, top) << "the last word is on a later line";
  EXPECT_LT(box[n - 1].Min.x, right);
  // The English sentence after it starts at the left edge.
  const std::optional<drawn::Run> hello = drawn::find("Hello");
  ASSERT_TRUE(hello);
  EXPECT_LT(hello->min.x, box[0].Min.x - 200);

  // A click on the rightmost word of the first line selects the first word.
  d.sel.reset();
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = box[0].GetCenter();
  frame();
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  const auto first = a->speech.transcript->word_frames(0, 0);
  EXPECT_EQ(a->docs[0].sel, (editor::FrameRange{size_t(first.first), size_t(first.second)}));
  frame();
  const std::vector<ImRect> now = marked_boxes();
  ASSERT_EQ(now.size(), 1u);
  // The same word, still at the right end of the first line (the rows under the
  // text change with the selection, and the scroll bar may go).
  EXPECT_NEAR(now[0].GetWidth(), box[0].GetWidth(), 0.01f);
  EXPECT_NEAR(now[0].Min.y, top, 0.5f);
  EXPECT_GE(now[0].Max.x, right - 0.5f);
}

// English words in an Arabic segment read left to right where the Arabic sentence
// puts them, and a click on one selects that word.
TEST_F(TranscriptHost, AnEnglishRunInArabicReadsLeftToRight) {
  editor::Doc& d = add_doc("talk.wav", 1, 44100 * 4);
  a->speech.transcript = std::make_unique<Transcript>(
      Transcript::new_(d.name, 0, 0, 44100, {seg("استمع إلى Apple Music الآن", 0, 4)}, "ar"));
  a->speech.transcript->doc_id = d.id;
  ASSERT_EQ(a->speech.transcript->words.size(), 5u);
  const auto all = a->speech.transcript->word_frames(0, 4);
  d.sel = editor::FrameRange{size_t(all.first), size_t(all.second) - 100};
  frame();
  frame();
  const std::vector<ImRect> box = marked_boxes();
  ASSERT_EQ(box.size(), 5u);
  for (const ImRect& b : box) EXPECT_NEAR(b.Min.y, box[0].Min.y, 0.5f) << "one line";
  EXPECT_LT(box[1].Max.x, box[0].Min.x) << "the Arabic words read leftwards";
  EXPECT_LT(box[3].Max.x, box[1].Min.x) << "the English run comes after them";
  EXPECT_LT(box[2].Max.x, box[3].Min.x) << "its words read rightwards";
  EXPECT_LT(box[4].Max.x, box[2].Min.x) << "the last Arabic word ends the sentence";
  const std::optional<drawn::Run> apple = drawn::find("Apple");
  ASSERT_TRUE(apple);
  EXPECT_NEAR(apple->min.x, box[2].Min.x + 2, 1.5f) << "the word is painted in its box";

  d.sel.reset();
  ASSERT_TRUE(click_text("Apple"));
  const auto apple_frames = a->speech.transcript->word_frames(2, 2);
  EXPECT_EQ(a->docs[0].sel, (editor::FrameRange{size_t(apple_frames.first), size_t(apple_frames.second)}));
}

// The playing word turns green on the window's fill; on a fill of its own (the
// selection) it keeps the text that reads there.
TEST_F(TranscriptHost, ThePlayingWordKeepsReadableTextOnAFill) {
  Transcript t = Transcript::new_("talk.wav", 0, 0, 44100, {seg("Hello there.", 0, 0.5), seg("Fine, thanks.", 0.5, 1)}, "en");
  struct Case {
    uint64_t pos;
    const char* word;
    ImU32 col;
  };
  for (const Case& c : {Case{12000, "there.", widgets::GOOD_TEXT}, Case{25000, "Fine,", widgets::ON_FILL}}) {
    SCOPED_TRACE(c.word);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({760, 700});
    ImGui::Begin("body", nullptr, ImGuiWindowFlags_NoDecoration);
    (void)transcript::body(t, transcript::Frames{22050, 44100}, std::pair<size_t, size_t>{2, 3}, c.pos);
    ImGui::End();
    ImGui::Render();
    const std::optional<drawn::Run> w = drawn::find(c.word);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->col, c.col);
  }
}

TEST_F(TranscriptHost, SearchStepsThroughHitsAndKeepsTheFieldFocused) {
  add_doc("talk.wav", 1, 44100);
  give(0);
  frame();
  ASSERT_TRUE(click_text("Find a word or phrase"));
  ImGui::GetIO().AddInputCharactersUTF8("TH");
  frame();
  frame();  // the host recomputes the hits for the new text
  EXPECT_EQ(a->speech.transcript->hits.size(), 2u);
  EXPECT_TRUE(drawn::shows("1 / 2")) << "before any step the count reads from hit 1";
  struct Step {
    bool shift;
    editor::FrameRange sel;
    const char* shown;
  };
  const Step steps[] = {
      {false, {11025, 22050}, "1 / 2"},  // the first step shows hit 1
      {false, {33075, 44100}, "2 / 2"},
      {false, {11025, 22050}, "1 / 2"},  // wraps forward
      {true, {33075, 44100}, "2 / 2"},   // Shift+Enter goes back, wrapping
  };
  for (const Step& st : steps) {
    key(GLFW_KEY_ENTER, st.shift);
    EXPECT_EQ(a->docs[0].sel, st.sel) << st.shown;
    EXPECT_TRUE(drawn::shows(st.shown)) << st.shown;
    EXPECT_TRUE(ImGui::GetIO().WantTextInput) << "Enter keeps the field's focus";
  }
  ImGui::GetIO().AddInputCharactersUTF8("x");
  frame();
  frame();
  EXPECT_TRUE(drawn::shows("No match"));
  EXPECT_TRUE(a->speech.transcript->hits.empty());
}

TEST_F(TranscriptHost, SpeakersAreDetectedNamedAndReassigned) {
  add_doc("talk.wav", 1, 44100 * 2);
  give(0);
  frame();
  ASSERT_TRUE(click_text("Detect Speakers"));
  Transcript& t = *a->speech.transcript;
  ASSERT_EQ(t.speaker_of.size(), 2u);
  ASSERT_FALSE(t.speakers.empty());
  EXPECT_EQ(a->status, fmt::format("{} speakers found", t.speakers.size()));
  EXPECT_EQ(t.speakers[t.speaker_of[0]], fmt::format("Speaker {}", t.speaker_of[0] + 1));
  EXPECT_TRUE(spot("Detect Again"));
  // The first sentence gets a new speaker through the menu of its header.
  const size_t before = t.speakers.size();
  ASSERT_TRUE(click_text(fmt::format("● Speaker {}", t.speaker_of[0] + 1)));
  ASSERT_TRUE(click_text("A new speaker"));
  ASSERT_EQ(t.speakers.size(), before + 1);
  EXPECT_EQ(t.speaker_of[0], before);
  frame();
  EXPECT_TRUE(drawn::shows(fmt::format("● Speaker {}", before + 1)));
  EXPECT_EQ(t.full_text().rfind(fmt::format("Speaker {}: Hello there.", before + 1), 0), 0u);
}

TEST_F(TranscriptHost, RepaintsOnlyWhileTranslatingOrPlaying) {
  add_doc("talk.wav", 1, 44100 * 4);
  give(0);
  app_fixture::hold_audio(*a);  // it plays on however slow the test
  app_fixture::FakeFrame f;
  a->layout.ui_frame = &f;
  frame();
  EXPECT_TRUE(f.after.empty()) << "an idle window redraws on input only";
  a->speech.transcript->translation_job = std::make_shared<speech::JobState>();  // never finishes
  frame();
  EXPECT_EQ(f.after, std::vector<double>{0.15});
  a->speech.transcript->translation_job.reset();
  f.after.clear();
  a->start_play();
  ASSERT_TRUE(a->engine.is_playing());
  frame();
  EXPECT_EQ(f.after, std::vector<double>{0.06});
  a->stop();
  f.after.clear();
  a->speech.transcript->open = false;
  frame();
  EXPECT_TRUE(f.after.empty());
  a->layout.ui_frame = nullptr;
}

TEST_F(TranscriptHost, SelectClampsScrollsAndFollowsTheDocument) {
  add_doc("first.wav", 1, 44100);
  add_doc("talk.wav", 1, 44100);
  editor::Doc& d = a->docs[1];
  give(1);
  a->view_of(d).samples_per_px = 1;
  a->layout.view_width = 100;
  a->view_of(d).view_start = 0;
  a->cur = 0;
  a->sessions.multitrack = true;
  transcript::Pass p;
  p.select_request = transcript::Frames{30000, 90000};  // past the end
  a->transcript_requests(std::move(a->speech.transcript), 1, p);
  ASSERT_TRUE(a->speech.transcript);
  EXPECT_EQ(a->docs[1].sel, (editor::FrameRange{30000, 44100}));
  EXPECT_EQ(a->docs[1].cursor, 30000u);
  EXPECT_DOUBLE_EQ(a->view_of(a->docs[1]).view_start, 30000 - 10.0);  // a tenth of the 100-frame view
  EXPECT_EQ(a->cur, 1u);
  EXPECT_FALSE(a->sessions.multitrack);
  // Closing the earlier document: the transcript follows its document, not the index.
  a->docs.erase(a->docs.begin());
  a->docs[0].sel = editor::FrameRange{0, 22050};
  frame();
  frame();  // a new window measures itself on its first frame
  EXPECT_EQ(a->speech.transcript->doc, 0u);
  EXPECT_TRUE(drawn::shows("Hello"));
  EXPECT_TRUE(drawn::shows("Selection:0:00.5"));
  // Once it is closed nothing acts on another document.
  a->docs.clear();
  add_doc("other.wav", 1, 44100);
  transcript::Pass del;
  del.select_request = transcript::Frames{0, 10};
  frame();
  a->transcript_requests(std::move(a->speech.transcript), std::nullopt, del);
  EXPECT_FALSE(a->docs[0].sel);
}

// The button under a translation error opens the languages window for the
// transcript's language: on a machine with French ↔ Spanish and Spanish → English,
// each target says how it is reached and what would add it.
TEST_F(TranscriptHost, SettingsButtonListsHowEachLanguageIsReached) {
  fixtures::TempDir dir;
  const std::string bin = dir / "bin", data = dir / "apertium";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(data + "/modes");
  const std::string script = "#!/bin/sh\ncat\n";
  fixtures::write_file(bin + "/apertium", std::vector<uint8_t>(script.begin(), script.end()));
  std::filesystem::permissions(bin + "/apertium", std::filesystem::perms(0755));
  for (const char* m : {"fr-es", "es-fr", "spa-eng"}) fixtures::write_file(data + "/modes/" + m + ".mode", {'x'});
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  setenv("APERTIUM_DATADIR", data.c_str(), 1);

  add_doc("talk.wav", 1, 44100 * 4);
  Transcript& t = give(0);
  t.language = "fr";
  t.translation_error = "Translation failed.";
  auto both = [&] {
    ImGui::NewFrame();
    a->transcript_window();
    a->translation_languages_window();
    ImGui::Render();
  };
  EXPECT_FALSE(translate::take_settings_request());
  // The text frame makes room for the message under it in the next frame.
  frame();
  frame();
  ASSERT_TRUE(click_text("Open Translation Languages Settings…"));
  both();
  both();
  ASSERT_TRUE(a->speech.translation_languages);
  EXPECT_EQ(a->speech.translation_languages->source, "fr");
  struct Want {
    const char *target, *status, *packages;
  };
  const Want want[] = {
      {"fr", "available", "—"},
      {"es", "available", "apertium-fr-es"},
      {"en", "through Spanish", "apertium-fr-es, apertium-eng-spa"},
      {"it", "not available", "apertium-spa-ita"},
      {"pt", "not available", "apertium-es-pt"},
      {"de", "not available", "no Debian package"},
      {"nl", "not available", "apertium-afr-nld (Afrikaans → Dutch)"},
      {"ru", "not available", "apertium-rus-ukr (Ukrainian → Russian)"},
  };
  const std::vector<translation_languages::Row>& rows = a->speech.translation_languages->rows;
  ASSERT_EQ(rows.size(), transcript::TARGETS.size());
  for (const Want& w : want) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.target == w.target; });
    ASSERT_NE(it, rows.end()) << w.target;
    EXPECT_EQ(translation_languages::status(*it), w.status) << w.target;
    EXPECT_EQ(translation_languages::packages(*it), w.packages) << w.target;
    EXPECT_TRUE(drawn::shows(w.packages)) << w.packages;
  }
  EXPECT_TRUE(drawn::shows("through Spanish"));
  // Only what would add a language from here goes into the command, nothing is run.
  EXPECT_EQ(translation_languages::install_command(rows), "sudo apt install apertium-spa-ita apertium-es-pt");
  EXPECT_TRUE(drawn::shows("sudo apt install apertium-spa-ita apertium-es-pt"));
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("APERTIUM_DATADIR");
}

// However long the message under the text, the window's last row stays inside it.
TEST_F(TranscriptHost, TheBottomRowStaysInTheWindowWhateverTheMessage) {
  add_doc("talk.wav", 1, 44100 * 4);
  Transcript& t = give(0);
  for (const char* msg : {"", "Translation failed.",
                          "The translation could not be made: no installed language pair leads from this language "
                          "to the one chosen, and none of the languages in between can be reached either. Install "
                          "the packages the settings list below, then translate again.\nSecond line.\nThird line."}) {
    SCOPED_TRACE(msg);
    if (*msg)
      t.translation_error = msg;
    else
      t.translation_error.reset();
    for (int i = 0; i < 4; ++i) frame();
    const ImGuiWindow* w = ImGui::FindWindowByName((std::string(i18n::tr("Transcript")) + "###transcriptwin").c_str());
    ASSERT_TRUE(w);
    for (const char* label : {"Transcribe Again…", "Close"}) {
      const std::optional<drawn::Run> r = drawn::find(label);
      ASSERT_TRUE(r) << label;
      EXPECT_LE(r->max.y, w->Pos.y + w->Size.y - 4) << label << " is inside the window";
    }
    EXPECT_EQ(w->Scroll.y, 0.0f) << "nothing to scroll to";
  }
}

TEST_F(TranscriptHost, SaveGoesThroughThePanelAndCloseKeepsTheTranscript) {
  add_doc("talk.wav", 1, 44100);
  give(0);
  choose((home / "out.srt"));
  transcript::Pass p;
  p.save_request = transcript::SaveRequest{"talk.srt", "1\nx\n", "srt"};
  p.close_clicked = true;
  a->transcript_requests(std::move(a->speech.transcript), 0, p);
  ASSERT_EQ(a->asks.panels.seen().size(), 1u);
  EXPECT_EQ(a->asks.panels.seen()[0].name, "talk.srt");
  EXPECT_EQ(a->asks.panels.seen()[0].filters[0].exts, std::vector<std::string>{"srt"});
  answer();
  EXPECT_EQ(fixtures::read_file(home / "out.srt"), (std::vector<uint8_t>{'1', '\n', 'x', '\n'}));
  EXPECT_EQ(a->status, "Saved: " + (home / "out.srt"));
  ASSERT_TRUE(a->speech.transcript);
  EXPECT_FALSE(a->speech.transcript->open);
  frame();  // a closed window draws nothing and keeps its transcript
  EXPECT_FALSE(drawn::shows("Hello"));
  EXPECT_TRUE(a->speech.transcript);
}

// The file type's extension is added to a name typed without one, and a file of
// that name is asked about before it is replaced.
TEST_F(TranscriptHost, SaveAddsTheTypesExtensionAndAsksBeforeReplacing) {
  add_doc("talk.wav", 1, 44100);
  auto save = [&](const char* text, const char* type) {
    give(0);
    transcript::Pass p;
    p.save_request = transcript::SaveRequest{std::string("talk.") + type, text, type};
    a->transcript_requests(std::move(a->speech.transcript), 0, p);
    answer();
  };
  const std::string srt = home / "talk.srt", txt = home / "talk.txt";
  for (const char* type : {"srt", "txt"}) {
    choose(home / "talk");
    save(type, type);
    EXPECT_EQ(fixtures::read_file(home / "talk." + type), (std::vector<uint8_t>(type, type + 3)));
  }
  EXPECT_FALSE(std::filesystem::exists(home / "talk"));
  EXPECT_EQ(a->status, "Saved: " + txt);

  for (int button : {1, 0}) {
    SCOPED_TRACE(button == 0 ? "Yes" : "No");
    const size_t asked = a->asks.panels.seen().size();
    choose(home / "talk");
    press(button);
    save("new", "srt");
    ASSERT_EQ(a->asks.panels.seen().size(), asked + 2);
    EXPECT_EQ(a->asks.panels.seen().back().kind, platform::panels::Kind::Message);
    EXPECT_EQ(a->asks.panels.seen().back().text, srt + "\nalready exists. Replace it?");
    EXPECT_EQ(fixtures::read_file(srt), (std::vector<uint8_t>{'s', 'r', 't'})) << "not before the answer";
    answer();
    EXPECT_EQ(fixtures::read_file(srt), button == 0 ? (std::vector<uint8_t>{'n', 'e', 'w'})
                                                    : (std::vector<uint8_t>{'s', 'r', 't'}));
  }
  EXPECT_EQ(fixtures::read_file(txt), (std::vector<uint8_t>{'t', 'x', 't'}));
}

TEST_F(TranscriptHost, SelectionToNewFile) {
  editor::Doc& d = add_doc("interview.wav", 2, 44100 * 70);
  d.sel = editor::FrameRange{size_t(44100 * 65.3), 44100 * 80};  // ends past the end
  std::optional<size_t> made = a->selection_to_new_file();
  ASSERT_TRUE(made);
  const editor::Doc& n = a->docs[*made];
  EXPECT_EQ(n.name, "interview (part at 1:05.3).wav");
  EXPECT_EQ(n.len(), 44100 * 70 - size_t(44100 * 65.3));
  EXPECT_EQ(n.buf.channels(), 2u);
  EXPECT_TRUE(n.dirty);
  EXPECT_EQ(a->cur, *made);
  EXPECT_EQ(a->status, "Selection copied to a new file");
  a->docs[a->cur].sel.reset();
  EXPECT_FALSE(a->selection_to_new_file());
}

}  // namespace
