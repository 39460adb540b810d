// The generator window's host: the window frame, its preview, and OK pasting
// the generated sound into the current document (or a new one).
#include <fmt/format.h>
#include <imgui.h>

#include "base/i18n.h"
#include "base/progress.h"
#include "fx/fx_widgets.h"
#include "app/app.h"

void QuillonApp::open_generator(gen_ui::GenTab tab) { effects.gen_win = gen_ui::GenWin{tab}; }

void QuillonApp::generator_window() {
  if (!effects.gen_win) return;
  gen_ui::GenWin g = std::move(*effects.gen_win);
  effects.gen_win.reset();

  const ImVec2 c = ImGui::GetMainViewport()->GetWorkCenter();
  ImGui::SetNextWindowPos(ImVec2(c.x - 290, c.y - 320), ImGuiCond_FirstUseEver);
  bool open = true;
  gen_ui::GenActions act;
  const std::string title = fmt::format("{}###genwin", i18n::tr("Generate"));
  if (widgets::begin_window(title.c_str(), &open,
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                       ImGuiWindowFlags_NoSavedSettings)) {
    widgets::keep_inside_window();
    act = gen_ui::gen_window(g);
  }
  ImGui::End();

  const audio::Buffer* cur_buf = current() ? &current()->buf : nullptr;
  const gen_ui::Format fmt = gen_ui::target_format(cur_buf);
  // The preview renders the settings the window shows; a running one follows them.
  if (act.preview)
    toggle_preview(fx_app::preview::Gen{g});
  else
    live_preview(fx_app::preview::Gen{g});

  if (act.ok) {
    stop_preview();
    if (long_work.work) return;
    // Into a document with sound, made and pasted on the work thread from the
    // sound as it is: one step that keeps only the frames replaced.
    if (editor::Doc* d = current(); d && d->len() > 0) {
      auto fn = [g, fmt](audio::Buffer& buf, size_t lo, size_t hi) -> Result<size_t> {
        audio::Buffer sound;
        {
          const progress::Stage making(0, 0.8);
          sound = gen_ui::generate(g, fmt.rate, fmt.channels);
        }
        if (progress::stopped()) return err(progress::STOPPED);
        return editor::paste_fn(std::move(sound))(buf, lo, hi);
      };
      sessions.multitrack = false;
      start_edit(*d, "Generate", std::move(fn), editor::Take::Paste);
      return;
    }
    // Made behind the progress window; it becomes the sound of a new or empty document.
    auto sound = std::make_shared<audio::Buffer>();
    auto peaks = std::make_shared<wave::Peaks>();
    auto run = [sound, peaks, g, fmt]() -> Status {
      *sound = gen_ui::generate(g, fmt.rate, fmt.channels);
      if (progress::stopped()) return err(progress::STOPPED);
      *peaks = wave::Peaks::build(*sound);
      return {};
    };
    auto land = [sound, peaks](QuillonApp& app) {
      if (!app.current()) app.new_doc();
      app.sessions.multitrack = false;
      app.current()->adopt_paste("Generate", std::move(*sound), std::move(*peaks));
    };
    start_work(std::string(i18n::tr("Generate")), std::move(run), std::move(land));
    return;
  }
  if (open && !act.cancel) {
    effects.gen_win = std::move(g);
    return;
  }
  stop_preview();
}
