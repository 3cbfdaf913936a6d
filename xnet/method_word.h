// The operation word that opens a transport error, as in `Post "https://host/path": EOF`.
#pragma once

#include <string>
#include <string_view>

namespace om::xnet {

// The method's first byte as it is and the rest in lower case ("POST" gives "Post"); "Get" for
// an empty method, which means GET.
std::string MethodWord(std::string_view method);

}  // namespace om::xnet
