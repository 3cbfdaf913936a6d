// Decoding of gzip-compressed reply bodies.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace om::xnet {

// The decompressed bytes of one or more concatenated gzip members. Errors: "gzip: invalid
// header", "unexpected EOF" for a truncated stream, "gzip: " and zlib's text for corrupt data.
Result<std::string> Gunzip(std::string_view data);

}  // namespace om::xnet
