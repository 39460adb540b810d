// Feeds one input to the session reader as a document and builds the session
// it describes, each file entry giving a small sound of its own (no files) or
// none, as a missing file does.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "multitrack/session.h"

namespace {

std::shared_ptr<audio::Buffer> sound(const session::FileEntry& f) {
  // Every other entry is missing; the rest differ in length, channels and rate.
  const size_t h = f.absolute.size() * 31 + f.relative.size();
  if (h % 2) return nullptr;
  auto b = std::make_shared<audio::Buffer>();
  b->rate = h % 3 ? 44100 : 96000;
  b->chans.assign(1 + h % 3, audio::Plane(h % 7 * 40, 0.25f));
  return b;
}

void check(const session::Opened& o) {
  const multitrack::Project& p = o.project;
  const uint64_t day = 24ull * 3600ull * p.rate;
  if (p.rate != 44100 && p.rate != 48000) std::abort();
  for (const multitrack::Track& t : p.tracks) {
    if (t.name.empty() || !(t.pan >= -1.0f && t.pan <= 1.0f)) std::abort();
    for (const multitrack::Clip& c : t.clips) {
      // A clip plays its sound, or is offline (its file missing) and has none.
      if (!c.source == !c.offline || c.len == 0) std::abort();
      if (c.source && c.offset + c.len > c.source->len()) std::abort();
      if (c.start > day || c.fade_in + c.fade_out > c.len) std::abort();
      if (!std::isfinite(c.gain_db) || c.gain_db < -60.0f) std::abort();
      for (size_t i = 0; i < c.keyframes.size(); ++i)
        if (!std::isfinite(c.keyframes[i].factor) || (i && c.keyframes[i - 1].pos > c.keyframes[i].pos)) std::abort();
    }
  }
}

size_t replacements(std::string_view s) {
  size_t n = 0;
  for (size_t at = s.find("\xEF\xBF\xBD"); at != std::string_view::npos; at = s.find("\xEF\xBF\xBD", at + 3)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  Result<session::Parsed> parsed = session::parse(doc);
  if (parsed.ok()) check(session::build(*parsed, 44100, sound));
  // Text the writer escapes without replacing anything reads back as it was.
  const std::string e = session::esc(doc);
  if (replacements(e) == replacements(doc) && session::unesc(e) != doc) std::abort();
  session::safe_name(doc);
  return 0;
}
