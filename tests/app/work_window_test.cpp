// The window's loop and its long work under the test display: a panel answered on
// another thread shows without input; effects and exports run behind the progress
// window while frames keep coming, Stop leaves nothing changed, and a click made
// meanwhile is not carried out later.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "../support/drawn_text.h"
#include "../support/gui_headless.h"
#include "app_fixture.h"
#include "app/menus/menus.h"
#include "base/i18n.h"
#include "base/progress.h"
#include "view/widgets.h"
#include "../support/x_pointer.h"

namespace {

namespace win = gui::window;
namespace fs = std::filesystem;

// Posts an empty event once the bound passes, so that a loop no wake reaches still
// ends; `fired` says it had to.
struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> fired{false};
  std::thread t;
  explicit Watchdog(std::chrono::seconds bound) {
    t = std::thread([this, bound] {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, bound, [this] { return done; })) {
        fired = true;
        glfwPostEmptyEvent();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
    t.join();
  }
};

struct WorkWindow : app_fixture::App {
  std::unique_ptr<win::Host> host;
  win::App cb;
  uint64_t frames_run = 0;

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    // The panels are zenity's: a stand-in on the path answers at once with a file.
    fs::create_directories(home / "bin");
    wav = home.write("take.wav", fixtures::pcm_wav(std::vector<int32_t>(4410, 1000), 1, 44100, 16));
    const std::string zenity = home / "bin/zenity";
    fixtures::write_file(zenity, bytes("#!/bin/sh\nprintf '%s\\n' '" + wav + "'\n"));
    fs::permissions(zenity, fs::perms::owner_all);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ((home / "bin") + ":" + old_path).c_str(), 1);
    App::SetUp();
    a->prefs.autosave = prefs::Autosave::Off;
    auto h = app_fixture::open_window();
    ASSERT_TRUE(h.ok()) << h.error();
    host = std::move(*h);
    cb.logic = [this](win::Host& f) { a->logic(f); };
    cb.ui = [this](win::Host& f) { a->ui(f); };
  }
  void TearDown() override {
    if (a && a->long_work.work) {
      a->long_work.work_step = nullptr;
      a->stop_work();
      a->poll_work(true);
    }
    a.reset();
    host.reset();
    setenv("PATH", old_path.c_str(), 1);
    App::TearDown();
  }
  static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
  void frame() {
    ASSERT_TRUE(win::run_frame(*host, cb));
    ++frames_run;
  }
  // Frames until the loop would wait for an event (no repaint pending).
  bool settle() {
    for (int i = 0; i < 200; ++i) {
      frame();
      if (std::isinf(win::wait_seconds(*host))) return true;
    }
    return false;
  }
  float fraction() {
    std::lock_guard lk(a->long_work.work->job->mu);
    return a->long_work.work->job->progress;
  }
  // Where the toolkit sees the pointer, in points. It is held there, not moved on
  // the display: the programs sharing a test display share its pointer and focus.
  void point(ImVec2 p) { host->hold_pointer(std::pair{p.x, p.y}); }
  // A press and release of the first button where the pointer is held, as the
  // server sends them to the window.
  void press() {
    const ImVec2 p = ImGui::GetIO().MousePos;
    for (bool down : {true, false}) {
      xpointer::button(*host, down, p);
      frame();  // each half in a frame of its own, as a hand makes them
    }
  }
  void click(ImVec2 p) {
    point(p);
    frame();
    press();
  }
  // Frames until the work has ended and landed. Bounded: work that never ends
  // fails the test rather than holding up the run.
  void run_out() {
    for (int i = 0; i < 100000 && a->long_work.work; ++i) frame();
    ASSERT_FALSE(a->long_work.work) << "the work is still running after 100000 frames";
  }
  std::string wav, old_path;
};

TEST_F(WorkWindow, PanelAnswerFromAnotherThreadShowsWithinOneWake) {
  ASSERT_EQ(a->asks.panels.backend(), platform::panels::Backend::Zenity);
  ASSERT_TRUE(settle()) << "the idle window waits for events";
  a->open_files();
  ASSERT_TRUE(a->asks.panels.busy());
  // No input arrives: only the panel's end can wake the loop before the bound.
  int wakes = 0;
  {
    Watchdog dog(std::chrono::seconds(60));
    while (a->asks.panels.busy() && !dog.fired && wakes < 20) {
      win::wait(*host);
      ++wakes;
      frame();
    }
    EXPECT_FALSE(dog.fired) << "the answer needed the time-out's event to show";
  }
  EXPECT_FALSE(a->asks.panels.busy()) << "the answer was taken";
  EXPECT_LE(wakes, 3) << "a wake or two, not a wait for input";
  // Its file is read behind the progress window; the reading's end wakes the loop too.
  {
    Watchdog dog(std::chrono::seconds(60));
    for (int i = 0; i < 1000 && a->docs.empty() && !dog.fired; ++i) {
      win::wait(*host);
      frame();
    }
    EXPECT_FALSE(dog.fired);
  }
  ASSERT_EQ(a->docs.size(), 1u) << "the chosen file is open";
  EXPECT_EQ(a->docs[0].name, "take.wav");
}

