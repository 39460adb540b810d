// Previews of an effect, a generator or a plug-in through the one engine, their
// live re-render while the settings change, the before/after pair and the live
// level of the effect window.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/i18n.h"
#include "base/progress.h"
#include "platform/background.h"
#include "fx/dyn_views.h"
#include "fx/fx_app.h"
#include "plugins/plugin_host.h"
#include "app/app.h"

namespace {

// Re-renders while the settings change come at most this often.
constexpr auto kRenderGap = std::chrono::milliseconds(120);

size_t first_len(const audio::Buffer& b) { return b.chans.empty() ? 0 : b.chans[0].size(); }

// Whether an entry's code runs in the plug-in host (a VST3 through its unit as that unit).
bool in_host(const std::vector<plugins::PluginInfo>& list, size_t i) {
  if (i >= list.size()) return false;
  const plugins::PluginInfo& p = list[i];
  if (p.kind == plugins::PluginKind::Vst3 && p.unit_match && *p.unit_match < list.size()) return plugins::host::hosted(list[*p.unit_match]);
  return plugins::host::hosted(p);
}

// A render of third-party code goes off the interface thread: it may take the
// host's whole stall limit. The program's own effects stay where they are.
bool renders_in_host(const fx_app::PreviewKind& kind, const std::vector<plugins::PluginInfo>& list) {
  if (const auto* p = std::get_if<fx_app::preview::Plugin>(&kind)) return in_host(list, p->index);
  if (const auto* w = std::get_if<fx_app::preview::Win>(&kind)) {
    if (!std::holds_alternative<fx_ui::FxWin::Plugin>(w->fx.v)) return false;
    fx_ui::FxWin copy = w->fx;
    const Result<size_t> at = copy.refind(list);
    return at && in_host(list, *at);
  }
  return false;
}

// The render of an effect or a plug-in over `dry`, with the list as it was asked.
Result<audio::Buffer> render_with(const fx_app::PreviewKind& kind, const std::vector<plugins::PluginInfo>& list,
                                  const audio::Buffer& dry) {
  if (const auto* w = std::get_if<fx_app::preview::Win>(&kind)) {
    audio::Buffer out = dry;
    QTRY(w->fx.apply(out, 0, out.len(), list));
    return out;
  }
  const auto& p = std::get<fx_app::preview::Plugin>(kind);
  return plugins::process_props(list, p.index, p.params, {}, dry);
}

}  // namespace

// A preview render on a thread of its own. Its result lands between frames; a
// job let go is told to stop, which kills the host at once.
struct QuillonApp::PreviewJob {
  enum class For { Start, Live, BeforeAfter };
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<audio::Buffer>> out;
    bool ended = false;
    std::atomic<bool> stop{false};
  };
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  For what = For::Start;
  std::string sig;  // the request's signature, or the before/after key
  audio::Buffer dry;
  PreviewJob() = default;
  PreviewJob(const PreviewJob&) = delete;
  PreviewJob& operator=(const PreviewJob&) = delete;
  // The thread holds copies of all it reads; it is not waited for.
  ~PreviewJob() { slot->stop = true; }
};

std::shared_ptr<QuillonApp::PreviewJob> QuillonApp::spawn_preview(int what, const fx_app::PreviewKind& kind,
                                                                  audio::Buffer dry, std::string sig) {
  auto j = std::make_shared<PreviewJob>();
  j->what = PreviewJob::For(what);
  j->sig = std::move(sig);
  j->dry = std::move(dry);
  platform::background::spawn([slot = j->slot, kind, list = plugins, dry = j->dry] {
    std::optional<Result<audio::Buffer>> r;
    {
      progress::Scope scope([slot](double) { return !slot->stop.load(); });
      r.emplace(render_with(kind, list, dry));
    }
    std::lock_guard lk(slot->mu);
    slot->out = std::move(r);
    slot->ended = true;
    slot->cv.notify_all();
  });
  return j;
}

bool QuillonApp::preview_pending() const { return preview.job && preview.job->what == PreviewJob::For::Start; }

namespace {
// The finished render of a job, waiting for it when asked; nothing while it runs.
std::optional<Result<audio::Buffer>> take(QuillonApp::PreviewJob& j, bool wait) {
  std::unique_lock lk(j.slot->mu);
  if (wait) j.slot->cv.wait(lk, [&] { return j.slot->ended; });
  if (!j.slot->ended) return std::nullopt;
  return std::move(j.slot->out);
}
}  // namespace

bool QuillonApp::poll_previews(bool wait) {
  bool landed = false;
  if (preview.job)
    if (std::optional<Result<audio::Buffer>> r = take(*preview.job, wait)) {
      std::shared_ptr<PreviewJob> j = std::move(preview.job);
      landed = true;
      if (!*r) {
        // A failed start says why; a failed re-render is tried again later.
        if (j->what == PreviewJob::For::Start) status = r->error();
      } else if (j->what == PreviewJob::For::Start) {
        play_preview(std::move(**r), std::move(j->dry), std::move(j->sig));
      } else if (preview.on) {
        free_frames(engine.replace(engine::frames_of(**r), first_len(**r)));
        preview.sig = std::move(j->sig);
      }
    }
  if (preview.before_after_job)
    if (std::optional<Result<audio::Buffer>> r = take(*preview.before_after_job, wait)) {
      std::shared_ptr<PreviewJob> j = std::move(preview.before_after_job);
      landed = true;
      if (*r) preview.before_after.emplace(std::move(j->sig), std::move(j->dry), std::move(**r));
    }
  return landed;
}

