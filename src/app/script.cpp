// The screenshot mode and the command-line flags run once on the second frame.
#include <algorithm>
#include <array>
#include <cstdio>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "platform/audio_io.h"
#include "gui/screenshot.h"
#include "app/app.h"
#include "app/main_args.h"
#include "view/editor_view.h"
#include "view/timeline.h"
#include "speech/beats.h"
#include "speech/translate.h"
#include "speech/vad.h"

void QuillonApp::screenshot_step(gui::window::Frame& f) {
  gui::screenshot::Shot s;
  s.path = *script.screenshot;
  s.slot = script.shot;
  s.exit_on_timeout = script.screenshot_exits;
  // A picture of long work: taken while its window shows a bar that has moved.
  const bool of_work = has_arg("--shot-while-working");
  // Otherwise the scripted work runs to its end first, and the picture shows what
  // it left; the frames counted to the capture start from there.
  if (!of_work && host.frame >= 2 && (long_work.work || !script.script_queue.empty())) {
    script.script_done_frame = host.frame;
    f.request_repaint_after(0.1);
    return;
  }
  if (script.script_done_frame) {
    s.capture_frame = std::max<uint64_t>(s.capture_frame, script.script_done_frame + 10);
    s.timeout_frame = s.capture_frame + (s.timeout_frame - 120);
  }
  if (of_work) {
    float done = 0;
    if (long_work.work) {
      std::lock_guard lk(long_work.work->job->mu);
      done = long_work.work->job->progress;
    }
    s.capture_frame = done > 0.01f || preview_pending() ? host.frame : UINT64_MAX;
  }
  // A plug-in's own interface is a window of its own over ours: laid over the capture.
  auto compose = [&](pngfile::Rgba& px) {
    if (!effects.plugin_ui) return;
    auto rect = plugin_view::view_rect();
    if (!rect) return;
    if (auto snap = effects.plugin_ui->snapshot()) plugin_view::compose(px, *snap, *rect, f.pixels_per_point());
  };
  switch (gui::screenshot::step(f, s, host.frame, compose)) {
    case gui::screenshot::Outcome::Pending: return;
    case gui::screenshot::Outcome::Saved: script.exit_status = 0; break;
    case gui::screenshot::Outcome::Failed:
    case gui::screenshot::Outcome::TimedOut: script.exit_status = 1; break;
  }
  // The run ends here; the close asked for by the step is not questioned.
  script.screenshot.reset();
}

namespace app {

// --gen's tab: an unsigned decimal with an optional leading "+"; anything else is 0.
size_t gen_tab(const std::optional<std::string>& arg) {
  if (!arg) return 0;
  std::string_view t = *arg;
  if (t.starts_with('+')) t.remove_prefix(1);
  size_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return 0;
  return n;
}

}  // namespace app

// The windows and dialogs the flags open before any document.
void QuillonApp::scripted_windows() {
  if (has_arg("--fx")) {
    const std::string name = arg_after("--fx").value_or("");
    open_fx(fx_ui::named_fx(name, prefs.normalize_db).value_or(fx_ui::FxWin::filter(dsp::FilterKind::LowPass)));
    // The dynamics units open over the filter window, which stays when the unit is missing.
    for (size_t row = 0; row < 3; ++row)
      if (name == std::array{"adyn", "apeak", "amulti"}[row]) open_dynamics_unit(row);
    if (has_arg("--wave")) preview.show_before_after = true;
  }
  if (has_arg("--manual")) {
    tools.manual = manual::Manual::default_();
    if (auto next = arg_after("--manual"); next && (next->size() < 2 || !next->starts_with("--"))) {
      tools.manual->search = *next;
      tools.manual->find();
    }
  }
  if (has_arg("--about")) set_dialog(app::dlg::About{});
  // What these flags show is the scan's result.
  // A scripted picture runs a scan only when it shows it (see new_): then it waits.
  if (has_arg("--manage-plugins") || has_arg("--plugin") || script.screenshot) poll_plugin_scan(true);
  if (has_arg("--manage-plugins")) set_dialog(app::dlg::ManagePlugins{});
  if (auto m = arg_after("--menu")) layout.open_menu = *m;
}

