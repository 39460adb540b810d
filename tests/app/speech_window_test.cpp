// The speech window's openers, its cycle with fake job starters, the Transcribe and
// Speech Models dialogs, the job results they chain, and the progress panel.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.h"
#include "../support/drawn_text.h"
#include "../support/gui_headless.h"
#include "../support/screenshots.h"
#include "fx/fx_widgets.h"
#include "app/menus/menus.h"
#include "speech_ui/speech_jobs.h"

namespace {

namespace fs = std::filesystem;
namespace sd = fx_app::speech_dlg;
using transcript::Transcript;
using speech::WhisperModel;

// A model file of this size, taken for the published one.
void put_model(const std::string& file, uint64_t bytes) {
  // The folder may not exist yet, as in a new home or after a test has removed it.
  fs::create_directories(speech::models_dir());
  const fs::path p = fs::path(speech::models_dir()) / file;
  // One byte is written and the file then stretched to the wanted size, so a large model costs no
  // time to write. The stream is a temporary and closes at the end of this statement, before the
  // resize.
  std::ofstream(p).put('x');
  fs::resize_file(p, bytes);
  // Makes the size and the checksum of this very file the expected ones, so the installed check
  // accepts it in place of the real model.
  speech::pin(file, bytes, *speech::sha256_file(p.string()));
}
void install(WhisperModel m) { put_model(speech::file_name(m), 10'000'001); }

// Job starters that record their calls and hand back records the test finishes.
struct Fakes {
  std::vector<WhisperModel> downloads;
  struct Transcription {
    size_t frames;
    WhisperModel model;
    std::string language;
  };
  std::vector<Transcription> transcriptions;
  int vad_models = 0;
  std::vector<std::pair<size_t, vad::Settings>> detections;  // frames, settings
  int demucs = 0;
  // Keeps every job record handed out, so the records live as long as the fixture.
  std::vector<speech::Job> made;

