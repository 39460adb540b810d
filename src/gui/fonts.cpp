#include "gui/fonts.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include "platform/files.h"

namespace gui::fonts {
namespace {

constexpr float SANS[] = {BODY, 10, 10.5f, 11, 11.5f, 12, 13, 13.5f, 14, 15, 15.5f,
                          16, 17, 18, 20, 22, 24, 28, 32};
constexpr float MONO[] = {12, 10, 11, 13, 14, 24};
// Bold serves headings and strong text: the manual's and the window's.
constexpr float BOLD[] = {14, 15, 17, 24, 30, 42};
// The oblique face: menu entries set apart (History's opening) and translations.
constexpr float ITALIC[] = {BODY, 13.5f, 15.5f};
// The sizes the main window's first frame draws: the others wait until it is on
// screen (they are most of the baking, the large sizes above all).
constexpr float FIRST_SANS[] = {BODY, 10, 10.5f, 11, 11.5f, 12, 13, 15, 16, 22};
constexpr float FIRST_MONO[] = {24};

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
// Bold and oblique set words, not symbols: a smaller atlas.
constexpr ImWchar TEXT_RANGES[] = {
    0x0020, 0x017F,  // Latin, Latin-1, Latin Extended-A
    0x2000, 0x206F,  // General punctuation
    0x20AC, 0x20AC,  // €
    0x25B8, 0x25B8,  // ▸ (menu paths)
    0,
};

const ImWchar* ranges_of(Family f) { return f == Family::Bold || f == Family::Italic ? TEXT_RANGES : RANGES; }

struct Entry {
  float pt;
  Family fam;
  ImFont* font;
  bool later = false;  // holds only a space until update() bakes it
};
struct Table {
  std::vector<Entry> entries;
  ImFont* first = nullptr;  // identifies the atlas content the table was made for
  int count = 0;
  float ppp = 0;     // the pixels per point it was baked at
  bool own = false;  // every size is its family's file (not the built-in font)
  bool later = false;  // some entry is to be baked by update()
};

// A frame drew or measured text in a size not baked yet.
std::atomic<bool> g_drew_later{false};

bool first_frame_size(Family fam, float pt) {
  std::span<const float> first;
  if (fam == Family::Sans) first = FIRST_SANS;
  if (fam == Family::Mono) first = FIRST_MONO;
  return std::find(first.begin(), first.end(), pt) != first.end();
}

constexpr ImWchar SPACE_ONLY[] = {0x20, 0x20, 0};

std::optional<std::string> match_file(FcConfig* cfg, const char* family, int* slant = nullptr);

std::mutex g_mu;
std::unordered_map<const ImFontAtlas*, Table> g_tables;

constexpr Family FAMILIES[] = {Family::Sans, Family::Mono, Family::Bold, Family::Italic};
constexpr size_t N_FAMILIES = std::size(FAMILIES);
constexpr const char* PATTERNS[] = {"DejaVu Sans", "DejaVu Sans Mono", "DejaVu Sans:bold", "DejaVu Sans:oblique"};
constexpr const char* NAMES[] = {"DejaVu Sans", "DejaVu Sans Mono", "DejaVu Sans Bold", "DejaVu Sans Oblique"};

struct BaseFiles {
  std::vector<char> data[N_FAMILIES];
  std::string path[N_FAMILIES];
};

// Font files are read once and shared by every atlas (the atlas does not own them).
const BaseFiles& base_files() {
  static std::once_flag once;
  static BaseFiles files;
  std::call_once(once, [] {
    FcConfig* cfg = FcInitLoadConfigAndFonts();
    for (size_t i = 0; i < N_FAMILIES; ++i) {
      int slant = FC_SLANT_ROMAN;
      auto file = match_file(cfg, PATTERNS[i], &slant);
      if (!file) continue;
      // fontconfig answers with the nearest face: an upright one is no oblique face.
      if (FAMILIES[i] == Family::Italic && slant == FC_SLANT_ROMAN) continue;
      // A font file is a few MB; anything past 64 MB is not one.
      if (auto bytes = platform::files::read_regular(*file, 64u << 20)) {
        files.data[i].assign(bytes->begin(), bytes->end());
        files.path[i] = *file;
      }
    }
    if (cfg) FcConfigDestroy(cfg);
  });
  return files;
}

const std::vector<char>* font_data(Family f) {
  const auto& d = base_files().data[size_t(f)];
  return d.empty() ? nullptr : &d;
}

// ---------------------------------------------------------------- fallback faces
//
// Code points the interface fonts lack are drawn from other installed faces, found
// through fontconfig the first time text needs them and merged into every size
// that met them. Nothing of this runs while all text is Latin.

struct Face {
  std::string path;
  int index = 0;
  std::vector<char> data;  // read on first use; empty when unreadable
  bool read = false;
  float line = -1;  // ascender to descender in ems; 0 unknown
};

struct Extra {
  // Per baked size (in the atlas's font order): the code points added, sorted,
  // and those met since the last update.
  std::vector<std::vector<ImWchar>> added;
  std::vector<std::vector<ImWchar>> pending;
  // The glyph ranges handed to the last build, which must outlive it.
  std::vector<std::vector<ImWchar>> ranges;
};

std::mutex g_fb_mu;  // guards everything below
std::vector<std::unique_ptr<Face>> g_faces;
// Per family: code point -> face (0 the family's own file, k the k-th fallback face, -1 none).
std::unordered_map<ImWchar, int> g_face_of[N_FAMILIES];
std::unordered_set<ImWchar> g_unavailable;  // no installed face has them
std::unordered_map<const ImFontAtlas*, Extra> g_extra;

FcConfig* fc_config() {
  static FcConfig* cfg = FcInitLoadConfigAndFonts();  // kept for the process
  return cfg;
}

// Finds a face for each code point, preferring the family's own file, then the
// faces fontconfig sorts nearest to the family. Called with g_fb_mu held.
void resolve(Family fam, const std::vector<ImWchar>& cps) {
  auto& known = g_face_of[size_t(fam)];
  std::vector<ImWchar> todo;
  for (ImWchar c : cps)
    if (!known.count(c)) todo.push_back(c);
  if (todo.empty()) return;
  FcConfig* cfg = fc_config();
  FcFontSet* set = nullptr;
  if (cfg) {
    if (FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(PATTERNS[size_t(fam)]))) {
      FcCharSet* cs = FcCharSetCreate();
      for (ImWchar c : todo) FcCharSetAddChar(cs, c);
      FcPatternAddCharSet(pat, FC_CHARSET, cs);
      FcCharSetDestroy(cs);
      FcConfigSubstitute(cfg, pat, FcMatchPattern);
      FcDefaultSubstitute(pat);
      FcResult res = FcResultNoMatch;
      set = FcFontSort(cfg, pat, FcTrue, nullptr, &res);
      FcPatternDestroy(pat);
    }
  }
  const std::string& own = base_files().path[size_t(fam)];
  for (ImWchar c : todo) {
    int face = -1;
    for (int i = 0; set && i < set->nfont && face < 0; ++i) {
      FcPattern* f = set->fonts[i];
      FcCharSet* cs = nullptr;
      FcChar8* file = nullptr;
      FcBool scalable = FcTrue, color = FcFalse;
      FcPatternGetBool(f, FC_SCALABLE, 0, &scalable);
      FcPatternGetBool(f, FC_COLOR, 0, &color);
      if (!scalable || color || FcPatternGetCharSet(f, FC_CHARSET, 0, &cs) != FcResultMatch ||
          !FcCharSetHasChar(cs, c) || FcPatternGetString(f, FC_FILE, 0, &file) != FcResultMatch)
        continue;
      int index = 0;
      FcPatternGetInteger(f, FC_INDEX, 0, &index);
      const std::string path = reinterpret_cast<const char*>(file);
      if (path == own && index == 0 && font_data(fam)) {
        face = 0;
        break;
      }
      for (size_t k = 0; k < g_faces.size() && face < 0; ++k)
        if (g_faces[k]->path == path && g_faces[k]->index == index) face = int(k) + 1;
      if (face < 0) {
        auto fc = std::make_unique<Face>();
        fc->path = path;
        fc->index = index;
        g_faces.push_back(std::move(fc));
        face = int(g_faces.size());
      }
    }
    known[c] = face;
  }
  if (set) FcFontSetDestroy(set);
}

const std::vector<char>* face_data(int face) {
  Face& f = *g_faces[size_t(face - 1)];
  if (!f.read) {
    f.read = true;
    // The CJK collections run to about 20 MB each.
    if (auto bytes = platform::files::read_regular(f.path, 64u << 20)) f.data.assign(bytes->begin(), bytes->end());
  }
  return f.data.empty() ? nullptr : &f.data;
}

struct FtLibrary {
  FT_Library lib = nullptr;
  FtLibrary() = default;
  FtLibrary(const FtLibrary&) = delete;
  FtLibrary& operator=(const FtLibrary&) = delete;
  ~FtLibrary() {
    if (lib) FT_Done_FreeType(lib);
  }
};
FtLibrary g_ft;  // outlives every face opened with it (defined before them)

FT_Library ft_library() {
  if (!g_ft.lib && FT_Init_FreeType(&g_ft.lib) != 0) g_ft.lib = nullptr;
  return g_ft.lib;
}

float line_ems(const std::vector<char>* data, int index) {
  FT_Face f = nullptr;
  if (!data || !ft_library() ||
      FT_New_Memory_Face(g_ft.lib, reinterpret_cast<const FT_Byte*>(data->data()), FT_Long(data->size()), index, &f) != 0)
    return 0;
  const float r = f->units_per_EM ? float(f->ascender - f->descender) / float(f->units_per_EM) : 0;
  FT_Done_Face(f);
  return r;
}

// The pixel size a fallback face is baked at in a size of `px` pixels. The
// builder fits each face's line (ascender to descender) into the pixel size, so
// a face with a tall line (Tamil, Telugu, Thai) would get a much smaller em than
// the interface font: it is scaled up to the same em.
float fallback_px(int face, Family fam, float px) {
  static float own[N_FAMILIES] = {-1, -1, -1, -1};
  float& o = own[size_t(fam)];
  if (o < 0) o = line_ems(font_data(fam) ? font_data(fam) : font_data(Family::Sans), 0);
  Face& f = *g_faces[size_t(face - 1)];
  if (f.line < 0) f.line = line_ems(face_data(face), f.index);
  if (!(o > 0) || !(f.line > 0)) return px;
  return px * std::clamp(f.line / o, 1.0f, 2.5f);
}

void push_ranges(std::vector<ImWchar>& r, const std::vector<ImWchar>& cps) {
  for (size_t i = 0; i < cps.size();) {
    size_t j = i;
    while (j + 1 < cps.size() && cps[j + 1] == cps[j] + 1) ++j;
    r.push_back(cps[i]);
    r.push_back(cps[j]);
    i = j + 1;
  }
}

}  // namespace

