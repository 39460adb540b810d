#include "platform/gui/fonts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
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
    0x2699, 0x2699,  // ⚙ (the effect window's settings menu)
    0x2713, 0x2718,  // ✓ ✔ ✗ ✘
    0x266A, 0x266A,  // ♪ (a document dragged onto the timeline)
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

namespace {

struct Spec {
  float pt;
  Family fam;
  const std::vector<char>* data;  // null: the built-in font
  const ImWchar* ranges;
  float px;
};

void prepare(ImFontAtlas& atlas) {
  atlas.Clear();
  atlas.Flags = ImFontAtlasFlags_None;
  atlas.TexDesiredWidth = 0;
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
}

ImFont* add(ImFontAtlas& atlas, const Spec& s) {
  ImFontConfig cfg;
  cfg.SizePixels = s.px;
  cfg.GlyphRanges = s.ranges;
  cfg.FontDataOwnedByAtlas = false;
  cfg.PixelSnapH = true;
  if (!s.data) return atlas.AddFontDefault(&cfg);
  // Marked as the atlas's own so the atlas does not copy the file once per size;
  // the marks are taken back by disown(), before anything could free it.
  cfg.FontDataOwnedByAtlas = true;
  return atlas.AddFontFromMemoryTTF(const_cast<char*>(s.data->data()), int(s.data->size()), s.px, &cfg,
                                    s.ranges);
}

void disown(ImFontAtlas& atlas) {
  for (ImFontConfig& c : atlas.ConfigData)
    for (Family fam : FAMILIES)
      if (const std::vector<char>* d = font_data(fam); d && c.FontData == d->data())
        c.FontDataOwnedByAtlas = false;
}

int code_points(const ImWchar* r) {
  int n = 0;
  for (; r[0]; r += 2) n += r[1] - r[0] + 1;
  return n;
}

// Several atlases baked at once become one: the parts' textures are stacked
// below the first one's and their fonts move into it, in the order of `specs`.
// Every size is still rasterised alone at its own pixel size, so the glyphs are
// the same; only their place in the texture differs.
bool merge(ImFontAtlas& base, std::vector<std::unique_ptr<ImFontAtlas>>& parts,
           const std::vector<std::pair<size_t, int>>& where, int W) {
  std::vector<ImFontAtlas*> all{&base};
  for (auto& p : parts) all.push_back(p.get());
  std::vector<int> off(all.size());
  int total = 0;
  for (size_t g = 0; g < all.size(); ++g) {
    if (!all[g]->TexPixelsAlpha8 || all[g]->TexWidth != W) return false;
    off[g] = total;
    total += all[g]->TexHeight;
  }
  int H = 1;
  while (H < total) H *= 2;  // a power of two keeps every texture coordinate exact
  auto* px = static_cast<unsigned char*>(IM_ALLOC(size_t(W) * size_t(H)));
  std::memset(px, 0, size_t(W) * size_t(H));
  for (size_t g = 0; g < all.size(); ++g)
    std::memcpy(px + size_t(off[g]) * W, all[g]->TexPixelsAlpha8, size_t(W) * size_t(all[g]->TexHeight));
  for (size_t g = 0; g < all.size(); ++g) {
    const float h = float(all[g]->TexHeight);
    auto v = [&](float y) { return (std::round(y * h) + float(off[g])) / float(H); };
    for (ImFont* f : all[g]->Fonts)
      for (ImFontGlyph& gl : f->Glyphs) {
        gl.V0 = v(gl.V0);
        gl.V1 = v(gl.V1);
      }
  }
  // The white pixel and the line strips sit in the first part, at the top.
  const float k = float(base.TexHeight) / float(H);
  base.TexUvWhitePixel.y *= k;
  for (ImVec4& l : base.TexUvLines) {
    l.y *= k;
    l.w *= k;
  }
  ImVector<ImFont*> fonts;
  ImVector<ImFontConfig> configs;
  for (auto [g, i] : where) {
    fonts.push_back(all[g]->Fonts[i]);
    configs.push_back(all[g]->ConfigData[i]);
  }
  for (auto& p : parts) {
    p->Fonts.clear();  // now the base's
    p->ConfigData.clear();
  }
  base.Fonts.swap(fonts);
  base.ConfigData.swap(configs);
  for (int i = 0; i < base.Fonts.Size; ++i) {
    base.Fonts[i]->ContainerAtlas = &base;
    base.Fonts[i]->ConfigData = &base.ConfigData[i];
    base.Fonts[i]->ConfigDataCount = 1;
  }
  IM_FREE(base.TexPixelsAlpha8);
  if (base.TexPixelsRGBA32) IM_FREE(base.TexPixelsRGBA32);
  base.TexPixelsRGBA32 = nullptr;
  base.TexPixelsAlpha8 = px;
  base.TexHeight = H;
  base.TexUvScale = ImVec2(1.0f / float(W), 1.0f / float(H));
  return true;
}

// The sizes baked on a few threads at once: each thread makes an atlas of its
// share, then they are merged. False when a part failed (nothing is kept).
bool build_parallel(ImFontAtlas& atlas, const std::vector<Spec>& specs, Table& table, int threads, float ppp) {
  const unsigned hw = std::thread::hardware_concurrency();
  const size_t want = threads > 0 ? size_t(threads) : std::clamp<size_t>(hw / 2, 1, 4);
  const size_t n = std::min(specs.size(), want);
  if (n < 2) return false;
  // Longest first onto the least loaded part; a glyph costs about its area.
  std::vector<size_t> by_cost(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) by_cost[i] = i;
  auto cost = [&](size_t i) { return double(specs[i].px) * specs[i].px * code_points(specs[i].ranges); };
  std::sort(by_cost.begin(), by_cost.end(), [&](size_t a, size_t b) { return cost(a) > cost(b); });
  std::vector<double> load(n, 0);
  std::vector<std::vector<size_t>> share(n);
  for (size_t i : by_cost) {
    const size_t g = size_t(std::min_element(load.begin(), load.end()) - load.begin());
    load[g] += cost(i);
    share[g].push_back(i);
  }
  // The width one atlas of every size would take: the texture stays about square.
  const int width = ppp > 1.75f ? 4096 : 2048;
  std::vector<std::unique_ptr<ImFontAtlas>> parts;
  for (size_t g = 1; g < n; ++g) parts.push_back(std::make_unique<ImFontAtlas>());
  std::vector<std::pair<size_t, int>> where(specs.size());
  std::vector<char> ok(n, 0);
  auto bake = [&](size_t g) {
    ImFontAtlas& a = g == 0 ? atlas : *parts[g - 1];
    prepare(a);
    a.TexDesiredWidth = width;
    // Only the first part carries the cursors and line strips; the others pack tight.
    if (g > 0) a.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight | ImFontAtlasFlags_NoMouseCursors |
                          ImFontAtlasFlags_NoBakedLines;
    std::sort(share[g].begin(), share[g].end());
    for (size_t k = 0; k < share[g].size(); ++k) {
      where[share[g][k]] = {g, int(k)};
      if (!add(a, specs[share[g][k]])) return;
    }
    const bool built = a.Build();
    disown(a);
    ok[g] = built;
  };
  {
    std::vector<std::thread> threads;
    for (size_t g = 1; g < n; ++g) threads.emplace_back(bake, g);
    bake(0);
    for (auto& t : threads) t.join();
  }
  if (std::find(ok.begin(), ok.end(), 0) != ok.end() || !merge(atlas, parts, where, width)) {
    atlas.Clear();
    return false;
  }
  table.entries.clear();
  for (size_t i = 0; i < specs.size(); ++i) table.entries.push_back({specs[i].pt, specs[i].fam, atlas.Fonts[int(i)]});
  return true;
}

}  // namespace

