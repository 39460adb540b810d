#include "fx/fx_app.h"

#include <fmt/format.h>

namespace fx_app {

std::string doc_key(const editor::Doc& d) { return fmt::format("{}|{}|{}", d.name, d.len(), d.buf.rate); }

}  // namespace fx_app