std::span<const float> sizes(Family f) {
  if (f == Family::Sans) return SANS;
  if (f == Family::Bold) return BOLD;
  if (f == Family::Italic) return ITALIC;
  return MONO;
}

bool has_face(Family f) { return font_data(f) != nullptr; }

const ImWchar* glyph_ranges() { return RANGES; }

std::optional<std::string> find_file(const char* family) {
  FcConfig* cfg = FcInitLoadConfigAndFonts();
  std::optional<std::string> out = match_file(cfg, family);
  if (cfg) FcConfigDestroy(cfg);
  return out;
}

namespace {
std::optional<std::string> match_file(FcConfig* cfg, const char* family, int* slant) {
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
    if (match && slant) FcPatternGetInteger(match, FC_SLANT, 0, slant);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pat);
  }
  return out;
}
}  // namespace

namespace {

// A face merged into a size for the code points its own face lacks.
struct Merge {
  const std::vector<char>* data;
  int index;
  const ImWchar* ranges;
  float px;  // its own pixel size (see fallback_px)
};

struct Spec {
  float pt;
  Family fam;
  const std::vector<char>* data;  // null: the built-in font
  const ImWchar* ranges;
  float px;
  std::vector<Merge> merges = {};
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
  ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<char*>(s.data->data()), int(s.data->size()), s.px,
                                            &cfg, s.ranges);
  for (const Merge& m : s.merges) {
    if (!font) break;
    ImFontConfig mc;
    mc.MergeMode = true;
    mc.FontNo = m.index;
    mc.PixelSnapH = true;
    mc.FontDataOwnedByAtlas = true;
    if (!atlas.AddFontFromMemoryTTF(const_cast<char*>(m.data->data()), int(m.data->size()), m.px, &mc,
                                    m.ranges))
      return nullptr;
  }
  return font;
}

