#include "platform/gui/fonts.h"

#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <imgui_freetype.h>

#include "platform/files.h"

namespace platform::fonts {
namespace {

constexpr float SANS[] = {BODY, 10, 10.5f, 11, 11.5f, 12, 13, 13.5f, 14, 15, 15.5f,
                          16, 17, 18, 20, 22, 24, 28, 32};
constexpr float MONO[] = {12, 10, 11, 13, 14, 24};
// Bold serves headings and strong text: the manual's and the window's.
constexpr float BOLD[] = {14, 15, 17, 24, 30, 42};

constexpr ImWchar RANGES[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1
    0x0100, 0x017F,  // Latin Extended-A (œ Œ)
    0x2000, 0x206F,  // General punctuation (’ — … •)
    0x20AC, 0x20AC,  // €
    0x2190, 0x21FF,  // arrows (← → ⇧)
    0x2212, 0x2212,  // −
    0x221E, 0x221E,  // ∞
    0x2264, 0x2265,  // ≤ ≥
    0x2300, 0x23FF,  // keyboard symbols (⌘ ⌥ ⌫ ⏎)
    0x25A0, 0x25FF,  // geometric shapes (■ ▶ ◀ ●)
    0x2615, 0x2615,  // ☕ (the About dialog's donation link)
    0x2713, 0x2718,  // ✓ ✔ ✗ ✘
    0,
};
// Bold sets words, not symbols: a smaller atlas.
constexpr ImWchar TEXT_RANGES[] = {
    0x0020, 0x017F,  // Latin, Latin-1, Latin Extended-A
    0x2000, 0x206F,  // General punctuation
    0x20AC, 0x20AC,  // €
    0x25B8, 0x25B8,  // ▸ (menu paths)
    0,
};

struct Entry {
  float pt;
  Family fam;
  ImFont* font;
};
struct Table {
  std::vector<Entry> entries;
  ImFont* first = nullptr;  // identifies the atlas content the table was made for
  int count = 0;
};

std::optional<std::string> match_file(FcConfig* cfg, const char* family);

std::mutex g_mu;
std::unordered_map<const ImFontAtlas*, Table> g_tables;

constexpr Family FAMILIES[] = {Family::Sans, Family::Mono, Family::Bold};
constexpr const char* PATTERNS[] = {"DejaVu Sans", "DejaVu Sans Mono", "DejaVu Sans:bold"};
constexpr const char* NAMES[] = {"DejaVu Sans", "DejaVu Sans Mono", "DejaVu Sans Bold"};

// Font files are read once and shared by every atlas (the atlas does not own them).
const std::vector<char>* font_data(Family f) {
  static std::once_flag once;
  static std::vector<char> data[3];
  std::call_once(once, [] {
    FcConfig* cfg = FcInitLoadConfigAndFonts();
    for (int i = 0; i < 3; ++i) {
      auto file = match_file(cfg, PATTERNS[i]);
      if (!file) continue;
      // A font file is a few MB; anything past 64 MB is not one.
      if (auto bytes = platform::files::read_regular(*file, 64u << 20)) data[i].assign(bytes->begin(), bytes->end());
    }
    if (cfg) FcConfigDestroy(cfg);
  });
  const auto& d = data[size_t(f)];
  return d.empty() ? nullptr : &d;
}

}  // namespace

std::span<const float> sizes(Family f) {
  if (f == Family::Sans) return SANS;
  if (f == Family::Bold) return BOLD;
  return MONO;
}

const ImWchar* glyph_ranges() { return RANGES; }

std::optional<std::string> find_file(const char* family) {
  FcConfig* cfg = FcInitLoadConfigAndFonts();
  std::optional<std::string> out = match_file(cfg, family);
  if (cfg) FcConfigDestroy(cfg);
  return out;
}

namespace {
std::optional<std::string> match_file(FcConfig* cfg, const char* family) {
  if (!cfg) return std::nullopt;
  std::optional<std::string> out;
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  if (pat) {
    FcConfigSubstitute(cfg, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res = FcResultNoMatch;
    FcPattern* match = FcFontMatch(cfg, pat, &res);
    FcChar8* file = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
      out = reinterpret_cast<const char*>(file);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pat);
  }
  return out;
}
}  // namespace

Status build(ImFontAtlas& atlas, float ppp) {
  if (!(ppp > 0.1f) || !std::isfinite(ppp)) ppp = 1;
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  Table table;
  std::string missing;
  for (Family fam : FAMILIES) {
    const std::vector<char>* data = font_data(fam);
    if (!data) {
      if (!missing.empty()) missing += ", ";
      missing += NAMES[size_t(fam)];
      if (fam == Family::Bold) data = font_data(Family::Sans);  // regular text beats the built-in font
    }
    for (float pt : sizes(fam)) {
      ImFontConfig cfg;
      cfg.SizePixels = std::round(pt * ppp * 2) / 2;
      const ImWchar* ranges = fam == Family::Bold ? TEXT_RANGES : RANGES;
      cfg.GlyphRanges = ranges;
      cfg.FontDataOwnedByAtlas = false;
      cfg.PixelSnapH = true;
      ImFont* font = nullptr;
      if (data) {
        // Marked as the atlas's own so the atlas does not copy the file once per size;
        // the marks are taken back below, before anything could free it.
        cfg.FontDataOwnedByAtlas = true;
        font = atlas.AddFontFromMemoryTTF(const_cast<char*>(data->data()), int(data->size()),
                                          cfg.SizePixels, &cfg, ranges);
      } else {
        font = atlas.AddFontDefault(&cfg);
      }
      if (font) table.entries.push_back({pt, fam, font});
    }
  }
  const bool built = atlas.Build();
  for (ImFontConfig& c : atlas.ConfigData)
    for (Family fam : FAMILIES)
      if (const std::vector<char>* d = font_data(fam); d && c.FontData == d->data())
        c.FontDataOwnedByAtlas = false;
  if (!built) {
    // FreeType refused the files: fall back to the built-in font.
    atlas.Clear();
    table.entries.clear();
    for (Family fam : FAMILIES)
      for (float pt : sizes(fam)) {
        ImFontConfig cfg;
        cfg.SizePixels = pt * ppp;
        table.entries.push_back({pt, fam, atlas.AddFontDefault(&cfg)});
      }
    atlas.Build();
    missing = "the interface fonts could not be loaded";
  }
  // The renderer uploads the atlas as RGBA: convert it here, off the drawing thread.
  unsigned char* px = nullptr;
  int tw = 0, th = 0;
  atlas.GetTexDataAsRGBA32(&px, &tw, &th);
  table.first = atlas.Fonts.Size ? atlas.Fonts[0] : nullptr;
  table.count = atlas.Fonts.Size;
  {
    std::lock_guard lk(g_mu);
    g_tables[&atlas] = std::move(table);
  }
  if (!missing.empty()) return errf("font not found: {}", missing);
  return {};
}

void adopt(float ppp) {
  if (!(ppp > 0.1f) || !std::isfinite(ppp)) ppp = 1;
  ImGuiIO& io = ImGui::GetIO();
  io.FontGlobalScale = 1.0f / ppp;
  io.FontDefault = io.Fonts->Fonts.Size ? io.Fonts->Fonts[0] : nullptr;
}

Status install(float ppp) {
  if (!(ppp > 0.1f) || !std::isfinite(ppp)) ppp = 1;
  Status st = build(*ImGui::GetIO().Fonts, ppp);
  adopt(ppp);
  return st;
}

ImFont* get(float size_pt, Family f) {
  if (!ImGui::GetCurrentContext()) return nullptr;
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  std::lock_guard lk(g_mu);
  auto it = g_tables.find(atlas);
  if (it == g_tables.end()) return nullptr;
  const Table& t = it->second;
  if (t.count != atlas->Fonts.Size || !t.count || t.first != atlas->Fonts[0]) return nullptr;
  ImFont* best = nullptr;
  float dist = 1e30f;
  for (const Entry& e : t.entries) {
    if (e.fam != f) continue;
    const float d = std::fabs(e.pt - size_pt);
    if (d < dist || (d == dist && best && e.pt > size_pt)) {
      dist = d;
      best = e.font;
    }
  }
  return best;
}

ImVec2 measure(std::string_view text, float size_pt, Family f) {
  ImFont* font = get(size_pt, f);
  if (!font) font = ImGui::GetFont();
  if (!font) return {0, 0};
  return font->CalcTextSizeA(size_pt, 1e30f, 0.f, text.data(), text.data() + text.size());
}

}  // namespace platform::fonts