  // Nothing works on the record: it stays unfinished until a test ends it, so a test can look at
  // the state in between for as long as it likes.
  speech::Job make(std::string msg) { return made.emplace_back(speech::new_job(std::move(msg))); }
  // Puts the recorders in the place of the real starters. The lambdas hold `this`, so the object
  // must outlive their use, and the fixture puts the real starters back before it goes.
  void use() {
    speech_jobs::Starters& s = speech_jobs::starters;
    s.download = [this](WhisperModel m) { downloads.push_back(m); return make("Downloading…"); };
    // Only the length of the sound is kept. The tests use sounds of different lengths to tell
    // which one, or which part of it, was sent.
    s.transcribe = [this](const audio::Buffer& b, WhisperModel m, const std::string& l, bool) {
      transcriptions.push_back({b.len(), m, l});
      return make("Transcribing…");
    };
    s.vad_model = [this] { ++vad_models; return make("voice model"); };
    s.detect = [this](const audio::Buffer& b, const vad::Settings& st) {
      detections.emplace_back(b.len(), st);
      return make("Detecting speech…");
    };
    s.install_demucs = [this] { ++demucs; return make("Installing…"); };
  }
};

// Runs the application's whole speech cycle with the fake starters: a click in a drawn frame is
// carried out at once, and the job it starts waits in the slot until finish() ends it. Nothing is
// downloaded or recognised.
struct Speech : app_fixture::Headless {
  ImGuiContext* ctx = nullptr;
  Fakes fakes;
  void SetUp() override {
    Headless::SetUp();
    ctx = gui_test::make_context({1200, 900});
    fakes.use();
  }
  void TearDown() override {
    // The pins belong to the process and not to the fixture, so they are reset here. A later test
    // would otherwise measure its files against those of this one.
    for (WhisperModel m : {WhisperModel::Tiny, WhisperModel::Base, WhisperModel::Small})
      speech::pin(speech::file_name(m), 0, "");
    speech::pin(vad::MODEL_FILE, 0, "");
    // The fakes are about to be destroyed, and starters still pointing at them would be called on
    // a dead object.
    speech_jobs::starters = speech_jobs::real();
    // Taken down in the reverse order of SetUp: the drawing context first, then the application
    // under it.
    ImGui::DestroyContext(ctx);
    Headless::TearDown();
  }
  void frame() {
    ImGui::NewFrame();
    a->speech_windows();
    ImGui::Render();
  }
  // Two frames: a window that sizes itself draws nothing in its first.
  void show() {
    frame();
    frame();
  }
  // Whether the frame painted `text`, wrapped over lines or not (spaces ignored).
  static bool painted(std::string_view text) {
    // The runs are joined without a gap in the order they were drawn, so a sentence broken over
    // several lines is found as one. The end of one text and the start of the next are joined in
    // the same way.
    std::string all;
    for (const drawn::Run& r : drawn::runs()) all += r.text;
    return all.find(drawn::squeeze(text)) != std::string::npos;
  }
  // The run that is exactly `text` (spaces ignored).
  static std::optional<drawn::Run> exact(std::string_view text) {
    for (const drawn::Run& r : drawn::runs())
      if (r.text == drawn::squeeze(text)) return r;
    return std::nullopt;
  }
  // Presses the `nth` drawn text `text` (spaces ignored) with a full click.
  bool click(std::string_view text, size_t nth = 0) {
    show();
    std::vector<drawn::Run> rs = drawn::runs();
    const std::string want = drawn::squeeze(text);
    std::erase_if(rs, [&](const drawn::Run& r) { return r.text != want; });
    if (rs.size() <= nth) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = rs[nth].center();
    // The pointer rests on the text for a frame before the press, and press and release come in
    // frames of their own, since ImGui takes a click only from a button held and let go over the
    // same item.
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    io.MousePos = ImVec2(-1, -1);
    return true;
  }
  std::unique_ptr<Transcript> made_of(size_t doc) {
    auto t = std::make_unique<Transcript>(Transcript::new_(a->docs[doc].name, doc, 0, 44100, {}, "en"));
    // The key is how the openers find the transcript of a sound, so it is made from the document
    // just as the application makes it.
    t->key = fx_app::doc_key(a->docs[doc]);
    return t;
  }
  // Ends the job in the slot as its worker would, and lets the frame's logic take it.
  void finish(std::any r) {
    ASSERT_TRUE(a->speech.job);
    // The record is ended first and polled after, so the poll finds it done. Everything that
    // follows from the result, even the start of the next job, has happened when this returns.
    speech::finish(a->speech.job->second, std::move(r));
    a->poll_job();
  }
  // Null when the slot is empty and also when the job is of another kind, so one check covers
  // both.
  template <class K>
  const K* kind() const {
    return a->speech.job ? std::get_if<K>(&a->speech.job->first) : nullptr;
  }
  sd::Transcribe* transcribe_dlg() { return a->speech.speech_dlg ? std::get_if<sd::Transcribe>(&*a->speech.speech_dlg) : nullptr; }
};

// ---------------------------------------------------------------- openers

TEST_F(Speech, OpeningTheShownTranscriptRetargetsItWithoutAStatus) {
  add_doc("talk.wav");
  add_doc("talk.wav");  // same name, length and rate: the same sound
  // Made for document 0, but the two documents share one key, so it is also the transcript of
  // document 1. Opening it there only moves its index and id over.
  a->speech.transcript = made_of(0);
  a->speech.transcript->open = false;
  a->status = "before";
  a->open_transcribe(1);
  EXPECT_EQ(a->speech.transcript->doc, 1u);
  EXPECT_EQ(a->speech.transcript->doc_id, a->docs[1].id);
  EXPECT_TRUE(a->speech.transcript->open);
  EXPECT_EQ(a->status, "before");
  EXPECT_FALSE(a->speech.speech_dlg);
}

TEST_F(Speech, AKeptTranscriptComesBackAndTheShownOneIsKeptLast) {
  add_doc("one.wav");
  add_doc("two.wav");
  add_doc("three.wav");
  a->speech.transcripts.push_back(made_of(1));
  a->speech.transcripts.push_back(made_of(2));
  a->speech.transcript = made_of(0);
  // The plain pointers show that the transcripts change places and are not copied. Each is owned
  // through a unique_ptr, so its address stays the same in the list and out of it.
  Transcript* kept = a->speech.transcripts[0].get();
  Transcript* shown = a->speech.transcript.get();
  // The list held the transcripts of documents 1 and 2. The first comes out and is shown, and the
  // one shown until now goes to the end, so the list again has two.
  a->open_transcribe(1);
  EXPECT_EQ(a->speech.transcript.get(), kept);
  EXPECT_TRUE(kept->open);
  ASSERT_EQ(a->speech.transcripts.size(), 2u);
  EXPECT_EQ(a->speech.transcripts.back().get(), shown);
  EXPECT_EQ(a->status, "Showing the transcription made earlier");
  EXPECT_FALSE(a->speech.speech_dlg);
}

TEST_F(Speech, TranscribingAgainForgetsKeptTranscriptsOnly) {
  add_doc("one.wav");
  add_doc("two.wav");
  // The two transcripts of document 0 stand on either side of document 1's, so both must go and
  // the one between them must stay.
  a->speech.transcripts.push_back(made_of(0));
  a->speech.transcripts.push_back(made_of(1));
  a->speech.transcripts.push_back(made_of(0));
  a->speech.transcript = made_of(0);
  a->open_transcribe_new(0);
  ASSERT_EQ(a->speech.transcripts.size(), 1u);
  EXPECT_EQ(a->speech.transcripts[0]->name, "two.wav");
  ASSERT_TRUE(a->speech.transcript) << "the shown one stays";
  ASSERT_TRUE(transcribe_dlg());
  EXPECT_EQ(transcribe_dlg()->doc, 0u);
  // With no transcript of the sound at all, open_transcribe opens the dialog too.
  a->speech.speech_dlg.reset();
  a->speech.transcript.reset();
  a->open_transcribe(0);
  EXPECT_TRUE(transcribe_dlg());
}

TEST_F(Speech, TheDialogStartsWithTheFirstInstalledModelElseBase) {
  add_doc("talk.wav");
  struct Case {
    std::vector<WhisperModel> have;
    WhisperModel chosen;
  };
  // The choice follows the order of the models and not that of their installation: with Small put
  // in before Tiny, Tiny is still chosen.
  const Case cases[] = {{{}, WhisperModel::Base},
                        {{WhisperModel::Small}, WhisperModel::Small},
                        {{WhisperModel::Small, WhisperModel::Tiny}, WhisperModel::Tiny}};
  for (const Case& c : cases) {
    // Every case starts with an empty folder, so only the models it names are installed.
    fs::remove_all(speech::models_dir());
    for (WhisperModel m : c.have) install(m);
    a->open_transcribe_new(0);
    ASSERT_TRUE(transcribe_dlg());
    EXPECT_EQ(transcribe_dlg()->model, c.chosen) << c.have.size();
    // Position 0 means detecting the language in the first list and no translation in the second.
    EXPECT_EQ(transcribe_dlg()->lang, 0u);
    EXPECT_EQ(transcribe_dlg()->target, 0u);
  }
  // A file of another size than the published one is no model.
  fs::remove_all(speech::models_dir());
  fs::create_directories(speech::models_dir());
  {
    // One byte, while the last case above pinned a far larger size for this model, so the file
    // does not count as installed and the choice falls back to Base.
    std::ofstream(fs::path(speech::models_dir()) / speech::file_name(WhisperModel::Tiny)).put('x');
  }
  a->open_transcribe_new(0);
  EXPECT_EQ(transcribe_dlg()->model, WhisperModel::Base);
}

TEST_F(Speech, NoUsableSoundAsksForOneAndKeepsTheOpenDialog) {
  add_doc("silent.wav", 0);
  add_doc("empty.wav", 1, 0);
  // No channels, no frames, and an index past the last document are all met with the same message.
  for (size_t doc : {size_t(0), size_t(1), size_t(7)}) {
    a->speech.speech_dlg = sd::Models{};
    a->dialog.reset();
    a->open_transcribe(doc);
    ASSERT_TRUE(a->dialog) << doc;
    auto* m = std::get_if<app::dlg::Message>(&*a->dialog);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "Open or record a sound first.");
    EXPECT_TRUE(std::holds_alternative<sd::Models>(*a->speech.speech_dlg));
  }
}