void disown(ImFontAtlas& atlas) {
  for (ImFontConfig& c : atlas.ConfigData) {
    for (Family fam : FAMILIES)
      if (const std::vector<char>* d = font_data(fam); d && c.FontData == d->data())
        c.FontDataOwnedByAtlas = false;
    if (c.MergeMode) c.FontDataOwnedByAtlas = false;  // fallback faces are shared too
  }
}

int code_points(const ImWchar* r) {
  int n = 0;
  for (; r[0]; r += 2) n += r[1] - r[0] + 1;
  return n;
}

int code_points(const Spec& s) {
  int n = code_points(s.ranges);
  for (const Merge& m : s.merges) n += code_points(m.ranges);
  return n;
}

// Allocations count into the current context's metrics, which baking threads
// must not touch: no context while they run.
struct NoContext {
  ImGuiContext* saved = ImGui::GetCurrentContext();
  NoContext() { ImGui::SetCurrentContext(nullptr); }
  ~NoContext() { ImGui::SetCurrentContext(saved); }
  NoContext(const NoContext&) = delete;
  NoContext& operator=(const NoContext&) = delete;
};

constexpr int MAX_STACKED_HEIGHT = 8192;

// The rows of an atlas's texture that hold something, with one row to spare.
int used_rows(const ImFontAtlas& a) {
  float v = std::max(a.TexUvWhitePixel.y, 0.0f);
  for (const ImVec4& l : a.TexUvLines) v = std::max(v, l.w);
  for (const ImFont* f : a.Fonts)
    for (const ImFontGlyph& g : f->Glyphs) v = std::max(v, g.V1);
  int n = int(std::ceil(v * float(a.TexHeight))) + 1;
  for (const ImFontAtlasCustomRect& r : a.CustomRects)
    if (r.IsPacked()) n = std::max(n, int(r.Y) + int(r.Height) + 1);
  return std::clamp(n, 1, a.TexHeight);
}

// The parts' textures are stacked below the base's into one texture of the same
// width and a power-of-two height (every texture coordinate stays exact); the
// glyphs of every atlas follow their rows. False (nothing changed) when a part
// has no texture or another width.
bool stack(ImFontAtlas& base, const std::vector<ImFontAtlas*>& parts) {
  const int W = base.TexWidth;
  std::vector<ImFontAtlas*> all{&base};
  all.insert(all.end(), parts.begin(), parts.end());
  std::vector<int> off(all.size()), rows(all.size());
  int total = 0;
  for (size_t g = 0; g < all.size(); ++g) {
    if (!all[g]->TexPixelsAlpha8 || all[g]->TexWidth != W) return false;
    off[g] = total;
    // Below the base's glyphs, not below its padding: else each update would
    // double the texture.
    rows[g] = g == 0 ? used_rows(base) : all[g]->TexHeight;
    total += rows[g];
  }
  int H = 1;
  while (H < total) H *= 2;
  // Past this a driver may refuse the texture; a whole bake packs it tighter.
  if (H > MAX_STACKED_HEIGHT) return false;
  auto* px = static_cast<unsigned char*>(IM_ALLOC(size_t(W) * size_t(H)));
  std::memset(px, 0, size_t(W) * size_t(H));
  for (size_t g = 0; g < all.size(); ++g)
    std::memcpy(px + size_t(off[g]) * W, all[g]->TexPixelsAlpha8, size_t(W) * size_t(rows[g]));
  for (size_t g = 0; g < all.size(); ++g) {
    const float h = float(all[g]->TexHeight);
    auto v = [&](float y) { return (std::round(y * h) + float(off[g])) / float(H); };
    for (ImFont* f : all[g]->Fonts)
      for (ImFontGlyph& gl : f->Glyphs) {
        gl.V0 = v(gl.V0);
        gl.V1 = v(gl.V1);
      }
  }
  // The white pixel and the line strips sit in the base, at the top.
  const float k = float(base.TexHeight) / float(H);
  base.TexUvWhitePixel.y *= k;
  for (ImVec4& l : base.TexUvLines) {
    l.y *= k;
    l.w *= k;
  }
  IM_FREE(base.TexPixelsAlpha8);
  if (base.TexPixelsRGBA32) IM_FREE(base.TexPixelsRGBA32);
  base.TexPixelsRGBA32 = nullptr;
  base.TexPixelsAlpha8 = px;
  base.TexHeight = H;
  base.TexUvScale = ImVec2(1.0f / float(W), 1.0f / float(H));
  return true;
}

// Several atlases baked at once become one: the parts' textures are stacked
// below the first one's and their fonts move into it, in the order of `specs`.
// Every size is still rasterised alone at its own pixel size, so the glyphs are
// the same; only their place in the texture differs.
bool merge(ImFontAtlas& base, std::vector<std::unique_ptr<ImFontAtlas>>& parts,
           const std::vector<std::pair<size_t, int>>& where) {
  std::vector<ImFontAtlas*> all{&base};
  for (auto& p : parts) all.push_back(p.get());
  if (!stack(base, {all.begin() + 1, all.end()})) return false;
  ImVector<ImFont*> fonts;
  ImVector<ImFontConfig> configs;
  std::vector<std::pair<int, int>> slice;  // each font's configs: first, count
  for (auto [g, i] : where) {
    ImFont* f = all[g]->Fonts[i];
    fonts.push_back(f);
    const int first = configs.Size;
    for (const ImFontConfig& c : all[g]->ConfigData)
      if (c.DstFont == f) configs.push_back(c);
    slice.emplace_back(first, configs.Size - first);
  }
  for (auto& p : parts) {
    p->Fonts.clear();  // now the base's
    p->ConfigData.clear();
  }
  base.Fonts.swap(fonts);
  base.ConfigData.swap(configs);
  for (int i = 0; i < base.Fonts.Size; ++i) {
    base.Fonts[i]->ContainerAtlas = &base;
    base.Fonts[i]->ConfigData = &base.ConfigData[slice[size_t(i)].first];
    base.Fonts[i]->ConfigDataCount = short(slice[size_t(i)].second);
  }
  return true;
}

size_t thread_count(int threads) {
  const unsigned hw = std::thread::hardware_concurrency();
  return threads > 0 ? size_t(threads) : std::clamp<size_t>(hw / 2, 1, 4);
}

