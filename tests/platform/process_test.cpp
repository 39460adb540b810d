#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "../support/fixtures.h"

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  auto r = platform::process::run({"printf", "%s|%s", "a b", "$(echo no); rm -rf x"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, "a b|$(echo no); rm -rf x");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 4 MB on each stream: far beyond a pipe's buffer.
  auto r = platform::process::run({"sh", "-c", "head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 3);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->out.size(), 4000000u);
  EXPECT_EQ(r->err.size(), 4000000u);
}

TEST(Process, InputIsFedAndClosed) {
  platform::process::Options o;
  o.input = std::string(300000, 'x') + "end";
  auto r = platform::process::run({"tail", "-c", "3"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "end");
}

TEST(Process, TimeoutAndCancelKillTheChild) {
  platform::process::Options o;
  o.timeout_s = 0.3;
  auto r = platform::process::run({"sleep", "30"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->ok());

  std::atomic<bool> cancel{false};
  platform::process::Options c;
  c.should_stop = [&] { return cancel.load(); };
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  auto r2 = platform::process::run({"sh", "-c", "sleep 30; echo late"}, c);
  t.join();
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2->cancelled);
  EXPECT_EQ(r2->out, "");
}

// An endless answer: by default read on and dropped past the cap (the child ends
// on its own); with stop_at_cap the child is ended at the cap, its whole group too.
TEST(Process, AStreamPastItsCapEndsTheChildWhenAsked) {
  struct C {
    const char* what;
    const char* script;
    bool err_stream;
  };
  const C cases[] = {
      {"standard output", "yes", false},
      {"standard error", "yes >&2", true},
      {"a grandchild writing", "sh -c yes; echo never", false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.what);
    platform::process::Options o;
    o.max_output = 100000;
    o.stop_at_cap = true;
    o.timeout_s = 60;  // only a guard for a broken build: the cap comes in milliseconds
    auto r = platform::process::run({"sh", "-c", c.script}, o);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->capped);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->ok());
    EXPECT_EQ((c.err_stream ? r->err : r->out).size(), 100000u) << "the cap's bytes are kept";
  }
  // Without it, an answer that ends is read to its end, the cap's bytes kept.
  platform::process::Options o;
  o.max_output = 1000;
  auto r = platform::process::run({"head", "-c", "500000", "/dev/zero"}, o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->ok());
  EXPECT_FALSE(r->capped);
  EXPECT_EQ(r->out.size(), 1000u);
}

TEST(Process, MissingProgramIsAnError) {
  auto r = platform::process::run({"quillon-no-such-program-xyz"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("quillon-no-such-program-xyz"), std::string::npos);
  EXPECT_FALSE(platform::process::run({}).ok());
  EXPECT_TRUE(platform::process::which("sh").has_value());
}

TEST(Process, AnEndThatCannotBeWaitedForIsNoSuccess) {
  // With SIGCHLD ignored the system reaps children itself: how `false` ended is lost.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  auto r = platform::process::run({"false"}, {});
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r.ok() && r->status == 0) << "reported as a success";
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Cannot wait for false"), std::string::npos) << r.error();
}

// An entry given for the child replaces the one it would inherit (the child's
// getenv finds the first of a name), and leaves the others alone.
TEST(Process, AGivenEnvironmentEntryReplacesTheInheritedOne) {
  ::setenv("QUILLON_PROCESS_TEST_A", "inherited", 1);
  ::setenv("QUILLON_PROCESS_TEST_AB", "kept", 1);
  platform::process::Options o;
  o.env = {"QUILLON_PROCESS_TEST_A=given"};
  auto r = platform::process::run({"sh", "-c", "printf '%s %s %s' \"$QUILLON_PROCESS_TEST_A\" \"$QUILLON_PROCESS_TEST_AB\" "
                                               "\"$(env | grep -c '^QUILLON_PROCESS_TEST_A=')\""}, o);
  ::unsetenv("QUILLON_PROCESS_TEST_A");
  ::unsetenv("QUILLON_PROCESS_TEST_AB");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "given kept 1");
}

// A child beside the caller: its output is drained by a thread of this process,
// its tail kept and only a bounded part passed to this process's standard error.
TEST(Child, OutputIsDrainedKeptAtItsTailAndPassedOnlyUpToTheBound) {
  platform::process::ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' a; printf END >&2"};
  spec.keep = 1000;
  spec.pass = 20000;
  ::testing::internal::CaptureStderr();
  auto c = platform::process::Child::start(spec);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(fixtures::wait_until([&] { return !(*c)->running(); }, 60)) << "never blocked on its output";
  (*c)->end();
  const std::string passed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(passed.substr(0, 20000), std::string(20000, 'a'));
  EXPECT_LT(passed.size(), 20000u + 200) << "only a note past the bound";
  const std::string tail = (*c)->tail();
  ASSERT_EQ(tail.size(), 1000u);
  EXPECT_EQ(tail, std::string(997, 'a') + "END");
  EXPECT_TRUE((*c)->cut());
}

TEST(Child, EndingItEndsWhatItStartedAndGivesAGraceToEndAlone) {
  fixtures::TempDir t;
  const auto file = t.path / "pids";
  platform::process::ChildSpec spec;
  // A child that leaves a grandchild running, then waits.
  spec.argv = {"/bin/sh", "-c", "sleep 300 & echo $! > \"$1\"; sleep 300", "sh", file.string()};
  auto c = platform::process::Child::start(spec);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(fixtures::wait_until([&] { return fixtures::pids_in(file).size() == 1; }, 30));
  const long grandchild = fixtures::pids_in(file)[0];
  const long pid = (*c)->pid();
  EXPECT_TRUE(fixtures::running(grandchild));
  EXPECT_TRUE((*c)->running());
  (*c)->end(0.05);
  EXPECT_FALSE((*c)->running());
  EXPECT_TRUE(fixtures::wait_until([&] { return !fixtures::running(grandchild) && !fixtures::running(pid); }, 10));

  // One that ends by itself within the grace is not killed: its status is its own.
  spec.argv = {"/bin/sh", "-c", "sleep 0.1; echo done"};
  auto d = platform::process::Child::start(spec);
  ASSERT_TRUE(d) << d.error();
  (*d)->end(30);
  EXPECT_EQ((*d)->tail(), "done\n") << "its output read to the end";
}
