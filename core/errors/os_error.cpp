/*
 * Turns system error codes into message text, trimming trailing line ends, dots and spaces for
 * categories other than the generic one.
 */
#include "core/errors/os_error.h"

#include <system_error>

namespace om {

std::string ErrnoText(int errnum) { return std::generic_category().message(errnum); }

std::string ErrorCodeText(const std::error_code& ec) {
  if (ec.category() == std::generic_category()) return ErrnoText(ec.value());
  std::string text = ec.message();
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string LowerInitial(std::string text) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // Two leading capitals are left alone: "Is a directory" becomes "is a directory", but "RPC
  // failed" stays.
  if (!text.empty() && upper(text[0]) && (text.size() < 2 || !upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace om
