#include "app/app.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/ranges.h>

#include "base/fileio.h"
#include "base/i18n.h"
#include "platform/wake.h"
#include "app/meter.h"
#include "view/widgets.h"

namespace app {

bool StartArgs::has(std::string_view flag) const {
  return std::find(argv.begin(), argv.end(), flag) != argv.end();
}

}  // namespace app

namespace {

// Everything after "--" is a file, whatever its name.
std::vector<std::string>::const_iterator options_end(const std::vector<std::string>& argv) {
  return std::find(argv.begin(), argv.end(), "--");
}

}  // namespace

bool QuillonApp::has_arg(std::string_view flag) const {
  const auto end = options_end(host.argv);
  return std::find(host.argv.begin(), end, flag) != end;
}

std::optional<std::string> QuillonApp::arg_after(std::string_view flag) const {
  const auto end = options_end(host.argv);
  auto it = std::find(host.argv.begin(), end, flag);
  if (it == end || it + 1 == host.argv.end()) return std::nullopt;
  return *(it + 1);
}

namespace {

constexpr uint32_t DEMO_RATE = 44100;

void build_demo(QuillonApp& a) {
  editor::Doc melody("Demo melody.wav", audio::demo("melody", DEMO_RATE, 16.0f));
  melody.sel = editor::FrameRange{176400, 308700};
  melody.cursor = 176400;
  editor::Doc bass("Bass loop.wav", audio::demo("bass", DEMO_RATE, 8.0f));

  a.project = multitrack::demo_session(melody.buf, bass.buf);
  a.sessions.timeline_view = {};
  a.docs.push_back(std::move(melody));
  a.docs.push_back(std::move(bass));
}

}  // namespace

std::unique_ptr<QuillonApp> QuillonApp::new_(const app::StartArgs& args, std::optional<float>* zoom) {
  auto a = std::make_unique<QuillonApp>();
  a->host.argv = args.argv;
  a->script.screenshot = args.screenshot;
  a->sessions.multitrack = args.multitrack;
  if (args.clock) a->host.clock = args.clock;
  // Always the dark look; the light theme is a recolouring of it.
  if (ImGui::GetCurrentContext()) {
    ImGui::StyleColorsDark();
    widgets::setup_style(ImGui::GetStyle());
  }
  // What saves cut short by a kill left behind goes, before anything is written.
  fileio::remove_stale_parts(int64_t(std::time(nullptr)));
  a->prefs = prefs::Prefs::load();
  // Command-line look and language hold for this run only; nothing is saved.
  if (a->has_arg("--light")) a->prefs.appearance = prefs::Theme::Light;
  if (a->has_arg("--fr")) a->prefs.language = prefs::Lang::Fr;
  i18n::LANG = a->prefs.language == prefs::Lang::Fr ? i18n::Lang::Fr : i18n::Lang::En;
  prefs::publish(a->prefs);
  // Files a cut-short save wrote in place are put back, or the user told where their copy is.
  if (const std::vector<std::string> put_back = fileio::recover_in_place(); !put_back.empty())
    a->message(fmt::format("{}", fmt::join(put_back, "\n\n")));
  if (zoom) *zoom = std::fabs(a->prefs.font_scale - 1.0f) > 0.01f ? std::optional(a->prefs.font_scale) : std::nullopt;

  if (a->has_arg("--demo")) {
    build_demo(*a);
  } else {
    a->project = multitrack::Project::empty(a->prefs.session_rate, uint16_t(a->prefs.session_channels),
                                            a->prefs.session_bits);
    a->sessions.timeline_view = {};
    a->project.add_track("Track 1");
    a->project.add_track("Track 2");
    a->project.mix_changed = true;
  }
  // A panel answered by another program shows its result without waiting for input.
  a->asks.panels.set_wake(platform::wake::now);
  a->engine.out_name = a->prefs.output_device;
  a->engine.in_name = a->prefs.input_device;
  if (a->has_arg("--spectral")) a->layout.view_mode = 1;
  a->status = "Ready";
  // The window does not wait for the plug-in folders: the menus fill in when the scan ends.
  a->plugin_list.plugins = plugins::builtin_list();
  // A scripted picture scans only when it shows the scan's result, so that what it
  // shows never depends on how far a scan got by the capture frame.
  const bool shows_plugins = a->has_arg("--plugin") || a->has_arg("--manage-plugins") || a->has_arg("--menu");
  // Neither it nor the sound device holds up the first frame (see `logic`).
  if (!a->script.screenshot || shows_plugins) a->start_plugin_scan(args.scan, true);

  const bool any_flag = std::any_of(a->host.argv.cbegin(), options_end(a->host.argv),
                                    [](const std::string& s) { return s.size() >= 2 && s.starts_with("--"); });
  if (!a->script.screenshot && a->prefs.check_updates && !any_flag) a->start_update_check(false);

  const auto now = a->host.clock();
  a->preview.at = now;
  a->preview.before_after_at = now;
  a->autosaves.last_autosave = now;
  return a;
}

