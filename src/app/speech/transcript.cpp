// The application's side of transcripts: copying a selection to a new document.
#include <fmt/format.h>

#include <algorithm>

#include "base/paths.h"
#include "base/i18n.h"
#include "core/wave_time.h"
#include <cmath>

#include <imgui.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "base/fileio.h"
#include "app/app.h"
#include "fx/fx_app.h"
#include "gui/second_window.h"
#include "shell/theme.h"
#include "speech/diarize.h"
#include "speech_ui/transcript_window.h"
#include "speech/translate.h"
#include "view/widgets.h"

// Copies the editor selection into a new document, runs the transcript window each frame and
// carries out what the user asked for in it. The transcript is held in speech.transcript.
// transcript_window() takes it out, matches it to its document, draws it and passes it with the
// collected requests to transcript_requests(), which puts it back. A drawing pass only fills a
// Pass; documents, playback and the current index change afterwards. The rest handles the
// translation languages window, writes transcript text to a file and builds a sample transcript.
std::optional<size_t> QuillonApp::selection_to_new_file() {
  const editor::Doc* d = current();
  if (!d) return std::nullopt;
  const std::optional<editor::FrameRange> sel = d->selection();
  if (!sel || sel->first >= sel->second) return std::nullopt;
  std::string stem = paths::stem(d->name);
  if (stem.empty()) stem = d->name;
  // The start in seconds goes into the name: a selection from sample 96000 at 48000 Hz gives 2.0.
  // The max() keeps a rate of zero from dividing by zero.
  const double at = double(sel->first) / double(std::max<uint32_t>(d->buf.rate, 1));
  const std::string name =
      fmt::format("{} ({} {}).wav", stem, i18n::tr("part at"), wave::fmt_short(at));
  const size_t n = d->len();
  // Both ends are clamped to the document length, so a selection reaching past the end copies only
  // what exists.
  editor::Doc made(name, d->buf.slice(std::min(sel->first, n), std::min(sel->second, n)));
  made.dirty = true;
  // Growing docs can move its elements in memory, so nothing may use d, or any reference into
  // docs, after this push.
  docs.push_back(std::move(made));
  cur = docs.size() - 1;
  sessions.multitrack = false;
  status = i18n::tr("Selection copied to a new file");
  return cur;
}

// ---------------------------------------------------------------- the transcript window

namespace {

const std::string TRANSCRIPT_WINDOW = "qu_transcript";

// The transcribed document's index this frame: found by its id, since closing an
// earlier document moves the index; none once it is closed.
std::optional<size_t> resolve_doc(const std::vector<editor::Doc>& docs, transcript::Transcript& t) {
  // An id of 0 means the transcript has no id to search for, so the stored index is used, provided
  // it is still in range.
  if (t.doc_id == 0) return t.doc < docs.size() ? std::optional<size_t>(t.doc) : std::nullopt;
  for (size_t i = 0; i < docs.size(); ++i)
    if (docs[i].id == t.doc_id) {
      // The index is written back so that t.doc stays right for other readers after documents have
      // shifted.
      t.doc = i;
      return i;
    }
  return std::nullopt;
}

}  // namespace

