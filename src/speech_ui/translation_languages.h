// The translation languages window: for one source language, every translation
// target with how it is reached on this computer and the Debian packages that
// would add the missing ones. It only shows the install command; nothing is run.
#pragma once
#include <string>
#include <vector>

namespace translation_languages {

struct Row {
  std::string target;  // code of the TARGETS row
  enum Kind { Available, Through, NotAvailable } kind = NotAvailable;
  std::string pivot;                  // Through: the language in between
  std::vector<std::string> serving;   // Available, Through: the installed packages used
  std::vector<std::string> missing;   // NotAvailable: the packages that would add it
  std::string nearest, nearest_from;  // unreachable: a package into it from another language
};

struct Window {
  std::string source = "en";
  std::vector<Row> rows;  // for `source`, as last checked
  bool checked = false;
};

// How `target` is reached from `source` on this computer.
Row row(const std::string& source, const std::string& target);
// Checks this computer again for `w.source`: one row per translation target.
void check(Window& w);

// "available", "through {}" with the pivot's name, or "not available" (translated).
std::string status(const Row& r);
// The packages that serve the target, that would add it, or the nearest one
// ("apertium-afr-nld (Afrikaans → Dutch)"); "no Debian package" when there is none.
std::string packages(const Row& r);
// "sudo apt install …" with every package that would add a target; empty when none would.
std::string install_command(const std::vector<Row>& rows);

// Draws the window in the main window; false once the user closed it.
bool draw(Window& w);

}  // namespace translation_languages
