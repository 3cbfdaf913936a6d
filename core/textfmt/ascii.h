// Small text helpers over ASCII: trimming white space and case folding. Bytes beyond ASCII are
// never changed or folded, whatever the process locale, so a header name, a host name or an INI
// key compares the same on every machine.
#pragma once

#include <string>
#include <string_view>

namespace om::fmt {

// True for the six ASCII white-space bytes: space, \t, \n, \v, \f and \r.
bool IsAsciiSpace(char c);

// `s` without leading and trailing ASCII white space (IsAsciiSpace); a view into `s`.
std::string_view Trim(std::string_view s);

// `s` with A-Z turned into a-z; every other byte as it is.
std::string Lower(std::string_view s);

// True when `a` and `b` are equal once A-Z and a-z are taken as the same.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace om::fmt
