// The effect window's host: its frame, the embedded plug-in view, Apply and
// Close; effect application with undo; the last effect and Repeat.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/i18n.h"
#include "base/progress.h"
#include "fx/dyn_views.h"
#include "fx/plugin_view.h"
#include "fx/fx_app.h"
#include "fx/fx_widgets.h"
#include "app/app.h"

namespace {

using W = fx_ui::FxWin;

// The plug-in identity a kind renders through, when it renders through one.
std::optional<size_t> plugin_index(const W& w) {
  if (const auto* p = std::get_if<W::Plugin>(&w.v)) return p->idx;
  if (const auto* p = std::get_if<W::UnitDynamics>(&w.v)) return p->idx;
  return std::nullopt;
}

std::optional<plugins::UnitId> plugin_desc(const W& w, const std::vector<plugins::PluginInfo>& list) {
  if (!plugin_index(w)) return std::nullopt;
  W copy = w;
  auto at = copy.refind(list);
  if (!at || *at >= list.size()) return std::nullopt;
  return list[*at].desc;
}

bool same_values(const std::vector<plugins::Param>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i].value == b[i])) return false;
  return true;
}

}  // namespace

void QuillonApp::open_fx(fx_ui::FxWin settings) {
  stop_preview();
  effects.fx_win = std::move(settings);
}

void QuillonApp::draw_fx_windows() {
  // A preview that reached its end without looping.
  if (preview.on && !engine.is_playing()) preview.on = false;
  plugin_view::collect();
  fx_window_step();
  generator_window();
  speech_windows();
}

void QuillonApp::fx_window_step() {
  std::optional<W> taken = std::move(effects.fx_win);
  effects.fx_win.reset();
  auto* plug = taken ? std::get_if<W::Plugin>(&taken->v) : nullptr;
  // The view of the same plug-in stays across frames; any other settings close it.
  if (effects.plugin_ui && !(plug && plug->idx == effects.plugin_ui->plugin)) effects.plugin_ui.reset();
  if (!ImGui::GetCurrentContext()) {
    effects.fx_win = std::move(taken);
    return;
  }
  // Rewritten each frame a window shows them; without one nothing stays behind.
  plugin_view::set_view_size(std::nullopt);
  plugin_view::set_view_rect(std::nullopt);
  plugin_view::set_failure_note(std::nullopt);
  if (!taken) {
    dyn_views::set_live_peak(std::nullopt);
    return;
  }
  W& s = *taken;
  const float ppp = std::max(layout.ui_frame ? layout.ui_frame->pixels_per_point() : 1.0f, 0.1f);
  std::vector<float> before;
  if (plug && effects.plugin_ui) {
    // The plug-in's own meters follow the preview while it plays.
    plugin_view::Feed feed;
    if (preview.on && preview.dry) feed = {&*preview.dry, size_t(std::max(0.0, engine.pos()))};
    (void)effects.plugin_ui->sync(plug->params, feed);
    // A host that failed: the window says so, and the status line once.
    plugin_view::set_failure_note(effects.plugin_ui->failure);
    if (effects.plugin_ui->failure && effects.plugin_ui->failures != effects.plugin_ui->failures_told) {
      status = *effects.plugin_ui->failure;
      effects.plugin_ui->failures_told = effects.plugin_ui->failures;
    }
    // Room is made only for an interface of the plug-in's own; without one the
    // body draws the generic parameter list.
    const auto [w, h] = effects.plugin_ui->size();
    if (effects.plugin_ui->custom && w > 0 && h > 0) plugin_view::set_view_size(std::pair{float(w) / ppp, float(h) / ppp});
    if (layout.ui_frame) layout.ui_frame->request_repaint_after(0.12);
    for (const plugins::Param& p : plug->params) before.push_back(p.value);
  }

  const editor::Doc* d = current();
  const bool has_sel = d && d->selection();
  const std::string title = std::holds_alternative<W::Delay>(s.v) ? "Delay"
                            : std::holds_alternative<W::Dyn>(s.v) ? "Dynamics Processing"
                                                                   : s.title();
  if (preview.show_before_after || std::holds_alternative<W::UnitDynamics>(s.v)) before_after_step(s);
  live_level_step();

  bool open = true;
  const ImVec2 c = ImGui::GetMainViewport()->GetWorkCenter();
  ImGui::SetNextWindowPos(ImVec2(c.x - 300, c.y - 260), ImGuiCond_FirstUseEver);
  fx_ui::FxActions act;
  const std::string label = std::string(i18n::tr(title)) + "###fxwin";
  if (widgets::begin_window(label.c_str(), &open,
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize)) {
    widgets::keep_inside_window();
    fx_ui::FxBodyIn in;
    in.loop_preview = preview.loop;
    in.previewing = preview.on || preview_pending();
    in.has_selection = has_sel;
    in.show_before_after = preview.show_before_after;
    if (preview.before_after) {
      in.dry = &std::get<1>(*preview.before_after);
      in.wet = &std::get<2>(*preview.before_after);
    }
    act = fx_app::fx_body ? fx_app::fx_body(s, in) : fx_ui::fx_window(s, in);
  }
  ImGui::End();

  // The body may have changed the kind; the view only follows its own plug-in.
  plug = std::get_if<W::Plugin>(&s.v);
  if (plug && effects.plugin_ui) {
    const auto rect = plugin_view::view_rect();
    const bool popup = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
    gui::window::Host* host = layout.ui_frame ? layout.ui_frame->host() : nullptr;
    if (rect && open && !popup && host)
      effects.plugin_ui->place(plugin_view::native_of(*host), rect->x0, rect->y0, ppp);
    else if (effects.plugin_ui->added)
      effects.plugin_ui->hide();  // menus and popups must not be covered
    // The plug-in's own view follows the sliders.
    if (!same_values(plug->params, before)) effects.plugin_ui->push(plug->params);
  }

  if (act.before_after_toggle) preview.show_before_after = !preview.show_before_after;
  bool start = act.preview;
  if (act.loop_toggle) {
    preview.loop = !preview.loop;
    if (preview.on)
      engine.set_looping(preview.loop);
    else if (preview.loop)
      start = true;
  }
  if (start)
    toggle_preview(fx_app::preview::Win{s});
  else
    live_preview(fx_app::preview::Win{s});

  if (act.apply) {
    stop_preview();
    if (fx_app::neutral(s)) return;
    // The effect runs behind the progress window; a run that fails or is stopped
    // brings the window back with its settings unless it was being closed.
    const bool keep = open && !act.close;
    auto reopen = [keep, s](QuillonApp& app, bool landed) {
      if (!landed && keep && !app.effects.fx_win) app.effects.fx_win = s;
    };
    const Status st = apply_fxwin(s, std::move(reopen));
    if (st) return;
    message(st.error());
    if (keep && !effects.fx_win) effects.fx_win = std::move(s);
    return;
  }
  if (open && !act.close) {
    effects.fx_win = std::move(s);
    return;
  }
  stop_preview();
}

