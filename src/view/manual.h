// The manual window: the program's own HTML manual, prepared in the cache
// folder, searched through a lower-case plain-text index and shown by a page
// view of our own.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct ImGuiContext;

namespace manual {

class PageView;

struct Chapter {
  std::string title;
  unsigned number = 0;  // position among all the page's h2 headings
  bool french = false;
};

// What the window asks of the page: mark the hits of a search (and centre hit
// `i`), or put the i-th h2 on top.
struct FindCall {
  std::string query;
  unsigned i = 0;
  bool operator==(const FindCall&) const = default;
};
struct ChapterCall {
  unsigned i = 0;
  bool operator==(const ChapterCall&) const = default;
};
using Call = std::variant<FindCall, ChapterCall>;

// Where a manual is looked for and prepared.
struct Places {
  std::vector<std::filesystem::path> folders;  // the first holding manual.html wins
  std::filesystem::path cache;                 // the prepared page and its img/
  bool french = false;
};

using Clock = std::chrono::steady_clock;

struct Manual {
  Manual();
  ~Manual();
  Manual(Manual&&) noexcept;
  Manual& operator=(Manual&&) noexcept;

  std::unique_ptr<PageView> view;  // made once the page area is laid out
  std::string search;
  std::string index;  // the body as lower-case plain text
  std::vector<Chapter> chapters;
  std::optional<std::filesystem::path> page;
  std::optional<std::string> error;
  std::optional<Call> script;  // the last call sent to the page
  Clock::time_point opened_at, sent_at;
  unsigned hit = 0, hits = 0;
  bool open = true;
  bool french = false;  // the interface language when the state was made

  // The installed manual (beside the executable, then the source tree's),
  // prepared in the user's cache.
  static Manual default_();
  static Manual prepare(const Places& places);
  static Places places();

  void find();
  void step(bool back);  // the next (or previous) hit, wrapping around
  void send(Call c);
  // Draws the window inside the main window; `dialog_open` keeps the page
  // behind the modal dialog.
  void window(ImGuiContext* ctx, bool dialog_open);
};

// The text of an HTML fragment: tags and stray ">" dropped, six entities decoded.
std::string plain(std::string_view html);
// Lower case for ASCII, Latin-1 and Latin Extended-A; keeps the byte length.
std::string lower(std::string_view utf8);
// The chapters of a manual's text (h2 headings; French after the first <div lang="fr").
std::vector<Chapter> chapters_of(std::string_view html);
// The text the program inserts before the page's first "</head>".
std::string injected_block(bool french);
// The PDF copy's path (shown only when the file is there).
std::filesystem::path pdf_path();

}  // namespace manual
