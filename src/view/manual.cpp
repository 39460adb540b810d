/*
 * Turns the installed HTML manual into a page ready to show. prepare() takes the first folder that
 * has manual.html, fills in the version, adds a style block and writes the result with its images
 * to the cache; from the unprepared text it derives the search index and the chapter list. A
 * failure leaves `error` set and `page` empty. After that, find() counts hits in the index and
 * hands the query to send(), which passes it to the view if there is one and records it in
 * `script`.
 */
#include "view/manual.h"

#include <unistd.h>

#include <system_error>

#include "base/text.h"
#include "base/fileio.h"
#include "base/i18n.h"
#include "platform/paths.h"
#include "view/manual_page.h"

namespace fs = std::filesystem;

namespace manual {

Manual::Manual() : opened_at(Clock::now()), sent_at(opened_at) {}
// Defined here, where PageView is a complete type, because the header only forward-declares it and
// the unique_ptr must be able to delete it.
Manual::~Manual() = default;
Manual::Manual(Manual&&) noexcept = default;
Manual& Manual::operator=(Manual&&) noexcept = default;

namespace {

constexpr std::uint64_t MAX_PAGE = 16u << 20;

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

fs::path exe_dir() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p.parent_path();
}

// A run of whitespace is only remembered, and written as one space when another character follows,
// so leading and trailing runs vanish: "  a \n b " gives "a b".
std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (text::is_space(c)) {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

// Copies unless the cached copy has the same length and is not older.
Status refresh_image(const fs::path& from, const fs::path& to) {
  std::error_code e1, e2, e3;
  const auto src_t = fs::last_write_time(from, e1);
  const auto dst_t = fs::last_write_time(to, e2);
  if (e1) return {};  // the source's time unreadable (both or only it): no copy
  if (!e2) {
    const auto ls = fs::file_size(from, e3);
    std::error_code e4;
    const auto ld = fs::file_size(to, e4);
    if (!e3 && !e4 && ls == ld && dst_t >= src_t) return {};
  }
  QTRY(fileio::copy_file(from.string(), to.string()));
  // The copy carries the source's time so that the next refresh sees it as current.
  std::error_code ec;
  fs::last_write_time(to, src_t, ec);
  return {};
}

Status prepare_cache(const fs::path& folder, const fs::path& cache, const std::string& text) {
  std::error_code ec;
  fs::create_directories(cache / "img", ec);
  if (ec) return err(ec.message());
  if (!fs::is_directory(cache / "img")) return err(std::make_error_code(std::errc::not_a_directory).message());
  // A manual without an img folder sets `ec` here, so the loop is skipped and this is not an
  // error.
  for (fs::directory_iterator it(folder / "img", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    QTRY(refresh_image(it->path(), cache / "img" / it->path().filename()));
  }
  const fs::path page = cache / "manual.html";
  auto old = fileio::read_capped(page.string(), MAX_PAGE);
  if (old && *old == text) return {};
  return fileio::write_file(page.string(), text);
}

}  // namespace

std::string plain(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool tag = false;
  for (char c : html) {
    if (tag) {
      if (c == '>') tag = false;
    } else if (c == '<') {
      tag = true;
    } else if (c != '>') {
      out += c;
    }
  }
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  // Decoded last, so that "&amp;lt;" ends as the literal "&lt;" and is not decoded a second time
  // to "<".
  replace_all(out, "&amp;", "&");
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if ((c == 0xC3 || c == 0xC4 || c == 0xC5) && i + 1 < out.size()) {
      // Lead bytes C3 to C5 cover U+00C0 to U+017F. É, C3 89, decodes to 0xC9, becomes 0xE9 and is
      // written back as C3 A9; the result stays below 0x180 and so fits the same two bytes.
      const unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(out[i + 1]) & 0x3F);
      unsigned lo = cp;
      if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) lo = cp + 0x20;
      else if (cp == 0x178) lo = 0xFF;
      else if (cp >= 0x100 && cp <= 0x137 && cp % 2 == 0) lo = cp + 1;
      else if (cp >= 0x139 && cp <= 0x148 && cp % 2 == 1) lo = cp + 1;
      else if (cp >= 0x14A && cp <= 0x177 && cp % 2 == 0) lo = cp + 1;
      else if ((cp == 0x179 || cp == 0x17B || cp == 0x17D)) lo = cp + 1;
      out[i] = static_cast<char>(0xC0 | (lo >> 6));
      out[i + 1] = static_cast<char>(0x80 | (lo & 0x3F));
      ++i;
    }
  }
  return out;
}