void QuillonApp::start_update_check(bool manual) {
  update_check.manual = manual;
  update_check.slot = update::check();
}

void QuillonApp::check_updates_now() {
  status = "Checking for updates…";
  // One check at a time: the one running answers as this one would.
  if (update_check.slot)
    update_check.manual = true;
  else
    start_update_check(true);
}

// ---------------------------------------------------------------- per-frame logic

void QuillonApp::request_close() { host.close_window = true; }

void QuillonApp::logic(gui::window::Frame& f) {
  ++host.frame;
  // The first frame is on screen: the start-up scan begins, and the device opens
  // while the user looks, so the first Play sounds at once.
  if (host.frame == 2) {
    if (plugin_list.plugin_scan) poll_plugin_scan(false);
    if (!script.screenshot) engine.warm_up();
  }
  if (host.close_window) {
    host.close_window = false;
    f.request_close();
  }

  // Closing while long work runs stops the work first and closes once it has
  // ended; work that does not end within two seconds does not hold the close.
  if (f.close_requested() && long_work.work && !script.screenshot_mode) {
    if (!long_work.quit_after_work) {
      long_work.quit_after_work = host.clock();
      stop_work();
    }
    const bool waited = *long_work.quit_after_work == app::Clock::time_point::min() ||
                        host.clock() - *long_work.quit_after_work >= std::chrono::seconds(2);
    if (!waited) f.cancel_close();
  }
  // A close with unsaved work becomes the save question. In the screenshot mode the
  // run ends with the capture and saves nothing.
  if (f.close_requested() && !host.may_close && !script.screenshot_mode && !unsaved().empty()) {
    f.cancel_close();
    set_dialog(app::dlg::Quit{});
  }

  if (script.screenshot_mode && script.screenshot) screenshot_step(f);

  if (speech.job) poll_job();
  if (long_work.work && poll_work(false)) {
    long_work.work_closed_at = host.clock();
    if (long_work.quit_after_work) host.close_window = true;
  }
  // A click that lands as the progress window goes, or just after, before the user
  // can have seen it go, was meant for the window: it reaches nothing under it, as
  // the clicks made during the work do not.
  if (long_work.work_closed_at && host.clock() - *long_work.work_closed_at < app::WORK_CLOSE_HOLD) f.hold_buttons();
  // Once, at the end of the two seconds; the close then goes through.
  if (long_work.quit_after_work && long_work.work && *long_work.quit_after_work != app::Clock::time_point::min() &&
      host.clock() - *long_work.quit_after_work >= std::chrono::seconds(2)) {
    long_work.quit_after_work = app::Clock::time_point::min();
    host.close_window = true;
  }
  if (!long_work.work) long_work.quit_after_work.reset();
  // While work runs its thread wakes the loop when the bar has moved a visible
  // step (at most 10 times a second), and its end wakes it; a quit waiting on
  // work that has stopped moving still needs its two seconds counted.
  if (long_work.work && long_work.quit_after_work) f.request_repaint_after(0.25);
  if (update_check.slot) poll_update();
  poll_previews(false);  // a render's end wakes the loop
  // A scan waiting for the first frame begins with the next one, at once.
  if (plugin_list.plugin_scan && !poll_plugin_scan(false)) host.frame == 1 ? f.request_repaint() : f.request_repaint_after(0.2);
  if (!dialog && update_check.found) {
    set_dialog(app::dlg::Update{std::move(*update_check.found)});
    update_check.found.reset();
  }
  poll_panels();
  autosave(f.pointer_down());

  if (prefs.autosave != prefs::Autosave::Off) f.request_repaint_after(5.0);
  // A model file being checked changes the speech window when its checksum is known.
  if (speech.job || speech::model_checks_running()) f.request_repaint_after(0.2);

  if (host.frame == 2) scripted_flags();
  // A plug-in's window closed by script, for a picture of the window it leaves.
  if (host.frame == 62 && has_arg("--close-plugin")) effects.fx_win.reset();
  // A value moved in our controls, for a picture of the plug-in's own interface following it.
  if (host.frame == 30)
    if (auto set = arg_after("--plugin-param"))
      if (auto* plug = effects.fx_win ? std::get_if<fx_ui::FxWin::Plugin>(&effects.fx_win->v) : nullptr) {
        const size_t eq = set->find('=');
        const size_t k = eq == std::string::npos ? SIZE_MAX : size_t(std::strtoul(set->substr(0, eq).c_str(), nullptr, 10));
        if (k < plug->params.size()) {
          plugins::Param& p = plug->params[k];
          p.value = std::clamp(std::strtof(set->substr(eq + 1).c_str(), nullptr), p.min, p.max);
        }
      }
  if (!long_work.work && !script.script_queue.empty()) {
    auto step = std::move(script.script_queue.front());
    script.script_queue.pop_front();
    step(*this);
    f.request_repaint();
  }
  follow_status();
  note_status();

  if (script.picture_req) save_picture(f);
  follow_loop();
  file_drag(f);
  playback_step(f);

  // The bars and their peak marks fall after playback until nothing shows.
  if (playback.recording || app::meter_shows(playback.meter_level, playback.meter_hold)) f.request_repaint();
}

