/*
 * Readies GLFW windows for Dear ImGui: the hints must be set before the window is created, the
 * toolkit started on it afterwards.
 */
#include "gui/glfw_setup.h"

#include <backends/imgui_impl_glfw.h>

namespace gui::window {

void core_gl_hints() {
  // Hints persist from one window to the next, so this clears leftovers, including any a caller
  // set beforehand.
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  // macOS grants a 3.2 or later core context only with this set.
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
}

bool start_toolkit(GLFWwindow* w, const Callbacks& cb) {
  if (!ImGui_ImplGlfw_InitForOpenGL(w, false)) return false;
  glfwSetKeyCallback(w, cb.key);
  glfwSetCharCallback(w, cb.chr);
  glfwSetMouseButtonCallback(w, cb.mouse_button);
  glfwSetScrollCallback(w, cb.scroll);
  glfwSetCursorEnterCallback(w, cb.cursor_enter);
  glfwSetCursorPosCallback(w, cb.cursor_pos);
  glfwSetWindowFocusCallback(w, cb.focus);
  glfwSetWindowSizeCallback(w, cb.size);
  glfwSetWindowRefreshCallback(w, cb.refresh);
  glfwSetWindowCloseCallback(w, cb.close);
  return true;
}

}  // namespace gui::window
