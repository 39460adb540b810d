// Temporary: removed when the issue that defines these lands.
#include "shell/app.h"

size_t QuillonApp::new_file_doc(std::string name, audio::Buffer sound) {
  editor::Doc d;
  d.name = std::move(name);
  d.buf = std::move(sound);
  docs.push_back(std::move(d));
  return docs.size() - 1;
}

void QuillonApp::stems_to_new_session() {}