// The work waits at every fraction it reports until the test lets it go on. The
// work holds the gate's state, and the gate lets it go when it goes out of scope:
// a test that fails with its work held leaves nothing waiting behind it.
struct Gate {
  struct State {
    std::counting_semaphore<1 << 20> steps{0};
    std::atomic<bool> open{false};
  };
  std::shared_ptr<State> s = std::make_shared<State>();
  ~Gate() { let_go(); }
  void step() { s->steps.release(); }
  void let_go() {
    s->open = true;
    s->steps.release();  // the one worker, if it waits
  }
  std::function<void(double)> hook() {
    return [s = s](double) {
      if (!s->open) (void)s->steps.try_acquire_for(std::chrono::seconds(30));
    };
  }
};

// Drives work started by `start` frame by frame: the fraction rises while frames
// come, a click in the middle of the document view does nothing, Stop ends it.
void drive_and_stop(WorkWindow& t, Gate& g) {
  ASSERT_TRUE(t.a->long_work.work) << "the work runs off the interface thread";
  const uint64_t before = t.frames_run;
  std::vector<float> seen;
  for (int i = 0; i < 12; ++i) {
    g.step();
    t.frame();
    ASSERT_TRUE(t.a->long_work.work) << "still running after " << i << " frames";
    seen.push_back(t.fraction());
  }
  EXPECT_EQ(t.frames_run - before, 12u) << "frames keep coming while the work runs";
  // Reported fractions arrive a frame or so late: look over the run.
  for (int i = 0; i < 200 && t.fraction() <= seen.front(); ++i) {
    g.step();
    t.frame();
  }
  EXPECT_GT(t.fraction(), seen.front()) << "the fraction rises";
  EXPECT_LT(t.fraction(), 1.0f);
  ImGuiWindow* pw = nullptr;
  for (ImGuiWindow* w : GImGui->Windows)
    if (w->Active && std::string_view(w->Name).find("###work") != std::string_view::npos) pw = w;
  ASSERT_TRUE(pw) << "the progress window is up";
  // Its title sits on the title bar's strong fill, in the white the light theme keeps.
  const ImRect bar = pw->TitleBarRect();
  std::optional<ImU32> title_col;
  for (const drawn::Run& run : drawn::calls())
    if (run.cy() > bar.Min.y && run.cy() < bar.Max.y && run.text == drawn::squeeze(t.a->long_work.work->title))
      title_col = run.col;
  ASSERT_TRUE(title_col) << "the title is drawn in the title bar";
  EXPECT_EQ(*title_col, widgets::ON_FILL);
  // A click on the document view, away from the progress window.
  t.click(ImVec2(700, 650));
  t.click(ImVec2(500, 300));
  // Stop, pressed where the toolkit placed it.
  ASSERT_TRUE(gui_test::press_item(
      pw, pw->GetID(i18n::tr("Stop")), [&] { t.frame(); }, [&](ImVec2 p) { t.point(p); },
      [&] { t.press(); }))
      << "Stop is in the progress window and takes the pointer";
  ASSERT_TRUE(t.a->long_work.work);
  {
    std::lock_guard lk(t.a->long_work.work->job->mu);
    ASSERT_TRUE(t.a->long_work.work->job->cancel) << "Stop sets the work's stop flag";
  }
  g.let_go();
  ASSERT_NO_FATAL_FAILURE(t.run_out());
  EXPECT_EQ(t.a->status, "Stopped");
  // Frames after the work: nothing kept from the clicks is carried out.
  for (int i = 0; i < 5; ++i) t.frame();
}

