// Panels: the scripted queue, zenity's argument vectors and answers, a fake zenity
// run from the worker thread, and the fall-back to the in-window dialog.
#include "platform/panels.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../support/fixtures.h"

namespace {

namespace pn = platform::panels;
using Args = std::vector<std::string>;

pn::Request req(pn::Kind k, int tag = 0) {
  pn::Request r;
  r.kind = k;
  r.tag = tag;
  return r;
}

TEST(Panels, ScriptedAnswersComeInOrderOneRequestAtATime) {
  pn::Panels p(pn::Backend::Scripted);
  pn::Answer a;
  a.cancelled = false;
  a.paths = {"/music/a.wav", "/music/b.flac"};
  p.script(a);
  pn::Answer m;
  m.button = 1;
  m.cancelled = false;
  p.script(m);

  EXPECT_FALSE(p.poll());  // nothing asked yet
  pn::Request open = req(pn::Kind::OpenMany, 7);
  open.filters = {{"Audio", {"wav"}}};
  ASSERT_TRUE(p.start(open));
  EXPECT_TRUE(p.busy());
  EXPECT_FALSE(p.start(req(pn::Kind::Folder)));  // refused while the first is unanswered
  auto got = p.poll();
  ASSERT_TRUE(got);
  // The scripted answer set no tag; the 7 comes from the request, so the caller can match answer
  // to question.
  EXPECT_EQ(got->tag, 7);
  EXPECT_FALSE(got->cancelled);
  EXPECT_EQ(got->paths, a.paths);
  EXPECT_FALSE(p.poll());  // answered once
  EXPECT_FALSE(p.busy());

  pn::Request q = req(pn::Kind::Message, 2);
  q.buttons = {"Save", "Don't Save", "Cancel"};
  ASSERT_TRUE(p.start(q));
  got = p.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tag, 2);
  EXPECT_EQ(got->button, 1);

  // The queue is empty: the next message box is closed, which picks its last button.
  ASSERT_TRUE(p.start(q));
  got = p.poll();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->cancelled);
  EXPECT_EQ(got->button, 2);

  // Three, not four: the refused Folder request left no record.
  ASSERT_EQ(p.seen().size(), 3u);
  EXPECT_EQ(p.seen()[0].filters[0].name, "Audio");
  EXPECT_EQ(p.seen()[2].buttons.back(), "Cancel");
  EXPECT_EQ(p.kit_request(), nullptr);  // the scripted backend draws nothing
}