// Items of the given costs dealt onto n parts, the dearest first onto the least
// loaded part; each part's items in their first order.
std::vector<std::vector<size_t>> deal(const std::vector<double>& cost, size_t n) {
  std::vector<size_t> by_cost(cost.size());
  for (size_t i = 0; i < cost.size(); ++i) by_cost[i] = i;
  std::sort(by_cost.begin(), by_cost.end(), [&](size_t a, size_t b) { return cost[a] > cost[b]; });
  std::vector<double> load(n, 0);
  std::vector<std::vector<size_t>> share(n);
  for (size_t i : by_cost) {
    const size_t g = size_t(std::min_element(load.begin(), load.end()) - load.begin());
    load[g] += cost[i];
    share[g].push_back(i);
  }
  for (auto& s : share) std::sort(s.begin(), s.end());
  return share;
}

// Runs bake(0 .. n-1), all but the first on their own threads.
template <class F>
void on_threads(size_t n, F&& bake) {
  std::vector<std::thread> threads;
  for (size_t g = 1; g < n; ++g) threads.emplace_back(bake, g);
  bake(0);
  for (auto& t : threads) t.join();
}

// The sizes baked on a few threads at once: each thread makes an atlas of its
// share, then they are merged. False when a part failed (nothing is kept).
bool build_parallel(ImFontAtlas& atlas, const std::vector<Spec>& specs, Table& table, int threads, float ppp) {
  const size_t n = std::min(specs.size(), thread_count(threads));
  if (n < 2) return false;
  // A glyph costs about its area.
  std::vector<double> cost(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) cost[i] = double(specs[i].px) * specs[i].px * code_points(specs[i]);
  std::vector<std::vector<size_t>> share = deal(cost, n);
  // The width one atlas of every size would take: the texture stays about square.
  const int width = ppp > 1.75f ? 4096 : 2048;
  std::vector<std::unique_ptr<ImFontAtlas>> parts;
  for (size_t g = 1; g < n; ++g) parts.push_back(std::make_unique<ImFontAtlas>());
  std::vector<std::pair<size_t, int>> where(specs.size());
  std::vector<char> ok(n, 0);
  on_threads(n, [&](size_t g) {
    ImFontAtlas& a = g == 0 ? atlas : *parts[g - 1];
    prepare(a);
    a.TexDesiredWidth = width;
    // Only the first part carries the cursors and line strips; the others pack tight.
    if (g > 0) a.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight | ImFontAtlasFlags_NoMouseCursors |
                          ImFontAtlasFlags_NoBakedLines;
    for (size_t k = 0; k < share[g].size(); ++k) {
      where[share[g][k]] = {g, int(k)};
      if (!add(a, specs[share[g][k]])) return;
    }
    const bool built = a.Build();
    disown(a);
    ok[g] = built;
  });
  if (std::find(ok.begin(), ok.end(), 0) != ok.end() || !merge(atlas, parts, where)) {
    atlas.Clear();
    return false;
  }
  table.entries.clear();
  for (size_t i = 0; i < specs.size(); ++i)
    table.entries.push_back({specs[i].pt, specs[i].fam, atlas.Fonts[int(i)], specs[i].ranges == SPACE_ONLY});
  return true;
}

// The glyphs added since start go into their sizes: the family's own file
// takes the code points it has, fallback faces the rest.
void add_fallbacks(const ImFontAtlas& atlas, std::vector<Spec>& specs) {
  std::lock_guard lk(g_fb_mu);
  Extra& x = g_extra[&atlas];
  x.added.resize(specs.size());
  x.pending.resize(specs.size());
  x.ranges.clear();
  for (size_t i = 0; i < specs.size(); ++i) {
    Spec& s = specs[i];
    if (x.added[i].empty()) continue;
    resolve(s.fam, x.added[i]);
    std::map<int, std::vector<ImWchar>> by_face;
    for (ImWchar c : x.added[i])
      if (int f = g_face_of[size_t(s.fam)][c]; f >= 0 && (f > 0 || s.data)) by_face[f].push_back(c);
    for (auto& [face, cps] : by_face) {
      const std::vector<char>* data = face == 0 ? s.data : face_data(face);
      if (!data) {
        for (ImWchar c : cps) g_unavailable.insert(c);
        continue;
      }
      std::vector<ImWchar> r;
      if (face == 0)
        for (const ImWchar* b = s.ranges; b[0]; b += 2) r.insert(r.end(), {b[0], b[1]});
      push_ranges(r, cps);
      r.push_back(0);
      x.ranges.push_back(std::move(r));
      if (face == 0)
        s.ranges = x.ranges.back().data();
      else
        s.merges.push_back({data, g_faces[size_t(face - 1)]->index, x.ranges.back().data(), fallback_px(face, s.fam, s.px)});
    }
  }
}

Family family_of(size_t index) {
  for (Family fam : FAMILIES) {
    const size_t n = sizes(fam).size();
    if (index < n) return fam;
    index -= n;
  }
  return Family::Sans;
}

bool invisible(unsigned c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xD800 && c <= 0xDFFF) || c < 0xA0;
}

}  // namespace

// ---------------------------------------------------------------- shaping
//
// Devanagari, Bengali, Tamil, Telugu and Thai are unreadable drawn a code point
// at a time: HarfBuzz shapes each run of them, and every glyph it gives (face,
// size, glyph index and its place) is drawn as a private-use code point whose
// glyph is rasterised by glyph index and put into the atlas between frames.