// The files named on the command line: read behind the progress window when
// opening them is all there is to do, else at once.
void QuillonApp::scripted_open() {
  // Files to open and nothing else to do: read behind the progress window. Flags
  // that work on the document, and captures, need it open first.
  std::vector<std::string> files;
  if (auto path = arg_after("--open")) files.push_back(*path);
  // A file manager's "Open With" hands the files over as plain arguments.
  if (host.argv.size() > 1)
    for (std::string& path : app::scan_args(std::vector<std::string>(host.argv.begin() + 1, host.argv.end())).files)
      files.push_back(std::move(path));
  const auto options = host.argv.empty() ? host.argv.end() : std::find(host.argv.begin() + 1, host.argv.end(), "--");
  const size_t flags = size_t(std::count_if(host.argv.empty() ? host.argv.end() : host.argv.begin() + 1, options, [](const std::string& s) {
    return s.size() >= 2 && s.starts_with("--");
  }));
  const bool only_open = !script.screenshot && flags == (arg_after("--open") ? 1u : 0u);
  if (only_open)
    open_paths(std::move(files));
  else
    for (const std::string& path : files) open_path(path);
}

// The flags that work on the open document: analysis, beats, looping, recording.
void QuillonApp::scripted_doc_steps() {
  if (has_arg("--stats")) open_stats();
  if (has_arg("--fft")) open_fft();
  if (has_arg("--beats-mark")) beats_mark_all();
  if (has_arg("--beats")) {
    if (current())
      open_beats_for_doc(cur);
    else
      fmt::print(stderr, "--beats: no document is open\n");
  }
  if (has_arg("--credits")) tools.show_credits = true;
  if (has_arg("--loop-test")) {
    playback.looping = true;
    if (editor::Doc* d = current()) {
      const size_t r = d->buf.rate;
      d->sel = editor::FrameRange{r, r + r / 5};
    }
    start_play();
  }
  if (has_arg("--record")) {
    // Headless runs have no microphone: the null input speaks in bursts instead.
    if (platform::audio_io::backend() == platform::audio_io::Backend::Null) {
      platform::audio_io::NullSetup s = platform::audio_io::null_default();
      s.signal = [](float* buf, size_t n, uint16_t ch, uint64_t first) {
        for (size_t k = 0; k < n; k++) {
          const double t = double(first + k) / 48000.0;
          const double syllable = std::max(0.0, std::sin(t * 2 * M_PI * 2.5)) * (0.55 + 0.35 * std::sin(t * 1.3));
          const float v = float(syllable * (0.6 * std::sin(t * 2 * M_PI * 180) + 0.3 * std::sin(t * 2 * M_PI * 540)));
          for (uint16_t c = 0; c < ch; c++) buf[k * ch + c] = v;
        }
      };
      platform::audio_io::set_null(std::move(s));
    }
    toggle_record();
  }
}

// The speech flags: demonstrations, dialogs and model downloads.
void QuillonApp::scripted_speech() {
  if (has_arg("--stems")) demo_stems();
  if (has_arg("--transcript")) demo_transcript();
  if (has_arg("--translation-languages")) translate::open_settings(speech.transcript ? speech.transcript->language : "");
  if (has_arg("--transcribe")) open_transcribe_new(cur);
  if (has_arg("--speech-models")) speech.speech_dlg = fx_app::speech_dlg::Models{};
  if (auto file = arg_after("--download")) {
    // As the model's Download button does.
    fx_app::SpeechRequests rq;
    rq.download_vad = *file == vad::MODEL_FILE;
    for (auto m : {speech::WhisperModel::Tiny, speech::WhisperModel::Base, speech::WhisperModel::Small})
      if (*file == speech::file_name(m)) rq.download = m;
    if (rq.download_vad || rq.download)
      speech_requests(rq, std::exchange(speech.speech_dlg, std::nullopt), true);
    else
      fmt::print(stderr, "--download: no model file {}\n", *file);
  }
  if (has_arg("--vad")) {
    open_vad(0);
    if (has_arg("--silences")) demo_silences();
  }
}

