// A toolkit context without a window for GUI tests: one font atlas for the whole
// binary, the program's style, and GLFW key codes behind the toolkit's keys (as
// the window host sets them), so tests press keys through io.KeysDown.
#pragma once
#include <imgui.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "gui/fonts.h"
#include "view/widgets.h"

namespace gui_test {

inline ImFontAtlas& shared_atlas() {
  static ImFontAtlas* atlas = [] {
    auto* a = new ImFontAtlas;
    (void)platform::fonts::build(*a, 1.0f);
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

}  // namespace gui_test