void QuillonApp::transcript_window() {
  // A null host, as in screenshot mode, sends the drawing to the main window branch below.
  gui::window::Host* host = layout.ui_frame && !script.screenshot_mode ? layout.ui_frame->host() : nullptr;
  // Ownership moves to a local for the whole pass, so speech.transcript is null while the body
  // runs. A path that should keep the transcript must move it back before returning.
  std::unique_ptr<transcript::Transcript> t = std::move(speech.transcript);
  if (!t) {
    if (host) host->close_second(TRANSCRIPT_WINDOW);
    return;
  }
  // Polled before the open test, so a closed transcript that is still held is polled as well.
  t->poll();
  if (!t->open) {
    if (host) host->close_second(TRANSCRIPT_WINDOW);
    speech.transcript = std::move(t);
    return;
  }
  // Asks for another frame soon, so that a running translation gets polled without any user input.
  if (t->translation_job && layout.ui_frame) layout.ui_frame->request_repaint_after(0.15);
  if (t->query != t->last_query) t->find_hits();
  const std::optional<size_t> doc = resolve_doc(docs, *t);
  // The document's selection is turned into the transcript's frame type, and covered_words() then
  // maps it to the words to mark.
  std::optional<transcript::Frames> doc_sel;
  if (doc && docs[*doc].sel) doc_sel = transcript::Frames(docs[*doc].sel->first, docs[*doc].sel->second);
  std::optional<std::pair<size_t, size_t>> marked;
  if (doc_sel) marked = t->covered_words(doc_sel->first, doc_sel->second);
  std::optional<uint64_t> play_pos;
  // The position is passed on only while the editor is playing this very document; sound from
  // another one must not move the playing word.
  if (doc && playback.playing == app::Playing::Editor && playback.playing_doc == *doc && engine.is_playing()) {
    // A negative position is raised to zero first, because converting a negative double to an
    // unsigned integer is undefined.
    play_pos = uint64_t(std::max(engine.pos(), 0.0));
    if (layout.ui_frame) layout.ui_frame->request_repaint_after(0.06);  // the playing word follows the sound
  }

  transcript::Pass p;
  const std::string title = fmt::format("{} — {}", i18n::tr("Transcript"), t->name);
  gui::window::Second* own = nullptr;
  if (host) {
    gui::window::SecondOptions o;
    o.title = title;
    // This may still leave own null, in which case the main window branch draws the transcript.
    own = host->second(TRANSCRIPT_WINDOW, o);
  }
  if (own) {
    own->set_title(title);
    own->set_floating(t->keep_on_top);
    // Read before the frame but stored in p after it, since the body's result replaces p as a
    // whole.
    const bool close = own->take_close();
    const prefs::Theme shown = theme::resolve(prefs.appearance, theme::system_scheme());
    own->frame(
        [&] {
          const ImGuiIO& io = ImGui::GetIO();
          // The ImGui window covers the entire system window, with no rounding or border, so the
          // two look like one.
          ImGui::SetNextWindowPos({0, 0});
          ImGui::SetNextWindowSize(io.DisplaySize);
          constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                             ImGuiWindowFlags_NoSavedSettings |
                                             ImGuiWindowFlags_NoBringToFrontOnFocus;
          ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {12, 10});
          ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
          ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
          // The body assigns p, so the space key is looked at after it; set earlier, play_toggle
          // would be overwritten. End() is needed whatever Begin() returns.
          if (ImGui::Begin("##qu_transcript", nullptr, flags)) p = transcript::body(*t, doc_sel, marked, play_pos);
          ImGui::End();
          // The count must match the three style pushes above.
          ImGui::PopStyleVar(3);
          // From the events: a quick tap may press and release within one frame.
          if (!io.WantTextInput)
            for (const gui::window::KeyEvent& e : own->key_events())
              if (e.kind == gui::window::KeyEvent::Press && e.key == GLFW_KEY_SPACE && e.mods == 0)
                p.play_toggle = true;
        },
        [&](ImDrawData* dd) { theme::apply(dd, shown); });
    p.close_requested = close;
  } else {
    // In the main window: screenshots show it there, and so does a system that
    // cannot open a second window.
    ImGui::SetNextWindowSize({720, 660}, ImGuiCond_FirstUseEver);
    bool shown = true;
    // ImGui takes the identity from the part after ###, so the window keeps its place and size
    // when the translated title changes.
    const std::string id = std::string(i18n::tr("Transcript")) + "###transcriptwin";
    if (widgets::begin_window(id.c_str(), &shown)) {
      ImGui::Dummy({680, 0});
      p = transcript::body(*t, doc_sel, marked, play_pos);
      // Pads short content to a height of 560: with the cursor at 400, the filler is 160 high.
      ImGui::Dummy({0, std::max(0.0f, 560 - ImGui::GetCursorPosY())});
    }
    ImGui::End();
    if (!shown) p.close_requested = true;
  }
  if (p.relayout && layout.ui_frame) layout.ui_frame->request_repaint();
  transcript_requests(std::move(t), doc, p);
}

