// The frame's drawing. The panels, bars and views draw inside this; until they do,
// the window shows its plain fill.
#include <imgui.h>

#include "shell/app.h"
#include "view/widgets.h"

void QuillonApp::ui(platform::window::Frame& f) {
  if (platform::window::Host* h = f.host(); h && frame % 30 == 1) {
    std::string title = "Quillon";
    if (multitrack)
      title = "Quillon — Multitrack";
    else if (const editor::Doc* d = current())
      title = "Quillon — " + d->name + (d->dirty ? " (edited)" : "");
    h->set_title(title);
  }
  if (!ImGui::GetCurrentContext()) return;
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), io.DisplaySize, widgets::visuals().window_fill);
  dialogs();
}
