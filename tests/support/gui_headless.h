// A toolkit context without a window for GUI tests: one font atlas for the whole
// binary, the program's style, and GLFW key codes behind the toolkit's keys (as
// the window host sets them), so tests press keys through io.KeysDown; and clicks
// in its frames, at a point or on a named widget.
#pragma once
#include <functional>
#include <optional>

#include <imgui.h>
#include <imgui_internal.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "gui/fonts.h"
#include "view/widgets.h"

namespace gui_test {

inline ImFontAtlas& shared_atlas() {
  static ImFontAtlas* atlas = [] {
    auto* a = new ImFontAtlas;
    (void)gui::fonts::build(*a, 1.0f);
    return a;
  }();
  return *atlas;
}

// A fresh current context of `display` points; destroy it with ImGui::DestroyContext.
inline ImGuiContext* make_context(ImVec2 display) {
  ImGuiContext* ctx = ImGui::CreateContext(&shared_atlas());
  ImGui::SetCurrentContext(ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = display;
  io.DeltaTime = 1.0f / 60;
  io.FontDefault = io.Fonts->Fonts[0];
  const int map[][2] = {{ImGuiKey_Tab, GLFW_KEY_TAB},           {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
                        {ImGuiKey_RightArrow, GLFW_KEY_RIGHT},   {ImGuiKey_UpArrow, GLFW_KEY_UP},
                        {ImGuiKey_DownArrow, GLFW_KEY_DOWN},     {ImGuiKey_Home, GLFW_KEY_HOME},
                        {ImGuiKey_End, GLFW_KEY_END},            {ImGuiKey_Delete, GLFW_KEY_DELETE},
                        {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE}, {ImGuiKey_Enter, GLFW_KEY_ENTER},
                        {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER}, {ImGuiKey_Escape, GLFW_KEY_ESCAPE},
                        {ImGuiKey_A, GLFW_KEY_A}};
  for (auto& m : map) io.KeyMap[m[0]] = m[1];
  ImGui::StyleColorsDark();
  widgets::setup_style(ImGui::GetStyle());
  return ctx;
}

// Where a frame places the item `id` of `window`, as the toolkit itself records it:
// the keyboard focus is put on the item, and the toolkit keeps the focused item's
// rectangle when the frame adds it. A window that has just appeared moves its focus
// to its first item over its next frames, hence the few tries. None when the frames
// add no such item.
inline std::optional<ImRect> item_rect(ImGuiWindow* window, ImGuiID id, const std::function<void()>& frame) {
  if (!window || !id) return std::nullopt;
  for (int tries = 0; tries < 3; ++tries) {
    ImGui::SetFocusID(id, window);
    frame();
    const ImGuiContext& g = *GImGui;
    if (g.NavId == id && g.NavIdIsAlive && g.NavWindow)
      return ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[g.NavLayer]);
  }
  return std::nullopt;
}

// A press on item `id` of `window` where the toolkit placed it, not where a sweep of
// the pointer first finds it: `point` puts the pointer on the middle of its rectangle
// (a frame follows), and once the item answers it there, `press` presses and lets go.
// False when the frames add no such item or it does not answer (off, or covered).
inline bool press_item(ImGuiWindow* window, ImGuiID id, const std::function<void()>& frame,
                       const std::function<void(ImVec2)>& point, const std::function<void()>& press) {
  const std::optional<ImRect> r = item_rect(window, id, frame);
  if (!r) return false;
  point(r->GetCenter());
  frame();
  if (GImGui->HoveredId != id) return false;
  press();
  return true;
}

}  // namespace gui_test

// Clicks in a headless frame: at a point, or on a named widget.
namespace headless {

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
