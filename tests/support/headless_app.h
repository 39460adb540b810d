// A QuillonApp without a window whose panels are answered from the test's script,
// and a click on a named widget of a headless toolkit frame.
#pragma once
#include <optional>
#include <string>

#include "app_fixture.h"

namespace headless {

struct App : app_fixture::Headless {
  // The next panel's answer: this path chosen, or a cancel.
  void choose(std::optional<std::string> path) {
    if (path)
      Headless::choose(*path);
    else
      cancel();
  }
};

}  // namespace headless

#include <functional>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui_headless.h"

namespace headless {

// The same application with a headless toolkit context of its own.
struct WithGui : app_fixture::Headless {
  ImGuiContext* ctx = nullptr;
  void SetUp() override {
    Headless::SetUp();
    ctx = gui_test::make_context({1200, 900});
  }
  void TearDown() override {
    ImGui::DestroyContext(ctx);
    Headless::TearDown();
  }
};

// Moves the pointer to `p`, presses and releases there, one frame for each step.
inline void click_at(ImVec2 p, const std::function<void()>& frame) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = p;
  frame();
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
}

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
