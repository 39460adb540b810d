// Where the application's position read-out comes from while nothing plays.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/audio_io.h"
#include "app/app.h"
#include "../support/fixtures.h"

namespace {

// Checks which source current_pos reads: zero when no document is selected, the document's cursor
// over its own rate in the editor, and the project's playhead over the project's rate in
// multitrack.
TEST(AppTime, PositionFollowsCursorOrPlayhead) {
  fixtures::TempDir home;
  setenv("HOME", home.path.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  platform::audio_io::use_backend(platform::audio_io::Backend::Null);
  platform::audio_io::set_null(platform::audio_io::null_default());
  app::StartArgs args;
  args.argv = {"quillon", "--test"};
  auto a = QuillonApp::new_(args, nullptr);
  ASSERT_TRUE(a);
  a->cur = a->docs.size();
  EXPECT_EQ(a->current_pos(), 0.0);  // editor without a document

  audio::Buffer b;
  b.rate = 22050;
  b.chans.assign(1, audio::Plane(22050 * 4, 0.0f));
  a->docs.emplace_back("t.wav", std::move(b));
  a->cur = a->docs.size() - 1;
  // 33075 / 22050 = 1.5 s, within the 4 s buffer.
  a->docs[a->cur].cursor = 33075;
  EXPECT_DOUBLE_EQ(a->current_pos(), 1.5);

  a->sessions.multitrack = true;
  a->project.rate = 48000;
  // 120000 / 48000 = 2.5 s; the cursor still gives 1.5, so the two sources stay distinguishable.
  a->project.playhead = 120000;
  EXPECT_DOUBLE_EQ(a->current_pos(), 2.5);
}

}  // namespace