// Carries out one pass's requests in a fixed order: selection, playback, action, save, close. The
// selection comes first so that an action in the same pass works on the new range. Owns t until
// the last line hands it back.
void QuillonApp::transcript_requests(std::unique_ptr<transcript::Transcript> t, std::optional<size_t> doc,
                                     transcript::Pass& p) {
  auto to_editor = [&](size_t d) {
    cur = d;
    sessions.multitrack = false;
  };
  if (p.select_request && doc) {
    // Editor playback is stopped before the selection and cursor under it change.
    if (playback.playing == app::Playing::Editor) stop();
    editor::Doc& d = docs[*doc];
    const uint64_t n = d.len();
    // The end is clamped to the document and the start to the end, so the range can't be reversed.
    // In a document of 1000 samples, a request for 1200 to 1500 becomes 1000 to 1000.
    const uint64_t end = std::min<uint64_t>(p.select_request->second, n);
    const uint64_t start = std::min<uint64_t>(p.select_request->first, end);
    d.sel = editor::FrameRange(size_t(start), size_t(end));
    d.cursor = size_t(start);
    editor::View& v = view_of(d);
    // The view scrolls only if the range isn't wholly visible, leaving a tenth of the span before
    // it. At 1000 pixels and 50 samples per pixel the span is 50000, so a start at 200000 puts the
    // view at 195000.
    const double span = std::max(double(layout.view_width), 100.0) * v.samples_per_px;
    if (double(start) < v.view_start || double(end) > v.view_start + span)
      v.view_start = std::max(double(start) - 0.1 * span, 0.0);
    to_editor(*doc);
  }
  if (p.play_toggle && doc) {
    // The current document is switched only when nothing is sounding, so a toggle that pauses
    // leaves it alone.
    if (*doc != cur && (playback.playing == app::Playing::Nothing || !engine.is_playing())) cur = *doc;
    sessions.multitrack = false;
    if (playback.playing != app::Playing::Nothing && engine.is_playing()) pause();
    else start_play();
  }
  if (p.action) {
    if (doc) to_editor(*doc);
    const std::string& a = *p.action;
    if (a == "new") {
      selection_to_new_file();
    } else if (a == "play") {
      // Stopping first makes this start afresh, where the toggle above would pause.
      stop();
      start_play();
    } else if (a == "copy") {
      copy();
    } else if (a == "multi") {
      send_to_multi(true);
    } else if (a == "delete") {
      delete_();
      status = i18n::tr("Part deleted — the word times after it have moved");
    } else if (a == "copied") {
      status = i18n::tr("Text copied");
    } else if (a == "copied_tr") {
      status = i18n::tr("Translation copied");
    } else if (a == "redo") {
      // The transcript goes (it is not put back); so do the kept ones of the sound.
      open_transcribe_new(doc.value_or(cur));
      // Leaving here skips the hand-back at the end, so t is destroyed on return.
      return;
    } else if (a == "speakers" && doc) {
      const editor::Doc& d = docs[*doc];
      std::vector<std::pair<double, double>> times;
      for (const speech::Segment& s : t->segments) times.emplace_back(s.start, s.end);
      // The stretch runs to one second past the last segment. With a last end of 12.5 s, a rate of
      // 48000 and a start at 96000, it ends at 96000 + 648000 = 744000, clamped to the document
      // length.
      const double secs = t->segments.empty() ? 1.0 : t->segments.back().end + 1.0;
      const uint64_t e = t->start + uint64_t(std::floor(std::max(secs, 0.0) * double(t->rate)));
      const size_t end = size_t(std::min<uint64_t>(d.len(), e));
      // The slice begins at the transcript's own start, because segment times count from there and
      // not from the start of the document.
      const audio::Buffer part = d.buf.slice(std::min<size_t>(end, size_t(t->start)), end);
      std::vector<unsigned> of = diarize::detect(part, times, unsigned(t->speaker_count));
      t->set_speakers(std::vector<size_t>(of.begin(), of.end()));
      status = fmt::format("{} {}", t->speakers.size(), i18n::tr("speakers found"));
    }
  }
  if (p.save_request) {
    platform::panels::Request r;
    r.kind = platform::panels::Kind::Save;
    r.name = p.save_request->file_name;
    r.filters = {{p.save_request->type, {p.save_request->type}}};
    // The text is kept for the panel's answer only if the request was accepted. The filters hold
    // their own copy of the type, so moving it into ask.ext is fine.
    if (ask_file(std::move(r))) {
      app::PanelAsk& ask = asks.panel_ask.emplace();
      ask.kind = app::PanelAsk::Kind::Transcript;
      ask.text = std::move(p.save_request->text);
      ask.ext = std::move(p.save_request->type);
    }
  }
  // Closing only clears the flag: the transcript is kept, and the next transcript_window() call
  // closes the second window.
  if (p.close_clicked || p.close_requested) t->open = false;
  speech.transcript = std::move(t);
}

