// The effect window's host with a scripted body, effect application and Repeat,
// and the preview through the null audio device with an injected clock.
#include <gtest/gtest.h>

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "../support/gui_headless.h"
#include "fx/dyn_views.h"
#include "fx/plugin_view.h"
#include "fx/fx_app.h"
#include "plugins/plugins.h"
#include "app/menus/menus.h"

namespace {

using W = fx_ui::FxWin;
using namespace std::chrono_literals;

constexpr uint32_t kFake = plugins::fourcc("FxAp");

// Output = input x the factor its saved state sets (1 without one) x param 0;
// it can be told to fail, and counts its renders. A render can be held at its
// start until the test lets it through: a slow effect without a clock.
struct Scale : plugins::Effect {
  static inline std::atomic<int> renders = 0;
  static inline std::atomic<bool> fail = false;
  static inline std::mutex gate_mu;
  static inline std::condition_variable gate_cv;
  static inline int let_through = -1;  // renders that may still begin; -1: any
  static void hold() {
    std::lock_guard lk(gate_mu);
    let_through = 0;
  }
  static void let(int k) {
    {
      std::lock_guard lk(gate_mu);
      let_through = k < 0 ? -1 : let_through + k;
    }
    gate_cv.notify_all();
  }
  float state = 1, gain = 1;
  int32_t set_format(double, uint32_t) override { return 0; }
  int32_t initialize() override { return 0; }
  std::vector<plugins::ParamInfo> param_list() override { return {{0, "Gain", 0, 4, 1, true, ""}}; }
  std::optional<float> get_param(uint32_t) override { return gain; }
  void set_param(uint32_t id, float v) override {
    if (id == 0) gain = v;
  }
  bool set_state(const plugins::UnitState& s) override { return state = std::stof(s.data), true; }
  int32_t render(const float* const* in, float* const* out, uint32_t n, int64_t pos) override {
    if (pos == 0) {
      std::unique_lock lk(gate_mu);
      gate_cv.wait(lk, [] { return let_through != 0; });
      if (let_through > 0) --let_through;
      ++renders;
    }
    if (fail) return -50;
    for (int k = 0; k < 2; ++k)
      for (uint32_t i = 0; i < n; ++i) out[k][i] = in[k][i] * state * gain;
    return 0;
  }
};

struct Host : app_fixture::App {
  ImGuiContext* ctx = nullptr;
  app::Clock::time_point t = app::Clock::now();
  fx_ui::FxActions next;                          // what the body asks this frame
  std::function<void(W&, const fx_ui::FxBodyIn&)> edit;  // what the body changes
  fx_ui::FxBodyIn seen;
  int bodies = 0;
  plugins::UnitId desc{plugins::kTypeEffect, 1, kFake, {}};

