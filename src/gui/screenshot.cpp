/*
 * Carries one screenshot across frames: a step per frame requests the capture, polls the slot its
 * callback fills, then saves the image and closes the host, even if saving failed.
 */
#include "gui/screenshot.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace gui::screenshot {

Outcome step(window::Frame& host, Shot& shot, uint64_t frame,
             const std::function<void(pngfile::Rgba&)>& composite) {
  host.request_repaint();
  // Only an exact match requests the capture; if this frame number is skipped, the wait runs to
  // the timeout.
  if (frame == shot.capture_frame) {
    auto slot = shot.slot;
    host.request_capture([slot](window::ImagePtr img) {
      if (img) slot->put(std::move(img));
    });
  }
  // Taken before the timeout check, so an image arriving on the timeout frame is still saved.
  window::ImagePtr img = shot.slot->take();
  if (!img) {
    if (frame >= shot.timeout_frame) {
      fmt::print(stderr, "screenshot timed out\n");
      std::fflush(stderr);
      if (shot.exit_on_timeout) std::_Exit(1);
      return Outcome::TimedOut;
    }
    return Outcome::Pending;
  }
  pngfile::Rgba px{img->width, img->height, img->rgba};
  if (composite) composite(px);
  std::error_code ec;
  if (shot.path.has_parent_path()) std::filesystem::create_directories(shot.path.parent_path(), ec);
  Status st = pngfile::write_rgba(shot.path, px);
  if (st)
    fmt::print(stderr, "screenshot saved to {}\n", shot.path.string());
  else
    fmt::print(stderr, "could not save screenshot: {}\n", st.error());
  host.request_close();
  return st ? Outcome::Saved : Outcome::Failed;
}

}  // namespace gui::screenshot