TEST(Panels, ZenityArgumentVectors) {
  pn::Request open = req(pn::Kind::OpenMany);
  // zenity separates a filter's name from its patterns with a bar, so a bar in the name becomes a
  // slash. Letters get both cases and digits stay: 3gp turns into *.3[gG][pP].
  open.filters = {{"Audio | video", {"wav", "3gp"}}, {"All files", {"*"}}};
  pn::Request save = req(pn::Kind::Save);
  save.folder = "/home/u/My Music";
  // Names and titles that start with a dash follow --filename= or --title= within one argument, so
  // zenity cannot take them for options.
  save.name = "--take 1.wav";
  save.filters = {{"WAV", {"wav"}}};
  pn::Request folder = req(pn::Kind::Folder);
  folder.title = "-Choose where to export";
  folder.folder = "/srv/";
  folder.filters = {{"WAV", {"wav"}}};  // a folder panel has no file types
  pn::Request one = req(pn::Kind::Message);
  one.text = "<b>/tmp/a&b.wav</b>";
  pn::Request yesno = req(pn::Kind::Message);
  yesno.title = "Replace the file?";
  yesno.text = "/x/song.wav\nalready exists. Replace it?";
  yesno.buttons = {"Yes", "No"};
  pn::Request three = yesno;
  // The first label goes to the OK button, the last to Cancel, and the one between becomes an
  // extra button.
  three.buttons = {"Save", "Don't Save", "Cancel"};
  pn::Request keep = req(pn::Kind::Save);
  keep.confirm_replace = false;
  keep.name = "sound.wav";

  const struct {
    const pn::Request& r;
    // A window id adds --modal and --attach; an empty one adds neither.
    std::string parent;
    Args want;
  } cases[] = {
      {open, "", {"zenity", "--file-selection", "--multiple", "--separator=\n",
                  "--file-filter=Audio / video | *.[wW][aA][vV] *.3[gG][pP]", "--file-filter=All files | *"}},
      {save, "", {"zenity", "--file-selection", "--save", "--confirm-overwrite",
                  "--filename=/home/u/My Music/--take 1.wav", "--file-filter=WAV | *.[wW][aA][vV]"}},
      {keep, "", {"zenity", "--file-selection", "--save", "--filename=sound.wav"}},
      {folder, "", {"zenity", "--file-selection", "--directory", "--filename=/srv/",
                    "--title=-Choose where to export"}},
      {one, "0x1c00007", {"zenity", "--info", "--ok-label=OK", "--no-markup",
                          "--text=<b>/tmp/a&b.wav</b>", "--modal", "--attach=0x1c00007"}},
      {yesno, "", {"zenity", "--question", "--ok-label=Yes", "--cancel-label=No", "--no-markup",
                   "--text=/x/song.wav\nalready exists. Replace it?", "--title=Replace the file?"}},
      {three, "", {"zenity", "--question", "--ok-label=Save", "--cancel-label=Cancel",
                   "--extra-button=Don't Save", "--no-markup",
                   "--text=/x/song.wav\nalready exists. Replace it?", "--title=Replace the file?"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pn::zenity_args(c.r, c.parent), c.want);
}

TEST(Panels, ZenityAnswersFromStatusAndOutput) {
  pn::Request many = req(pn::Kind::OpenMany, 3);
  // A newline separates the paths but may also occur inside one. A line that does not begin with a
  // slash belongs to the path before it, so four lines give three paths.
  auto a = pn::zenity_answer(many, 0, "/a/one.wav\n/a/two\nlines.wav\n/b/three.mp3\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tag, 3);
  EXPECT_FALSE(a->cancelled);
  EXPECT_EQ(a->paths, (Args{"/a/one.wav", "/a/two\nlines.wav", "/b/three.mp3"}));

  pn::Request save = req(pn::Kind::Save);
  a = pn::zenity_answer(save, 0, "/a/with | bar.wav\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->paths, Args{"/a/with | bar.wav"});
  for (int st : {1, 0}) {  // cancelled, or an empty answer
    a = pn::zenity_answer(save, st, "");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->cancelled);
    EXPECT_TRUE(a->paths.empty());
  }
  // 137 is the shell's way of reporting death by signal 9. It counts as cancelled, while 255 below
  // gives no answer at all, so the caller can tell a failure from a refusal.
  a = pn::zenity_answer(save, 128 + 9, "");  // killed
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->cancelled);
  EXPECT_FALSE(pn::zenity_answer(save, 255, ""));  // zenity's own failure

  pn::Request three = req(pn::Kind::Message);
  three.buttons = {"Save", "Don't Save", "Cancel"};
  const struct {
    // zenity exits 1 both for Cancel and for an extra button, and only the printed label tells
    // them apart: "Don't Save" is button 1, empty output means the last button, 2.
    int status;
    const char* out;
    int button;
    bool cancelled;
  } msgs[] = {{0, "", 0, false}, {1, "Don't Save\n", 1, false}, {1, "", 2, true}, {1, "Cancel\n", 2, true}};
  for (const auto& m : msgs) {
    a = pn::zenity_answer(three, m.status, m.out);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->button, m.button) << m.out;
    EXPECT_EQ(a->cancelled, m.cancelled) << m.out;
  }
  a = pn::zenity_answer(req(pn::Kind::Message), 1, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->button, 0);  // the only button, also when the box is closed
}

// A fake zenity first on PATH: it writes its arguments, one per NUL-ended record,
// and then does what the test says.
class FakeZenity : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Put in front of the old PATH rather than in its place, since the scripts still need sleep.
    setenv("PATH", (dir_.path.string() + ":" + old_path_).c_str(), 1);
    // Stays empty when DISPLAY was unset, so that TearDown can remove the variable instead of
    // setting it to an empty text.
    if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
    setenv("DISPLAY", ":fake", 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    if (old_display_) setenv("DISPLAY", old_display_->c_str(), 1);
    else unsetenv("DISPLAY");
  }
  void script(const std::string& body) {
    const std::string p = dir_ / "zenity";
    // The stream is a temporary: the file is closed at the end of this statement, before it is
    // made executable and run. The argument path stands in single quotes in the shell, so it must
    // not contain one.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '"
                     << (dir_ / "args") << "'\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // Splits on NUL, so arguments with spaces or newlines come back whole.
  Args args_seen() const {
    std::ifstream f(dir_ / "args", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string s = ss.str();
    Args out;
    for (size_t i = 0; i < s.size();) {
      const size_t e = s.find('\0', i);
      out.push_back(s.substr(i, e - i));
      i = e + 1;
    }
    return out;
  }
  // Polls as a frame loop would, until the answer arrives (the bound is for a hang).
  static std::optional<pn::Answer> wait(pn::Panels& p) {
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(300)) {
      if (auto a = p.poll()) return a;
      // Checked after poll, as the request may by now have gone to the built-in dialog. No zenity
      // answer can come then, so the wait ends early.
      if (p.backend() != pn::Backend::Zenity) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  fixtures::TempDir dir_;
  std::string old_path_;
  std::optional<std::string> old_display_;
};

TEST_F(FakeZenity, PickedWhenOnPathUnlessTheKitIsForced) {
  script("exit 0");
  unsetenv("QUILLON_PANELS");
  EXPECT_EQ(pn::pick(), pn::Backend::Zenity);
  setenv("QUILLON_PANELS", "kit", 1);
  EXPECT_EQ(pn::pick(), pn::Backend::Kit);
  setenv("QUILLON_PANELS", "zenity", 1);
  setenv("PATH", "/nonexistent", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(pn::pick(), pn::Backend::Kit);  // forced but missing
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("zenity is not available"), std::string::npos);
  // TearDown restores PATH and DISPLAY but not this variable, so it is cleared here for the tests
  // that follow.
  unsetenv("QUILLON_PANELS");
}

TEST_F(FakeZenity, AnswerArrivesThroughPollAndWake) {
  const std::string chosen = dir_ / "my take.wav";
  // It answers once the test has seen it still showing.
  const std::string go = dir_ / "go";
  script("while [ ! -e '" + go + "' ]; do sleep 0.01; done; printf '%s\\n' '" + chosen + "'");
  pn::Panels p(pn::Backend::Zenity);
  std::atomic<int> wakes{0};
  p.set_wake([&] { ++wakes; });
  pn::Request r = req(pn::Kind::Save, 5);
  // If a shell ever parsed this title, touch would create the file pwned, which the end of the
  // test looks for.
  r.title = "Save `touch " + (dir_ / "pwned") + "` $(touch " + (dir_ / "pwned") + ")";
  r.folder = dir_.path.string();
  r.name = "take; rm -rf x.wav";
  r.filters = {{"WAV", {"wav"}}};
  ASSERT_TRUE(p.start(r));
  EXPECT_FALSE(p.poll());  // zenity is still showing: the frame goes on
  EXPECT_TRUE(p.busy());
  EXPECT_EQ(wakes.load(), 0);
  std::ofstream{go};
  auto a = wait(p);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tag, 5);
  EXPECT_FALSE(a->cancelled);
  EXPECT_EQ(a->paths, Args{chosen});
  EXPECT_EQ(wakes.load(), 1);
  Args want = pn::zenity_args(r);
  // The script records "$@", which leaves out the program name, so zenity is dropped here too.
  want.erase(want.begin());
  EXPECT_EQ(args_seen(), want);  // every text arrived as one argument, untouched
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

TEST_F(FakeZenity, CancelAndFailure) {
  script("exit 1");
  pn::Panels p(pn::Backend::Zenity);
  ASSERT_TRUE(p.start(req(pn::Kind::Open, 1)));
  auto a = wait(p);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->cancelled);
  EXPECT_TRUE(a->paths.empty());

  // zenity that cannot show anything hands the same request to the in-window dialog.
  script("echo 'Gtk-WARNING **: cannot open display: :fake' >&2; exit 1");
  // The exit status is 1 as for the cancel above; what differs is the complaint on stderr, and
  // that turns a cancel into a change of backend.
  pn::Request r = req(pn::Kind::Folder, 9);
  r.title = "Choose where to export";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(p.start(r));
  // Taken before the hand-over, to show that the serial moves although start was called only once
  // for this request.
  const uint64_t serial = p.serial();
  EXPECT_FALSE(wait(p));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("using the built-in dialogs"), std::string::npos);
  EXPECT_EQ(p.backend(), pn::Backend::Kit);
  ASSERT_NE(p.kit_request(), nullptr);
  EXPECT_EQ(p.kit_request()->title, r.title);
  EXPECT_NE(p.serial(), serial);
  pn::Answer k;
  k.cancelled = false;
  k.paths = {"/srv"};
  // The built-in dialog's answer comes back through the same poll, with tag 9 taken from the
  // request since k sets none.
  p.kit_answer(k);
  a = p.poll();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tag, 9);
  EXPECT_EQ(a->paths, Args{"/srv"});
}

