// What closing the window would lose.
#include <filesystem>

#include "core/i18n.h"
#include "app/app.h"

// Names each dirty document that has frames, so an emptied one is skipped, then the session, by
// file name once it has a path.
std::vector<std::string> QuillonApp::unsaved() const {
  std::vector<std::string> names;
  for (const editor::Doc& d : docs)
    if (d.dirty && d.len() > 0) names.push_back(d.name);
  if (project.unsaved())
    names.push_back(project.path ? std::filesystem::path(*project.path).filename().string()
                                 : std::string(i18n::tr("Multitrack session")));
  return names;
}