Status QuillonApp::apply_fxwin(const fx_ui::FxWin& settings) { return apply_fxwin(settings, {}); }

Status QuillonApp::apply_fxwin(const fx_ui::FxWin& settings, app::WorkEnd end) {
  if (const auto* n = std::get_if<W::Normalize>(&settings.v);
      n && std::fabs(n->level_db - prefs.normalize_db) > 0.0001f) {
    prefs.normalize_db = n->level_db;
    (void)prefs.save();  // the level still applies when it cannot be kept
  }
  if (playback.playing == app::Playing::Editor) stop();
  editor::Doc* d = current();
  if (long_work.work) {  // one at a time
    status = i18n::tr("Wait for the running task to finish");
    if (end) end(*this, false);
    return {};
  }
  if (!d || d->buf.chans.empty()) {
    if (end) end(*this, true);
    return {};
  }
  const auto [b, a] = d->range();
  if (b >= a) {
    if (end) end(*this, true);
    return {};
  }
  // The effect runs on the work thread from the sound as it is while the window
  // shows it; it lands as one undo step that keeps only the range.
  const std::string label = settings.title();
  auto fn = [settings, list = plugin_list.plugins](audio::Buffer& buf, size_t lo, size_t hi) -> Result<size_t> {  // a render may rescan: a copy
    return settings.apply(buf, lo, hi, list);
  };
  auto landed = [settings, label](QuillonApp& app) {
    std::shared_ptr<const plugins::UnitState> state;
    if (auto desc = plugin_desc(settings, app.plugin_list.plugins)) state = plugins::unit_state(*desc);
    app.effects.last_fx = fx_app::LastFx{fx_app::LastFx::Win{settings, std::move(state)}};
    app.status = i18n::labelled(i18n::tr("Effect applied"), i18n::tr(label));
  };
  start_edit(*d, label, std::move(fn), editor::Take::Edit, std::move(landed), std::move(end));
  return {};
}

std::optional<std::string> QuillonApp::last_fx_name() const {
  if (!effects.last_fx) return std::nullopt;
  if (const auto* q = std::get_if<fx_app::LastFx::Quick>(&effects.last_fx->v)) return std::string(i18n::tr(fx_app::quick_name(q->op)));
  return std::string(i18n::tr(std::get<fx_app::LastFx::Win>(effects.last_fx->v).fx.title()));
}

void QuillonApp::repeat_effect() {
  if (!effects.last_fx) return;
  if (const auto* q = std::get_if<fx_app::LastFx::Quick>(&effects.last_fx->v)) {
    fx(uint8_t(q->op), q->value);
    return;
  }
  const fx_app::LastFx::Win last = std::get<fx_app::LastFx::Win>(effects.last_fx->v);
  // The render starts from the state the plug-in had when it was applied; the
  // state saved now (a view open on it) comes back afterwards.
  const auto desc = last.state ? plugin_desc(last.fx, plugin_list.plugins) : std::nullopt;
  std::shared_ptr<const plugins::UnitState> now;
  if (desc) {
    now = plugins::unit_state(*desc);
    plugins::set_unit_state(*desc, *last.state);
  }
  auto restore = [desc, now](QuillonApp&, bool) {
    if (desc) plugins::set_unit_state(*desc, now ? std::optional<plugins::UnitState>(*now) : std::nullopt);
  };
  const Status st = apply_fxwin(last.fx, std::move(restore));
  if (!st) message(st.error());
}