TEST_F(Speech, TranslateSpeechChoosesTheDefaultTargetAndRetitles) {
  add_doc("talk.wav");
  menus::run(*a, {menus::Cmd::Translate});
  ASSERT_TRUE(transcribe_dlg());
  // The first entry of the dialog's list is not to translate, so the languages are counted from 1
  // and the default one is moved up by one.
  EXPECT_EQ(transcribe_dlg()->target, transcript::default_target("") + 1);
  show();
  EXPECT_TRUE(drawn::shows("Translate Speech"));
  EXPECT_TRUE(drawn::shows("Translated on this computer;"));
  // The menu item is a real command now.
  const menus::Menu m = menus::speech(*a);
  // Looked up by its command, so the test does not depend on where the item stands in the menu.
  auto it = std::find_if(m.items.begin(), m.items.end(), [](const auto& i) { return i.cmd == menus::Cmd::Translate; });
  ASSERT_NE(it, m.items.end());
  EXPECT_TRUE(it->enabled);
}

// ---------------------------------------------------------------- transcription

TEST_F(Speech, TranscribeWithoutTheModelDownloadsItThenTranscribes) {
  editor::Doc& d = add_doc("talk.wav", 2, 44100);
  d.sel = editor::FrameRange{100, 1'000'000};  // past the end: cut there
  a->open_transcribe_new(0);
  // The dialog's position 2 is kept as language 1 below, because position 0 stands for no
  // translation.
  transcribe_dlg()->target = 2;  // French
  transcribe_dlg()->lang = 2;
  show();
  EXPECT_TRUE(drawn::shows("The selection will be transcribed."));
  EXPECT_TRUE(painted("The model will be downloaded once (open-source Whisper, runs on this computer): 142 MB — "));
  EXPECT_TRUE(painted("MB free"));
  ASSERT_TRUE(click("Transcribe"));
  // The press starts the download alone. The wish to transcribe and the language to translate into
  // are put aside until the model is there.
  ASSERT_EQ(fakes.downloads, std::vector{WhisperModel::Base});
  EXPECT_TRUE(fakes.transcriptions.empty());
  ASSERT_TRUE(a->speech.pending_transcribe);
  EXPECT_EQ(a->speech.pending_transcribe->language, "fr");
  EXPECT_EQ(a->speech.pending_translate, 1u);
  ASSERT_TRUE(kind<fx_app::job::ModelDownload>());
  EXPECT_TRUE(transcribe_dlg()) << "the dialog stays and shows the download";
  show();
  EXPECT_TRUE(drawn::shows("Downloading…"));
  // Transcribe is greyed while the download runs: a press records nothing.
  ASSERT_TRUE(click("Transcribe"));
  EXPECT_EQ(fakes.downloads.size(), 1u);

  // The pending work goes on from within this one call. No model file was ever written, so the
  // transcription starts on the strength of the finished download and does not look for the file
  // again.
  finish(speech::result::Done{"ggml-base.bin"});
  EXPECT_EQ(a->status, "Model ready: " + std::string(speech::label(WhisperModel::Base)));
  EXPECT_FALSE(a->speech.pending_transcribe);
  ASSERT_EQ(fakes.transcriptions.size(), 1u);
  // The selection asks for frames 100 to 1000000 and is cut at the sound's end, so 44100 − 100 =
  // 44000 frames are sent.
  EXPECT_EQ(fakes.transcriptions[0].frames, 44100u - 100);
  EXPECT_EQ(fakes.transcriptions[0].language, "fr");
  ASSERT_TRUE(kind<fx_app::job::Transcribe>());
  // The source keeps the document's id, the first frame sent and the rate, which together place
  // the words, timed from the start of the part sent, back in the whole sound.
  EXPECT_EQ(a->speech.transcribe_src, (std::tuple{a->docs[0].id, size_t(100), uint32_t(44100)}));
}

TEST_F(Speech, AnInstalledModelTranscribesTheWholeSoundAtOnce) {
  install(WhisperModel::Small);
  editor::Doc& d = add_doc("talk.wav", 1, 22050, 22050);
  // It starts and ends on the same frame, so it is treated as no selection and all 22050 frames
  // are sent.
  d.sel = editor::FrameRange{500, 500};  // not a selection
  a->open_transcribe_new(0);
  show();
  EXPECT_TRUE(drawn::shows("The whole file will be transcribed."));
  EXPECT_TRUE(drawn::shows(std::string(speech::label(WhisperModel::Small)) + "  ✔"));
  EXPECT_FALSE(drawn::shows("The model will be downloaded once"));
  ASSERT_TRUE(click("Transcribe"));
  EXPECT_TRUE(fakes.downloads.empty());
  ASSERT_EQ(fakes.transcriptions.size(), 1u);
  EXPECT_EQ(fakes.transcriptions[0].frames, 22050u);
  EXPECT_EQ(fakes.transcriptions[0].model, WhisperModel::Small);
  EXPECT_EQ(fakes.transcriptions[0].language, "auto");
  EXPECT_FALSE(a->speech.pending_translate);
  EXPECT_EQ(a->speech.transcribe_src, (std::tuple{a->docs[0].id, size_t(0), uint32_t(22050)}));
}

