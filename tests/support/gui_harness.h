// A test fixture over a toolkit context without a window, fed synthetic
// pointer, key and text input frame by frame.
#pragma once
#include <algorithm>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui_headless.h"

namespace harness {

struct Box {
  ImVec2 mn{1e9f, 1e9f}, mx{-1e9f, -1e9f};
  int count = 0;
  float w() const { return mx.x - mn.x; }
  float h() const { return mx.y - mn.y; }
};
// Where the vertices of exactly this colour lie in the last frame, within x0…x1.
// An anti-aliased fill keeps its solid vertices half a point inside its rectangle.
inline std::optional<Box> painted_box(ImU32 col, float x0 = -1e9f, float x1 = 1e9f) {
  Box b;
  ImDrawData* dd = ImGui::GetDrawData();
  for (int i = 0; dd && i < dd->CmdListsCount; ++i)
    for (const ImDrawVert& v : dd->CmdLists[i]->VtxBuffer)
      if (v.col == col && v.pos.x >= x0 && v.pos.x <= x1) {
        b.mn = {std::min(b.mn.x, v.pos.x), std::min(b.mn.y, v.pos.y)};
        b.mx = {std::max(b.mx.x, v.pos.x), std::max(b.mx.y, v.pos.y)};
        ++b.count;
      }
  if (!b.count) return std::nullopt;
  return b;
}

class Gui : public ::testing::Test {
 protected:
  static constexpr float W = 640, H = 480;

  void SetUp() override {
    ctx_ = gui_test::make_context(ImVec2(W, H));
    ImGui::GetIO().MouseDoubleClickTime = 0.0001f;  // successive test clicks are not double clicks
    frame([] {});
  }
  void TearDown() override { ImGui::DestroyContext(ctx_); }

  // The display and the test window become w × h points.
  void resize(float w, float h) {
    ImGui::GetIO().DisplaySize = {w, h};
    win_w_ = w, win_h_ = h;
  }
  // The body, noting in `o` where it starts drawing.
  std::function<void()> at_origin(std::function<void()> f) {
    return [this, f] {
      o = ImGui::GetCursorScreenPos();
      f();
    };
  }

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
  // Two clicks close enough in time to make a double click.
  void double_click(ImVec2 p, const std::function<void()>& body) {
    ImGui::GetIO().MouseDoubleClickTime = 0.3f;
    click(p, body);
    click(p, body);
    ImGui::GetIO().MouseDoubleClickTime = 0.0001f;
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

  ImVec2 o;  // where the body of at_origin starts
  ImGuiContext* ctx_ = nullptr;
  float win_w_ = W;
  float win_h_ = H;
};

}  // namespace harness
