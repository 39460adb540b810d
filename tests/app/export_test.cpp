// The export run without a window, on scripted panels and a temporary folder:
// names, places, the replace questions, the per-track files, the failures, and
// the files read back with other programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/i18n.h"
#include "core/media.h"
#include "app/menus/export.h"
#include "app_fixture.h"
#include "../support/drawn_text.h"
#include "../support/gui_headless.h"
#include "headless_app.h"
#include "view/export_ui.h"

namespace fs = std::filesystem;
namespace pn = platform::panels;
using app::dlg::Export;

namespace {

audio::Buffer tone(size_t chans, size_t frames, uint32_t rate) {
  audio::Buffer b;
  b.rate = rate;
  b.chans.assign(chans, audio::Plane(frames));
  for (auto& c : b.chans)
    for (size_t i = 0; i < frames; ++i) c[i] = 0.3f * float((i % 100) < 50 ? 1 : -1);
  return b;
}

int64_t mtime_ns(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string bytes_of(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

export_::Settings fmt_of(export_::Format f) {
  export_::Settings s;
  s.format = f;
  return s;
}

struct Run : app_fixture::Headless {
  std::string out;  // the export folder
  void SetUp() override {
    Headless::SetUp();
    out = home / "out";
    fs::create_directories(out);
  }
  uint64_t add_doc(std::string name, audio::Buffer b) {
    a->docs.emplace_back(std::move(name), std::move(b));
    a->cur = a->docs.size() - 1;
    return a->docs.back().id;
  }
  // Confirms the Export dialog as the host does, then hands over the panels'
  // answers one frame at a time.
  void run(const Export& e) {
    a->run_export(e);
    a->poll_work(true);
    for (int i = 0; i < 4 && a->asks.panels.busy(); ++i) answer();
  }
  const pn::Request* last_panel() const {
    return a->asks.panels.seen().empty() ? nullptr : &a->asks.panels.seen().back();
  }
  std::string message() const {
    auto* m = a->dialog ? std::get_if<app::dlg::Message>(&*a->dialog) : nullptr;
    return m ? m->text : "";
  }
};

TEST_F(Run, OneFileNameAndPlace) {
  const uint64_t take = add_doc("take.wav", tone(2, 4410, 44100));
  struct Case {
    const char* what;
    std::string typed;
    bool folder;  // the export folder is set and exists
    export_::Format format;
    std::vector<std::string> answers;  // save panel path
    std::string proposed;              // the save panel's name; empty: no panel
    std::string written;               // the file, relative to the folder
  };
  const auto W = export_::Format::Wav, M = export_::Format::Mp3;
  const std::vector<Case> cases = {
      {"empty name, no folder: the document's stem", "", false, W, {}, "take.wav", ""},
      {"the MP3 proposal", "", false, M, {}, "take.mp3", ""},
      {"the format's extension comes off", "  final.wav.wav ", true, W, {}, "", "final.wav"},
      {"only the format's own extension", "  final.wav.wav ", true, M, {}, "", "final.wav.wav.mp3"},
      {"a typed path is cleaned into the folder", "a/b:c", true, W, {}, "", "a-b-c.wav"},
      {"a slash alone gives no hidden file", "/", true, W, {}, "", "-.wav"},
      {"an answer without extension", "", false, W, {"x"}, "take.wav", "x.wav"},
      {"an answer in capitals", "", false, W, {"x2.WAV"}, "take.wav", "x2.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t seen = a->asks.panels.seen().size();
    a->status.clear();
    a->exports.name = c.typed;
    a->exports.dir = c.folder ? std::optional(out) : std::nullopt;
    for (const std::string& p : c.answers) choose(out + "/" + p);
    run(Export{fmt_of(c.format), take, false});
    if (c.proposed.empty()) {
      EXPECT_EQ(a->asks.panels.seen().size(), seen) << "no panel";
    } else {
      ASSERT_EQ(a->asks.panels.seen().size(), seen + 1);
      EXPECT_EQ(last_panel()->kind, pn::Kind::Save);
      EXPECT_EQ(last_panel()->name, c.proposed);
      ASSERT_EQ(last_panel()->filters.size(), 1u);
      EXPECT_EQ(last_panel()->filters[0].exts, std::vector<std::string>{c.proposed.substr(c.proposed.size() - 3)});
    }
    if (c.written.empty()) {
      EXPECT_EQ(a->status, "") << "a cancelled panel writes and says nothing";
    } else {
      EXPECT_TRUE(fs::is_regular_file(out + "/" + c.written));
      EXPECT_EQ(a->status, "Exported: " + out + "/" + c.written);
    }
    EXPECT_EQ(message(), "");
  }
  EXPECT_EQ(a->exports.settings.format, export_::Format::Wav) << "the last export's settings are kept";
}

TEST_F(Run, ReplaceQuestions) {
  const uint64_t take = add_doc("take.wav", tone(2, 4410, 44100));
  a->project.add_clip(0, "c", tone(2, 4410, 44100), 0);
  const std::string x = out + "/x.wav", mix = out + "/mix.wav";
  fixtures::write_file(x, {1, 2, 3});
  fixtures::write_file(mix, {1, 2, 3});
  const int64_t x_time = mtime_ns(x), mix_time = mtime_ns(mix);
  a->exports.name.clear();

  // The save panel was answered "x" and asked about x only; x.wav is asked about.
  for (int button : {1, 0}) {
    SCOPED_TRACE(button);
    choose(out + "/x");
    press(button);
    run(Export{fmt_of(export_::Format::Wav), take, false});
    const pn::Request* q = last_panel();
    ASSERT_EQ(q->kind, pn::Kind::Message);
    EXPECT_EQ(q->title, "Replace the file?");
    EXPECT_EQ(q->text, x + "\nalready exists. Replace it?");
    EXPECT_EQ(q->buttons, (std::vector<std::string>{"Yes", "No"}));
  }
  EXPECT_NE(mtime_ns(x), x_time);
  EXPECT_GT(fs::file_size(x), 3u) << "Yes replaced it";

  // The mix into a folder that holds mix.wav: No writes nothing, says nothing and
  // keeps the last settings; so does closing the box.
  a->exports.dir = out;
  a->exports.settings.kbps = 96;
  for (bool cancelled : {false, true}) {
    a->status.clear();
    if (cancelled)
      cancel();
    else
      press(1);
    run(Export{fmt_of(export_::Format::Wav), 0, true});
    EXPECT_EQ(last_panel()->text, mix + "\nalready exists. Replace it?");
    EXPECT_EQ(mtime_ns(mix), mix_time);
    EXPECT_EQ(a->status, "");
    EXPECT_EQ(message(), "");
    EXPECT_EQ(a->exports.settings.kbps, 96u);
  }
  EXPECT_FALSE(a->exports.run) << "no run is left waiting";
}

TEST_F(Run, VanishedFolderAndFailures) {
  const uint64_t take = add_doc("take.wav", tone(2, 4410, 44100));
  a->exports.name = "take";
  // A folder removed since the dialog opened: the save panel asks instead.
  a->exports.dir = home / "gone";
  cancel();
  run(Export{fmt_of(export_::Format::Wav), take, false});
  ASSERT_EQ(a->asks.panels.seen().size(), 1u);
  EXPECT_EQ(a->asks.panels.seen()[0].kind, pn::Kind::Save);
  EXPECT_EQ(a->exports.settings, export_::Settings{}) << "cancelled before a destination was known";

  // A destination that is a folder.
  fs::create_directories(out + "/take.wav");
  a->exports.dir = out;
  a->status.clear();
  press(0);
  run(Export{fmt_of(export_::Format::Wav), take, false});
  EXPECT_TRUE(message().starts_with("Export failed: ")) << message();
  EXPECT_EQ(a->status, "");

  // A document closed meanwhile: nothing at all.
  a->dialog.reset();
  const size_t seen = a->asks.panels.seen().size();
  run(Export{fmt_of(export_::Format::Wav), take + 1000, false});
  EXPECT_EQ(a->asks.panels.seen().size(), seen);
  EXPECT_FALSE(a->dialog);

  // One run waits at a time: with a panel showing, a second export says so.
  a->exports.dir.reset();
  a->run_export(Export{fmt_of(export_::Format::Wav), take, false});
  a->run_export(Export{fmt_of(export_::Format::Wav), take, false});
  EXPECT_EQ(a->status, "Close the open panel first");
  answer();
  EXPECT_FALSE(a->exports.run);
}

TEST_F(Run, OneFilePerTrack) {
  multitrack::Project& p = a->project;
  while (p.tracks.size() < 3) p.add_track("Track");
  p.tracks[0].name = "Drums/Perc: A";
  p.tracks[2].name = " Bass ";
  p.add_clip(0, "d", tone(2, 4410, p.rate), 0);
  p.add_clip(2, "b", tone(2, 2205, p.rate), 100);
  const Export tracks{fmt_of(export_::Format::Wav), 1, true};
  const std::string t1 = out + "/T1 Drums-Perc- A.wav", t3 = out + "/T3 Bass.wav";

  // No folder: the folder panel; a cancel ends it quietly.
  a->exports.dir.reset();
  cancel();
  run(tracks);
  ASSERT_EQ(a->asks.panels.seen().size(), 1u);
  EXPECT_EQ(a->asks.panels.seen()[0].kind, pn::Kind::Folder);
  EXPECT_EQ(a->asks.panels.seen()[0].title, "Choose a folder for the track files");
  EXPECT_TRUE(fs::is_empty(out));

  // The chosen folder; the empty second track leaves a gap in the numbers.
  fixtures::write_file(t3, {1});
  choose(out);
  run(tracks);
  EXPECT_EQ(a->status, "2 track files exported to " + out);
  EXPECT_EQ(a->exports.settings, tracks.settings);
  for (const std::string& f : {t1, t3}) {
    auto back = audio::load(f);
    ASSERT_TRUE(back.ok()) << f << ": " << back.error();
    EXPECT_EQ(back->buf.len(), p.length()) << "as long as the session";
    EXPECT_EQ(back->buf.channels(), 2u);
  }
  EXPECT_FALSE(fs::exists(out + "/T2 Track.wav"));

  // The first failure stops the run; the files written before stay.
  fs::remove(t3);
  fs::create_directories(t3);
  fs::remove(t1);
  a->exports.dir = out;
  run(tracks);
  EXPECT_TRUE(message().starts_with("Export failed: ")) << message();
  EXPECT_TRUE(fs::is_regular_file(t1));
}

// ---------------------------------------------------------------- read back

TEST_F(Run, FilesReadBack) {
  if (!fixtures::on_path("sox") || !fixtures::on_path("ffprobe")) GTEST_SKIP() << "needs sox and ffprobe";
  const std::string src = home / "src48.wav";
  ASSERT_TRUE(fixtures::ok({"sox", "-n", "-r", "48000", "-c", "1", "-b", "24", src, "synth", "0.5", "sine", "300"}));
  auto loaded = audio::load(src);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const uint64_t doc = add_doc("src48.wav", loaded->buf);
  a->exports.dir = out;

  // The start settings: 16-bit WAV in the source's rate and channels.
  a->exports.name = "start";
  run(Export{a->exports.settings, doc, false});
  const std::string start = out + "/start.wav";
  EXPECT_EQ(fixtures::output_of({"soxi", "-r", start}), "48000\n");
  EXPECT_EQ(fixtures::output_of({"soxi", "-c", start}), "1\n");
  EXPECT_EQ(fixtures::output_of({"soxi", "-b", start}), "16\n");
  EXPECT_EQ(fixtures::output_of({"soxi", "-s", start}), "24000\n");

  // WAV at 96000 switched to MP3: the encoder takes the nearest MPEG rate.
  export_::Settings s;
  s.rate = 96000;
  s.format = export_::Format::Mp3;
  a->exports.name = "fast";
  run(Export{s, doc, false});
  EXPECT_EQ(a->status, "Exported: " + out + "/fast.mp3") << message();
  EXPECT_EQ(fixtures::output_of({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                 "stream=sample_rate", "-of", "csv=p=0", out + "/fast.mp3"}),
            "48000\n");
}

TEST_F(Run, DocumentMarkersFollowTheExportRate) {
  const uint64_t id = add_doc("beats.wav", tone(2, 44100 * 2, 44100));
  editor::Doc& d = a->docs.back();
  d.beats = {{0, 1}, {22050, 2}, {44101, 3}, {88199, 1}};
  d.tempo = 120.0f;
  d.beats_per_bar = 3;
  d.timecode = media::Timecode{90000, 25, 25, 1, false};
  a->exports.dir = out;
  a->exports.name = "beats";
  export_::Settings s;
  s.rate = 48000;
  run(Export{s, id, false});
  const media::WavMeta back = media::read_wav_meta(out + "/beats.wav");
  std::vector<uint64_t> pos;
  for (const beats::Beat& b : back.beats) pos.push_back(b.pos);
  EXPECT_EQ(pos, (std::vector<uint64_t>{0, 24000, 48001, 95998}));  // ⌊p × 48000 ÷ 44100⌋
  EXPECT_EQ(back.beats[2].beat, 3);
  EXPECT_EQ(back.tempo, 120.0f);
  EXPECT_EQ(back.beats_per_bar, 3);
  EXPECT_EQ(back.timecode, d.timecode);

  // No chunks in an MP3 or in a WAV of the mix.
  s.format = export_::Format::Mp3;
  run(Export{s, id, false});
  a->project.add_clip(0, "c", a->docs.back().buf, 0);
  a->exports.name = "mix";
  run(Export{fmt_of(export_::Format::Wav), 0, true});
  for (const char* f : {"beats.mp3", "mix.wav"}) {
    ASSERT_TRUE(fs::exists(out + "/" + f)) << f << " " << message();
    EXPECT_EQ(bytes_of(out + "/" + f).find("cue "), std::string::npos) << f;
  }
}

TEST(ExportHelpers, BeatsSaturateAndExtensionsAreForced) {
  std::vector<beats::Beat> b = {{UINT64_MAX / 2, 1}, {3, 1}};
  app::rescale_beats(b, 0, 48000);  // a rate of 0 counts as 1
  EXPECT_EQ(b[0].pos, UINT64_MAX);
  EXPECT_EQ(b[1].pos, 144000u);
  EXPECT_EQ(app::force_extension("/d/take.WAV", "wav"), "/d/take.wav");
  EXPECT_EQ(app::force_extension("/d/take.mp3", "wav"), "/d/take.wav");
  EXPECT_EQ(app::force_extension("/d/take.wav", "wav"), "/d/take.wav");
  EXPECT_EQ(app::export_stem(" .wav ", "wav", "sound"), "sound");
}

// ---------------------------------------------------------------- the dialog's frame

struct ExportFrame : Run {
  ImGuiContext* ctx = nullptr;
  void SetUp() override {
    Run::SetUp();
    ctx = gui_test::make_context(ImVec2(1320, 820));
  }
  void TearDown() override {
    ImGui::DestroyContext(ctx);
    Run::TearDown();
  }
  void draw() {
    ImGui::NewFrame();
    a->dialogs();
    ImGui::Render();
  }
};

TEST_F(ExportFrame, SummaryNoteAndChosenFolder) {
  const uint64_t id = add_doc("take.wav", tone(1, 4800, 48000));
  export_::Settings s;
  s.rate = 96000;
  s.format = export_::Format::Mp3;
  s.kbps = 0;
  a->set_dialog(Export{s, id, false});
  draw();  // a window that fits its content is measured in its first frame
  draw();
  auto* e = std::get_if<Export>(&*a->dialog);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->settings.kbps, 192u) << "a bit rate of 0 becomes 192";
  std::optional<drawn::Run> sum = drawn::find("MP3 · 192 kbit/s · 48000 Hz · mono");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->col, widgets::rgb(120, 220, 150));
  EXPECT_TRUE(drawn::shows("96000 Hz")) << "a rate MP3 does not offer stays shown";
  EXPECT_TRUE(drawn::shows("MP3 supports up to 48 kHz; the closest rate will be used."));
  EXPECT_TRUE(drawn::shows(".mp3"));

  // "Choose…" asks for a folder; the answer arrives in a later frame.
  std::optional<drawn::Run> choose_btn = drawn::find("Choose…");
  ASSERT_TRUE(choose_btn);
  choose(out);
  headless::click_at(choose_btn->center(), [&] { draw(); });
  ASSERT_FALSE(a->asks.panels.seen().empty());
  EXPECT_EQ(a->asks.panels.seen().back().kind, pn::Kind::Folder);
  EXPECT_EQ(a->asks.panels.seen().back().title, "Choose where to export");
  answer();
  EXPECT_EQ(a->exports.dir, out);
  // A cancel keeps it.
  cancel();
  headless::press_release([&] { draw(); });
  answer();
  EXPECT_EQ(a->exports.dir, out);
  draw();
  EXPECT_TRUE(drawn::shows("~/out"));
}

// Every row stays inside the dialog from its first frame shown, whichever the
// format's extension beside the name and whichever the language.
TEST_F(ExportFrame, TheExtensionFitsInsideTheDialog) {
  const uint64_t id = add_doc("take.wav", tone(1, 4800, 48000));
  for (i18n::Lang lang : {i18n::Lang::En, i18n::Lang::Fr})
    for (export_::Format f : {export_::Format::Wav, export_::Format::Mp3, export_::Format::Ogg}) {
      i18n::LANG = lang;
      SCOPED_TRACE(std::string(export_ui::extension(f)) + (lang == i18n::Lang::Fr ? " French" : " English"));
      export_::Settings s;
      s.format = f;
      a->dialog.reset();
      draw();
      a->set_dialog(Export{s, id, false});
      for (int frame = 0; frame < 4; ++frame) {
        draw();
        const ImGuiWindow* w = ImGui::FindWindowByName(i18n::tr("Export"));
        ASSERT_TRUE(w);
        if (w->Hidden) continue;  // measured, not shown
        const std::string want = std::string(".") + export_ui::extension(f);
        const std::vector<drawn::Run> runs = drawn::runs();
        const auto ext = std::find_if(runs.begin(), runs.end(), [&](const drawn::Run& r) { return r.text == want; });
        ASSERT_NE(ext, runs.end()) << frame;
        // Within the window's margin, not over it.
        EXPECT_LE(ext->max.x, w->Pos.x + w->Size.x - ImGui::GetStyle().WindowPadding.x) << frame;
      }
    }
  i18n::LANG = i18n::Lang::En;
}

}  // namespace

// An export onto the file an open document holds is refused, whether its
// name was typed in the panel or the dialog's folder holds it: that document
// would show one sound and its file hold another.
TEST_F(Run, OntoTheFileOfAnOpenDocumentIsRefused) {
  const std::string held = out + "/held.wav";
  ASSERT_TRUE(audio::write_wav_samples(tone(1, 4410, 44100), held, audio::WavSample::I16).ok());
  const std::string bytes = bytes_of(held);
  a->prefs.convert_opened = false;
  a->open_path(held);
  a->poll_work(true);
  ASSERT_EQ(a->docs.size(), 1u);
  const uint64_t take = add_doc("take.wav", tone(2, 4410, 44100));
  for (bool in_folder : {false, true}) {
    SCOPED_TRACE(in_folder ? "the dialog's folder" : "the save panel");
    a->dialog.reset();
    a->exports.name = "held";
    if (in_folder) {
      a->exports.dir = out;
      press(0);  // "Replace the file?" Yes
    } else {
      a->exports.dir.reset();
      choose(out + "/held.wav");
      press(0);
    }
    run(Export{fmt_of(export_::Format::Wav), take, false});
    a->poll_work(true);
    EXPECT_EQ(bytes_of(held), bytes);
    EXPECT_EQ(message().rfind(held + "\nThis file is open as another document: “held.wav”.", 0), 0u) << message();
  }
}