TEST_F(Speech, AFinishedTranscriptionReplacesOrKeepsAndClosesTheDialog) {
  // The key joins its fields with the same sign this name contains. Cutting off the last two
  // fields, and not splitting at the first sign, keeps such a name whole.
  add_doc("a|b.wav", 1, 44100);
  add_doc("other.wav", 1, 44100);
  a->speech.transcript = made_of(1);
  a->start_transcribe(0, WhisperModel::Base, "en", false);
  // The job was started directly, so the dialog is put in its place by hand to see the result
  // close it.
  a->speech.speech_dlg = sd::Transcribe{};
  speech::result::Transcript r{{speech::Segment{"Hi.", 0, 1, {}}}, "en"};
  finish(r);
  ASSERT_TRUE(a->speech.transcript);
  EXPECT_EQ(a->speech.transcript->name, "a|b.wav") << "the name is the key less its last two fields";
  EXPECT_EQ(a->speech.transcript->key, fx_app::doc_key(a->docs[0]));
  EXPECT_EQ(a->speech.transcript->doc_id, a->docs[0].id);
  ASSERT_EQ(a->speech.transcripts.size(), 1u) << "another sound's transcript is kept";
  EXPECT_EQ(a->speech.transcripts[0]->name, "other.wav");
  EXPECT_FALSE(a->speech.speech_dlg);
  // The same sound again replaces it.
  a->start_transcribe(0, WhisperModel::Base, "en", false);
  // The transcript shown is already of this sound, so it is replaced and not put in the list,
  // which stays at one.
  finish(r);
  EXPECT_EQ(a->speech.transcripts.size(), 1u);
  // A document closed meanwhile gets nothing: the transcript would speak of another sound.
  a->start_transcribe(1, WhisperModel::Base, "en", false);
  // The document goes while its job is still running, and the result must then change neither the
  // shown transcript nor the kept ones.
  a->docs.pop_back();
  finish(r);
  EXPECT_EQ(a->speech.transcript->name, "a|b.wav");
  EXPECT_EQ(a->speech.transcript->doc_id, a->docs[0].id);
  EXPECT_EQ(a->speech.transcripts.size(), 1u);
  EXPECT_EQ(a->status, "The document is no longer open");
}

TEST_F(Speech, AFailedDownloadDropsThePendingWork) {
  add_doc("talk.wav");
  a->open_transcribe_new(0);
  ASSERT_TRUE(click("Transcribe"));
  ASSERT_TRUE(a->speech.pending_transcribe);
  // A string in place of a result ends the job as failed. This one is the text of a stop by the
  // user, which appears in the status line as "Stopped" and starts nothing further.
  speech::finish(a->speech.job->second, std::string(speech::STOPPED));
  a->poll_job();
  EXPECT_FALSE(a->speech.pending_transcribe);
  EXPECT_FALSE(a->speech.pending_translate);
  EXPECT_EQ(a->status, "Stopped");
  EXPECT_TRUE(fakes.transcriptions.empty());
}

TEST_F(Speech, TheDemonstrationSentenceTimesItsWords) {
  const speech::Segment s = QuillonApp::demo_transcript("Click any word to select it in the waveform.", 4.2);
  // Each word takes 0.42 s and sounds for 0.38 s of it. The ninth starts at 4.2 + 8 × 0.42 = 7.56
  // and ends at 7.94, and the sentence ends at 4.2 + 9 × 0.42 = 7.98.
  ASSERT_EQ(s.words.size(), 9u);
  EXPECT_EQ(s.words.back().text, "waveform.");
  EXPECT_NEAR(s.words.back().start, 7.56, 1e-9);
  EXPECT_NEAR(s.words.back().end, 7.94, 1e-9);
  EXPECT_NEAR(s.start, 4.2, 1e-9);
  EXPECT_NEAR(s.end, 7.98, 1e-9);
  EXPECT_EQ(s.text, "Click any word to select it in the waveform.");
  // Two spaces in a row give an empty word; the sentence counts it.
  const speech::Segment e = QuillonApp::demo_transcript("a  b", 0);
  ASSERT_EQ(e.words.size(), 3u);
  EXPECT_EQ(e.words[1].text, "");
  // Three words with the empty one between the spaces: 3 × 0.42 = 1.26.
  EXPECT_NEAR(e.end, 1.26, 1e-9);
}

// ---------------------------------------------------------------- requests