namespace {

bool shaped_script(unsigned c) { return (c >= 0x0900 && c <= 0x0C7F) || (c >= 0x0E00 && c <= 0x0E7F); }
bool in_run(unsigned c) { return shaped_script(c) || c == 0x200C || c == 0x200D; }
constexpr unsigned PUA_FIRST = 0xE000, PUA_LAST = 0xF8FF;
bool private_use(unsigned c) { return c >= PUA_FIRST && c <= PUA_LAST; }

struct GlyphKey {
  int face;
  float px;
  unsigned gid;
  int dx, dy, adv;  // whole pixels
  auto operator<=>(const GlyphKey&) const = default;
};

struct ShapeFont {
  hb_font_t* hb = nullptr;
  FT_Face ft = nullptr;
};

struct Shaping {
  std::map<GlyphKey, ImWchar> code;  // given out, for every size of the atlas
  std::map<ImWchar, GlyphKey> key;
  unsigned next = PUA_FIRST;
  std::vector<std::pair<size_t, ImWchar>> pending;  // (font, code) to bake
};

// Every face and size that shaped text so far, kept for the process.
struct ShapeFonts {
  std::map<std::pair<int, float>, ShapeFont> at;
  ShapeFonts() = default;
  ShapeFonts(const ShapeFonts&) = delete;
  ShapeFonts& operator=(const ShapeFonts&) = delete;
  ~ShapeFonts() {
    for (auto& [k, f] : at) {
      if (f.hb) hb_font_destroy(f.hb);
      if (f.ft) FT_Done_Face(f.ft);
    }
  }
};

// Guarded by g_fb_mu.
std::unordered_map<const ImFontAtlas*, Shaping> g_shaping;
ShapeFonts g_shape_fonts;

// The face at `px` pixels as the atlas's builder sizes it (its ascender to
// descender is px), for HarfBuzz in 26.6 pixels and FreeType alike.
const ShapeFont* shape_font(int face, float px) {
  auto [it, fresh] = g_shape_fonts.at.try_emplace({face, px});
  if (!fresh) return it->second.hb ? &it->second : nullptr;
  const std::vector<char>* data = face_data(face);
  if (!data || !ft_library()) return nullptr;
  FT_Face ft = nullptr;
  if (FT_New_Memory_Face(g_ft.lib, reinterpret_cast<const FT_Byte*>(data->data()), FT_Long(data->size()),
                         g_faces[size_t(face - 1)]->index, &ft) != 0)
    return nullptr;
  FT_Size_RequestRec req{};
  req.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
  req.height = FT_Long(std::floor(px)) * 64;  // whole pixels, as the builder asks
  if (FT_Request_Size(ft, &req) != 0) {
    FT_Done_Face(ft);
    return nullptr;
  }
  hb_blob_t* blob = hb_blob_create(data->data(), unsigned(data->size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* hf = hb_face_create(blob, unsigned(g_faces[size_t(face - 1)]->index));
  hb_blob_destroy(blob);
  hb_font_t* hb = hb_font_create(hf);
  hb_face_destroy(hf);
  const int scale = int(std::lround(double(ft->units_per_EM) * double(ft->size->metrics.x_scale) / 65536.0));
  hb_font_set_scale(hb, scale, scale);
  it->second = {hb, ft};
  return &it->second;
}

}  // namespace

bool shape(const ImFont* font, std::string_view text, std::string& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  bool any = false;
  for (const char* q = p; q < end;) {
    unsigned c = 0;
    const int k = ImTextCharFromUtf8(&c, q, end);
    if (k <= 0) break;
    q += k;
    if (shaped_script(c)) {
      any = true;
      break;
    }
  }
  if (!any || !font || !font->ContainerAtlas) return false;
  std::lock_guard lk(g_fb_mu);
  auto xi = g_extra.find(font->ContainerAtlas);
  if (xi == g_extra.end()) return false;
  const ImVector<ImFont*>& fonts = font->ContainerAtlas->Fonts;
  int index = -1;
  for (int i = 0; i < fonts.Size; ++i)
    if (fonts[i] == font) index = i;
  if (index < 0 || size_t(index) >= xi->second.pending.size()) return false;
  const Family fam = family_of(size_t(index));
  Shaping& sh = g_shaping[font->ContainerAtlas];
  const float px = font->FontSize;
  out.clear();
  bool complete = true;
  hb_buffer_t* buf = hb_buffer_create();
  while (p < end) {
    unsigned c = 0;
    const int k = ImTextCharFromUtf8(&c, p, end);
    if (k <= 0) break;
    if (!shaped_script(c)) {
      out.append(p, size_t(k));
      p += k;
      continue;
    }
    // A run keeps to one script's block: each is drawn from its own face.
    const char* run = p;
    while (p < end) {
      unsigned d = 0;
      const int n = ImTextCharFromUtf8(&d, p, end);
      if (n <= 0 || !in_run(d) || (shaped_script(d) && d >> 7 != c >> 7)) break;
      p += n;
    }
    // The face the run's first letter is drawn from; unknown yet, the run is
    // drawn as it is this frame and its letters are looked up between frames.
    auto fi = g_face_of[size_t(fam)].find(ImWchar(c));
    const bool found = fi != g_face_of[size_t(fam)].end() && fi->second > 0;
    const float face_px = found ? fallback_px(fi->second, fam, px) : px;
    const ShapeFont* sf = found ? shape_font(fi->second, face_px) : nullptr;
    if (!sf) {
      complete = false;
      out.append(run, p);
      continue;
    }
    hb_buffer_clear_contents(buf);
    hb_buffer_add_utf8(buf, run, int(p - run), 0, int(p - run));
    hb_buffer_guess_segment_properties(buf);
    hb_shape(sf->hb, buf, nullptr, 0);
    unsigned n = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    for (unsigned g = 0; g < n; ++g) {
      const GlyphKey key{fi->second, face_px, info[g].codepoint, int(std::lround(pos[g].x_offset / 64.0)),
                         int(std::lround(pos[g].y_offset / 64.0)), int(std::lround(pos[g].x_advance / 64.0))};
      auto [it, fresh] = sh.code.try_emplace(key, ImWchar(0));
      if (fresh) {
        if (sh.next > PUA_LAST) {  // every private code point given: drawn unshaped
          sh.code.erase(it);
          hb_buffer_destroy(buf);
          return false;
        }
        it->second = ImWchar(sh.next++);
        sh.key[it->second] = key;
      }
      if (!font->FindGlyphNoFallback(it->second)) {
        complete = false;
        const std::pair<size_t, ImWchar> want{size_t(index), it->second};
        if (std::find(sh.pending.begin(), sh.pending.end(), want) == sh.pending.end()) sh.pending.push_back(want);
      }
      char u[5] = {};
      ImTextCharToUtf8(u, it->second);
      out += u;
    }
  }
  hb_buffer_destroy(buf);
  return complete;
}

namespace {

// The shaped glyphs met since the last bake, rasterised by glyph index and
// stacked below the atlas's texture. Called with g_fb_mu held.
bool add_shaped(ImFontAtlas& atlas) {
  auto si = g_shaping.find(&atlas);
  if (si == g_shaping.end() || si->second.pending.empty()) return false;
  Shaping& sh = si->second;
  const int W = atlas.TexWidth;
  if (!atlas.TexPixelsAlpha8 || W <= 0) {
    sh.pending.clear();
    return false;
  }
  struct Cut {
    size_t font;
    ImWchar code;
    GlyphKey key;
    int w = 0, h = 0, left = 0, top = 0, x = 0, y = 0;
    std::vector<unsigned char> px;
  };
  std::vector<Cut> cuts;
  int x = 0, y = 0, row = 0;
  for (auto [font, code] : sh.pending) {
    if (font >= size_t(atlas.Fonts.Size)) continue;
    Cut c{font, code, sh.key.at(code), 0, 0, 0, 0, 0, 0, {}};
    const ShapeFont* sf = shape_font(c.key.face, c.key.px);
    if (sf && FT_Load_Glyph(sf->ft, c.key.gid, FT_LOAD_TARGET_LIGHT) == 0 &&
        FT_Render_Glyph(sf->ft->glyph, FT_RENDER_MODE_NORMAL) == 0) {
      const FT_Bitmap& b = sf->ft->glyph->bitmap;
      c.w = int(b.width);
      c.h = int(b.rows);
      c.left = sf->ft->glyph->bitmap_left;
      c.top = sf->ft->glyph->bitmap_top;
      for (int r = 0; r < c.h; ++r)
        c.px.insert(c.px.end(), b.buffer + ptrdiff_t(r) * b.pitch, b.buffer + ptrdiff_t(r) * b.pitch + c.w);
    }
    if (c.w > W - 2) c.w = 0;  // no glyph is that wide; drawn empty
    if (x + c.w + 1 > W) {
      x = 0;
      y += row + 1;
      row = 0;
    }
    c.x = x;
    c.y = y;
    x += c.w + 1;
    row = std::max(row, c.h);
    cuts.push_back(std::move(c));
  }
  sh.pending.clear();
  ImFontAtlas strip;
  strip.TexWidth = W;
  strip.TexHeight = y + row + 1;
  strip.TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(size_t(W) * size_t(strip.TexHeight)));
  std::memset(strip.TexPixelsAlpha8, 0, size_t(W) * size_t(strip.TexHeight));
  for (const Cut& c : cuts)
    for (int r = 0; r < c.h && c.w > 0; ++r)
      std::memcpy(strip.TexPixelsAlpha8 + size_t(c.y + r) * size_t(W) + size_t(c.x), c.px.data() + size_t(r) * size_t(c.w),
                  size_t(c.w));
  const int off = used_rows(atlas);  // where stack puts the strip
  if (!stack(atlas, {&strip})) return false;
  const float H = float(atlas.TexHeight);
  std::vector<std::vector<ImFontGlyph>> per_font(size_t(atlas.Fonts.Size));
  for (const Cut& c : cuts) {
    const ImFont* f = atlas.Fonts[int(c.font)];
    ImFontGlyph g{};
    g.Codepoint = c.code;
    g.Visible = c.w > 0 && c.h > 0;
    g.AdvanceX = float(c.key.adv);
    g.X0 = float(c.left + c.key.dx);
    g.Y0 = std::round(f->Ascent) - float(c.top) - float(c.key.dy);
    g.X1 = g.X0 + float(c.w);
    g.Y1 = g.Y0 + float(c.h);
    g.U0 = float(c.x) / float(W);
    g.U1 = float(c.x + c.w) / float(W);
    g.V0 = float(off + c.y) / H;
    g.V1 = float(off + c.y + c.h) / H;
    per_font[c.font].push_back(g);
  }
  for (size_t i = 0; i < per_font.size(); ++i) {
    if (per_font[i].empty()) continue;
    ImFont* dst = atlas.Fonts[int(i)];
    if (dst->Glyphs.Size && dst->Glyphs.back().Codepoint == '\t') dst->Glyphs.pop_back();
    for (const ImFontGlyph& g : per_font[i])
      if (!dst->FindGlyphNoFallback(ImWchar(g.Codepoint))) dst->Glyphs.push_back(g);
    dst->BuildLookupTable();
  }
  return true;
}

}  // namespace

void note_missing(const ImFont* font, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  if (p == end || !font || !font->ContainerAtlas) return;
  std::unique_lock<std::mutex> lk(g_fb_mu, std::defer_lock);
  Extra* x = nullptr;
  int index = -1;
  while (p < end) {
    unsigned c = 0;
    const int k = ImTextCharFromUtf8(&c, p, end);
    if (k <= 0) break;
    p += k;
    if (c > 0xFFFF || invisible(c) || private_use(c) || font->FindGlyphNoFallback(ImWchar(c))) continue;
    if (!lk.owns_lock()) {
      lk.lock();
      auto it = g_extra.find(font->ContainerAtlas);
      if (it == g_extra.end()) return;
      x = &it->second;
      const ImVector<ImFont*>& fonts = font->ContainerAtlas->Fonts;
      for (int i = 0; i < fonts.Size; ++i)
        if (fonts[i] == font) index = i;
      if (index < 0 || size_t(index) >= x->pending.size()) return;
    }
    const auto& added = x->added[size_t(index)];
    if (g_unavailable.count(ImWchar(c)) || std::binary_search(added.begin(), added.end(), ImWchar(c))) continue;
    auto& pend = x->pending[size_t(index)];
    if (std::find(pend.begin(), pend.end(), ImWchar(c)) == pend.end()) pend.push_back(ImWchar(c));
  }
}

bool wants_update(const ImFontAtlas& atlas) {
  {
    std::lock_guard lk(g_mu);
    if (auto t = g_tables.find(&atlas); t != g_tables.end() && t->second.later) return true;
  }
  std::lock_guard lk(g_fb_mu);
  auto it = g_extra.find(&atlas);
  if (it == g_extra.end()) return false;
  if (auto si = g_shaping.find(&atlas); si != g_shaping.end() && !si->second.pending.empty()) return true;
  for (const auto& p : it->second.pending)
    if (!p.empty()) return true;
  return false;
}

namespace {

// The sizes of every family at `ppp`, in the atlas's font order, each from its
// family's file (the bold from the regular one when it lacks; null: none).
std::vector<Spec> base_specs(float ppp, std::string& missing, bool& all_found) {
  std::vector<Spec> specs;
  all_found = true;
  for (Family fam : FAMILIES) {
    const std::vector<char>* data = font_data(fam);
    // Without an oblique face the menus tint instead (has_face): nothing is missing.
    if (!data && fam != Family::Italic) {
      all_found = false;
      if (!missing.empty()) missing += ", ";
      missing += NAMES[size_t(fam)];
    }
    if (!data && (fam == Family::Bold || fam == Family::Italic))
      data = font_data(Family::Sans);  // regular text beats the built-in font
    for (float pt : sizes(fam))
      specs.push_back({pt, fam, data, ranges_of(fam), std::round(pt * ppp * 2) / 2});
  }
  return specs;
}

// A share of the new code points of one size, baked as a font of its own.
struct Job {
  size_t font;  // the size's place in the atlas
  Spec spec;
  std::vector<std::vector<ImWchar>> ranges;  // the ranges `spec` points at, which must outlive the bake
};

// The code points met since the last bake are rasterised on their own, a few
// threads at once, and their texture is stacked below the atlas's: the glyphs
// already baked are kept as they are. Each size is baked from the same faces at
// the same pixel size as a whole build would bake it, so the new glyphs are the
// ones a whole build would make. With `own_file` every code point comes from
// the size's own file, as its base ranges do. False, with the atlas unchanged,
// when it is not as build() left it at `ppp` or a bake failed.
bool add_glyphs(ImFontAtlas& atlas, float ppp, const std::vector<std::vector<ImWchar>>& fresh, int threads,
                bool own_file = false) {
  {
    std::lock_guard lk(g_mu);
    auto it = g_tables.find(&atlas);
    if (it == g_tables.end()) return false;
    const Table& t = it->second;
    if (!t.own || !t.count || t.count != atlas.Fonts.Size || t.first != atlas.Fonts[0] || t.ppp != ppp)
      return false;
  }
  if (!atlas.TexPixelsAlpha8 || atlas.TexWidth <= 0 || size_t(atlas.Fonts.Size) != fresh.size()) return false;
  std::string missing;
  bool all_found = false;
  const std::vector<Spec> specs = base_specs(ppp, missing, all_found);
  if (!all_found || specs.size() != fresh.size()) return false;

  // Large sizes' lists are cut so that every thread gets about the same area.
  const size_t n = thread_count(threads);
  double total = 0;
  for (size_t i = 0; i < fresh.size(); ++i) total += double(specs[i].px) * specs[i].px * double(fresh[i].size());
  std::vector<Job> jobs;
  {
    std::lock_guard lk(g_fb_mu);
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (fresh[i].empty()) continue;
      const double cost = double(specs[i].px) * specs[i].px * double(fresh[i].size());
      const size_t pieces = std::clamp<size_t>(size_t(std::ceil(cost * double(n) / total)), 1, n);
      const size_t per = (fresh[i].size() + pieces - 1) / pieces;
      for (size_t from = 0; from < fresh[i].size(); from += per) {
        const size_t to = std::min(fresh[i].size(), from + per);
        std::map<int, std::vector<ImWchar>> by_face;
        for (size_t k = from; k < to; ++k) {
          if (own_file) {
            by_face[0].push_back(fresh[i][k]);
            continue;
          }
          auto& known = g_face_of[size_t(specs[i].fam)];
          if (auto it = known.find(fresh[i][k]); it != known.end() && it->second >= 0)
            by_face[it->second].push_back(fresh[i][k]);
        }
        Job job{i, specs[i], {}};
        job.spec.merges.clear();
        // The size's own file comes first, as in a whole build: it sets the
        // ascent every merged glyph is placed by.
        job.ranges.push_back({});
        std::vector<int> merged;
        for (auto& [face, cps] : by_face) {
          if (face == 0) {
            push_ranges(job.ranges[0], cps);
          } else if (face_data(face)) {
            job.ranges.emplace_back();
            push_ranges(job.ranges.back(), cps);
            merged.push_back(face);
          }
        }
        if (job.ranges[0].empty()) job.ranges[0] = {0x20, 0x20};  // a space, which the size has
        for (auto& r : job.ranges) r.push_back(0);
        jobs.push_back(std::move(job));
        Job& j = jobs.back();  // the ranges' buffers stay where they are as jobs grows
        j.spec.ranges = j.ranges[0].data();
        for (size_t m = 0; m < merged.size(); ++m)
          j.spec.merges.push_back({face_data(merged[m]), g_faces[size_t(merged[m] - 1)]->index, j.ranges[m + 1].data(),
                                   fallback_px(merged[m], specs[i].fam, specs[i].px)});
      }
    }
  }
  if (jobs.empty()) return true;
  std::vector<double> cost(jobs.size());
  for (size_t j = 0; j < jobs.size(); ++j) cost[j] = double(jobs[j].spec.px) * jobs[j].spec.px * code_points(jobs[j].spec);
  const size_t parts_n = std::min(jobs.size(), n);
  const std::vector<std::vector<size_t>> share = deal(cost, parts_n);

