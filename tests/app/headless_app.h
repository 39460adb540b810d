// A QuillonApp without a window whose panels are answered from the test's script,
// alone or with a headless toolkit context (whose clicks are gui_headless.h's).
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

}  // namespace headless