TEST_F(Speech, DetectionWithoutTheVoiceModelFetchesItThenDetects) {
  editor::Doc& d = add_doc("talk.wav", 1, 8000);
  // An unusual number, so that the job below can be seen to carry the document's own revision.
  d.revision = 7;
  vad::Settings st;
  st.threshold = 0.3f;
  fx_app::SpeechRequests rq;
  rq.detect = std::pair{size_t(0), st};
  // Called as the cycle calls it after drawing: with the requests, the dialog taken from its slot,
  // and whether its window is still open.
  a->speech_requests(rq, sd::Vad{}, true);
  EXPECT_EQ(fakes.vad_models, 1);
  EXPECT_TRUE(fakes.detections.empty());
  ASSERT_TRUE(a->speech.pending_vad);
  ASSERT_TRUE(kind<fx_app::job::VadModelDownload>());
  ASSERT_TRUE(a->speech.speech_dlg);

  // No model file exists here, yet the detection starts when the download reports its end. Were
  // the file asked for again, a second download would begin instead.
  finish(speech::result::Done{"x"});
  EXPECT_FALSE(a->speech.pending_vad);
  ASSERT_EQ(fakes.detections.size(), 1u);
  EXPECT_EQ(fakes.detections[0].first, 8000u);
  EXPECT_EQ(fakes.detections[0].second.threshold, 0.3f);
  const auto* k = kind<fx_app::job::Vad>();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->doc, 0u);
  EXPECT_EQ(k->doc_id, d.id);
  EXPECT_EQ(k->revision, 7u);

  // With the model there the detection starts at once; a closed document drops it.
  put_model(vad::MODEL_FILE, 200'000);
  // A fake detection never ends by itself, so the slot is emptied by hand for the next request.
  a->speech.job.reset();
  a->speech_requests(rq, sd::Vad{}, true);
  EXPECT_EQ(fakes.detections.size(), 2u);
  EXPECT_EQ(fakes.vad_models, 1);
  // No document has this index, so the request is dropped without a job.
  rq.detect->first = 5;
  a->speech.job.reset();
  a->speech_requests(rq, sd::Vad{}, true);
  EXPECT_EQ(fakes.detections.size(), 2u);
  EXPECT_FALSE(a->speech.job);
  // A pending detection whose document has gone is dropped when the model arrives.
  fs::remove(fs::path(speech::models_dir()) / vad::MODEL_FILE);
  // The index still points at no document, but this is noticed only when the model arrives: the
  // download runs first, and its end starts nothing.
  a->speech_requests(rq, sd::Vad{}, true);
  finish(speech::result::Done{"x"});
  EXPECT_EQ(fakes.detections.size(), 2u);
  EXPECT_FALSE(a->speech.job);
}

// Work waiting for a download keeps to its document when one before it is closed.
TEST_F(Speech, PendingWorkFollowsItsDocumentWhenAnEarlierOneCloses) {
  // The two lengths differ so that the frames sent tell which sound was used.
  add_doc("first.wav", 1, 1000);
  add_doc("talk.wav", 1, 3000);
  fx_app::SpeechRequests rq;
  rq.detect = std::pair{size_t(1), vad::Settings{}};
  a->speech_requests(rq, sd::Vad{}, true);
  ASSERT_TRUE(a->speech.pending_vad);
  // Taken out directly while the download runs, which moves "talk.wav" from index 1 to 0. The
  // pending work finds it there by its identity and not by the old index.
  a->docs.erase(a->docs.begin());
  finish(speech::result::Done{"x"});
  ASSERT_EQ(fakes.detections.size(), 1u);
  EXPECT_EQ(fakes.detections[0].first, 3000u) << "the sound asked for, not the one now at its old place";

  add_doc("third.wav", 1, 5000);  // now at index 1
  a->speech.job.reset();
  fx_app::SpeechRequests tr;
  tr.transcription = fx_app::SpeechRequests::Transcription{"en", 1, WhisperModel::Base, false};
  a->speech_requests(tr, sd::Transcribe{}, true);
  ASSERT_TRUE(a->speech.pending_transcribe);
  // "third.wav" moves from index 1 to 0, and its 5000 frames must still be the ones sent.
  a->docs.erase(a->docs.begin());
  finish(speech::result::Done{"ggml-base.bin"});
  ASSERT_EQ(fakes.transcriptions.size(), 1u);
  EXPECT_EQ(fakes.transcriptions[0].frames, 5000u);
  // Closed meanwhile: nothing is transcribed.
  a->speech.job.reset();
  tr.transcription->doc = 0;
  a->speech_requests(tr, sd::Transcribe{}, true);
  a->docs.clear();
  finish(speech::result::Done{"ggml-base.bin"});
  EXPECT_EQ(fakes.transcriptions.size(), 1u);
}

TEST_F(Speech, RemovalWorksDuringAJobAndCloseOrStemsDropTheDialog) {
  install(WhisperModel::Tiny);
  add_doc("talk.wav");
  a->start_transcribe(0, WhisperModel::Tiny, "en", false);
  a->speech.speech_dlg = sd::Models{};
  // Tiny is the only model installed, so there is only one Remove button to press, and it works
  // while a job runs.
  ASSERT_TRUE(click("Remove"));
  EXPECT_FALSE(speech::installed(WhisperModel::Tiny));
  EXPECT_TRUE(kind<fx_app::job::Transcribe>()) << "the job runs on";
  ASSERT_TRUE(a->speech.speech_dlg);

  // The cycle takes the dialog out of its slot before drawing it.
  a->speech.speech_dlg.reset();
  fx_app::SpeechRequests rq;
  rq.close = true;
  // The slot is empty at the call, so a dialog found in it afterwards was put back by
  // speech_requests. Asking to close, the title bar's close and sending the stems to a session all
  // leave it out.
  a->speech_requests(rq, sd::Models{}, true);
  EXPECT_FALSE(a->speech.speech_dlg);
  a->speech_requests({}, sd::Models{}, false);  // the title bar's close
  EXPECT_FALSE(a->speech.speech_dlg);
  rq = {};
  rq.stems_to_session = true;
  a->speech_requests(rq, sd::Separate{}, true);
  EXPECT_FALSE(a->speech.speech_dlg);
  // With nothing asked for and the window open, the dialog does go back, which shows that the
  // calls above dropped it for their own reasons.
  a->speech_requests({}, sd::Separate{}, true);
  EXPECT_TRUE(a->speech.speech_dlg);
}