  NoContext no_context;
  std::vector<std::unique_ptr<ImFontAtlas>> parts;
  for (size_t g = 0; g < parts_n; ++g) parts.push_back(std::make_unique<ImFontAtlas>());
  std::vector<char> ok(parts_n, 0);
  on_threads(parts_n, [&](size_t g) {
    ImFontAtlas& a = *parts[g];
    prepare(a);
    a.TexDesiredWidth = atlas.TexWidth;
    a.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight | ImFontAtlasFlags_NoMouseCursors | ImFontAtlasFlags_NoBakedLines;
    for (size_t j : share[g])
      if (!add(a, jobs[j].spec)) return;
    const bool built = a.Build();
    disown(a);
    ok[g] = built && a.Fonts.Size == int(share[g].size());
  });
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return false;
  std::vector<ImFontAtlas*> raw;
  for (auto& p : parts) raw.push_back(p.get());
  if (!stack(atlas, raw)) return false;

  for (size_t g = 0; g < parts_n; ++g)
    for (size_t k = 0; k < share[g].size(); ++k) {
      ImFont* dst = atlas.Fonts[int(jobs[share[g][k]].font)];
      const ImFont* src = parts[g]->Fonts[int(k)];
      std::vector<ImFontGlyph> fresh_glyphs;
      for (const ImFontGlyph& gl : src->Glyphs)
        if (gl.Codepoint != '\t' && !dst->FindGlyphNoFallback(ImWchar(gl.Codepoint))) fresh_glyphs.push_back(gl);
      if (fresh_glyphs.empty()) continue;
      // The lookup table puts the tab glyph last again.
      if (dst->Glyphs.Size && dst->Glyphs.back().Codepoint == '\t') dst->Glyphs.pop_back();
      for (const ImFontGlyph& gl : fresh_glyphs) dst->Glyphs.push_back(gl);
      dst->BuildLookupTable();
    }
  return true;
}

// The sizes build() left for later get their base ranges, stacked below the
// texture as added glyphs are. False when there were none.
bool bake_later(ImFontAtlas& atlas, float ppp) {
  std::vector<std::vector<ImWchar>> fresh(size_t(atlas.Fonts.Size));
  std::vector<ImFont*> later;
  {
    std::lock_guard lk(g_mu);
    auto it = g_tables.find(&atlas);
    if (it == g_tables.end() || !it->second.later) return false;
    Table& t = it->second;
    t.later = false;
    if (t.count != atlas.Fonts.Size || t.entries.size() != fresh.size()) return false;
    for (size_t i = 0; i < t.entries.size(); ++i) {
      Entry& e = t.entries[i];
      if (!e.later) continue;
      e.later = false;
      later.push_back(e.font);
      for (const ImWchar* r = ranges_of(e.fam); r[0]; r += 2)
        for (unsigned c = r[0]; c <= r[1]; ++c)
          if (c != 0x20) fresh[i].push_back(ImWchar(c));
    }
  }
  if (!add_glyphs(atlas, ppp, fresh, 0, true)) {
    (void)build(atlas, ppp);
    return true;
  }
  // What the toolkit picks when a font is built, picked again now that the
  // size has its glyphs.
  auto first_of = [](const ImFont* f, std::initializer_list<ImWchar> cs) {
    for (ImWchar c : cs)
      if (f->FindGlyphNoFallback(c)) return c;
    return ImWchar(-1);
  };
  for (ImFont* f : later) {
    f->EllipsisChar = first_of(f, {ImWchar(0x2026), ImWchar(0x0085)});
    f->DotChar = first_of(f, {ImWchar('.'), ImWchar(0xFF0E)});
    f->FallbackChar = ImWchar(-1);
    f->BuildLookupTable();
  }
  return true;
}

}  // namespace