TEST_F(WorkWindow, EffectShowsProgressStopsUnchangedAndDropsClicks) {
  add_doc("long.wav", 2, 44100 * 20);
  editor::Doc& d = a->docs[0];
  for (size_t i = 0; i < d.len(); ++i) d.buf.chans[0][i] = d.buf.chans[1][i] = 0.25f * float((i % 100) < 50 ? 1 : -1);
  d.changed();
  d.dirty = false;
  d.cursor = 1000;
  const audio::Buffer original = d.buf;
  const uint64_t revision = d.revision;
  ASSERT_TRUE(settle());
  Gate g;
  a->long_work.work_step = g.hook();
  ASSERT_TRUE(a->apply_fxwin(fx_ui::FxWin::normalize(-1.0f)));
  ASSERT_NO_FATAL_FAILURE(drive_and_stop(*this, g));
  const editor::Doc& e = a->docs[0];
  EXPECT_TRUE(e.buf.chans == original.chans) << "Stop leaves the sound as it was";
  EXPECT_EQ(e.revision, revision);
  EXPECT_TRUE(e.undo_stack.empty()) << "and no undo step";
  EXPECT_EQ(e.cursor, 1000u) << "the clicks on the view were not carried out";
  EXPECT_FALSE(e.selection());

  // Let through, the same effect lands as one undo step.
  a->long_work.work_step = nullptr;
  ASSERT_TRUE(a->apply_fxwin(fx_ui::FxWin::normalize(-1.0f)));
  ASSERT_NO_FATAL_FAILURE(run_out());
  ASSERT_EQ(a->docs[0].undo_stack.size(), 1u);
  EXPECT_EQ(a->docs[0].undo_stack[0].label, "Normalize");
  EXPECT_NEAR(a->docs[0].buf.chans[0][0], std::pow(10.0f, -1.0f / 20), 1e-4);
}

// The same window on a clock of the test's.
struct WorkWindowClosing : WorkWindow {
  app::Clock::time_point now{std::chrono::seconds(100)};
  WorkWindowClosing() { clock = [this] { return now; }; }
};

// A click that arrives as the progress window goes (the work ended just before the
// press came, as when Stop is clicked while the work finishes) was aimed at the
// window: it reaches nothing under it, and neither does one a moment later, before
// anyone can have seen the window go. Later clicks are the view's again.
TEST_F(WorkWindowClosing, AClickAsTheProgressWindowClosesIsSwallowed) {
  add_doc("long.wav", 2, 44100 * 20);
  editor::Doc& d = a->docs[0];
  d.cursor = 1000;
  ASSERT_TRUE(settle());
  Gate g;
  a->long_work.work_step = g.hook();
  ASSERT_TRUE(a->apply_fxwin(fx_ui::FxWin::normalize(-1.0f)));
  ASSERT_TRUE(a->long_work.work);
  for (int i = 0; i < 3; ++i) {
    g.step();
    frame();
  }
  const ImVec2 view(700, 650);  // the document view, under where the window was
  point(view);
  frame();
  // The work ends; its end lands in the frame the click comes in.
  g.let_go();
  const speech::Job job = a->long_work.work->job;
  for (int i = 0; i < 30000; ++i) {
    {
      std::lock_guard lk(job->mu);
      if (job->done) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto tap = [&] {
    xpointer::tap(*host, view);
    for (int i = 0; i < 10; ++i) frame();
  };
  tap();
  ASSERT_FALSE(a->long_work.work) << "the work landed";
  ASSERT_EQ(a->docs[0].undo_stack.size(), 1u);
  EXPECT_EQ(a->docs[0].cursor, 1000u) << "the click as the window closed reached the view";
  now += std::chrono::milliseconds(200);
  tap();
  EXPECT_EQ(a->docs[0].cursor, 1000u) << "nor one a moment later";
  now += std::chrono::seconds(1);
  tap();
  EXPECT_NE(a->docs[0].cursor, 1000u) << "a click once the window has gone is the view's";
}

// Quick operations from the menu and Repeat work on a long sound behind the
// progress window as effects do: frames keep coming, Stop leaves the sound, and
// let through they land as one step that keeps only the range.
TEST_F(WorkWindow, QuickOperationsRunBehindTheProgressWindow) {
  // Long enough for the copy of the range alone to report a dozen steps.
  add_doc("long.wav", 2, 44100 * 60);
  editor::Doc& d = a->docs[0];
  for (size_t i = 0; i < d.len(); ++i) d.buf.chans[0][i] = d.buf.chans[1][i] = 0.5f * std::sin(float(i) * 0.01f);
  d.changed();
  d.dirty = false;
  const editor::FrameRange range{44100 * 5 + 17, 44100 * 50};
  d.sel = range;
  const audio::Buffer original = d.buf;
  ASSERT_TRUE(settle());
  struct Case {
    uint8_t op;
    const char* label;
    bool repeat;
  } cases[] = {{audio::OP_FADE_IN, "Fade In", false}, {audio::OP_REVERSE, "Reverse", false},
               {audio::OP_REVERSE, "Reverse", true}};
  audio::Buffer want = original;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.repeat ? " repeated" : ""));
    const audio::Buffer before = a->docs[0].buf;
    const size_t steps = a->docs[0].undo_stack.size();
    Gate g;
    a->long_work.work_step = g.hook();
    if (c.repeat)
      a->repeat_effect();
    else
      menus::run(*a, {menus::Cmd::QuickOp, c.op});
    ASSERT_NO_FATAL_FAILURE(drive_and_stop(*this, g));
    EXPECT_TRUE(a->docs[0].buf.chans == before.chans) << "Stop leaves the sound as it was";
    EXPECT_EQ(a->docs[0].undo_stack.size(), steps);
    EXPECT_EQ(a->docs[0].sel, range) << "the clicks on the view were not carried out";

    a->long_work.work_step = nullptr;
    if (c.repeat)
      a->repeat_effect();
    else
      menus::run(*a, {menus::Cmd::QuickOp, c.op});
    ASSERT_TRUE(a->long_work.work);
    ASSERT_NO_FATAL_FAILURE(run_out());
    (void)audio::apply(want, range.first, range.second, c.op, 0);
    const editor::Doc& e = a->docs[0];
    EXPECT_TRUE(e.buf.chans == want.chans);
    ASSERT_EQ(e.undo_stack.size(), steps + 1);
    EXPECT_EQ(e.undo_stack.back().label, c.label);
    EXPECT_EQ(editor::snap_bytes(e.undo_stack.back()), 4 * 2 * (range.second - range.first));
  }
  for (size_t i = 0; i < 3; ++i) a->undo();
  EXPECT_TRUE(a->docs[0].buf.chans == original.chans);
}

