// Previews of an effect, a generator or a plug-in through the one engine, their
// live re-render while the settings change, the before/after pair and the live
// level of the effect window.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/i18n.h"
#include "fx/apple_dyn_ui.h"
#include "fx/fx_app.h"
#include "app/app.h"

namespace {

// Re-renders while the settings change come at most this often.
constexpr auto kRenderGap = std::chrono::milliseconds(120);

size_t first_len(const audio::Buffer& b) { return b.chans.empty() ? 0 : b.chans[0].size(); }

}  // namespace

void QuillonApp::stop_preview() {
  if (previewing) engine.stop();
  previewing = false;
  preview_dry.reset();
  preview_sig.clear();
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
  if (const auto* w = std::get_if<fx_app::preview::Win>(&kind)) {
    audio::Buffer out = dry;
    QTRY(w->fx.apply(out, 0, out.len(), plugins));
    return out;
  }
  if (const auto* g = std::get_if<fx_app::preview::Gen>(&kind)) {
    const gen_ui::Format f = gen_ui::target_format(current() ? &current()->buf : nullptr);
    return gen_ui::generate(g->gen, f.rate, f.channels);
  }
  const auto& p = std::get<fx_app::preview::Plugin>(kind);
  return plugins::process_props(plugins, p.index, p.params, {}, dry);
}

void QuillonApp::toggle_preview(const fx_app::PreviewKind& kind) {
  if (previewing) {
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
  Result<audio::Buffer> wet = render_preview(kind, *dry);
  if (!wet) {
    status = wet.error();
    return;
  }
  if (playing != app::Playing::Nothing && engine.is_playing()) stop();
  engine.play(engine::frames_of(*wet), wet->rate, 0, first_len(*wet), loop_preview);
  playing = app::Playing::Nothing;
  previewing = true;
  if (engine.err) {
    status = *engine.err;
    engine.err.reset();
    previewing = false;
  }
  preview_dry = std::move(dry);
  preview_sig = fx_app::signature(kind);
  preview_at = clock();
}

void QuillonApp::live_preview(const fx_app::PreviewKind& kind) {
  if (!previewing) return;
  std::string sig = fx_app::signature(kind);
  if (sig == preview_sig) return;
  const auto now = clock();
  if (now - preview_at < kRenderGap || !preview_dry) return;
  // A failed render is tried again after the same gap, not on every frame.
  preview_at = now;
  Result<audio::Buffer> wet = render_preview(kind, *preview_dry);
  if (!wet) return;
  engine.replace(engine::frames_of(*wet), first_len(*wet));
  preview_sig = std::move(sig);
}

void QuillonApp::before_after_step(const fx_ui::FxWin& settings) {
  const editor::Doc* d = current();
  if (!d) {
    before_after.reset();
    return;
  }
  const auto [lo, hi] = d->selection().value_or(editor::FrameRange{0, d->len()});
  std::string key = fmt::format("{}|{}|{}|({}, {})|{}", settings.text(), cur, d->len(), lo, hi, d->cursor);
  if (before_after && std::get<0>(*before_after) == key) return;
  const auto now = clock();
  // The last render (or failed attempt) is recent: a later frame picks the change up.
  if (now - before_after_at < kRenderGap) return;
  std::optional<audio::Buffer> dry = preview_source();
  if (!dry) {
    before_after.reset();
    return;
  }
  before_after_at = now;
  Result<audio::Buffer> wet = render_preview(fx_app::preview::Win{settings}, *dry);
  if (!wet) return;
  before_after.emplace(std::move(key), std::move(*dry), std::move(*wet));
}

void QuillonApp::live_level_step() {
  if (!previewing) {
    apple_dyn_ui::set_live_peak(std::nullopt);
    return;
  }
  const auto pk = engine.peak();
  const float m = std::max(pk[0], pk[1]);
  apple_dyn_ui::set_live_peak(m <= 0.000001f ? -120.0f : 20.0f * std::log10(m));
  if (ui_frame) ui_frame->request_repaint_after(0.04);
}