bool update(ImFontAtlas& atlas, float ppp) {
  if (!(ppp > 0.1f) || !std::isfinite(ppp)) ppp = 1;
  const bool baked_later = bake_later(atlas, ppp);
  std::vector<std::vector<ImWchar>> fresh;
  bool grew = false;
  {
    std::lock_guard lk(g_fb_mu);
    auto it = g_extra.find(&atlas);
    if (it == g_extra.end()) return false;
    Extra& x = it->second;
    fresh.resize(x.pending.size());
    for (size_t i = 0; i < x.pending.size(); ++i) {
      if (x.pending[i].empty()) continue;
      const Family fam = family_of(i);
      resolve(fam, x.pending[i]);
      auto& added = x.added[i];
      for (ImWchar c : x.pending[i]) {
        // Met while its size was not baked yet.
        if (i < size_t(atlas.Fonts.Size) && atlas.Fonts[int(i)]->FindGlyphNoFallback(c)) continue;
        if (g_face_of[size_t(fam)][c] < 0) {
          g_unavailable.insert(c);
          continue;
        }
        added.push_back(c);
        fresh[i].push_back(c);
        grew = true;
      }
      std::sort(added.begin(), added.end());
      added.erase(std::unique(added.begin(), added.end()), added.end());
      std::sort(fresh[i].begin(), fresh[i].end());
      x.pending[i].clear();
    }
  }
  if (grew && !add_glyphs(atlas, ppp, fresh, 0)) (void)build(atlas, ppp);
  std::lock_guard lk(g_fb_mu);
  return add_shaped(atlas) || grew || baked_later;
}