// Paste, Delete, Cut and Trim on a long sound run behind the progress window
// as effects do: frames keep coming, Stop leaves the sound and the history as
// they were, and let through they land as the direct command would. Their undo
// and redo, which move most of the sound, run behind it too (Stop leaves the
// step where it was) and give back the exact samples.
TEST_F(WorkWindow, ClipboardEditsAndTrimRunBehindTheProgressWindow) {
  // Long enough around the range for an undo to report a dozen steps.
  add_doc("long.wav", 2, 44100 * 60);
  for (size_t i = 0; i < a->docs[0].len(); ++i) {
    a->docs[0].buf.chans[0][i] = 0.5f * std::sin(float(i) * 0.01f);
    a->docs[0].buf.chans[1][i] = 0.25f * std::cos(float(i) * 0.003f);
  }
  a->docs[0].changed();
  const audio::Buffer original = a->docs[0].buf;
  const editor::FrameRange range{44100 * 2 + 17, 44100 * 17};
  a->documents.clipboard = original.slice(1000, 1000 + 44100 * 3);
  // Undo and redo move this sound behind the progress window, as they do an hour.
  a->long_work.land_bytes = 1 << 16;
  ASSERT_TRUE(settle());
  using menus::Cmd;
  const struct {
    Cmd cmd;
    const char* step;
  } cases[] = {{Cmd::Paste, "Paste"}, {Cmd::DeleteSelection, "Delete"}, {Cmd::Cut, "Delete"}, {Cmd::Trim, "Trim"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + std::string(c.cmd == Cmd::Cut ? " (cut)" : ""));
    {
      editor::Doc& d = a->docs[0];
      d.buf = original;
      d.changed();
      d.undo_stack.clear();
      d.redo_stack.clear();
      d.sel = range;
      d.cursor = 5;
    }
    editor::Doc want = a->docs[0];
    const audio::Buffer clip = *a->documents.clipboard;
    switch (c.cmd) {
      case Cmd::Paste: want.paste(clip, "Paste"); break;
      case Cmd::Cut: (void)want.cut(); break;
      case Cmd::Trim: want.trim(); break;
      default: want.delete_(); break;
    }
    const uint64_t revision = a->docs[0].revision;
    {
      Gate g;
      a->long_work.work_step = g.hook();
      menus::run(*a, {c.cmd, 0});
      ASSERT_NO_FATAL_FAILURE(drive_and_stop(*this, g));
    }
    EXPECT_TRUE(a->docs[0].buf == original) << "Stop leaves the sound as it was";
    EXPECT_EQ(a->docs[0].revision, revision);
    EXPECT_TRUE(a->docs[0].undo_stack.empty());
    EXPECT_EQ(a->docs[0].sel, range) << "the clicks on the view were not carried out";
    EXPECT_EQ(*a->documents.clipboard, clip);

    a->long_work.work_step = nullptr;
    menus::run(*a, {c.cmd, 0});
    ASSERT_TRUE(a->long_work.work) << "the edit runs off the interface thread";
    ASSERT_NO_FATAL_FAILURE(run_out());
    {
      const editor::Doc& e = a->docs[0];
      EXPECT_TRUE(e.buf == want.buf);
      EXPECT_TRUE(e.peaks == want.peaks);
      EXPECT_EQ(e.sel, want.sel);
      EXPECT_EQ(e.cursor, want.cursor);
      EXPECT_EQ(e.history(), want.history());
      if (c.cmd == Cmd::Cut) EXPECT_TRUE(*a->documents.clipboard == original.slice(range.first, range.second));
    }

    // Undo: a step that changes the length is made on the work thread.
    const bool behind = c.cmd != Cmd::Trim;  // trim's step is the whole sound, put back as it is
    {
      Gate g;
      a->long_work.work_step = g.hook();
      a->undo();
      ASSERT_EQ(bool(a->long_work.work), behind);
      if (behind) {
        ASSERT_NO_FATAL_FAILURE(drive_and_stop(*this, g));
        EXPECT_TRUE(a->docs[0].buf == want.buf) << "a stopped undo changes nothing";
        EXPECT_EQ(a->docs[0].history(), want.history());
      }
    }
    a->long_work.work_step = nullptr;
    if (behind) a->undo();
    ASSERT_NO_FATAL_FAILURE(run_out());
    EXPECT_TRUE(a->docs[0].buf == original) << "undo gives back the exact samples";
    EXPECT_TRUE(a->docs[0].peaks == wave::Peaks::build(original));
    EXPECT_EQ(a->docs[0].sel, range);
    a->redo();
    ASSERT_NO_FATAL_FAILURE(run_out());
    EXPECT_TRUE(a->docs[0].buf == want.buf);
    EXPECT_TRUE(a->docs[0].peaks == want.peaks);
  }
}

