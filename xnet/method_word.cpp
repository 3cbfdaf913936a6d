#include "xnet/method_word.h"

#include "core/textfmt/ascii.h"

namespace om::xnet {

std::string MethodWord(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(method.substr(0, 1)) + fmt::Lower(method.substr(1));
}

}  // namespace om::xnet
