// The application for benchmarks that drive its commands: its settings in a
// folder of its own, the null sound device.
#pragma once
#include <cstdlib>
#include <memory>

#include "bench_util.h"
#include "app/app.h"
#include "platform/audio_io.h"

namespace benchutil {

inline std::unique_ptr<QuillonApp> headless_app(const TempDir& home) {
  setenv("HOME", home.path.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  platform::audio_io::use_backend(platform::audio_io::Backend::Null);
  app::StartArgs args;
  args.argv = {"quillon", "--test"};
  return QuillonApp::new_(args, nullptr);
}

}  // namespace benchutil