TEST_F(Speech, TheModelsDialogDownloadsAndInstallsOnlyWithoutAJob) {
  frame();
  a->speech.speech_dlg = sd::Models{};
  show();
  // ImGui takes a window's identity from the part after "###" alone, so the title can change with
  // the dialog while the window stays the same one.
  EXPECT_STREQ(ImGui::FindWindowByName("###speechwin")->Name, "Models###speechwin");
  EXPECT_TRUE(drawn::shows("Not downloaded"));
  EXPECT_TRUE(painted("Demucs needs Python and PyTorch (about 2 GB). It is installed with pip into Quillon's own "
                      "Python environment."));
  EXPECT_TRUE(drawn::shows("Models folder: " + speech::models_dir()));
  ASSERT_TRUE(click("Download", 1));  // Base's row
  EXPECT_EQ(fakes.downloads, std::vector{WhisperModel::Base});
  ASSERT_TRUE(kind<fx_app::job::ModelDownload>());
  EXPECT_EQ(kind<fx_app::job::ModelDownload>()->model, WhisperModel::Base);
  // These presses land on greyed buttons: the clicks return true, and the counts below show that
  // nothing started.
  ASSERT_TRUE(click("Download", 0));
  ASSERT_TRUE(click("Install Demucs…"));
  EXPECT_EQ(fakes.downloads.size(), 1u) << "greyed while the download runs";
  EXPECT_EQ(fakes.demucs, 0);
  // The download is taken out of the slot by hand, which makes the buttons usable again.
  a->speech.job.reset();
  ASSERT_TRUE(click("Install Demucs…"));
  EXPECT_EQ(fakes.demucs, 1);
  ASSERT_TRUE(kind<fx_app::job::DemucsInstall>());
  finish(speech::result::Done{"x"});
  EXPECT_EQ(a->status, "Demucs is installed");
}

// Without a network a model download says so in the user's words and how to
// install the file by hand; a wrong file put there is named with its reason.
TEST_F(Speech, OfflineDownloadShowsHowToInstallByHand) {
  add_doc("talk.wav");
  a->open_vad(0);
  fx_app::SpeechRequests rq;
  rq.detect = std::pair{size_t(0), vad::Settings{}};
  a->speech_requests(rq, sd::Vad{}, true);
  ASSERT_TRUE(kind<fx_app::job::VadModelDownload>());
  // Ends the job with the text for a missing network. The dialog that asked for the model then
  // gives way to the models dialog, which names the file that could not be fetched.
  speech::finish(a->speech.job->second, std::string(speech::OFFLINE));
  a->poll_job();
  EXPECT_FALSE(a->dialog) << "no message box: the speech window says it";
  ASSERT_TRUE(a->speech.speech_dlg);
  const auto* m = std::get_if<sd::Models>(&*a->speech.speech_dlg);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->offline, std::string(vad::MODEL_FILE));
  EXPECT_EQ(a->status, speech::OFFLINE);
  show();
  // The size and the checksum shown to the user must be those the program itself checks against,
  // so they are read from the same place and not written out here.
  const speech::DownloadGuard g = *speech::pinned_guard(vad::MODEL_FILE);
  for (const std::string& t : {std::string(speech::OFFLINE), std::string(vad::MODEL_FILE),
                               std::to_string(g.size) + " bytes", g.sha256, speech::vad_model_url(),
                               speech::models_dir(), std::string("Open Models Folder"),
                               std::string("Silero VAD v5.1.2 (1 MB)"), std::string("Not downloaded")})
    EXPECT_TRUE(painted(t)) << t;

  // The same file put in by hand, but not the published one: named, with why.
  fs::create_directories(speech::models_dir());
  // Two bytes stand where 885098 are expected, so the size alone is reason enough to turn the file
  // down, and the dialog gives both numbers.
  fixtures::write_file((fs::path(speech::models_dir()) / vad::MODEL_FILE).string(), {'n', 'o'});
  // A new dialog carries no file name from the failed download, so the offline note must be gone
  // while the wrong file is still reported.
  a->speech.speech_dlg = sd::Models{};
  show();
  EXPECT_TRUE(drawn::shows("Wrong file"));
  EXPECT_TRUE(painted(std::string(vad::MODEL_FILE) + " is not used: The file has 2 bytes, 885098 bytes are expected."));
  EXPECT_FALSE(painted(speech::OFFLINE));
  EXPECT_FALSE(vad::installed());

  // In French too.
  i18n::LANG = i18n::Lang::Fr;
  show();
  EXPECT_TRUE(drawn::shows("Fichier incorrect"));
  i18n::LANG = i18n::Lang::En;
}

TEST_F(Speech, TranscribeRowsLineUp) {
  add_doc("talk.wav");
  // The labels have other widths in French, so lining up in one language does not prove it for the
  // other.
  for (i18n::Lang lang : {i18n::Lang::En, i18n::Lang::Fr}) {
    i18n::LANG = lang;
    a->open_transcribe_new(0);
    show();
    const auto model = drawn::find(i18n::tr("Model")), language = drawn::find(i18n::tr("Language")),
               into = drawn::find(i18n::tr("Translate into"));
    const auto m_box = drawn::find(i18n::tr(speech::label(WhisperModel::Base))),
               l_box = drawn::find(i18n::tr("Detect automatically")), t_box = drawn::find(i18n::tr("Don't translate"));
    // Each of the six texts must be found before its position is read, as the checks below
    // dereference them all.
    ASSERT_TRUE(model && language && into && m_box && l_box && t_box);
    // Glyph boxes: "T" and "M" start a pixel or two apart within one column.
    EXPECT_NEAR(into->min.x, model->min.x, 3);
    EXPECT_NEAR(language->min.x, model->min.x, 3);
    EXPECT_NEAR(t_box->min.x, m_box->min.x, 3) << "the boxes start at one x";
    EXPECT_NEAR(l_box->min.x, m_box->min.x, 3);
    EXPECT_GT(into->cy(), language->cy());
  }
  i18n::LANG = i18n::Lang::En;
}

