// A QuillonApp without a window: a temporary home with its XDG folders, the null
// audio device, and open and save panels answered from the test's script.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fixtures.h"
#include "platform/audio_io.h"
#include "platform/panels.h"
#include "shell/app.h"

namespace headless {

struct App : ::testing::Test {
  fixtures::TempDir home;
  std::unique_ptr<QuillonApp> a;

  void SetUp() override {
    setenv("HOME", home.path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    platform::audio_io::use_backend(platform::audio_io::Backend::Null);
    platform::audio_io::set_null(platform::audio_io::null_default());
    app::StartArgs s;
    s.argv = {"quillon", "--test"};
    a = QuillonApp::new_(s, nullptr);
    std::destroy_at(&a->panels);
    std::construct_at(&a->panels, platform::panels::Backend::Scripted);
  }
  // The next panel's answer: this path chosen, or a cancel.
  void choose(std::optional<std::string> path) {
    platform::panels::Answer ans;
    ans.cancelled = !path;
    if (path) ans.paths = {*path};
    a->panels.script(std::move(ans));
  }
};

}  // namespace headless

#include <functional>

#include <imgui.h>
#include <imgui_internal.h>

namespace headless {

// Clicks the widget named `label` at the top level of the window `window`: the
// pointer goes over the window, from its bottom up, until the widget takes the
// hover, and clicks there. False when no place of the window hovers it.
inline bool click(const char* window, const char* label, const std::function<void()>& frame) {
  frame();
  ImGuiWindow* w = ImGui::FindWindowByName(window);
  if (!w) return false;
  const ImGuiID id = ImHashStr(label, 0, w->ID);
  ImGuiIO& io = ImGui::GetIO();
  const ImRect r = w->Rect();
  for (float y = r.Max.y - 2; y > r.Min.y; y -= 6)
    for (float x = r.Min.x + 2; x < r.Max.x; x += 12) {
      io.MousePos = ImVec2(x, y);
      frame();
      if (GImGui->HoveredId != id) continue;
      io.MouseDown[0] = true;
      frame();
      io.MouseDown[0] = false;
      frame();
      io.MousePos = ImVec2(-1, -1);
      return true;
    }
  return false;
}

}  // namespace headless
