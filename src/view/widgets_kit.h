// Internal state of the widget kit, one per toolkit context.
#pragma once
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace widgets {

struct Row {
  ImVec2 start;
  float height = 0;
  float max_h = 0;
  float max_x = 0;
  int count = 0;
};

struct Kit {
  int frame = -1;
  std::unordered_map<ImGuiID, int> counters;  // automatic ids, per scope, this frame
  std::unordered_map<ImGuiID, std::string> texts;
  std::unordered_map<ImGuiID, double> numbers;
  std::unordered_map<ImGuiID, std::pair<float, float>> pairs;
  std::unordered_map<ImGuiID, ImVec4> rects;
  ImGuiID drag_id = 0;  // the item being dragged past the threshold
  ImGuiID sec_press_id = 0, sec_drag_id = 0;  // the same for the secondary button
  bool topmost = false;
  std::vector<std::pair<ImGuiID, ImRect>> top_prev, top_cur;  // areas in registration order
  std::vector<Row> rows;
};

// A value of type T for the current toolkit context: made on first use, dropped
// when the context is destroyed.
template <class T>
T& per_context() {
  static std::unordered_map<ImGuiContext*, T> values;
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  auto [it, fresh] = values.try_emplace(ctx);
  if (fresh) {
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Callback = [](ImGuiContext* c, ImGuiContextHook*) { values.erase(c); };
    ImGui::AddContextHook(ctx, &hook);
  }
  return it->second;
}

// The current context's kit state (made on first use, dropped with the context).
Kit& kit();

// Moves the cursor to where the next item of the current row goes, if any.
void row_place(ImVec2 size);

}  // namespace widgets