// The program itself with a curl that finds no network: the Speech Models window
// comes up with the note (its colour is the download note's) instead of a message box.
TEST(OfflineShot, SpeechModelsWithoutANetwork) {
  fixtures::TempDir home;
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  // Stands in for the real curl: it writes curl's own message to the error output and ends with 6,
  // curl's exit code for a host it cannot resolve.
  const std::string script = "#!/bin/sh\necho 'curl: (6) Could not resolve host: models.example' >&2\nexit 6\n";
  fixtures::write_file((bin / "curl").string(), std::vector<uint8_t>(script.begin(), script.end()));
  fs::permissions(bin / "curl", fs::perms::owner_all);
  const std::string png = home / "offline.png";
  platform::process::Options o;
  o.timeout_s = 240;
  // The folder with the script comes first in PATH, so the program finds it before any real curl.
  // The home, settings and data folders lie in the temporary one, so the user's own files are
  // neither read nor changed.
  o.env = {"HOME=" + home.path.string(), "XDG_CONFIG_HOME=" + (home / "cfg"), "XDG_DATA_HOME=" + (home / "data"),
           "QUILLON_AUDIO=null", "PATH=" + bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
  auto r = platform::process::run({std::string(QUILLON_TEST_BIN_DIR) + "/quillon", "--speech-models", "--download",
                                   vad::MODEL_FILE, "--screenshot", png},
                                  o);
  // Two separate checks: that the program could be run at all, and then that it ended with status
  // 0.
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->status, 0) << r->err;
  auto img = pngfile::read_rgba(png);
  ASSERT_TRUE(img.ok()) << img.error();
  const shots::Box note = shots::box_of(*img, {widgets::rgb(230, 200, 120)});
  EXPECT_FALSE(note.empty()) << "the offline note is shown";
  EXPECT_GT(note.x1 - note.x0, 200u) << "a whole line of it";
}

// ---------------------------------------------------------------- progress panel

struct RepaintFrame : app_fixture::FakeFrame {
  std::vector<double> after;
  // Only notes the delay asked for, so a test can count the requests and read their times.
  void request_repaint_after(double s) override { after.push_back(s); }
};

// Draws the progress panel by itself, with a job whose text, progress and log the test sets
// directly.
struct Panel : Speech {
  RepaintFrame f;
  speech::Job j;
  void SetUp() override {
    Speech::SetUp();
    a->layout.ui_frame = &f;
  }
  void TearDown() override {
    // The application holds a plain pointer to `f`, which is taken back before the fixture and the
    // frame in it are gone.
    a->layout.ui_frame = nullptr;
    Speech::TearDown();
  }
  // The record is filled before it goes into the slot, and no worker knows it, so no lock is
  // needed. The slot and `j` share one record, so a test sees through `j` what the panel does to
  // the job.
  void give(std::string msg, float progress, std::string log = {}) {
    j = speech::new_job(std::move(msg));
    j->progress = progress;
    j->log = std::move(log);
    a->speech.job.emplace(fx_app::job::DemucsInstall{}, j);
  }
  // One frame of the panel alone in a window; the window's vertex count.
  int draw(bool show_log = true) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowSize(ImVec2(500, 400));
    ImGui::Begin("panel");
    // Counting from here leaves out the window's own background and title, so a panel that draws
    // nothing gives exactly zero.
    const int before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    a->job_progress_ex(show_log);
    const int drew = ImGui::GetWindowDrawList()->VtxBuffer.Size - before;
    ImGui::End();
    ImGui::Render();
    return drew;
  }
  // ImGui keeps windows it has seen in earlier frames, so a log no longer drawn is still in the
  // list. Checking Active leaves out such a one, and checking the parent leaves out other windows.
  ImGuiWindow* log_window() {
    ImGuiWindow* w = ImGui::FindWindowByName("panel");
    for (ImGuiWindow* c : GImGui->Windows)
      if (c->ParentWindow == w && c->Active && std::string_view(c->Name).find("joblog") != std::string_view::npos)
        return c;
    return nullptr;
  }
  // The horizontal span of the accent fill, none when nothing is filled.
  std::optional<std::pair<float, float>> fill() {
    std::optional<std::pair<float, float>> s;
    const ImDrawData* dd = ImGui::GetDrawData();
    for (int l = 0; l < dd->CmdListsCount; ++l)
      for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
        if (v.col == fx_ui::ACCENT) {
          if (!s) s = std::pair{v.pos.x, v.pos.x};
          s->first = std::min(s->first, v.pos.x);
          s->second = std::max(s->second, v.pos.x);
        }
    return s;
  }
};

TEST_F(Panel, NoJobDrawsNothingAndAsksNoRepaint) {
  EXPECT_EQ(draw(), 0);
  EXPECT_TRUE(f.after.empty());
  give("", 0.2f);
  EXPECT_GT(draw(), 0);
  // A single frame asks once, for 0.15 s later, so the progress goes on showing without any input
  // from the user.
  EXPECT_EQ(f.after, std::vector{0.15});
}

