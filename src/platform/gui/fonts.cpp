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
    0x2699, 0x2699,  // ⚙ (the effect window's settings menu)
    0x2713, 0x2718,  // ✓ ✔ ✗ ✘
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

std::mutex g_mu;
std::unordered_map<const ImFontAtlas*, Table> g_tables;

// Font files are read once and shared by every atlas (the atlas does not own them).
const std::vector<char>* font_data(Family f) {
  static std::once_flag once;
  static std::vector<char> data[2];
  std::call_once(once, [] {
    const char* names[2] = {"DejaVu Sans", "DejaVu Sans Mono"};
    for (int i = 0; i < 2; ++i) {
      auto file = find_file(names[i]);
      if (!file) continue;
      // A font file is a few MB; anything past 64 MB is not one.
      if (auto bytes = platform::files::read_regular(*file, 64u << 20)) data[i].assign(bytes->begin(), bytes->end());
    }
  });
  const auto& d = data[f == Family::Sans ? 0 : 1];
  return d.empty() ? nullptr : &d;
}

}  // namespace

std::span<const float> sizes(Family f) {
  if (f == Family::Sans) return SANS;
  return MONO;
}

const ImWchar* glyph_ranges() { return RANGES; }

std::optional<std::string> find_file(const char* family) {
  FcConfig* cfg = FcInitLoadConfigAndFonts();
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
  FcConfigDestroy(cfg);
  return out;
}

Status build(ImFontAtlas& atlas, float ppp) {
  if (!(ppp > 0.1f) || !std::isfinite(ppp)) ppp = 1;
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  Table table;
  std::string missing;
  for (Family fam : {Family::Sans, Family::Mono}) {
    const std::vector<char>* data = font_data(fam);
    if (!data) {
      if (!missing.empty()) missing += ", ";
      missing += fam == Family::Sans ? "DejaVu Sans" : "DejaVu Sans Mono";
    }
    for (float pt : sizes(fam)) {
      ImFontConfig cfg;
      cfg.SizePixels = std::round(pt * ppp * 2) / 2;
      cfg.GlyphRanges = RANGES;
      cfg.FontDataOwnedByAtlas = false;
      cfg.PixelSnapH = true;
      ImFont* font = nullptr;
      if (data) {
        font = atlas.AddFontFromMemoryTTF(const_cast<char*>(data->data()), int(data->size()),
                                          cfg.SizePixels, &cfg, RANGES);
      } else {
        font = atlas.AddFontDefault(&cfg);
      }
      if (font) table.entries.push_back({pt, fam, font});
    }
  }
  if (!atlas.Build()) {
    // FreeType refused the files: fall back to the built-in font.
    atlas.Clear();
    table.entries.clear();
    for (Family fam : {Family::Sans, Family::Mono})
      for (float pt : sizes(fam)) {
        ImFontConfig cfg;
        cfg.SizePixels = pt * ppp;
        table.entries.push_back({pt, fam, atlas.AddFontDefault(&cfg)});
      }
    atlas.Build();
    missing = "the interface fonts could not be loaded";
  }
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