// A range edit that keeps the length lands, and is undone and redone, by
// moving its frames a slice per frame: frames keep coming meanwhile, the
// document takes the step only once all are in, and the samples are exact.
// Swap Channels moves no samples at all.
TEST_F(WorkWindow, SameLengthStepsLandAndUndoASliceAFrame) {
  add_doc("long.wav", 2, 44100 * 20);
  for (size_t i = 0; i < a->docs[0].len(); ++i) a->docs[0].buf.chans[0][i] = 0.5f * std::sin(float(i) * 0.01f);
  a->docs[0].changed();
  const audio::Buffer original = a->docs[0].buf;
  const editor::FrameRange range{44100 * 2 + 17, 44100 * 17};
  a->docs[0].sel = range;
  ASSERT_TRUE(settle());
  a->long_work.land_bytes = 1 << 18;  // 16384 stereo frames traded a frame
  const size_t slices = (range.second - range.first) / 16384;
  audio::Buffer want = original;
  (void)audio::apply(want, range.first, range.second, audio::OP_FADE_IN, 0);
  const uint64_t revision = a->docs[0].revision;
  menus::run(*a, {menus::Cmd::QuickOp, audio::OP_FADE_IN});
  int frames = 0, early = 0;
  for (; frames < 100000 && a->long_work.work; ++frames) {
    frame();
    if (a->long_work.work && a->docs[0].revision != revision) ++early;
  }
  ASSERT_FALSE(a->long_work.work);
  EXPECT_GE(size_t(frames), slices) << "the frames went in a slice per frame";
  EXPECT_EQ(early, 0) << "the step is taken once every frame is in";
  EXPECT_TRUE(a->docs[0].buf == want);
  EXPECT_TRUE(a->docs[0].peaks == wave::Peaks::build(want));
  ASSERT_EQ(a->docs[0].undo_stack.size(), 1u);

  for (bool undo : {true, false, true}) {
    SCOPED_TRACE(undo ? "undo" : "redo");
    undo ? a->undo() : a->redo();
    ASSERT_TRUE(a->long_work.work) << "a long trade is spread over frames";
    frames = 0;
    for (; frames < 100000 && a->long_work.work; ++frames) frame();
    ASSERT_FALSE(a->long_work.work) << "the trade is still going after " << frames << " frames";
    EXPECT_GE(size_t(frames), slices);
    EXPECT_TRUE(a->docs[0].buf == (undo ? original : want));
    EXPECT_TRUE(a->docs[0].peaks == wave::Peaks::build(undo ? original : want));
  }

  const float* left = a->docs[0].buf.chans[0].data();
  menus::run(*a, {menus::Cmd::SwapChannels, 0});
  EXPECT_FALSE(a->long_work.work) << "nothing to wait for";
  EXPECT_EQ(a->docs[0].buf.chans[1].data(), left) << "the planes traded places, no samples moved";
  EXPECT_EQ(a->docs[0].undo_stack.back().label, "Swap Channels");
  a->undo();
  EXPECT_TRUE(a->docs[0].buf == original);
}

