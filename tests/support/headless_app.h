// The application state without a window: a temporary home and XDG folders, the
// null audio device, and a command-line flag that keeps the update check off.
#pragma once
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/audio_io.h"
#include "shell/app.h"

namespace headless {

inline std::unique_ptr<QuillonApp> make_app(const fixtures::TempDir& home, std::vector<std::string> extra = {}) {
  setenv("HOME", home.path.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  platform::audio_io::use_backend(platform::audio_io::Backend::Null);
  platform::audio_io::set_null(platform::audio_io::null_default());
  app::StartArgs a;
  a.argv = {"quillon", "--test"};
  a.argv.insert(a.argv.end(), extra.begin(), extra.end());
  return QuillonApp::new_(a, nullptr);
}

}  // namespace headless