Status build(ImFontAtlas& atlas, float ppp, int threads) {
  if (!(ppp > 0.1f) || !std::isfinite(ppp)) ppp = 1;
  // Allocations count into the current context's metrics, which the baking
  // threads must not touch: no context while they run.
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(nullptr);
  struct Restore {
    ImGuiContext* c;
    ~Restore() { ImGui::SetCurrentContext(c); }
  } restore{ctx};

  std::vector<Spec> specs;
  std::string missing;
  bool all_found = true;
  for (Family fam : FAMILIES) {
    const std::vector<char>* data = font_data(fam);
    if (!data) {
      all_found = false;
      if (!missing.empty()) missing += ", ";
      missing += NAMES[size_t(fam)];
      if (fam == Family::Bold) data = font_data(Family::Sans);  // regular text beats the built-in font
    }
    for (float pt : sizes(fam))
      specs.push_back({pt, fam, data, fam == Family::Bold ? TEXT_RANGES : RANGES, std::round(pt * ppp * 2) / 2});
  }
  Table table;
  bool built = all_found && build_parallel(atlas, specs, table, threads, ppp);
  if (!built) {
    prepare(atlas);
    for (const Spec& s : specs)
      if (ImFont* font = add(atlas, s)) table.entries.push_back({s.pt, s.fam, font});
    built = atlas.Build();
    disown(atlas);
  }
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
