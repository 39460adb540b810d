// A toolkit context without a window for GUI tests, fed synthetic pointer, key
// and text input frame by frame.
#pragma once
#include <functional>

#include <gtest/gtest.h>
#include <imgui.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "platform/gui/fonts.h"
#include "view/widgets.h"

namespace harness {

namespace fonts = platform::fonts;

// One font atlas for the whole binary; every test gets a fresh context over it.
inline ImFontAtlas& shared_atlas() {
  static ImFontAtlas* atlas = [] {
    auto* a = new ImFontAtlas;
    (void)fonts::build(*a, 1.0f);
    return a;
  }();
  return *atlas;
}

class Gui : public ::testing::Test {
 protected:
  static constexpr float W = 640, H = 480;

  void SetUp() override {
    ctx_ = ImGui::CreateContext(&shared_atlas());
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(W, H);
    io.DeltaTime = 1.0f / 60;
    io.FontDefault = io.Fonts->Fonts[0];
    io.MouseDoubleClickTime = 0.0001f;  // successive test clicks are not double clicks
    const int map[][2] = {{ImGuiKey_Tab, GLFW_KEY_TAB},         {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
                          {ImGuiKey_RightArrow, GLFW_KEY_RIGHT}, {ImGuiKey_Home, GLFW_KEY_HOME},
                          {ImGuiKey_End, GLFW_KEY_END},          {ImGuiKey_Delete, GLFW_KEY_DELETE},
                          {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE}, {ImGuiKey_Enter, GLFW_KEY_ENTER},
                          {ImGuiKey_Escape, GLFW_KEY_ESCAPE},    {ImGuiKey_A, GLFW_KEY_A}};
    for (auto& m : map) io.KeyMap[m[0]] = m[1];
    ImGui::StyleColorsDark();
    widgets::setup_style(ImGui::GetStyle());
    frame([] {});
  }
  void TearDown() override { ImGui::DestroyContext(ctx_); }

  // One frame with the body drawn inside a full-size window of width `win_w`.
  void frame(const std::function<void()>& body) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(win_w_, win_h_));
    ImGui::Begin("test", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
    ImGui::Render();
    ImGui::GetIO().MouseWheel = 0;
  }
  void move(ImVec2 p, const std::function<void()>& body) {
    ImGui::GetIO().MousePos = p;
    frame(body);
  }
  void press(const std::function<void()>& body) {
    ImGui::GetIO().MouseDown[0] = true;
    frame(body);
  }
  void release(const std::function<void()>& body) {
    ImGui::GetIO().MouseDown[0] = false;
    frame(body);
  }
  void click(ImVec2 p, const std::function<void()>& body) {
    move(p, body);
    press(body);
    release(body);
  }
  void key(int glfw_key, const std::function<void()>& body) {
    ImGui::GetIO().KeysDown[glfw_key] = true;
    frame(body);
    ImGui::GetIO().KeysDown[glfw_key] = false;
    frame(body);
  }
  void type(const char* text, const std::function<void()>& body) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame(body);
  }
  // Every vertex colour painted in the last frame.
  static bool painted(ImU32 col) {
    ImDrawData* dd = ImGui::GetDrawData();
    for (int i = 0; i < dd->CmdListsCount; ++i)
      for (const ImDrawVert& v : dd->CmdLists[i]->VtxBuffer)
        if (v.col == col) return true;
    return false;
  }

  ImGuiContext* ctx_ = nullptr;
  float win_w_ = W;
  float win_h_ = H;
};

}  // namespace harness
