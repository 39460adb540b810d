#include "core/i18n.h"

namespace i18n {

std::atomic<Lang> LANG{Lang::En};

// The French table arrives with the translation work; until then texts stay English.
std::string tr(std::string_view en) { return std::string(en); }

}  // namespace i18n
