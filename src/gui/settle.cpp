/*
 * Decides how many frames a window still owes after input. input() refills the counts and
 * frame_built() spends them, comparing each frame's draw_hash() with the last and asking
 * toolkit_pending() about the current context, which must be the one that built the frame. Once
 * the run has ended, frames are no longer hashed.
 */
#include "gui/settle.h"

#include <cfloat>
#include <functional>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

namespace gui::window {

namespace {

void mix(uint64_t& h, uint64_t v) { h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); }

template <class T>
void mix_bytes(uint64_t& h, const ImVector<T>& v) {
  mix(h, uint64_t(v.Size));
  if (v.Size > 0)
    mix(h, std::hash<std::string_view>{}(
               std::string_view(reinterpret_cast<const char*>(v.Data), size_t(v.Size) * sizeof(T))));
}

}  // namespace

void Settle::input() {
  min_ = MIN;
  left_ = CAP;
  still_ = 0;
}

void Settle::frame_built(const ImDrawData* dd) {
  if (left_ <= 0) return;
  const uint64_t h = draw_hash(dd);
  const bool same = last_ && *last_ == h && !toolkit_pending();
  // Kept during the first frames too, so the third has something to compare with. With a still
  // picture, frames 1 and 2 use up min_, frames 3 and 4 raise still_ to 2, and the run ends after
  // four.
  last_ = h;
  --left_;
  if (min_ > 0) {
    --min_;
    still_ = 0;
    return;
  }
  still_ = same ? still_ + 1 : 0;
  if (still_ >= STILL) left_ = 0;
}

uint64_t draw_hash(const ImDrawData* dd) {
  uint64_t h = 0;
  if (!dd || !dd->Valid) return h;
  mix(h, uint64_t(dd->CmdListsCount));
  for (float f : {dd->DisplayPos.x, dd->DisplayPos.y, dd->DisplaySize.x, dd->DisplaySize.y})
    mix(h, std::hash<float>{}(f));
  for (int i = 0; i < dd->CmdListsCount; ++i) {
    const ImDrawList* l = dd->CmdLists[i];
    mix_bytes(h, l->VtxBuffer);
    mix_bytes(h, l->IdxBuffer);
    for (const ImDrawCmd& c : l->CmdBuffer) {
      for (float f : {c.ClipRect.x, c.ClipRect.y, c.ClipRect.z, c.ClipRect.w}) mix(h, std::hash<float>{}(f));
      // A texture counts by its id, so new pixels under the same id leave the hash as it was.
      mix(h, uint64_t(reinterpret_cast<uintptr_t>(c.TextureId)));
      mix(h, (uint64_t(c.VtxOffset) << 32) ^ c.IdxOffset);
      mix(h, c.ElemCount);
    }
  }
  return h;
}

bool toolkit_pending() {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g) return false;
  for (const ImGuiWindow* w : g->Windows) {
    if (!w->Active) continue;
    if (w->HiddenFramesCanSkipItems > 0 || w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesForRenderOnly > 0 ||
        w->AutoFitFramesX > 0 || w->AutoFitFramesY > 0 || w->ScrollTarget.x < FLT_MAX || w->ScrollTarget.y < FLT_MAX)
      return true;
  }
  return false;
}

}  // namespace gui::window
