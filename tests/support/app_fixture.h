// The application without a window: a temporary home and XDG folders, the null
// audio backend and panels answered from the test's script.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "fixtures.h"
#include "platform/audio_io.h"
#include "shell/app.h"

namespace app_fixture {

struct Headless : ::testing::Test {
  fixtures::TempDir home;
  std::unique_ptr<QuillonApp> a;

  void SetUp() override {
    setenv("HOME", home.path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_MUSIC_DIR", (home / "Music").c_str(), 1);
    platform::audio_io::use_backend(platform::audio_io::Backend::Null);
    platform::audio_io::set_null(platform::audio_io::null_default());
    app::StartArgs args;
    args.argv = {"quillon", "--test"};
    a = QuillonApp::new_(args, nullptr);
    std::destroy_at(&a->panels);
    std::construct_at(&a->panels, platform::panels::Backend::Scripted);
  }
  void TearDown() override { a.reset(); }

  // The next panel's answer: a chosen file or folder, or a message box button.
  void choose(std::string path) {
    platform::panels::Answer r;
    r.cancelled = false;
    r.paths = {std::move(path)};
    a->panels.script(std::move(r));
  }
  void press(int button) {
    platform::panels::Answer r;
    r.cancelled = false;
    r.button = button;
    a->panels.script(std::move(r));
  }
  void cancel() { a->panels.script(platform::panels::Answer{}); }
  // Hands the answer of the panel on screen to the application, as a frame does.
  void answer() { a->poll_panels(); }
};

}  // namespace app_fixture