void QuillonApp::translation_languages_window() {
  // A request opens the window with fresh state, replacing one already open. An empty or "auto"
  // language leaves the default source in place.
  if (std::optional<std::string> from = translate::take_settings_request()) {
    speech.translation_languages.emplace();
    if (!from->empty() && *from != "auto") speech.translation_languages->source = *from;
  }
  if (speech.translation_languages && !translation_languages::draw(*speech.translation_languages)) speech.translation_languages.reset();
}

void QuillonApp::write_transcript(const std::string& path, const std::string& text) {
  if (Status s = fileio::write_file(path, text); s.ok())
    status = i18n::labelled(i18n::tr("Saved"), path);
  else
    message(s.error());
}

void QuillonApp::demo_transcript() {
  editor::Doc* d = current();
  if (!d) return;
  const uint32_t r = d->buf.rate;
  // The same three sentences in the languages whose scripts the window must show
  // (the Arabic one holds a Latin name and a number, which read left to right).
  struct Demo {
    const char* lang;
    const char* lines[3];
  };
  static const Demo DEMOS[] = {
      {"en",
       {"Welcome to this short demonstration of the transcript window.", "Click any word to select it in the waveform.",
        "Then copy it, change its volume, or send it to the multitrack."}},
      {"ru",
       {"Добро пожаловать в короткую демонстрацию окна расшифровки.",
        "Щёлкните по любому слову, чтобы выделить его на волне.",
        "Затем скопируйте его, измените громкость или отправьте в мультитрек."}},
      {"ja",
       {"文字起こしウィンドウの 短い デモへ ようこそ。", "単語を クリックすると 波形で 選択されます。",
        "それから コピーしたり 音量を 変えたり マルチトラックへ 送ったり できます。"}},
      {"ar",
       {"مرحبا بكم في Quillon 2026 وهذا عرض قصير لنافذة النص.", "انقر على أي كلمة لتحديدها في الموجة.",
        "ثم انسخها أو غيّر مستواها أو أرسلها إلى المسارات المتعددة."}},
  };
  // A language that matches no entry falls back to English, the first one.
  const std::string want = arg_after("--transcript-lang").value_or("en");
  const Demo* demo = &DEMOS[0];
  for (const Demo& m : DEMOS)
    if (want == m.lang) demo = &m;
  std::vector<speech::Segment> segs;
  double at = 0;
  for (const char* text : demo->lines) {
    segs.push_back(demo_transcript(text, at));
    // Sentences start 4.2 s apart, at 0, 4.2 and 8.4.
    at += 4.2;
  }
  auto t = std::make_unique<transcript::Transcript>(
      transcript::Transcript::new_(d->name, cur, 0, r, std::move(segs), demo->lang));
  // With the id set, resolve_doc() finds the document even after its index has changed.
  t->doc_id = d->id;
  t->key = fx_app::doc_key(*d);
  // One translated line for each of the three sentences, in the same order.
  t->translation.emplace("fr", std::vector<std::string>{
                                   "Bienvenue dans cette courte démonstration de la fenêtre de transcription.",
                                   "Cliquez sur un mot pour le sélectionner dans la forme d'onde.",
                                   "Copiez-le ensuite, changez son volume ou envoyez-le au multipiste."});
  speech.transcript = std::move(t);
  // Selects 4.2 s to 5.88 s, from the start of the second sentence, so the window has marked words
  // to show.
  d->sel = editor::FrameRange{size_t(4.2 * r), size_t(5.88 * r)};
}
