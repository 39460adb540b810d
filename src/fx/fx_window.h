// The effect window's body: what its host hands it each frame and what the
// user asked for in it.
#pragma once
#include "core/audio.h"
#include "fx/model/fx_ui.h"

namespace fx_ui {

// What the footer asked for this frame.
struct FxActions {
  bool apply = false;
  bool close = false;
  bool preview = false;
  bool loop_toggle = false;
  bool before_after_toggle = false;
};

// The host's state the body shows.
struct FxBodyIn {
  bool loop_preview = false;
  bool previewing = false;
  bool has_selection = false;
  // The before/after pair when one is held (both or neither).
  const audio::Buffer* dry = nullptr;
  const audio::Buffer* wet = nullptr;
  bool show_before_after = false;
};

// Draws the settings' panel and footer in the current window and edits the
// settings in place.
FxActions fx_window(FxWin& settings, const FxBodyIn& in);

}  // namespace fx_ui