TEST_F(Panel, StopShowsStoppingOnTheNextFrameWhateverTheWorkerWrites) {
  give("Downloading 3 MB", 0.3f);
  draw();
  EXPECT_TRUE(drawn::shows("Downloading 3 MB"));
  // Kept from the frame before the press, both to know where to click and to compare the colour
  // after it.
  const std::optional<drawn::Run> enabled = exact("Stop");
  ASSERT_TRUE(enabled);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = enabled->center();
  draw();
  io.MouseDown[0] = true;
  draw();
  io.MouseDown[0] = false;
  draw();
  {
    // The message is changed under the job's lock, as a worker would that has not yet seen the
    // stop. The panel must go by the cancel flag and not by this late text.
    std::lock_guard lk(j->mu);
    EXPECT_TRUE(j->cancel);
    j->message = "Downloading 4 MB";
  }
  io.MousePos = ImVec2(-1, -1);
  draw();
  EXPECT_TRUE(drawn::shows("Stopping…"));
  EXPECT_FALSE(drawn::shows("Downloading 4 MB"));
  const std::optional<drawn::Run> disabled = exact("Stop");
  ASSERT_TRUE(disabled);
  EXPECT_NE(disabled->col, enabled->col) << "the button is greyed";
}

TEST_F(Panel, TheLogShowsOnlyWithTextAndKeepsItsLastLinesInView) {
  give("Installing", 0.5f, "");
  draw();
  EXPECT_FALSE(log_window());
  std::string log;
  // Sixty lines are far more than the log's 120 points can hold, so it has to scroll.
  for (int i = 0; i < 60; ++i) log += "line " + std::to_string(i) + "\n";
  give("Installing", 0.5f, log);
  draw(false);
  EXPECT_FALSE(log_window()) << "the update dialog shows none";
  // The first frames fix the area's size and content height, and only then can it stand at its
  // end, so a few are drawn before measuring.
  for (int i = 0; i < 3; ++i) draw();
  ImGuiWindow* w = log_window();
  ASSERT_TRUE(w);
  EXPECT_LE(w->Size.y, 120.0f);
  EXPECT_GT(w->ScrollMax.y, 0.0f);
  EXPECT_EQ(w->Scroll.y, w->ScrollMax.y);
  EXPECT_TRUE(drawn::shows("line 59"));
  // A short log: the area shrinks to it.
  give("Installing", 0.5f, "one line");
  // The area takes its new size from the content of the frame before, so the shrinking shows in
  // the second frame.
  draw();
  draw();
  ASSERT_TRUE(log_window());
  EXPECT_LT(log_window()->Size.y, 40.0f);
}

TEST_F(Panel, TheBarIsFilledByTheClampedProgress) {
  struct Case {
    float progress;
    double part;  // of the bar's width
  };
  // Progress outside 0 to 1 is brought to the nearer end: 1.7 fills the whole bar and −1 none of
  // it.
  for (const Case& c : {Case{1.7f, 1.0}, Case{0.5f, 0.5}, Case{-1.0f, 0.0}, Case{0.0f, 0.0}}) {
    give("Working", c.progress);
    draw();
    const std::optional<std::pair<float, float>> s = fill();
    // The bar: the available width (500 less the padding) less the 90-point Stop and a gap.
    const float avail = 500 - 2 * ImGui::GetStyle().WindowPadding.x;
    // With a padding and a spacing of 8, for example, the bar would be 500 − 16 − 90 − 8 = 386
    // points wide and half of it 193.
    const float bar = avail - 90 - ImGui::GetStyle().ItemSpacing.x;
    if (c.part == 0) {
      // At zero there is no accent colour in the frame at all, not even a thin line, so fill()
      // finds nothing.
      EXPECT_FALSE(s) << c.progress;
      continue;
    }
    ASSERT_TRUE(s) << c.progress;
    EXPECT_NEAR(s->second - s->first, bar * c.part, 1.5) << c.progress;
  }
}

// ---------------------------------------------------------------- the program itself

TEST(SpeechShots, TheTranscriptAndTheTranscribeDialogShowInTheMainWindow) {
  fixtures::TempDir home;
  const std::string wav = home / "s.wav";
  std::vector<int16_t> pcm(44100 * 12);
  // A step of 0.0313 radians a sample at 44100 Hz is a tone near 220 Hz, and a height of 8000
  // stays well within 16 bits.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(8000 * std::sin(double(i) * 0.0313));
  fixtures::write_pcm_wav(wav, pcm, 1, 44100);

  // The demonstration transcript marks the words its selection covers.
  pngfile::Rgba img = shots::shot(home, {"--open", wav, "--transcript"});
  ASSERT_GT(img.width, 0u);
  // The colours come from the transcript window's own constants, so the test still finds the areas
  // if the constants change.
  const auto& m = transcript::MARKED_RGB;
  const auto& fr = transcript::FRAME_RGB;
  const shots::Box marked = shots::box_of(img, {widgets::rgb(m[0], m[1], m[2])});
  const shots::Box text = shots::box_of(img, {widgets::rgb(fr[0], fr[1], fr[2])});
  ASSERT_FALSE(marked.empty());
  ASSERT_FALSE(text.empty());
  EXPECT_GT(text.x1 - text.x0, 600u) << "the transcript's text area";
  // The marked words must lie within the text area's edges on both sides, not merely somewhere in
  // the picture.
  EXPECT_GT(marked.x0, text.x0);
  EXPECT_LT(marked.x1, text.x1);

  // The Transcribe dialog's primary button.
  img = shots::shot(home, {"--open", wav, "--transcribe"});
  const shots::Box go = shots::box_of(img, {fx_ui::ACCENT});
  ASSERT_FALSE(go.empty());
  // The box's edges are themselves pixels of the button, so its width is the difference plus one.
  EXPECT_GE(go.x1 - go.x0 + 1, 90u);
  EXPECT_GE(go.y1 - go.y0 + 1, 28u);
}

}  // namespace
