// The CA bundle built into the program (PEM text of public root certificates).
#pragma once

#include <string_view>

namespace om::xnet {

std::string_view EmbeddedCaBundle();

}  // namespace om::xnet
