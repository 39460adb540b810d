// The application state without a window: HOME and the XDG folders inside a
// temporary folder, sound on the null devices.
#pragma once
#include <cstdlib>
#include <memory>

#include "fixtures.h"
#include "platform/audio_io.h"
#include "shell/app.h"

namespace fixtures {

inline std::unique_ptr<QuillonApp> headless_app(const TempDir& home) {
  setenv("HOME", home.path.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  platform::audio_io::use_backend(platform::audio_io::Backend::Null);
  platform::audio_io::set_null(platform::audio_io::null_default());
  app::StartArgs s;
  s.argv = {"quillon", "--test"};
  return QuillonApp::new_(s, nullptr);
}

}  // namespace fixtures
