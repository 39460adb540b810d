// A QuillonApp without a window whose panels are answered from the test's script,
// and clicks in a headless toolkit frame: at a point, or on a named widget.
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

#include "../support/gui_headless.h"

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

// A press and a let-go of the left button where the pointer is, a frame each.
inline void press_release(const std::function<void()>& frame) {
  ImGuiIO& io = ImGui::GetIO();
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
}

// A click at `p`: the pointer moves there (a frame to hover), presses and lets go.
inline void click_at(ImVec2 p, const std::function<void()>& frame) {
  ImGui::GetIO().MousePos = p;
  frame();
  press_release(frame);
}

// Clicks the widget named `label` at the top level of the window `window` where
// the toolkit placed it. False when the window has no such widget or it does not
// take the pointer (off, or covered).
inline bool click(const char* window, const char* label, const std::function<void()>& frame) {
  frame();
  ImGuiWindow* w = ImGui::FindWindowByName(window);
  if (!w) return false;
  ImGuiIO& io = ImGui::GetIO();
  const bool pressed = gui_test::press_item(
      w, w->GetID(label), frame, [&](ImVec2 p) { io.MousePos = p; }, [&] { press_release(frame); });
  io.MousePos = ImVec2(-1, -1);
  return pressed;
}

}  // namespace headless