Status build(ImFontAtlas& atlas, float ppp, int threads, bool first_sizes) {
  if (!(ppp > 0.1f) || !std::isfinite(ppp)) ppp = 1;
  NoContext no_context;

  // Glyphs added to an atlas stay through its rebuilds, but another atlas made
  // where a dropped one lived starts with none.
  bool rebuild = false;
  {
    std::lock_guard lk(g_mu);
    auto it = g_tables.find(&atlas);
    rebuild = it != g_tables.end() && atlas.Fonts.Size > 0 && it->second.first == atlas.Fonts[0];
  }
  {
    std::lock_guard lk(g_fb_mu);
    if (!rebuild) g_extra.erase(&atlas);
    g_shaping.erase(&atlas);  // shaped glyphs are asked for again as text meets them
  }

  std::string missing;
  bool all_found = true;
  std::vector<Spec> specs = base_specs(ppp, missing, all_found);
  add_fallbacks(atlas, specs);
  Table table;
  // A new atlas: nothing was added to its sizes yet.
  if (first_sizes && !rebuild && all_found)
    for (Spec& s : specs)
      if (!first_frame_size(s.fam, s.pt)) s.ranges = SPACE_ONLY;
  bool built = all_found && build_parallel(atlas, specs, table, threads, ppp);
  if (!built) {
    prepare(atlas);
    for (const Spec& s : specs)
      if (ImFont* font = add(atlas, s)) table.entries.push_back({s.pt, s.fam, font, s.ranges == SPACE_ONLY});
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
  table.ppp = ppp;
  table.own = built && all_found;
  for (const Entry& e : table.entries) table.later = table.later || e.later;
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
  const Entry* best = nullptr;
  float dist = 1e30f;
  for (const Entry& e : t.entries) {
    if (e.fam != f) continue;
    const float d = std::fabs(e.pt - size_pt);
    if (d < dist || (d == dist && best && e.pt > size_pt)) {
      dist = d;
      best = &e;
    }
  }
  if (best && best->later) g_drew_later = true;
  return best ? best->font : nullptr;
}

bool drew_unbaked() { return g_drew_later.exchange(false); }

ImVec2 measure(std::string_view text, float size_pt, Family f) {
  ImFont* font = get(size_pt, f);
  if (!font) font = ImGui::GetFont();
  if (!font) return {0, 0};
  return font->CalcTextSizeA(size_pt, 1e30f, 0.f, text.data(), text.data() + text.size());
}

}  // namespace gui::fonts
