// The effect window's body until its panels are drawn: the footer alone, so
// an effect opened with its settings can be previewed, applied and closed.
#include <imgui.h>

#include "core/i18n.h"
#include "fx/fx_window.h"
#include "view/widgets.h"

namespace fx_ui {

FxActions fx_window(FxWin& settings, const FxBodyIn& in) {
  (void)settings;
  FxActions act;
  ImGui::Dummy(ImVec2(420, 1));
  const auto [apply, close] = widgets::bottom_bar(widgets::Primary{"Apply"}, std::string("Close"), [&] {
    if (widgets::add(widgets::button(i18n::tr(in.previewing ? "■ Stop Preview" : "▶ Preview"))).clicked)
      act.preview = true;
    widgets::Btn loop = widgets::button(i18n::tr("Loop the preview"));
    loop.selected = in.loop_preview;
    if (widgets::add(loop).clicked) act.loop_toggle = true;
  });
  act.apply = apply;
  act.close = close;
  return act;
}

}  // namespace fx_ui
