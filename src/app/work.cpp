// Long work of the window (effects, exports, opening) on a thread of its own,
// behind a modal progress window with Stop. The window keeps drawing; its input
// goes to the progress window only; the result lands on the interface thread.
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/i18n.h"
#include "base/progress.h"
#include "platform/wake.h"
#include "app/app.h"
#include "platform/background.h"
#include "view/widgets.h"

namespace {

constexpr const char* WINDOW_ID = "###work";

}  // namespace

namespace app {

std::string time_left(TimeLeft& t, double elapsed, float frac) {
  if (!(frac >= 0.0f) || frac >= 1.0f || elapsed < 1.0) return {};
  if (!t.from) t.from.emplace(elapsed, frac);
  if (!t.moved || frac > t.moved->second) t.moved.emplace(elapsed, frac);
  const auto [t0, f0] = *t.from;
  const auto [t1, f1] = *t.moved;
  // A bar that has not moved since gives no pace to go by.
  if (t1 <= t0 || f1 - f0 < 0.005f) return {};
  const double at_move = (t1 - t0) * (1.0 - double(f1)) / double(f1 - f0);
  const double left = std::max(at_move - (elapsed - t1), 1.0);
  if (left < 60) return fmt::format("{} {} s", i18n::tr("Time left:"), int(std::ceil(left)));
  return fmt::format("{} {} min", i18n::tr("Time left:"), int(std::ceil(left / 60)));
}

bool frame_due(float shown, float now, double since_last_s) {
  return std::abs(now - shown) >= PROGRESS_STEP * 0.999f && since_last_s >= 0.1;
}

}  // namespace app

void QuillonApp::start_work(std::string title, std::function<Status()> run, std::function<void(QuillonApp&)> land,
                            app::WorkEnd end) {
  if (long_work.work) {  // one at a time: its window takes the input, so this is rare
    status = i18n::tr("Wait for the running task to finish");
    if (end) end(*this, false);
    return;
  }
  speech::Job job = speech::new_job(title);
  long_work.work.emplace(app::Work{std::move(title), job, host.clock(), std::move(land), std::move(end), 0, {}, {}});
  speech::spawn(job, [job, run = std::move(run), step = long_work.work_step] {
    Status st;
    {
      float shown = 0;
      auto woke = std::chrono::steady_clock::now() - std::chrono::seconds(1);
      progress::Scope scope([&](double f) {
        if (step) step(f);
        // Only the finish shows the whole bar.
        const float p = std::min(float(f), 0.99f);
        bool cancel = false;
        {
          std::lock_guard lk(job->mu);
          job->progress = p;
          cancel = job->cancel;
        }
        const auto now = std::chrono::steady_clock::now();
        if (app::frame_due(shown, p, std::chrono::duration<double>(now - woke).count())) {
          shown = p;
          woke = now;
          platform::wake::now();
        }
        return !cancel;
      });
      st = run();
    }
    if (st)
      speech::finish(job, speech::result::Done{});
    else
      speech::finish(job, st.error());
  });
}

