/*
 * Drives the transcript window's host with an ImGui context and no real screen. A hand-filled Pass
 * stands for what one drawn window asks for, and transcript_requests applies it to the documents,
 * the view and the file panel. The transcript is moved out of the app for that call and must be
 * back in it afterwards. Copying a selection into a new document is tested on the app directly.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include "../support/app_fixture.h"
#include "../support/drawn_text.h"
#include "../support/gui_headless.h"
#include "speech/ui/transcript_window.h"

namespace {

using transcript::Transcript;

speech::Segment seg(std::string text, double a, double b) { return speech::Segment{std::move(text), a, b, {}}; }

// The ImGui context is made after the base set-up and destroyed before the base tear-down, so it
// lives strictly inside the app's lifetime.
struct Host : app_fixture::Headless {
  ImGuiContext* ctx = nullptr;
  void SetUp() override {
    Headless::SetUp();
    ctx = gui_test::make_context({1200, 900});
  }
  void TearDown() override {
    ImGui::DestroyContext(ctx);
    Headless::TearDown();
  }
  Transcript& give(size_t doc) {
    a->transcript = std::make_unique<Transcript>(Transcript::new_(
        a->docs[doc].name, doc, 0, 44100, {seg("Hello there.", 0, 0.5), seg("Fine, thanks.", 0.5, 1)}, "en"));
    // The id is set apart from the index: it finds the document again once other documents have
    // closed and the indexes have shifted.
    a->transcript->doc_id = a->docs[doc].id;
    return *a->transcript;
  }
  // One frame of the window in the headless context.
  void frame() {
    ImGui::NewFrame();
    a->transcript_window();
    ImGui::Render();
  }
};

TEST_F(Host, SelectClampsScrollsAndFollowsTheDocument) {
  add_doc("first.wav", 1, 44100);
  add_doc("talk.wav", 1, 44100);
  editor::Doc& d = a->docs[1];
  give(1);
  // One sample per pixel across 100 pixels gives a view of 100 frames, so the selection at 30000
  // must scroll the view to 29990.
  d.samples_per_px = 1;
  a->view_width = 100;
  d.view_start = 0;
  // Both start opposite to the expected outcome, so the checks below prove that the request
  // changed them.
  a->cur = 0;
  a->multitrack = true;
  transcript::Pass p;
  p.select_request = transcript::Frames{30000, 90000};  // past the end
  a->transcript_requests(std::move(a->transcript), 1, p);
  ASSERT_TRUE(a->transcript);
  EXPECT_EQ(a->docs[1].sel, (editor::FrameRange{30000, 44100}));
  EXPECT_EQ(a->docs[1].cursor, 30000u);
  EXPECT_DOUBLE_EQ(a->docs[1].view_start, 30000 - 10.0);  // a tenth of the 100-frame view
  EXPECT_EQ(a->cur, 1u);
  EXPECT_FALSE(a->multitrack);
  // Closing the earlier document: the transcript follows its document, not the index.
  a->docs.erase(a->docs.begin());
  // The remaining document now has index 0 while the transcript still says 1. Its 22050 frames at
  // 44100 Hz are the half second shown as 0:00.5.
  a->docs[0].sel = editor::FrameRange{0, 22050};
  frame();
  frame();  // a new window measures itself on its first frame
  EXPECT_EQ(a->transcript->doc, 0u);
  EXPECT_TRUE(drawn::shows("Hello"));
  EXPECT_TRUE(drawn::shows("Selection:0:00.5"));
  // Once it is closed nothing acts on another document.
  a->docs.clear();
  // The new document takes the very index the transcript last held, so matching by index alone
  // would wrongly select in it.
  add_doc("other.wav", 1, 44100);
  transcript::Pass del;
  del.select_request = transcript::Frames{0, 10};
  frame();
  a->transcript_requests(std::move(a->transcript), std::nullopt, del);
  EXPECT_FALSE(a->docs[0].sel);
}

TEST_F(Host, SaveGoesThroughThePanelAndCloseKeepsTheTranscript) {
  add_doc("talk.wav", 1, 44100);
  give(0);
  choose((home / "out.srt"));
  transcript::Pass p;
  p.save_request = transcript::SaveRequest{"talk.srt", "1\nx\n", "srt"};
  // Save and close arrive in one pass, and neither may swallow the other.
  p.close_clicked = true;
  a->transcript_requests(std::move(a->transcript), 0, p);
  ASSERT_EQ(a->panels.seen().size(), 1u);
  EXPECT_EQ(a->panels.seen()[0].name, "talk.srt");
  EXPECT_EQ(a->panels.seen()[0].filters[0].exts, std::vector<std::string>{"srt"});
  answer();
  EXPECT_EQ(fixtures::read_file(home / "out.srt"), (std::vector<uint8_t>{'1', '\n', 'x', '\n'}));
  EXPECT_EQ(a->status, "Saved: " + (home / "out.srt"));
  ASSERT_TRUE(a->transcript);
  EXPECT_FALSE(a->transcript->open);
  frame();  // a closed window draws nothing and keeps its transcript
  EXPECT_FALSE(drawn::shows("Hello"));
  EXPECT_TRUE(a->transcript);
}

TEST_F(Host, SelectionToNewFile) {
  editor::Doc& d = add_doc("interview.wav", 2, 44100 * 70);
  d.sel = editor::FrameRange{size_t(44100 * 65.3), 44100 * 80};  // ends past the end
  std::optional<size_t> made = a->selection_to_new_file();
  // The call adds a document, so the test goes on through the returned index instead of the
  // reference d.
  ASSERT_TRUE(made);
  const editor::Doc& n = a->docs[*made];
  EXPECT_EQ(n.name, "interview (part at 1:05.3).wav");
  // The end at 80 s is clamped to the 70 s length. The start repeats the cast used above, so both
  // sides round alike.
  EXPECT_EQ(n.len(), 44100 * 70 - size_t(44100 * 65.3));
  EXPECT_EQ(n.buf.channels(), 2u);
  EXPECT_TRUE(n.dirty);
  EXPECT_EQ(a->cur, *made);
  EXPECT_EQ(a->status, "Selection copied to a new file");
  a->docs[a->cur].sel.reset();
  EXPECT_FALSE(a->selection_to_new_file());
}

}  // namespace
