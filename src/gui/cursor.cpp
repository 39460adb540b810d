#include "gui/cursor.h"

#include <imgui.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace gui::cursor {

namespace {
// A request lasts for the frame it was made in, in the context it was made in.
struct Request {
  ImGuiContext* ctx = nullptr;
  int frame = -1;
  Shape shape = Shape::Toolkit;
} asked;
}  // namespace

void request(Shape s) { asked = {ImGui::GetCurrentContext(), ImGui::GetFrameCount(), s}; }

Shape requested() {
  if (asked.ctx != ImGui::GetCurrentContext() || asked.frame != ImGui::GetFrameCount()) return Shape::Toolkit;
  return asked.shape;
}

void apply(GLFWwindow* win) {
  if (!win || requested() != Shape::Crosshair) return;  // the backend set the toolkit's shape this frame
  static GLFWcursor* cross = glfwCreateStandardCursor(GLFW_CROSSHAIR_CURSOR);
  if (cross) glfwSetCursor(win, cross);
}

}  // namespace gui::cursor
