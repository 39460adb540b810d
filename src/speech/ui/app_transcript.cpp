// The application's side of transcripts: copying a selection to a new document.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/i18n.h"
#include "core/text.h"
#include "core/wave_time.h"
#include "shell/app.h"

// Returns the index of the new document, which also becomes the current one, or nothing when there
// is no document or the selection is empty.
std::optional<size_t> QuillonApp::selection_to_new_file() {
  const editor::Doc* d = current();
  if (!d) return std::nullopt;
  const std::optional<editor::FrameRange> sel = d->selection();
  if (!sel || sel->first >= sel->second) return std::nullopt;
  const std::string stem_raw = std::filesystem::path(d->name).stem().string();
  const std::string stem =
      stem_raw.empty() ? d->name : text::utf8_lossy(stem_raw, text::Lossy::PerSequence);
  // Frame 96000 at 48000 Hz is 2 s; the minimum of 1 avoids dividing by a zero rate.
  const double at = double(sel->first) / double(std::max<uint32_t>(d->buf.rate, 1));
  const std::string name =
      fmt::format("{} ({} {}).wav", stem, i18n::tr("part at"), wave::fmt_short(at));
  const size_t n = d->len();
  // Both ends are clamped to the length, so a selection past the end copies only existing frames.
  editor::Doc made(name, d->buf.slice(std::min(sel->first, n), std::min(sel->second, n)));
  made.dirty = true;
  docs.push_back(std::move(made));
  cur = docs.size() - 1;
  multitrack = false;
  status = i18n::tr("Selection copied to a new file");
  return cur;
}