void QuillonApp::stop_preview() {
  // Renders under way are stopped, their hosts killed.
  preview.job.reset();
  preview.before_after_job.reset();
  if (preview.on) engine.stop();
  preview.on = false;
  preview.dry.reset();
  preview.sig.clear();
}

std::optional<audio::Buffer> QuillonApp::preview_source() const {
  const editor::Doc* d = current();
  if (!d || d->buf.chans.empty() || d->len() == 0) return std::nullopt;
  const size_t n = d->len();
  size_t a, b;
  if (auto s = d->selection()) {
    std::tie(a, b) = *s;
  } else {
    a = std::min(d->cursor, n - 1);
    b = std::min(std::min(d->cursor, n) + size_t(10) * d->buf.rate, n);
  }
  const size_t lo = std::min({a, b, n}), hi = std::min(std::max(a, b), n);
  audio::Buffer dry;
  dry.rate = d->buf.rate;
  dry.chans = audio::copy_range(d->buf, lo, hi);
  return dry;
}

Result<audio::Buffer> QuillonApp::render_preview(const fx_app::PreviewKind& kind, const audio::Buffer& dry) {
  if (const auto* g = std::get_if<fx_app::preview::Gen>(&kind)) {
    const gen_ui::Format f = gen_ui::target_format(current() ? &current()->buf : nullptr);
    return gen_ui::generate(g->gen, f.rate, f.channels);
  }
  return render_with(kind, plugins, dry);
}

void QuillonApp::play_preview(audio::Buffer wet, audio::Buffer dry, std::string sig) {
  if (playing != app::Playing::Nothing && engine.is_playing()) stop();
  free_frames(engine.play(engine::frames_of(wet), wet.rate, 0, first_len(wet), preview.loop));
  playing = app::Playing::Nothing;
  preview.on = true;
  if (engine.err) {
    status = *engine.err;
    engine.err.reset();
    preview.on = false;
  }
  preview.dry = std::move(dry);
  preview.sig = std::move(sig);
  preview.at = clock();
}

void QuillonApp::toggle_preview(const fx_app::PreviewKind& kind) {
  // A second press stops the preview, or the render it waits for.
  if (preview.on || preview_pending()) {
    stop_preview();
    return;
  }
  std::optional<audio::Buffer> dry;
  if (std::holds_alternative<fx_app::preview::Gen>(kind)) {
    dry.emplace();  // not read by the generator
    dry->rate = 44100;
    dry->chans.resize(1);
  } else {
    dry = preview_source();
  }
  if (!dry) {
    status = i18n::tr("Open a sound to preview the effect");
    return;
  }
  if (renders_in_host(kind, plugins)) {
    preview.job = spawn_preview(int(PreviewJob::For::Start), kind, std::move(*dry), fx_app::signature(kind));
    return;
  }
  Result<audio::Buffer> wet = render_preview(kind, *dry);
  if (!wet) {
    status = wet.error();
    return;
  }
  play_preview(std::move(*wet), std::move(*dry), fx_app::signature(kind));
}

void QuillonApp::live_preview(const fx_app::PreviewKind& kind) {
  // One render at a time: a change made meanwhile is picked up once it lands.
  if (!preview.on || preview.job) return;
  std::string sig = fx_app::signature(kind);
  if (sig == preview.sig) return;
  const auto now = clock();
  if (now - preview.at < kRenderGap || !preview.dry) return;
  // A failed render is tried again after the same gap, not on every frame.
  preview.at = now;
  if (renders_in_host(kind, plugins)) {
    preview.job = spawn_preview(int(PreviewJob::For::Live), kind, *preview.dry, std::move(sig));
    return;
  }
  Result<audio::Buffer> wet = render_preview(kind, *preview.dry);
  if (!wet) return;
  free_frames(engine.replace(engine::frames_of(*wet), first_len(*wet)));
  preview.sig = std::move(sig);
}

void QuillonApp::before_after_step(const fx_ui::FxWin& settings) {
  const editor::Doc* d = current();
  if (!d) {
    preview.before_after.reset();
    return;
  }
  const auto [lo, hi] = d->selection().value_or(editor::FrameRange{0, d->len()});
  std::string key = fmt::format("{}|{}|{}|({}, {})|{}", settings.text(), cur, d->len(), lo, hi, d->cursor);
  if (preview.before_after && std::get<0>(*preview.before_after) == key) return;
  if (preview.before_after_job) {
    if (preview.before_after_job->sig == key) return;  // it lands soon
    if (clock() - preview.before_after_at < kRenderGap) return;
    preview.before_after_job.reset();  // made for settings no longer shown
  }
  const auto now = clock();
  // The last render (or failed attempt) is recent: a later frame picks the change up.
  if (now - preview.before_after_at < kRenderGap) return;
  std::optional<audio::Buffer> dry = preview_source();
  if (!dry) {
    preview.before_after.reset();
    return;
  }
  preview.before_after_at = now;
  const fx_app::PreviewKind kind = fx_app::preview::Win{settings};
  if (renders_in_host(kind, plugins)) {
    preview.before_after_job = spawn_preview(int(PreviewJob::For::BeforeAfter), kind, std::move(*dry), std::move(key));
    return;
  }
  Result<audio::Buffer> wet = render_preview(kind, *dry);
  if (!wet) return;
  preview.before_after.emplace(std::move(key), std::move(*dry), std::move(*wet));
}

void QuillonApp::live_level_step() {
  if (!preview.on) {
    dyn_views::set_live_peak(std::nullopt);
    return;
  }
  const auto pk = engine.peak();
  const float m = std::max(pk[0], pk[1]);
  dyn_views::set_live_peak(m <= 0.000001f ? -120.0f : 20.0f * std::log10(m));
  if (ui_frame) ui_frame->request_repaint_after(0.04);
}