std::vector<Chapter> chapters_of(std::string_view text) {
  std::vector<Chapter> out;
  const size_t fr = text.find("<div lang=\"fr\"");
  for (size_t p = text.find("<h2"); p != std::string_view::npos; p = text.find("<h2", p)) {
    const size_t e = text.find("</h2>", p);
    if (e == std::string_view::npos) break;
    std::string t(text.substr(p, e - p));
    // The closing span becomes ". " before the tags are dropped, so "<h2><span>3</span>Export" is
    // titled "3. Export".
    replace_all(t, "</span>", ". ");
    // out.size() is read before the push, so numbers run 0, 1, 2 over both languages, the same
    // count that box_of("h2", i) uses in the page.
    out.push_back({collapse(plain(t)), static_cast<unsigned>(out.size()), fr != std::string_view::npos && fr < p});
    p = e + 5;
  }
  return out;
}

// Inserted before "</head>", these rules follow the head's own and win at equal specificity. They
// hold for screen media, which is what PageView reports. The meta line must match, character for
// character, the string PageView::set_html() looks for.
std::string injected_block(bool french) {
  std::string s =
      "<style>@media screen {\n"
      "html { background: #e9eeea; }\n"
      "body { max-width: 860px; margin: 0 auto; padding-bottom: 40px; background: #fff; "
      "box-shadow: 0 0 18px rgba(0,0,0,.12); }\n"
      ".cover { height: auto; }\n"
      ".cover .langs { display: none; }\n"
      ".opener { height: auto; padding: 48px 40px; border-top: 1px solid var(--line); }\n"
      "section.chapter, .page { padding: 28px 40px 8px; border-top: 1px solid var(--line); }\n"
      ".back { padding: 60px 0; }\n"
      "mark.qu { background: #ffd65a; color: #000; border-radius: 2px; }\n"
      "mark.qu.cur { background: #ff9632; }\n"
      "}</style>\n";
  // The page view does the finding and the chapter jumps itself; the French
  // opener is brought into view when the page is laid out (see PageView).
  if (french) s += "<meta name=\"quillon-open\" content=\".opener[lang=fr]\">\n";
  return s;
}

Places Manual::places() {
  Places p;
  const fs::path exe = exe_dir();
  if (!exe.empty()) p.folders.push_back(exe.parent_path() / "share" / "quillon" / "manual");
  p.folders.push_back(fs::path(QUILLON_SOURCE_DIR) / "data" / "manual");
  p.cache = platform::paths::manual_cache_dir();
  p.french = i18n::LANG.load() == i18n::Lang::Fr;
  return p;
}

fs::path pdf_path() { return exe_dir().parent_path() / "share" / "quillon" / "Quillon Manual.pdf"; }

Manual Manual::default_() { return prepare(places()); }

Manual Manual::prepare(const Places& places) {
  Manual m;
  m.french = places.french;
  const fs::path* folder = nullptr;
  for (const fs::path& f : places.folders)
    if (fileio::is_regular((f / "manual.html").string())) {
      folder = &f;
      break;
    }
  if (!folder) {
    m.error = i18n::tr(std::string_view("The manual (manual.html) was not found."));
    return m;
  }
  auto raw = fileio::read_capped((*folder / "manual.html").string(), MAX_PAGE);
  if (!raw) {
    m.error = raw.error();
    return m;
  }
  std::string text = *raw;
  replace_all(text, "{{VERSION}}", QUILLON_VERSION);
  replace_all(text, "{{VERSION_FILE}}", QUILLON_VERSION);
  if (size_t h = text.find("</head>"); h != std::string::npos) text.insert(h, injected_block(places.french));
  if (Status s = prepare_cache(*folder, places.cache, text); !s) {
    m.error = s.error();
    return m;
  }
  m.page = places.cache / "manual.html";
  // The index and the chapters come from the page as written, not as prepared.
  std::string_view body = *raw;
  if (size_t b = body.find("<body>"); b != std::string_view::npos) {
    body.remove_prefix(b + 6);
    if (size_t b2 = body.find("<body>"); b2 != std::string_view::npos) body = body.substr(0, b2);
  }
  m.index = lower(plain(body));
  m.chapters = chapters_of(*raw);
  return m;
}

void Manual::find() {
  const std::string q(text::trim(search));
  const std::string lq = lower(q);
  // Hits do not overlap: "aa" occurs twice in "aaaa". An empty query is still sent, which clears
  // the marks in the page.
  hits = 0;
  if (!lq.empty())
    for (size_t p = index.find(lq); p != std::string::npos; p = index.find(lq, p + lq.size())) ++hits;
  // A hit number left from an earlier query is wrapped into the new range: 5 with 3 hits becomes
  // 2.
  if (hits > 0) hit %= hits;
  send(FindCall{q, hit});
}

void Manual::send(Call c) {
  if (view) view->call(c);
  script = std::move(c);
  sent_at = Clock::now();
}

}  // namespace manual
