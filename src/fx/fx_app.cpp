/*
 * Turns effect settings and documents into comparable texts and tells when settings would change
 * nothing. signature writes a whole preview request as one string, with gen_text spelling out the
 * generator's part. The two std::function variables are hooks that start empty and are shared by
 * the whole program.
 */
#include "fx/fx_app.h"

#include <cmath>

#include <fmt/format.h>

#include "core/audio.h"

namespace fx_app {

FxBody fx_body;
std::function<void()> preview_part;

namespace {

// fmt writes floats in the shortest form that reads back exactly.
std::string gen_text(const gen_ui::GenWin& g) {
  const dsp::ToneSpec& t = g.tone;
  const dsp::DtmfSpec& d = g.dtmf;
  return fmt::format(
      "GenWin{{tab={},color={},gaussian={},tone={{start_hz={},end_hz={},flavor={},log_scale={},shape={},"
      "movement={},fade_borders={}}},lock={},seq={:?},dtmf={{code_ms={},break_ms={},pause_ms={},fade={}}},"
      "intensity_db={},secs={}}}",
      int(g.tab), int(g.color), g.gaussian, t.start_hz, t.end_hz, int(t.flavor), t.log_scale, int(t.shape),
      int(t.movement), t.fade_borders, g.lock, g.seq, d.code_ms, d.break_ms, d.pause_ms, d.fade, g.intensity_db,
      g.secs);
}

}  // namespace

// The last branch takes the variant's remaining kind without a test, so a new kind needs its own
// branch before it or std::get throws.
std::string signature(const PreviewKind& k) {
  if (const auto* w = std::get_if<preview::Win>(&k)) return "Win(" + w->fx.text() + ")";
  if (const auto* g = std::get_if<preview::Gen>(&k)) return "Gen(" + gen_text(g->gen) + ")";
  const auto& p = std::get<preview::Plugin>(k);
  std::string s = fmt::format("Plugin(index={},params=[", p.index);
  // The {:?} form quotes and escapes names and units, so punctuation inside them cannot pass for a
  // field boundary.
  for (const plugins::Param& q : p.params)
    s += fmt::format("{{id={},name={:?},min={},max={},value={},default={},unit={:?}}}", q.id, q.name, q.min, q.max,
                     q.value, q.default_, q.unit);
  return s + "])";
}

// Tested before the cast, as 256 would otherwise wrap to operation 0.
const char* quick_name(uint32_t op) { return op < audio::OP_COUNT ? audio::op_name(uint8_t(op)) : ""; }

bool neutral(const fx_ui::FxWin& w) {
  using W = fx_ui::FxWin;
  // Tolerates slider remainders: 0.005 dB counts as no change.
  auto small = [](float v) { return std::fabs(v) < 0.01f; };
  if (const auto* g = std::get_if<W::Gain>(&w.v)) return small(g->db);
  if (const auto* s = std::get_if<W::Speed>(&w.v)) return small(s->percent - 100);
  if (const auto* a = std::get_if<W::Ai>(&w.v)) return a->amount <= 0;
  if (const auto* g = std::get_if<W::Graphic>(&w.v)) {
    for (float x : g->gains)
      if (!small(x)) return false;
    return small(g->band);
  }
  if (const auto* t = std::get_if<W::TimePitch>(&w.v)) return small(t->stretch - 100) && small(t->semis);
  // Kinds without a test here are applied even at their mildest settings.
  return false;
}

std::string doc_key(const editor::Doc& d) { return fmt::format("{}|{}|{}", d.name, d.len(), d.buf.rate); }

}  // namespace fx_app