TEST_F(FakeZenity, ClosingTheAppEndsARunningPanel) {
  // A panel that would stay up for good: closing must end it, not wait for it.
  const std::string pidfile = dir_ / "pid";
  // exec replaces the shell with sleep under the same process id, so the id written to the file is
  // that of the process that has to end.
  script("echo $$ > '" + pidfile + "'; exec sleep 100000");
  auto p = std::make_unique<pn::Panels>(pn::Backend::Zenity);
  ASSERT_TRUE(p->start(req(pn::Kind::Open)));
  pid_t pid = 0;
  // 30000 tries of 10 ms give 300 s. The read fails while the file is missing or still empty, and
  // the loop tries again.
  for (int i = 0; i < 30000 && pid <= 0; ++i) {
    std::ifstream f(pidfile);
    if (!(f >> pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(pid, 0) << "the panel did not start";
  // Destroyed on another thread, so that a destructor stuck on the panel can be timed out and
  // reported rather than hanging the test.
  auto closing = std::async(std::launch::async, [&] { p.reset(); });
  const bool ended = closing.wait_for(std::chrono::seconds(300)) == std::future_status::ready;
  if (!ended) ::kill(pid, SIGKILL);  // lets the test end and report
  closing.wait();
  EXPECT_TRUE(ended) << "closing waited for the panel";
  // Signal 0 sends nothing and only asks whether the process exists. An ended child nobody has
  // waited for still counts as existing, so this also demands that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the panel outlived the app";
}

}  // namespace
