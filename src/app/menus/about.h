// The About and Software Update dialog bodies, and the maker's lines they show.
#pragma once
#include <string>
#include <utility>

#include "app/menus/dialog.h"
#include "app/menus/dialogs.h"

struct QuillonApp;

namespace about {

// The maker's lines: a project, not a person; the site is the update feed's host.
inline constexpr const char* MAKER = "The Quillon project";
inline constexpr const char* RIGHTS = "© 2026 The Quillon project";
std::string site_name();     // "quillon.app"
std::string site_url();      // "https://quillon.app/"
std::string email();         // "hello@quillon.app"
std::string donation_url();  // "https://quillon.app/donate"

// The About dialog's lines in the current language, top to bottom.
struct Lines {
  std::string name, version, description, maker, email, site, coffee, rights, credit, credits_button, close;
};
Lines lines();
// The Software Update header: the offer and the version running.
std::pair<std::string, std::string> update_header(const update::UpdateInfo& offer);

void body(app::dlg::About& d, QuillonApp& a, dialogs::Results& r);
void body(app::dlg::Update& d, QuillonApp& a, dialogs::Results& r);

}  // namespace about