bool QuillonApp::poll_work(bool wait) {
  if (!long_work.work) return false;
  // A test waits for the worker; the window never does.
  for (int tries = 0; !long_work.work->outcome; ++tries) {
    long_work.work->outcome = speech::take_outcome(long_work.work->job);
    if (long_work.work->outcome || !wait || tries > 600000) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (!long_work.work->outcome) return false;
  // A spread landing takes a slice a frame, and asks for the next frame.
  if (!long_work.work->outcome->error && long_work.work->land_step &&
      !long_work.work->land_step(*this, wait ? SIZE_MAX : long_work.land_bytes)) {
    platform::wake::now();
    return false;
  }
  app::Work w = std::move(*long_work.work);
  long_work.work.reset();
  std::optional<speech::Outcome> o = std::move(w.outcome);
  if (o->error && *o->error == speech::STOPPED)
    status = i18n::tr("Stopped");
  else if (o->error && w.failed)
    w.failed(*this, *o->error);
  else if (o->error)
    message(*o->error);
  else if (w.land)
    w.land(*this);
  if (w.end) w.end(*this, !o->error);
  return true;
}

void QuillonApp::work_window() {
  if (!long_work.work || !ImGui::GetCurrentContext()) return;
  if (!ImGui::IsPopupOpen(WINDOW_ID)) ImGui::OpenPopup(WINDOW_ID);
  const ImVec2 c = ImGui::GetMainViewport()->GetWorkCenter();
  ImGui::SetNextWindowPos(c, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(460, 0));
  const std::string label = long_work.work->title + WINDOW_ID;
  if (!widgets::begin_popup_modal(label.c_str(), ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse))
    return;
  float frac = 0;
  {
    std::lock_guard lk(long_work.work->job->mu);
    frac = long_work.work->job->progress;
  }
  ImGui::Dummy(ImVec2(0, 2));
  job_progress_row(long_work.work->job, false);
  const double elapsed = std::chrono::duration<double>(host.clock() - long_work.work->started).count();
  const std::string left = app::time_left(long_work.work->left, elapsed, frac);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetColorU32(ImGuiCol_TextDisabled));
  const std::string line = left.empty() ? fmt::format("{} %", int(std::floor(frac * 100)))
                                        : fmt::format("{} % · {}", int(std::floor(frac * 100)), left);
  ImGui::TextUnformatted(line.c_str());
  ImGui::PopStyleColor();
  ImGui::EndPopup();
}

void QuillonApp::stop_work() {
  if (!long_work.work) return;
  std::lock_guard lk(long_work.work->job->mu);
  long_work.work->job->cancel = true;
}