void QuillonApp::follow_loop() {
  if (!playback.looping || playback.playing == app::Playing::Nothing || !engine.is_playing()) return;
  std::pair<size_t, size_t> r;
  if (playback.playing == app::Playing::Multitrack) {
    r = {0, project.length()};
  } else {
    if (playback.playing_doc >= docs.size()) return;
    const editor::Doc& d = docs[playback.playing_doc];
    if (auto s = d.selection())
      r = *s;
    else
      r = {0, d.len()};
  }
  if (r.first < r.second && playback.loop_range != r) {
    engine.set_looping(true);
    engine.set_loop_range(r.first, r.second);
    playback.loop_range = r;
  }
}

void QuillonApp::playback_step(gui::window::Frame& f) {
  // In either mode: the editor's document may play on under the multitrack.
  live_swap();
  // A preview is followed each frame: its frames are handed over as they are
  // made, and the playhead, time and meter move with it.
  if (preview.on || preview.next || preview_pending()) f.request_repaint();
  if (playback.playing == app::Playing::Nothing) return live_mix();
  f.request_repaint();
  if (engine.is_playing()) {
    live_mix();
    return;
  }
  playback.playing = app::Playing::Nothing;
  if (!playback.recording) status = "Playback finished";
}

void QuillonApp::save_picture(gui::window::Frame& f) {
  gui::window::ImagePtr img = script.picture->take();
  if (!img) {
    f.request_repaint();
    return;
  }
  const geom::Rect r = *script.picture_req;
  script.picture_req.reset();
  const float p = f.pixels_per_point();
  auto t = [](float v) { return v > 0 ? size_t(v) : size_t(0); };
  const size_t W = img->width, H = img->height;
  const size_t a = t(r.x0 * p), b = t(r.y0 * p);
  const size_t x0 = std::min(a, W), y0 = std::min(b, H);
  const size_t x1 = std::min(std::max(t(r.x1 * p), a), W), y1 = std::min(std::max(t(r.y1 * p), b), H);
  if (!(a < x1 && b < y1)) return;
  pngfile::Rgba out{uint32_t(x1 - x0), uint32_t(y1 - y0), {}};
  out.px.reserve(size_t(out.width) * out.height * 4);
  for (size_t y = y0; y < y1; ++y) {
    const uint8_t* row = img->rgba.data() + (y * W + x0) * 4;
    out.px.insert(out.px.end(), row, row + (x1 - x0) * 4);
  }
  platform::panels::Request req;
  req.kind = platform::panels::Kind::Save;
  req.name = "selection.png";
  req.filters = {{"PNG image", {"png"}}};
  if (ask_file(std::move(req))) {
    asks.panel_ask.emplace().kind = app::PanelAsk::Kind::Picture;
    asks.panel_ask->picture = std::move(out);
  }
}
