// The screenshot mode: capture the window on a fixed frame, write it as a PNG and
// ask the window to close; give up when no capture ever arrives.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/pngfile.h"
#include "gui/window.h"

namespace gui::screenshot {

struct Shot {
  std::filesystem::path path;
  uint64_t capture_frame = 120;
  uint64_t timeout_frame = 1201;
  bool exit_on_timeout = true;  // end the process with status 1 at the time-out
  // Filled by the capture callback, possibly outside the frame; emptied by step().
  std::shared_ptr<window::ImageSlot> slot = std::make_shared<window::ImageSlot>();
};

enum class Outcome : uint8_t { Pending, Saved, Failed, TimedOut };

// One frame of the screenshot mode (call from the logic callback every frame while
// the mode is on; `frame` counts from 1). Keeps frames running, requests the capture
// on the capture frame, and once the image is there lets `composite` draw over it,
// writes the PNG (creating missing parent folders), reports "screenshot saved to {}"
// or "could not save screenshot: {}" on standard error and asks the window to close.
// Without an image by the time-out frame it reports "screenshot timed out".
Outcome step(window::Frame& host, Shot& shot, uint64_t frame,
             const std::function<void(pngfile::Rgba&)>& composite = {});

}  // namespace gui::screenshot