// The plug-in, effect, format, generator, Preferences and export windows.
void QuillonApp::scripted_dialogs() {
  if (has_arg("--plugin")) {
    const std::string name = arg_after("--plugin").value_or("");
    auto it = std::find_if(plugin_list.plugins.begin(), plugin_list.plugins.end(), [&](const plugins::PluginInfo& p) { return p.name == name; });
    if (it == plugin_list.plugins.end()) {
      fmt::print(stderr, "plugin not found: {}\n", name);
    } else {
      effects.view_error.reset();
      open_plugin(size_t(it - plugin_list.plugins.begin()));
      if (effects.plugin_ui)
        fmt::print(stderr, "plugin window: open (own interface: {})\n", effects.plugin_ui->custom);
      else if (effects.view_error)
        fmt::print(stderr, "plugin window: not opened: {}\n", *effects.view_error);
      else
        fmt::print(stderr, "plugin window: plain controls\n");
    }
  }
  if (has_arg("--preview") && effects.fx_win) toggle_preview(fx_app::preview::Win{*effects.fx_win});
  if (has_arg("--clip-menu")) multitrack::open_clip_menu();
  if (has_arg("--new-file")) new_doc();
  if (has_arg("--wave-menu")) editor::open_wave_menu();
  if (has_arg("--range")) {
    const size_t r = project.rate;
    project.range = multitrack::Range{1, 4 * r, 7 * r};
  }
  if (has_arg("--format")) {
    if (!docs.empty())
      set_dialog(app::dlg::ChangeFormat{docs[0].id, docs[0].buf.rate, docs[0].bits});
    else
      set_dialog(app::dlg::ChangeFormat{0, 44100, 16});
  }
  if (has_arg("--pitch")) open_builtin_unit("Pitch Shifter");
  if (has_arg("--newpitch")) open_builtin_unit("Pitch Shifter HQ");
  if (has_arg("--gen")) effects.gen_win = gen_ui::defaults(gen_ui::GenTab(std::min<size_t>(app::gen_tab(arg_after("--gen")), 255)));
  if (has_arg("--prefs")) {
    open_prefs();
    // An optional tab number; Key Bindings without one.
    const std::optional<std::string> tab = arg_after("--prefs");
    asks.prefs_tab = tab && tab->size() == 1 && (*tab)[0] >= '0' && (*tab)[0] <= '3' ? app::PrefsTab((*tab)[0] - '0')
                                                                              : app::PrefsTab::KeyBindings;
  }
  if (has_arg("--export")) {
    if (current())
      export_doc(cur);
    else
      fmt::print(stderr, "--export: no document is open\n");
  }
}

// The long work the flags ask for, each step once the one before has ended.
void QuillonApp::scripted_work() {
  // Long work started from the command line, shown behind its progress window:
  // each step starts once the work before it (an opening, the effect) has ended.
  if (has_arg("--apply"))
    script.script_queue.push_back([](QuillonApp& a) {
      if (!a.effects.fx_win || !a.current()) return;
      const fx_ui::FxWin s = *a.effects.fx_win;
      a.effects.fx_win.reset();
      if (Status st = a.apply_fxwin(s); !st) a.message(st.error());
    });
  if (auto to = arg_after("--export-to"))
    script.script_queue.push_back([to = *to](QuillonApp& a) {
      if (!a.current()) return;
      const std::filesystem::path p(to);
      app::dlg::Export e;
      e.target = a.current()->id;
      const std::string ext = p.extension().string();
      e.settings.format = ext == ".mp3" ? export_::Format::Mp3 : ext == ".ogg" ? export_::Format::Ogg : export_::Format::Wav;
      a.exports.dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
      a.exports.name = p.stem().string();
      a.run_export(e);
    });
  while (!long_work.work && !script.script_queue.empty()) {
    auto step = std::move(script.script_queue.front());
    script.script_queue.pop_front();
    step(*this);
  }
}

void QuillonApp::scripted_flags() {
  scripted_windows();
  scripted_open();
  scripted_doc_steps();
  scripted_speech();
  scripted_dialogs();
  scripted_work();
  std::fflush(stderr);
}

void QuillonApp::demo_stems() {
  if (!docs.empty()) {
    static constexpr const char* PARTS[] = {"vocals", "drums", "bass", "other"};
    const audio::Buffer song = docs[0].buf;
    speech.stem_docs.clear();
    for (uint8_t k = 0; k < 4; ++k) {
      const size_t at = new_file_doc(fmt::format("Demo melody - {}.wav", PARTS[k]), song);
      docs[at].stem = editor::Stem(k + 1);
      speech.stem_docs.push_back(docs[at].id);
    }
  }
  open_separation(0);
  if (has_arg("--multitrack")) {
    stems_to_new_session();
    speech.speech_dlg.reset();
  }
}

void QuillonApp::beats_mark_all() {
  for (editor::Doc& d : docs) {
    auto found = beats::detect(d.buf, 0, d.len(), std::nullopt, 4);
    if (!found) continue;
    d.push_marks_undo("Detect Beats");
    d.tempo = found->tempo;
    d.beats_per_bar = 4;
    d.beats = std::move(found->beats);
    d.dirty = true;
  }
  struct Item {
    uint64_t id;
    audio::Buffer sound;
    size_t offset, len;
  };
  std::vector<Item> items;
  for (const multitrack::Track& t : project.tracks)
    for (const multitrack::Clip& c : t.clips)
      if (c.source) items.push_back({c.id, c.source->buf, c.offset, c.len});
  for (const Item& it : items)
    if (auto found = beats::detect(it.sound, it.offset, it.offset + it.len, std::nullopt, 4))
      project.set_clip_beats(it.id, found->tempo, found->beats, project.rate);
}