// The gain of a long selection: while the slider moves only the overview shows
// it; let go, it is made behind the progress window (Stop leaves the sound and
// overview as they were) and lands as one step keeping the range alone. Made
// again on the same selection it starts from the frames as they were, so 0 dB
// gives them back exactly.
TEST_F(WorkWindow, ALongSelectionsGainIsMadeBehindTheProgressWindow) {
  add_doc("long.wav", 2, 44100 * 20);
  editor::Doc& d = a->docs[0];
  for (size_t i = 0; i < d.len(); ++i) d.buf.chans[0][i] = 0.5f * std::sin(float(i) * 0.01f);
  d.changed();
  const audio::Buffer original = d.buf;
  const wave::Peaks overview = d.peaks;
  const editor::FrameRange range{44100 + 17, 44100 * 15};
  d.sel = range;
  d.sel_gain_live_bytes = 1 << 16;
  ASSERT_TRUE(settle());
  auto gained = [&](float db) {
    audio::Buffer b = original;
    const float k = std::pow(10.0f, db / 20.0f);
    for (size_t c = 0; c < b.chans.size(); ++c)
      for (size_t i = range.first; i < range.second; ++i) b.chans[c][i] = original.chans[c][i] * k;
    return b;
  };
  auto let_go = [&](float db) {
    ASSERT_TRUE(d.set_sel_gain(db, false));
    int frames = 0;
    for (; frames < 100000 && (a->long_work.work || d.sel_gain_due()); ++frames) frame();
    ASSERT_FALSE(a->long_work.work || d.sel_gain_due()) << "the gain is still being made after " << frames << " frames";
    EXPECT_GE(frames, 2) << "frames keep coming";
  };

  const uint64_t revision = d.revision;
  d.check_sel_gain();
  ASSERT_TRUE(d.set_sel_gain(6.0f, true));  // as the held slider sets it
  EXPECT_TRUE(d.buf == original) << "nothing is rescaled while the slider moves";
  EXPECT_EQ(d.revision, revision);
  const size_t mid = (range.first + range.second) / 2 / wave::PEAK_BLOCK;
  EXPECT_FLOAT_EQ(d.peaks.blocks[0][mid].second, overview.blocks[0][mid].second * std::pow(10.0f, 0.3f));
  a->land_sel_gain(d);
  EXPECT_FALSE(a->long_work.work) << "not while the slider is held";
  {
    Gate g;
    a->long_work.work_step = g.hook();
    frame();  // the slider is let go
    ASSERT_NO_FATAL_FAILURE(drive_and_stop(*this, g));
  }
  a->long_work.work_step = nullptr;
  EXPECT_TRUE(d.buf == original);
  EXPECT_TRUE(d.peaks == overview);
  EXPECT_TRUE(d.undo_stack.empty());
  EXPECT_EQ(d.sel_gain_db, 0.0f);

  ASSERT_NO_FATAL_FAILURE(let_go(6.0f));
  EXPECT_TRUE(d.buf == gained(6.0f));
  EXPECT_TRUE(d.peaks == wave::Peaks::build(d.buf));
  ASSERT_EQ(d.undo_stack.size(), 1u);
  EXPECT_EQ(d.undo_stack[0].label, "Selection Gain");
  EXPECT_EQ(editor::snap_bytes(d.undo_stack[0]), 4 * 2 * (range.second - range.first)) << "the range alone";
  EXPECT_EQ(d.sel_gain_db, 6.0f);

  ASSERT_NO_FATAL_FAILURE(let_go(0.0f));
  EXPECT_TRUE(d.buf == original) << "the exact samples again";
  EXPECT_TRUE(d.peaks == overview);
  ASSERT_NO_FATAL_FAILURE(let_go(-6.0f));
  EXPECT_TRUE(d.buf == gained(-6.0f));
  EXPECT_EQ(d.undo_stack.size(), 1u) << "one step for the selection";
  for (bool undo : {true, false}) {
    undo ? a->undo() : a->redo();
    ASSERT_NO_FATAL_FAILURE(run_out());
    EXPECT_TRUE(d.buf == (undo ? original : gained(-6.0f)));
    EXPECT_TRUE(d.peaks == wave::Peaks::build(d.buf));
  }
}