QuillonApp::~QuillonApp() {
  // Quitting ends every job: a download's curl would run on without us, and its
  // partial file would stay.
  jobs::stop_all();
  if (!long_work.work || long_work.work->outcome) return;
  stop_work();
  // Work checks for Stop between slices; one that never does (a hung plug-in)
  // keeps what it reads, which is let go of rather than freed under it.
  for (int tries = 0; tries < 100000 && !long_work.work->outcome; ++tries) {
    long_work.work->outcome = speech::take_outcome(long_work.work->job);
    if (!long_work.work->outcome) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (long_work.work->outcome) return;
  new std::vector<editor::Doc>(std::move(docs));
  new multitrack::Project(std::move(project));
  if (documents.clipboard) new audio::Buffer(std::move(*documents.clipboard));
}

namespace {

// A long sound's memory goes back on a thread of its own: giving back a gigabyte
// takes the system a while.
void let_go(audio::Buffer b) {
  if (b.bytes() >= (size_t(64) << 20)) platform::background::let_go(std::move(b));
}

// Frames of every plane a trade of `bytes` moves (each side counts).
size_t trade_frames(const editor::Doc& d, size_t bytes) {
  return std::max<size_t>(bytes / (2 * sizeof(float) * std::max<size_t>(d.buf.channels(), 1)), 1);
}

// Finds document `d` as it is now, or none once it was closed or edited.
std::function<editor::Doc*(QuillonApp&)> unchanged_doc(const editor::Doc& d) {
  return [id = d.id, revision = d.revision](QuillonApp& app) -> editor::Doc* {
    const std::optional<size_t> at = app::find_doc(app.docs, id);
    return at && app.docs[*at].revision == revision ? &app.docs[*at] : nullptr;
  };
}

}  // namespace

void QuillonApp::start_edit(editor::Doc& d, std::string label, editor::RangeFn fn, editor::Take kind,
                            std::function<void(QuillonApp&)> landed, app::WorkEnd end) {
  // An edit that changes the length makes the whole new sound: the overview
  // it starts from keeps the blocks it does not touch.
  auto peaks = std::make_shared<const wave::Peaks>(d.peaks);
  auto make = [peaks, fn = std::move(fn)](const editor::Lent& src, size_t b, size_t a) {
    return editor::make_edit(src, b, a, fn, peaks.get());
  };
  start_made(d, std::move(label), std::move(make), kind, std::move(landed), std::move(end));
}

void QuillonApp::start_frame_edit(editor::Doc& d, std::string label, editor::FrameEdit e, editor::Take kind,
                                  std::function<void(QuillonApp&)> landed, app::WorkEnd end) {
  auto make = [e](const editor::Lent& src, size_t b, size_t a) { return editor::make_frames(src, b, a, e); };
  start_made(d, std::move(label), std::move(make), kind, std::move(landed), std::move(end));
}

void QuillonApp::start_made(editor::Doc& d, std::string label,
                            std::function<Result<editor::Made>(const editor::Lent&, size_t, size_t)> make,
                            editor::Take kind, std::function<void(QuillonApp&)> landed, app::WorkEnd end) {
  const auto [b, a] = kind == editor::Take::Paste ? d.paste_at() : d.range();
  auto made = std::make_shared<std::optional<editor::Made>>();
  auto run = [made, src = editor::lend(d.buf), b = b, a = a, make = std::move(make)]() -> Status {
    Result<editor::Made> m = make(src, b, a);
    if (!m) return m.take_err();
    made->emplace(std::move(*m));
    return {};
  };
  auto unchanged = unchanged_doc(d);
  auto land = [made, label, kind, unchanged, landed = std::move(landed),
               had_sel = d.selection().has_value()](QuillonApp& app) {
    if (!*made) return;
    editor::Made m = std::move(**made);
    made->reset();
    editor::Doc* doc = unchanged(app);
    if (!doc) {
      app.status = i18n::tr("The sound has changed meanwhile: the effect was not applied");
      let_go(std::move(m.buf));
      return;
    }
    switch (kind) {
      case editor::Take::Edit: let_go(doc->take_edit(label, std::move(m), had_sel)); break;
      case editor::Take::Paste: let_go(doc->take_paste(label, std::move(m))); break;
      case editor::Take::Delete: let_go(doc->take_delete(std::move(m))); break;
      case editor::Take::Regain: let_go(doc->take_regain(std::move(m))); break;
    }
    if (landed) landed(app);
  };
  start_work(std::string(i18n::tr(label)), std::move(run), std::move(land), std::move(end));
  if (!long_work.work) return;
  if (!long_work.work->lent) long_work.work->lent = d.id;
  // Frames of a range that kept its length trade places a slice a frame.
  long_work.work->land_step = [made, unchanged](QuillonApp& app, size_t bytes) {
    editor::Doc* doc = unchanged(app);
    return !*made || !doc || editor::land_some(*doc, **made, trade_frames(*doc, bytes));
  };
}

void QuillonApp::history_step(bool undo) {
  editor::Doc* d = current();
  if (!d) return;
  editor::Snap* s = d->next_step(undo);
  if (!s) return;
  const size_t ch = std::max<size_t>(d->buf.channels(), 1);
  const bool trade = s->splice && s->splice->same_length() && s->splice->removed * ch * 4 > long_work.land_bytes;
  const bool remake = s->splice && !s->splice->same_length() && d->len() * ch * 4 > long_work.land_bytes;
  if (!trade && !remake) {
    undo ? d->undo() : d->redo();
    return;
  }
  if (long_work.work) {
    status = i18n::tr("Wait for the running task to finish");
    return;
  }
  auto unchanged = unchanged_doc(*d);
  const std::string title(i18n::tr(undo ? "Undo" : "Redo"));
  if (trade) {
    // The frames trade places with the step's a slice a frame; the step then
    // only swaps its overview blocks.
    auto land = [unchanged, undo](QuillonApp& app) {
      if (editor::Doc* doc = unchanged(app)) undo ? doc->undo() : doc->redo();
    };
    start_work(title, [] { return Status{}; }, std::move(land));
    if (!long_work.work) return;
    long_work.work->lent = d->id;
    long_work.work->land_step = [unchanged, undo](QuillonApp& app, size_t bytes) {
      editor::Doc* doc = unchanged(app);
      editor::Snap* st = doc ? doc->next_step(undo) : nullptr;
      if (!st || !st->splice) return true;
      doc->take_back();
      return editor::trade_some(doc->buf, *st->splice, trade_frames(*doc, bytes));
    };
    return;
  }
  // A new length: the whole sound is made on the work thread from the step's
  // frames, which stay where they are meanwhile.
  const editor::Splice& sp = *s->splice;
  const editor::Lent with{sp.planes.data(), sp.planes.size(), d->buf.rate};
  auto made = std::make_shared<std::optional<editor::Made>>();
  auto peaks = std::make_shared<const wave::Peaks>(d->peaks);
  auto run = [made, peaks, src = editor::lend(d->buf), at = sp.at, removed = sp.removed, with]() -> Status {
    Result<editor::Made> m = editor::make_splice(src, at, removed, with, peaks.get());
    if (!m) return m.take_err();
    made->emplace(std::move(*m));
    return {};
  };
  auto land = [made, unchanged, undo](QuillonApp& app) {
    if (!*made) return;
    editor::Made m = std::move(**made);
    made->reset();
    if (editor::Doc* doc = unchanged(app))
      let_go(doc->take_step(undo, std::move(m)));
    else
      let_go(std::move(m.buf));
  };
  start_work(title, std::move(run), std::move(land));
  if (long_work.work) long_work.work->lent = d->id;
}

void QuillonApp::history_walk(bool undo, size_t steps) {
  for (; steps > 0; --steps) {
    editor::Doc* d = current();
    if (!d || !d->next_step(undo)) return;
    if (long_work.work) {
      status = i18n::tr("Wait for the running task to finish");
      return;
    }
    history_step(undo);
    if (!long_work.work) continue;
    // This one runs behind the progress window: the rest follow its landing.
    long_work.work->end = [undo, left = steps - 1](QuillonApp& a, bool landed) {
      if (landed && left > 0) a.history_walk(undo, left);
    };
    return;
  }
}

void QuillonApp::start_remake(editor::Doc& d, std::string title,
                              std::function<Result<audio::Buffer>(const editor::Lent&)> make,
                              std::function<void(QuillonApp&, editor::Doc&, audio::Buffer, wave::Peaks)> take) {
  struct Out {
    audio::Buffer buf;
    wave::Peaks peaks;
  };
  auto out = std::make_shared<Out>();
  auto run = [out, src = editor::lend(d.buf), make = std::move(make)]() -> Status {
    Result<audio::Buffer> b = make(src);
    if (!b) return b.take_err();
    if (progress::stopped()) return err(progress::STOPPED);
    out->buf = std::move(*b);
    out->peaks = wave::Peaks::build(out->buf);
    return {};
  };
  auto land = [out, take = std::move(take), id = d.id, revision = d.revision](QuillonApp& app) {
    const std::optional<size_t> at = app::find_doc(app.docs, id);
    if (!at || app.docs[*at].revision != revision) {
      let_go(std::move(out->buf));
      return;
    }
    take(app, app.docs[*at], std::move(out->buf), std::move(out->peaks));
  };
  start_work(std::move(title), std::move(run), std::move(land));
  if (long_work.work && !long_work.work->lent) long_work.work->lent = d.id;
}

void QuillonApp::land_sel_gain(editor::Doc& d) {
  if (!d.sel_gain_due() || long_work.work) return;
  const float db = d.sel_gain_db;
  const bool landed_before = d.sel_gain_src->landed;
  d.sel_gain_landing();
  const auto [lo, hi] = d.range();
  // Made again, the gain is computed from the frames the step keeps, so
  // going back to 0 dB gives the selection back exactly.
  const editor::Snap* top = landed_before ? d.next_step(true) : nullptr;
  const editor::Splice* was = top && top->label == "Selection Gain" && top->splice ? &*top->splice : nullptr;
  const bool again = was && was->same_length() && was->at == lo && was->removed == hi - lo &&
                     was->planes.size() == d.buf.channels();
  const float factor = std::pow(10.0f, db / 20.0f);
  editor::FrameEdit e;
  e.factor = factor;
  if (again) e.from = editor::Lent{was->planes.data(), was->planes.size(), d.buf.rate};
  auto landed = [id = d.id, db](QuillonApp& app) {
    if (const std::optional<size_t> at = app::find_doc(app.docs, id)) app.docs[*at].sel_gain_landed(db);
  };
  auto end = [id = d.id](QuillonApp& app, bool ok) {
    const std::optional<size_t> at = app::find_doc(app.docs, id);
    if (!ok && at) app.docs[*at].sel_gain_unshow();
  };
  start_frame_edit(d, "Selection Gain", e, again ? editor::Take::Regain : editor::Take::Edit, std::move(landed),
                   std::move(end));
}