  void SetUp() override {
    clock = [this] { return t; };
    App::SetUp();
    app_fixture::hold_audio(*a);  // previews play on until told to end
    ctx = gui_test::make_context(ImVec2(1400, 900));
    fx_app::fx_body = [this](W& s, const fx_ui::FxBodyIn& in) {
      ++bodies;
      seen = in;
      if (edit) edit(s, in);
      return std::exchange(next, {});
    };
    Scale::renders = 0;
    Scale::fail = false;
    plugins::add_component({desc, "Fakes: Scale", []() -> Result<std::unique_ptr<plugins::Effect>> {
                              return std::unique_ptr<plugins::Effect>(std::make_unique<Scale>());
                            }});
    plugins::PluginInfo p;
    p.name = "Scale";
    p.vendor = "Fakes";
    p.desc = desc;
    a->plugin_list.plugins = {p};
  }
  // A preview's worker held before each part after its first, until let. The
  // hook stays in place, open, for workers let go at the end of a test.
  static inline std::mutex part_mu;
  static inline std::condition_variable part_cv;
  static inline bool parts_held = false;
  static void hold_parts() {
    {
      std::lock_guard lk(part_mu);
      parts_held = true;
    }
    if (!fx_app::preview_part)
      fx_app::preview_part = [] {
        std::unique_lock lk(part_mu);
        part_cv.wait(lk, [] { return !parts_held; });
      };
  }
  static void let_parts() {
    {
      std::lock_guard lk(part_mu);
      parts_held = false;
    }
    part_cv.notify_all();
  }
  void TearDown() override {
    Scale::let(-1);
    let_parts();
    a->stop_preview();
    a->effects.plugin_ui.reset();
    plugins::set_unit_state(desc, std::nullopt);
    plugins::remove_components(kFake);
    fx_app::fx_body = nullptr;
    ImGui::DestroyContext(ctx);
    App::TearDown();
  }
  // One frame of the host.
  void frame(fx_ui::FxActions act = {}) {
    next = act;
    ImGui::NewFrame();
    a->draw_fx_windows();
    ImGui::EndFrame();
    a->poll_work(true);  // an Apply runs behind the progress window: its result lands here
    a->poll_previews(true);  // and a preview's render, made on a worker
  }
  // A frame as the window's loop runs it: renders that have not ended are not waited for.
  void live_frame() {
    ImGui::NewFrame();
    a->draw_fx_windows();
    ImGui::EndFrame();
    a->poll_previews(false);
  }
  // Frames until `done` holds, for work on another thread; false after many.
  bool frames_until(const std::function<bool()>& done) {
    for (int i = 0; i < 20000; ++i) {
      live_frame();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // A stereo ramp document, current.
  editor::Doc& ramp(size_t frames = 44100, size_t chans = 2) {
    editor::Doc& d = add_doc("ramp.wav", chans, frames);
    for (auto& p : d.buf.chans)
      for (size_t i = 0; i < p.size(); ++i) p[i] = 0.5f * float(i % 100) / 100.0f;
    return d;
  }
  engine::Frames playing_frames() {
    std::lock_guard lk(a->engine.shared->mu);
    return *a->engine.shared->st.data;
  }
  void set_pos(double pos) {
    std::lock_guard lk(a->engine.shared->mu);
    a->engine.shared->st.pos = pos;
  }
  W gain(float db) {
    W w;
    w.v = W::Gain{db};
    return w;
  }
};

fx_ui::FxActions apply() { return {.apply = true}; }

// ---------------------------------------------------------------- records

TEST(FxAppRecords, NeutralRuleDocKeyAndSignatures) {
  struct Case {
    W w;
    bool neutral;
  };
  auto with = [](auto k) {
    W w;
    w.v = k;
    return w;
  };
  W graphic = W::graphic(31);
  W banded = W::graphic(11);
  std::get<W::Graphic>(banded.v).band = 0.5f;
  W empty_gains = W::graphic(11);
  std::get<W::Graphic>(empty_gains.v).gains.clear();
  const Case cases[] = {
      {with(W::Gain{0.005f}), true},          {with(W::Gain{-0.01f}), false},
      {with(W::Speed{100.009f}), true},       {with(W::Speed{101}), false},
      {with(W::Ai{ai::AiMode::NoiseRemoval, 0}), true}, {with(W::Ai{ai::AiMode::NoiseRemoval, 0.01f}), false},
      {graphic, true},                        {banded, false},
      {empty_gains, true},                    {with(W::TimePitch{100, 0.005f, false, false}), true},
      {with(W::TimePitch{100, 1, false, false}), false}, {with(W::Normalize{0}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(fx_app::neutral(c.w), c.neutral) << c.w.text();

  editor::Doc d("a.wav", audio::Buffer{});
  d.buf.rate = 48000;
  EXPECT_EQ(fx_app::doc_key(d), "a.wav|0|48000");
  d.buf.chans.assign(1, audio::Plane(12));
  EXPECT_EQ(fx_app::doc_key(d), "a.wav|12|48000");

  // Every field of a generator or plug-in request reaches the signature.
  using fx_app::signature;
  const fx_app::preview::Gen g0{};
  std::vector<std::function<void(gen_ui::GenWin&)>> gen_edits = {
      [](auto& g) { g.tab = gen_ui::GenTab::Tones; },          [](auto& g) { g.color = dsp::NoiseColor::Pink; },
      [](auto& g) { g.gaussian = false; }, [](auto& g) { g.tone.start_hz = 401; },
      [](auto& g) { g.tone.end_hz = 1e-7f; }, [](auto& g) { g.tone.flavor = dsp::Flavor::Square; },
      [](auto& g) { g.tone.log_scale = true; }, [](auto& g) { g.tone.shape = dsp::SweepShape::Exponential; },
      [](auto& g) { g.tone.movement = dsp::Movement::UpDown; }, [](auto& g) { g.tone.fade_borders = false; },
      [](auto& g) { g.lock = true; },      [](auto& g) { g.seq = "1,"; },
      [](auto& g) { g.dtmf.code_ms = 101; }, [](auto& g) { g.dtmf.break_ms = 41; },
      [](auto& g) { g.dtmf.pause_ms = 501; }, [](auto& g) { g.dtmf.fade = false; },
      [](auto& g) { g.intensity_db = std::nextafter(-6.0f, 0.0f); }, [](auto& g) { g.secs = 3.6f; },
  };
  for (size_t i = 0; i < gen_edits.size(); ++i) {
    fx_app::preview::Gen g = g0;
    gen_edits[i](g.gen);
    EXPECT_NE(signature(g), signature(g0)) << i;
  }
  EXPECT_EQ(signature(fx_app::preview::Gen{}), signature(g0));
  const fx_app::preview::Plugin p0{0, {{1, "Gain", 0, 4, 1, 1, "dB"}}};
  fx_app::preview::Plugin p1 = p0;
  p1.params[0].value = std::nextafter(1.0f, 2.0f);
  EXPECT_NE(signature(p0), signature(p1));
  EXPECT_NE(signature(p0), signature(fx_app::preview::Plugin{1, p0.params}));
  // A text field cannot spill into the next one.
  fx_app::preview::Plugin q0{0, {{1, "a", 0, 1, 0, 0, "b,c"}}}, q1{0, {{1, "a", 0, 1, 0, 0, "b"}}};
  EXPECT_NE(signature(q0), signature(q1));
  EXPECT_NE(signature(fx_app::preview::Win{W::graphic(11)}), signature(fx_app::preview::Win{W::graphic(31)}));
}

// ---------------------------------------------------------------- host

TEST_F(Host, NeutralApplyClosesWithoutAStepAndBandGainProcesses) {
  editor::Doc& d = ramp();
  a->open_fx(gain(0.005f));
  frame(apply());
  EXPECT_FALSE(a->effects.fx_win);
  EXPECT_TRUE(d.undo_stack.empty());
  EXPECT_FALSE(a->effects.last_fx);

  W g = W::graphic(11);
  std::get<W::Graphic>(g.v).band = 0.5f;
  a->open_fx(g);
  frame(apply());
  EXPECT_FALSE(a->effects.fx_win);
  ASSERT_EQ(d.undo_stack.size(), 1u);
  EXPECT_EQ(d.undo_stack[0].label, "11-Band Graphic Equalizer");
  EXPECT_EQ(a->last_fx_name(), "11-Band Graphic Equalizer");
  EXPECT_EQ(a->status, "Effect applied: 11-Band Graphic Equalizer");
}

TEST_F(Host, ApplyErrorShowsTheMessageAndKeepsTheWindowUnlessClosed) {
  ramp();
  a->plugin_list.plugins.clear();  // no equaliser unit to render through
  a->open_fx(W::unit_graphic());
  frame(apply());
  ASSERT_TRUE(a->dialog);
  const auto* m = std::get_if<app::dlg::Message>(&*a->dialog);
  ASSERT_TRUE(m);
  EXPECT_NE(m->text.find("Graphic Equalizer"), std::string::npos) << m->text;
  EXPECT_TRUE(a->effects.fx_win);
  EXPECT_FALSE(a->effects.last_fx);
  EXPECT_TRUE(a->docs[0].undo_stack.empty());

  a->dialog.reset();
  frame({.apply = true, .close = true});
  EXPECT_TRUE(a->dialog);
  EXPECT_FALSE(a->effects.fx_win);
}

TEST_F(Host, ApplyStopsEditorPlaybackNotTheMultitrackAndNeedsNoDocument) {
  a->open_fx(gain(6));
  frame(apply());  // nothing open: success, the window closes
  EXPECT_FALSE(a->effects.fx_win);
  EXPECT_FALSE(a->dialog);

  ramp();
  a->start_play();
  ASSERT_EQ(a->playback.playing, app::Playing::Editor);
  ASSERT_TRUE(a->apply_fxwin(gain(6)));
  a->poll_work(true);
  EXPECT_EQ(a->playback.playing, app::Playing::Nothing);
  EXPECT_FALSE(a->engine.is_playing());

  a->engine.play(engine::Frames(44100 * 5), 44100, 0, 44100 * 5, false);
  a->playback.playing = app::Playing::Multitrack;
  ASSERT_TRUE(a->apply_fxwin(gain(6)));
  a->poll_work(true);
  EXPECT_EQ(a->playback.playing, app::Playing::Multitrack);
  EXPECT_TRUE(a->engine.is_playing());
}

TEST_F(Host, NormalizeLevelIsKeptOnlyWhenItReallyChanged) {
  ramp();
  a->prefs.normalize_db = -1;
  ASSERT_TRUE(a->prefs.save());
  W n = W::normalize(-1.00005f);
  ASSERT_TRUE(a->apply_fxwin(n));
  a->poll_work(true);
  EXPECT_FLOAT_EQ(prefs::Prefs::load().normalize_db, -1);
  EXPECT_FLOAT_EQ(a->prefs.normalize_db, -1);
  ASSERT_TRUE(a->apply_fxwin(W::normalize(-1.5f)));
  a->poll_work(true);
  EXPECT_FLOAT_EQ(a->prefs.normalize_db, -1.5f);
  EXPECT_FLOAT_EQ(prefs::Prefs::load().normalize_db, -1.5f);
}

TEST_F(Host, LoopToggleStartsAPreviewOnlyWhenTurnedOn) {
  ramp();
  a->open_fx(gain(3));
  frame({.loop_toggle = true});
  EXPECT_TRUE(a->preview.loop);
  EXPECT_TRUE(a->preview.on);
  {
    std::lock_guard lk(a->engine.shared->mu);
    EXPECT_TRUE(a->engine.shared->st.looping);
  }
  frame({.loop_toggle = true});  // while preview.on: the engine's loop follows
  EXPECT_FALSE(a->preview.loop);
  EXPECT_TRUE(a->preview.on);
  {
    std::lock_guard lk(a->engine.shared->mu);
    EXPECT_FALSE(a->engine.shared->st.looping);
  }
  frame({.preview = true});  // stops
  EXPECT_FALSE(a->preview.on);
  a->preview.loop = true;
  frame({.loop_toggle = true});  // off while idle: nothing more
  EXPECT_FALSE(a->preview.loop);
  EXPECT_FALSE(a->preview.on);
}

TEST_F(Host, ApplyDuringPreviewStopsItFirst) {
  editor::Doc& d = ramp();
  a->open_fx(gain(6));
  frame({.preview = true});
  ASSERT_TRUE(a->preview.on);
  ASSERT_TRUE(a->engine.is_playing());
  frame(apply());
  EXPECT_FALSE(a->preview.on);
  EXPECT_FALSE(a->preview.dry);
  EXPECT_TRUE(a->preview.sig.empty());
  EXPECT_FALSE(a->engine.is_playing());
  EXPECT_EQ(d.undo_stack.size(), 1u);
  EXPECT_FALSE(a->effects.fx_win);
}

TEST_F(Host, PluginViewFollowsItsWindowAndSizeEntriesAreRewritten) {
  ramp();
  plugins::PluginInfo other = a->plugin_list.plugins[0];
  other.name = "Scale 2";
  a->plugin_list.plugins.push_back(other);
  const std::vector<plugins::Param> params{{0, "Gain", 0, 4, 1, 1, ""}};
  auto e = plugin_view::PluginView::open(0, desc, params);
  ASSERT_TRUE(e) << e.error();
  a->effects.plugin_ui = std::move(*e);
  a->open_fx(W::plugin(a->plugin_list.plugins, 0, params));
  plugin_view::set_view_rect(geom::Rect{1, 2, 3, 4});
  edit = [](W& s, const fx_ui::FxBodyIn&) { std::get<W::Plugin>(s.v).params[0].value = 3; };
  frame();
  edit = nullptr;
  EXPECT_TRUE(a->effects.plugin_ui);
  EXPECT_TRUE(a->effects.fx_win);
  EXPECT_FALSE(plugin_view::view_rect());  // cleared each frame; the body writes it again
  EXPECT_FALSE(plugin_view::view_size());  // no interface of its own: the body lists the parameters
  EXPECT_EQ(a->effects.plugin_ui->unit->get_param(0), 3.0f);  // the live unit follows the slider
  frame();
  EXPECT_EQ(std::get<W::Plugin>(a->effects.fx_win->v).params[0].value, 3.0f);
  const size_t graves = plugin_view::graveyard_size();

  a->open_fx(W::plugin(a->plugin_list.plugins, 1, {}));  // another plug-in's window
  frame();
  EXPECT_FALSE(a->effects.plugin_ui);
  EXPECT_EQ(plugin_view::graveyard_size(), graves + 1);

  e = plugin_view::PluginView::open(0, desc, {});
  ASSERT_TRUE(e);
  a->effects.plugin_ui = std::move(*e);
  a->open_fx(W::plugin(a->plugin_list.plugins, 0, {}));
  frame({.close = true});
  EXPECT_FALSE(a->effects.fx_win);
  EXPECT_TRUE(a->effects.plugin_ui);  // closed on the next frame
  frame();
  EXPECT_FALSE(a->effects.plugin_ui);
  EXPECT_FALSE(plugin_view::view_size());
}

TEST_F(Host, RepeatRunsTheQuickOperationOrACopyOfTheAppliedSettings) {
  editor::Doc& d = ramp();
  auto repeat_item = [&] {
    const menus::Menu m = menus::effects(*a);
    for (const menus::Item& it : m.items)
      if (it.cmd == menus::Cmd::RepeatEffect) return it;
    ADD_FAILURE() << "no Repeat item";
    return menus::Item{};
  };
  a->repeat_effect();  // nothing yet
  EXPECT_TRUE(d.undo_stack.empty());
  EXPECT_FALSE(a->last_fx_name());
  EXPECT_EQ(repeat_item().label, "Repeat Last Effect");
  EXPECT_FALSE(repeat_item().enabled);

  a->fx(audio::OP_REMOVE_DC, 0);
  a->poll_work(true);
  ASSERT_EQ(a->last_fx_name(), "Remove DC");
  EXPECT_EQ(repeat_item().label, "Repeat Remove DC");
  EXPECT_TRUE(repeat_item().enabled);
  a->repeat_effect();
  a->poll_work(true);
  ASSERT_EQ(d.undo_stack.size(), 2u);
  EXPECT_EQ(d.undo_stack[1].label, "Remove DC");

  a->open_fx(gain(-6));
  frame(apply());
  const float after_one = d.buf.chans[0][50];
  a->repeat_effect();
  a->poll_work(true);
  EXPECT_FALSE(a->effects.fx_win);
  ASSERT_EQ(d.undo_stack.size(), 4u);
  EXPECT_EQ(d.undo_stack[3].label, "Gain");
  EXPECT_NEAR(d.buf.chans[0][50], after_one * std::pow(10.0f, -6 / 20.0f), 1e-6);
  EXPECT_EQ(a->last_fx_name(), "Gain");

  a->plugin_list.plugins.clear();  // a repeat that fails says why
  a->effects.last_fx = fx_app::LastFx{fx_app::LastFx::Win{W::unit_graphic(), nullptr}};
  a->repeat_effect();
  a->poll_work(true);
  ASSERT_TRUE(a->dialog);
  EXPECT_TRUE(std::holds_alternative<app::dlg::Message>(*a->dialog));
}

TEST_F(Host, RepeatOfAPluginRendersWithTheStateSavedWhenItWasApplied) {
  editor::Doc& d = ramp(4410);
  plugins::set_unit_state(desc, plugins::UnitState{"0.5"});  // what its open view saved
  ASSERT_TRUE(a->apply_fxwin(W::plugin(a->plugin_list.plugins, 0, {})));
  a->poll_work(true);
  EXPECT_NEAR(d.buf.chans[0][50], 0.25f * 0.5f, 1e-6);
  plugins::set_unit_state(desc, std::nullopt);  // the view closed
  a->repeat_effect();
  a->poll_work(true);
  EXPECT_NEAR(d.buf.chans[0][50], 0.25f * 0.25f, 1e-6);
  EXPECT_FALSE(plugins::unit_state(desc));  // the state of the moment comes back
}

TEST_F(Host, SpeedMovesBeatsAfterTheRangeAndTheSelectionInOneStep) {
  editor::Doc& d = ramp(44100);
  d.sel = editor::FrameRange{1000, 21000};
  d.beats = {beats::Beat{500}, beats::Beat{11000}, beats::Beat{30000}};
  W s;
  s.v = W::Speed{200};
  ASSERT_TRUE(a->apply_fxwin(s));
  a->poll_work(true);
  ASSERT_EQ(d.undo_stack.size(), 1u);
  ASSERT_TRUE(d.sel);
  EXPECT_EQ(d.sel->first, 1000u);
  const size_t c = d.sel->second;
  EXPECT_NEAR(double(c), 11000.0, 2.0);
  EXPECT_EQ(d.len(), 44100 - (21000 - c));
  EXPECT_EQ(d.beats[0].pos, 500u);
  EXPECT_NEAR(double(d.beats[1].pos), 6000.0, 2.0);
  EXPECT_EQ(d.beats[2].pos, 30000 - (21000 - c));
}

TEST_F(Host, ScriptedFxFlagOpensTheNamedWindow) {
  struct Case {
    std::vector<std::string> args;
    size_t kind;
    bool wave;
  };
  const Case cases[] = {
      {{"--fx", "time", "--wave"}, W(W::TimePitch{}).kind(), true},
      {{"--fx", "unknown"}, W::filter(dsp::FilterKind::LowPass).kind(), false},
      {{"--wave", "--fx"}, W::filter(dsp::FilterKind::LowPass).kind(), true},
  };
  for (const Case& c : cases) {
    a->effects.fx_win.reset();
    a->preview.show_before_after = false;
    a->host.argv = {"quillon"};
    a->host.argv.insert(a->host.argv.end(), c.args.begin(), c.args.end());
    a->scripted_flags();
    ASSERT_TRUE(a->effects.fx_win) << c.args[1];
    EXPECT_EQ(a->effects.fx_win->kind(), c.kind) << c.args[1];
    EXPECT_EQ(a->preview.show_before_after, c.wave) << c.args[1];
  }
}

// ---------------------------------------------------------------- preview

TEST_F(Host, PreviewSourceEdges) {
  editor::Doc& d = ramp(44100 * 12, 1);
  d.cursor = d.len();
  a->toggle_preview(fx_app::preview::Win{gain(0)});
  a->poll_previews(true);
  ASSERT_TRUE(a->preview.on);
  ASSERT_TRUE(a->preview.dry);
  EXPECT_EQ(a->preview.dry->len(), 1u);  // the last frame
  a->toggle_preview(fx_app::preview::Win{gain(0)});
  a->poll_previews(true);
  EXPECT_FALSE(a->preview.on);

  d.cursor = 100;
  a->toggle_preview(fx_app::preview::Win{gain(0)});
  a->poll_previews(true);
  ASSERT_TRUE(a->preview.dry);
  EXPECT_EQ(a->preview.dry->len(), 441000u);  // ten seconds from the cursor
  EXPECT_EQ(a->preview.dry->chans[0][0], d.buf.chans[0][100]);
  const engine::Frames f = playing_frames();
  ASSERT_EQ(f.size(), 441000u);
  for (size_t i : {0, 77, 440999}) EXPECT_EQ(f[i][0], f[i][1]);  // mono on both sides
  a->stop_preview();

  d.sel = editor::FrameRange{20, 10};  // does not count: the cursor's ten seconds
  a->toggle_preview(fx_app::preview::Win{gain(0)});
  a->poll_previews(true);
  EXPECT_EQ(a->preview.dry->len(), 441000u);
  a->stop_preview();
  d.sel = editor::FrameRange{10, 20};
  a->toggle_preview(fx_app::preview::Win{gain(0)});
  a->poll_previews(true);
  EXPECT_EQ(a->preview.dry->len(), 10u);
  a->stop_preview();

  a->docs.clear();
  a->toggle_preview(fx_app::preview::Win{gain(0)});
  a->poll_previews(true);
  EXPECT_FALSE(a->preview.on);
  EXPECT_EQ(a->status, "Open a sound to preview the effect");
  a->status.clear();
  gen_ui::GenWin g;
  g.secs = 0.5f;
  a->toggle_preview(fx_app::preview::Gen{g});  // a generator needs no document
  a->poll_previews(true);
  EXPECT_TRUE(a->preview.on);
  EXPECT_EQ(playing_frames().size(), 22050u);
  std::lock_guard lk(a->engine.shared->mu);
  EXPECT_EQ(a->engine.shared->st.src_rate, 44100u);
}

TEST_F(Host, PreviewErrorsAndTheEndOfAPlayedPreview) {
  ramp(44100);
  a->plugin_list.plugins.clear();
  a->toggle_preview(fx_app::preview::Win{W::unit_graphic()});
  a->poll_previews(true);
  EXPECT_FALSE(a->preview.on);
  EXPECT_FALSE(a->preview.dry);
  EXPECT_NE(a->status.find("Graphic Equalizer"), std::string::npos) << a->status;

  a->open_fx(gain(1));
  frame({.preview = true});
  ASSERT_TRUE(a->preview.on);
  a->engine.stop();  // as when a preview without loop reaches its end
  frame();
  EXPECT_FALSE(a->preview.on);
  EXPECT_TRUE(a->preview.dry);  // only the flag: the rest goes at the next start
  set_pos(30000);
  frame({.preview = true});
  EXPECT_TRUE(a->preview.on);
  std::lock_guard lk(a->engine.shared->mu);
  EXPECT_LT(a->engine.shared->st.pos, 30000);  // from the beginning again
}

TEST_F(Host, LiveChangesRenderAfterTheGapThroughReplaceKeepingThePosition) {
  ramp(44100 * 10);
  a->toggle_preview(fx_app::preview::Win{gain(0)});
  a->poll_previews(true);
  ASSERT_TRUE(a->preview.on);
  const engine::Frames before = playing_frames();
  set_pos(200000);

  t += 50ms;
  a->live_preview(fx_app::preview::Win{gain(-6)});
  a->poll_previews(true);
  EXPECT_EQ(playing_frames()[1000][0], before[1000][0]);  // too soon
  t += 80ms;
  a->live_preview(fx_app::preview::Win{gain(-6)});
  a->poll_previews(true);
  const engine::Frames after = playing_frames();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_NEAR(after[1000][0], before[1000][0] * std::pow(10.0f, -6 / 20.0f), 1e-6);
  EXPECT_TRUE(a->engine.is_playing());
  {
    std::lock_guard lk(a->engine.shared->mu);
    EXPECT_GE(a->engine.shared->st.pos, 200000);  // not restarted
  }
  EXPECT_EQ(a->preview.sig, fx_app::signature(fx_app::preview::Win{gain(-6)}));
  const auto stamped = a->preview.at;
  t += 500ms;
  a->live_preview(fx_app::preview::Win{gain(-6)});  // same request: nothing
  a->poll_previews(true);
  EXPECT_EQ(a->preview.at, stamped);
}

// A long selection through an effect that takes its time: the window keeps
// drawing while nothing is made, the sound starts with the first block made,
// the playhead and the time follow it, and a change of settings is made from
// the play position on and heard there without starting again.
TEST_F(Host, ALongPreviewThroughASlowEffectPlaysAsItIsMade) {
  const size_t rate = 44100, at = 5 * rate, n = 50 * rate;
  editor::Doc& d = ramp(60 * rate);
  d.sel = editor::FrameRange{at, at + n};
  const auto dry = [&](size_t i) { return d.buf.chans[0][at + i]; };
  const fx_app::preview::Plugin slow{0, {{0, "Gain", 0, 4, 1, 1, ""}}};
  fx_app::preview::Plugin louder = slow;
  louder.params[0].value = 2;

  Scale::hold();
  a->toggle_preview(slow);
  for (int i = 0; i < 5; ++i) live_frame();  // returns at once: nothing is made yet
  EXPECT_TRUE(a->preview_pending());
  EXPECT_FALSE(a->preview.on);
  EXPECT_EQ(a->preview_frame(), std::nullopt);

  Scale::let(1);  // the first block only
  ASSERT_TRUE(frames_until([&] { return a->preview.on; }));
  EXPECT_FALSE(a->preview_pending());
  engine::Engine::Window w = a->engine.window();
  EXPECT_EQ(w.base, 0u);
  EXPECT_GT(w.count, 0u);
  EXPECT_LT(w.count, rate) << "it plays before the rest is made";
  EXPECT_EQ(playing_frames()[100][0], dry(100));
  {
    std::lock_guard lk(a->engine.shared->mu);
    EXPECT_EQ(a->engine.shared->st.len, n);
  }

  Scale::let(1);  // the next block joins the window
  ASSERT_TRUE(frames_until([&] { return a->engine.window().count > w.count; }));
  set_pos(30000);
  ASSERT_EQ(a->preview_frame(), at + 30000) << "the playhead shows where it plays in the document";
  EXPECT_DOUBLE_EQ(a->current_pos(), double(at + 30000) / rate);

  t += 200ms;
  a->live_preview(louder);
  // The first block of the change, made from the play position (the old
  // sound's worker, held at its next block, may take one pass and then stops).
  Scale::let(2);
  ASSERT_TRUE(frames_until([&] { return a->preview.sig == fx_app::signature(louder); }));
  w = a->engine.window();
  EXPECT_EQ(w.base, 30000u);
  EXPECT_GE(w.pos, 30000) << "not restarted";
  EXPECT_EQ(playing_frames()[10][0], 2 * dry(30010));

  Scale::let(-1);
  a->poll_previews(true);
  const engine::Frames all = playing_frames();
  ASSERT_EQ(all.size(), n) << "once made, all of it plays";
  for (size_t i : {size_t(10), size_t(29999), size_t(30000), n - 1}) EXPECT_EQ(all[i][0], 2 * dry(i)) << i;
  EXPECT_TRUE(a->engine.is_playing());
}

// Effects that carry their state play a render made in parts exactly as Apply
// would make it, joins and all; one that looks ahead and settles slowly is
// made in blocks that begin and end beyond the frames they give.
TEST_F(Host, APreviewMadeInPartsSoundsAsTheWholeRender) {
  editor::Doc& d = ramp(44100 * 20);
  for (size_t i = 0; i < d.len(); ++i) d.buf.chans[1][i] = 0.3f * std::sin(float(i) * 0.01f);
  d.sel = editor::FrameRange{0, d.len()};
  W echo = W::delay(0), eq = W::graphic(11), limiter = W::dyn(2);
  std::get<W::Delay>(echo.v).p[0] = {250, 0, 0.9f, 0, 0.6f};
  std::get<W::Graphic>(eq.v).gains[2] = 9;
  std::get<W::Dyn>(limiter.v).p[2].threshold_db = -12;
  struct Case {
    const char* name;
    W fx;
    float within;
  } cases[] = {{"echo", echo, 0}, {"equaliser", eq, 0}, {"limiter", limiter, 1e-4f}};
  for (const Case& c : cases) {
    audio::Buffer whole = d.buf;
    ASSERT_TRUE(c.fx.apply(whole, 0, whole.len(), a->plugin_list.plugins)) << c.name;
    a->toggle_preview(fx_app::preview::Win{c.fx});
    a->poll_previews(true);
    ASSERT_TRUE(a->preview.on) << c.name;
    const engine::Frames got = playing_frames();
    ASSERT_EQ(got.size(), whole.len()) << c.name;
    float worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
      worst = std::max({worst, std::fabs(got[i][0] - whole.chans[0][i]), std::fabs(got[i][1] - whole.chans[1][i])});
    EXPECT_LE(worst, c.within) << c.name;
    a->stop_preview();
  }
}

// Generators, Normalize (whose level comes from the peak of the whole
// selection) and Speed (a new length) start their sound with the first part
// made, while the next part is held, and play the very samples of the whole
// render; the playhead of a new length goes through the source at its pace.
TEST_F(Host, GeneratorsNormalizeAndSpeedPreviewsStartBeforeTheRestIsMade) {
  const size_t rate = 44100;
  editor::Doc& d = ramp(30 * rate);  // long enough to be read where it lies
  d.buf.chans[1][rate * 25] = -0.9f;  // the peak, far from the start
  d.sel = editor::FrameRange{0, d.len()};
  gen_ui::GenWin white, pink, sweep, keys;
  white.secs = pink.secs = sweep.secs = 20;
  pink.color = dsp::NoiseColor::Pink;
  pink.gaussian = false;
  sweep.tab = gen_ui::GenTab::Tones;
  sweep.tone.end_hz = 3000;
  sweep.tone.flavor = dsp::Flavor::Triangle;
  keys.tab = gen_ui::GenTab::Dtmf;
  keys.seq = "0123456789,#*ABCD,,0123456789";
  struct Case {
    const char* name;
    fx_app::PreviewKind kind;
  } cases[] = {{"white noise", fx_app::preview::Gen{white}},
               {"pink noise", fx_app::preview::Gen{pink}},
               {"sweep", fx_app::preview::Gen{sweep}},
               {"dtmf", fx_app::preview::Gen{keys}},
               {"normalize", fx_app::preview::Win{W::normalize(-1)}},
               {"faster", fx_app::preview::Win{W{W::Speed{137}}}},
               {"slower", fx_app::preview::Win{W{W::Speed{60}}}}};
  for (const Case& c : cases) {
    std::optional<audio::Buffer> whole;
    if (const auto* g = std::get_if<fx_app::preview::Gen>(&c.kind)) {
      whole = gen_ui::generate(g->gen, 44100, 2);
    } else {
      whole = d.buf;
      ASSERT_TRUE(std::get<fx_app::preview::Win>(c.kind).fx.apply(*whole, 0, whole->len(), a->plugin_list.plugins));
    }
    hold_parts();
    a->toggle_preview(c.kind);
    ASSERT_TRUE(frames_until([&] { return a->preview.on; })) << c.name;
    const engine::Engine::Window w = a->engine.window();
    EXPECT_EQ(w.base, 0u) << c.name;
    EXPECT_GT(w.count, 0u) << c.name;
    EXPECT_LT(w.count, whole->len() / 4) << c.name << ": it plays before the rest is made";
    {
      std::lock_guard lk(a->engine.shared->mu);
      EXPECT_EQ(a->engine.shared->st.len, whole->len()) << c.name;
    }
    if (std::holds_alternative<fx_app::preview::Win>(c.kind)) {
      set_pos(1000);
      const double frame = 1000.0 * double(d.len()) / double(whole->len());
      ASSERT_TRUE(a->preview_frame()) << c.name;
      EXPECT_NEAR(double(*a->preview_frame()), frame, 1.0) << c.name;
    }
    let_parts();
    a->poll_previews(true);
    const engine::Frames got = playing_frames();
    ASSERT_EQ(got.size(), whole->len()) << c.name;
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i)
      differ += got[i][0] != whole->chans[0][i] || got[i][1] != whole->chans[1][i];
    EXPECT_EQ(differ, 0u) << c.name;
    a->stop_preview();
  }
}

// Play of the document takes the engine from a preview, whose frames then no
// longer go to it; an edit of the document a long preview is reading ends it.
TEST_F(Host, PlayAndEditsEndAPreview) {
  editor::Doc& d = ramp(44100 * 40);
  d.sel = editor::FrameRange{0, d.len()};
  a->toggle_preview(fx_app::preview::Win{gain(-6)});
  a->poll_previews(true);
  ASSERT_TRUE(a->preview.on);
  a->start_play();
  a->poll_previews(false);
  EXPECT_FALSE(a->preview.on);
  EXPECT_EQ(a->playback.playing, app::Playing::Editor);
  EXPECT_TRUE(a->engine.is_playing());
  EXPECT_EQ(playing_frames().size(), d.len());
  EXPECT_EQ(playing_frames()[150][0], d.buf.chans[0][150]) << "the document's own sound";
  a->stop();

  Scale::hold();
  a->toggle_preview(fx_app::preview::Plugin{0, {{0, "Gain", 0, 4, 1, 1, ""}}});
  live_frame();
  ASSERT_TRUE(a->preview_pending());
  d.take_back();  // as any change of its sound does first
  Scale::let(-1);
  ASSERT_TRUE(frames_until([&] { return !a->preview_pending() && !a->preview.stream; }));
  EXPECT_FALSE(a->preview.on);
  EXPECT_FALSE(d.read_by.r) << "the planes are the document's again";
}

TEST_F(Host, AFailedLiveRenderWaitsTheGapBeforeTryingAgain) {
  ramp(4410);
  plugins::set_unit_state(desc, std::nullopt);
  const fx_app::preview::Plugin ok{0, {{0, "Gain", 0, 4, 1, 1, ""}}};
  a->toggle_preview(ok);
  a->poll_previews(true);
  ASSERT_TRUE(a->preview.on);
  Scale::fail = true;
  fx_app::preview::Plugin louder = ok;
  louder.params[0].value = 2;
  t += 130ms;
  const int tried = Scale::renders;
  a->live_preview(louder);
  a->poll_previews(true);
  EXPECT_EQ(Scale::renders, tried + 1);
  EXPECT_EQ(a->preview.at, t);  // stamped although it failed
  EXPECT_EQ(a->preview.sig, fx_app::signature(ok));
  t += 16ms;
  a->live_preview(louder);  // the next frame does not render again
  a->poll_previews(true);
  EXPECT_EQ(Scale::renders, tried + 1);
  Scale::fail = false;
  t += 120ms;
  a->live_preview(louder);
  a->poll_previews(true);
  EXPECT_EQ(Scale::renders, tried + 2);
  EXPECT_EQ(a->preview.sig, fx_app::signature(louder));
}

TEST_F(Host, BeforeAfterPairFollowsItsKeyWithTheGapAndFailures) {
  editor::Doc& d = ramp(44100);
  a->preview.show_before_after = true;
  t += 1s;
  a->open_fx(gain(-6));
  frame();  // made on a worker: the window shows it from the next frame
  ASSERT_TRUE(a->preview.before_after);
  EXPECT_FALSE(seen.dry);
  frame();
  EXPECT_EQ(seen.dry, &std::get<1>(*a->preview.before_after));
  EXPECT_NEAR(std::get<2>(*a->preview.before_after).chans[0][50], std::get<1>(*a->preview.before_after).chans[0][50] * 0.501187f,
              1e-5);
  d.sel = editor::FrameRange{100, 200};
  t += 130ms;
  frame();
  EXPECT_EQ(std::get<1>(*a->preview.before_after).len(), 100u);
  const std::string key = std::get<0>(*a->preview.before_after);
  d.cursor = 150;  // same range, another cursor: the key changes
  t += 50ms;
  frame();
  EXPECT_EQ(std::get<0>(*a->preview.before_after), key);  // within the gap
  t += 80ms;
  frame();
  EXPECT_NE(std::get<0>(*a->preview.before_after), key);

  // A failing render keeps the pair and waits the gap before the next try.
  a->effects.fx_win = W::plugin(a->plugin_list.plugins, 0, {});
  Scale::fail = true;
  t += 130ms;
  const int tried = Scale::renders;
  frame();
  EXPECT_EQ(Scale::renders, tried + 1);
  EXPECT_EQ(a->preview.before_after_at, t);
  t += 16ms;
  frame();
  EXPECT_EQ(Scale::renders, tried + 1);
  ASSERT_TRUE(a->preview.before_after);

  a->docs.clear();
  frame();
  EXPECT_FALSE(a->preview.before_after);
}

TEST_F(Host, LiveLevelWhilePreviewing) {
  // The slow device asks for no buffer: the level stays as the test sets it.
  ramp();
  a->open_fx(gain(0));
  frame();
  EXPECT_FALSE(dyn_views::live_peak());
  frame({.preview = true});
  ASSERT_TRUE(a->preview.on);
  {
    std::lock_guard lk(a->engine.shared->mu);
    a->engine.shared->st.peak = {0.25f, 0.5f};
  }
  frame();
  ASSERT_TRUE(dyn_views::live_peak());
  EXPECT_NEAR(*dyn_views::live_peak(), 20 * std::log10(0.5f), 1e-4);
  {
    std::lock_guard lk(a->engine.shared->mu);
    a->engine.shared->st.peak = {0.0000009f, 0};
  }
  frame();
  EXPECT_FLOAT_EQ(*dyn_views::live_peak(), -120);
  frame({.close = true});
  EXPECT_FALSE(a->preview.on);
  frame();
  EXPECT_FALSE(dyn_views::live_peak());
  platform::audio_io::set_null(platform::audio_io::null_default());
}

}  // namespace