TEST_F(WorkWindow, ExportShowsProgressAndStopLeavesNoFile) {
  add_doc("long.wav", 2, 44100 * 20);
  const fs::path out = home / "out";
  fs::create_directories(out);
  a->exports.dir = out.string();
  a->exports.name = "long";
  ASSERT_TRUE(settle());
  Gate g;
  a->long_work.work_step = g.hook();
  app::dlg::Export e;
  e.target = a->docs[0].id;
  e.settings.format = export_::Format::Ogg;
  a->run_export(e);
  ASSERT_FALSE(a->dialog) << "no message: " << (a->dialog && std::holds_alternative<app::dlg::Message>(*a->dialog)
                                                     ? std::get<app::dlg::Message>(*a->dialog).text
                                                     : std::string());
  ASSERT_NO_FATAL_FAILURE(drive_and_stop(*this, g));
  EXPECT_TRUE(fs::is_empty(out)) << "no file, whole or partial, is left";
  EXPECT_TRUE(a->docs[0].undo_stack.empty());
  EXPECT_EQ(a->docs[0].cursor, 0u) << "the clicks on the view were not carried out";

  a->long_work.work_step = nullptr;
  a->run_export(e);
  ASSERT_NO_FATAL_FAILURE(run_out());
  EXPECT_TRUE(fs::exists(out / "long.ogg"));
  EXPECT_EQ(a->status, "Exported: " + (out / "long.ogg").string());
}

}  // namespace

namespace {

// Largest step between consecutive fractions.
double widest_gap(const std::vector<double>& seen) {
  double gap = 0;
  for (size_t i = 1; i < seen.size(); ++i) gap = std::max(gap, seen[i] - seen[i - 1]);
  return gap;
}

}  // namespace

TEST_F(WorkWindow, OpeningShowsProgressFromItsFirstBlocksAndStopOpensNothing) {
  // A minute of 48 kHz 24-bit stereo, converted to 44.1 kHz on opening.
  const std::string path = home / "minute.wav";
  ASSERT_TRUE(audio::write_wav_samples(fixtures::ramp(2, 48000 * 60, 48000), path, audio::WavSample::I24).ok());
  a->prefs.convert_opened = true;
  a->prefs.new_rate = 44100;
  a->prefs.new_channels = 0;
  ASSERT_TRUE(settle());
  Gate g;
  std::mutex mu;
  std::vector<double> seen;
  auto record = [&](std::function<void(double)> then) {
    return [&, then](double f) {
      {
        std::lock_guard lk(mu);
        seen.push_back(f);
      }
      if (then) then(f);
    };
  };
  a->long_work.work_step = record(g.hook());
  a->open_paths({path});
  ASSERT_NO_FATAL_FAILURE(drive_and_stop(*this, g));
  {
    std::lock_guard lk(mu);
    ASSERT_GE(seen.size(), 12u);
    EXPECT_LT(seen[0], 0.02) << "the first fraction comes with the first blocks read";
    EXPECT_GT(seen[11], seen[0]) << "it rises as the file is read";
    EXPECT_LT(seen[11], 0.5) << "long before the reading ends";
  }
  EXPECT_TRUE(a->docs.empty()) << "a stopped opening opens nothing";
  EXPECT_FALSE(a->dialog);

  // Let through: the bar goes to its end in small steps, reading and converting
  // alike, and the converted document opens.
  {
    std::lock_guard lk(mu);
    seen.clear();
  }
  a->long_work.work_step = record(nullptr);
  a->open_paths({path});
  ASSERT_NO_FATAL_FAILURE(run_out());
  ASSERT_EQ(a->docs.size(), 1u);
  EXPECT_EQ(a->docs[0].buf.rate, 44100u);
  EXPECT_EQ(a->docs[0].len(), 2646000u);
  EXPECT_TRUE(a->docs[0].dirty) << "converted on opening";
  std::lock_guard lk(mu);
  ASSERT_GE(seen.size(), 20u);
  EXPECT_GT(seen.back(), 0.9);
  EXPECT_LT(widest_gap(seen), 0.05) << "no stretch of the work without a report";
}

namespace {

std::vector<uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Save of a long sound writes it behind the progress window, from the planes
// where they are: frames keep coming, Stop leaves the file on disk and the
// document unsaved, and let through it writes the exact samples.
TEST_F(WorkWindow, SaveRunsBehindTheProgressWindowAndStopLeavesTheFile) {
  add_doc("long.wav", 2, 44100 * 120);
  editor::Doc& d = a->docs[0];
  for (size_t i = 0; i < d.len(); ++i) {
    d.buf.chans[0][i] = 0.5f * std::sin(float(i) * 0.01f);
    d.buf.chans[1][i] = 0.25f * std::cos(float(i) * 0.003f);
  }
  d.changed();
  d.bits = 32;
  const fs::path dir = home / "songs";
  fs::create_directories(dir);
  const fs::path path = dir / "long.wav";
  ASSERT_TRUE(audio::write_wav_samples(fixtures::ramp(2, 4410, 44100), path, audio::WavSample::I16).ok());
  d.path = path.string();
  const std::vector<uint8_t> before = file_bytes(path);
  a->long_work.land_bytes = 1 << 16;
  ASSERT_TRUE(settle());
  {
    Gate g;
    a->long_work.work_step = g.hook();
    a->save(false);
    ASSERT_NO_FATAL_FAILURE(drive_and_stop(*this, g));
  }
  EXPECT_TRUE(file_bytes(path) == before) << "the file on disk is as it was";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no partial file is left";
  EXPECT_TRUE(a->docs[0].dirty) << "the document stays unsaved";

  a->long_work.work_step = nullptr;
  a->save(false);
  ASSERT_TRUE(a->long_work.work);
  ASSERT_NO_FATAL_FAILURE(run_out());
  EXPECT_FALSE(a->docs[0].dirty);
  EXPECT_EQ(a->status, "Saved: " + path.string());
  Result<audio::Loaded> back = audio::load(path.string());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->buf == a->docs[0].buf) << "the exact samples";
}

// A jump of several steps in Edit ▸ History runs its long steps behind the
// progress window one after another, and gives back the exact samples.
TEST_F(WorkWindow, HistoryJumpsRunBehindTheProgressWindow) {
  add_doc("long.wav", 2, 44100 * 20);
  for (size_t i = 0; i < a->docs[0].len(); ++i) a->docs[0].buf.chans[0][i] = 0.5f * std::sin(float(i) * 0.01f);
  a->docs[0].changed();
  const audio::Buffer original = a->docs[0].buf;
  a->docs[0].sel = editor::FrameRange{44100, 44100 * 15};
  ASSERT_TRUE(settle());
  a->long_work.land_bytes = 1 << 18;
  for (uint8_t op : {audio::OP_FADE_IN, audio::OP_REVERSE, audio::OP_GAIN}) {
    a->fx(op, 3.0f);
    ASSERT_NO_FATAL_FAILURE(run_out());
  }
  ASSERT_EQ(a->docs[0].undo_stack.size(), 3u);
  const audio::Buffer edited = a->docs[0].buf;
  for (const int steps : {-3, 3}) {
    SCOPED_TRACE(steps);
    a->history_jump(steps);
    ASSERT_TRUE(a->long_work.work) << "the steps run off the interface thread";
    int frames = 0;
    for (; frames < 100000 && a->long_work.work; ++frames) frame();
    ASSERT_FALSE(a->long_work.work) << "the steps are still running after " << frames << " frames";
    EXPECT_GE(frames, 3 * 12) << "frames keep coming through all three steps";
    EXPECT_TRUE(a->docs[0].buf == (steps < 0 ? original : edited));
    EXPECT_TRUE(a->docs[0].peaks == wave::Peaks::build(a->docs[0].buf));
    EXPECT_EQ(a->docs[0].undo_stack.size(), steps < 0 ? 0u : 3u);
    EXPECT_EQ(a->status, steps < 0 ? "History: 3 steps back" : "History: 3 steps forward");
  }
}

// A long clip pasted into an empty document is read where it is on the work
// thread: the clipboard comes back as it was, the document takes the clip.
TEST_F(WorkWindow, PasteOfALongClipIntoAnEmptyDocumentRunsBehindTheProgressWindow) {
  a->new_doc();
  audio::Buffer clip = fixtures::ramp(2, 44100 * 10, 48000);
  a->documents.clipboard = clip;
  a->long_work.land_bytes = 1 << 16;
  const float* planes = a->documents.clipboard->chans[0].data();
  a->paste();
  ASSERT_TRUE(a->long_work.work) << "the copy runs off the interface thread";
  ASSERT_NO_FATAL_FAILURE(run_out());
  ASSERT_TRUE(a->documents.clipboard);
  EXPECT_EQ(a->documents.clipboard->chans[0].data(), planes) << "the clipboard was not copied to be read";
  EXPECT_TRUE(*a->documents.clipboard == clip);
  const editor::Doc& d = *a->current();
  EXPECT_TRUE(d.buf == clip);
  EXPECT_TRUE(d.peaks == wave::Peaks::build(clip));
  EXPECT_EQ(d.sel, (editor::FrameRange{0, clip.len()}));
  ASSERT_EQ(d.undo_stack.size(), 1u);
  EXPECT_EQ(d.undo_stack[0].label, "Paste");
}
