// A nesting limit for every JSON document the agent reads from outside: the service's replies,
// configuration files, the service's configuration and the AWS replies. The JSON reader builds
// a document without recursion, but copying, writing and comparing a document recurse once per
// level, so a document nested deeper than a thread's stack allows would end the process. A
// document that nests arrays and objects more than kMaxDepth levels deep is refused before it is
// read, with the JSON reader's own kind of error (a parse_error at the bracket that goes one
// level too deep), as well-kept JSON libraries refuse one.
//
//   nlohmann::json doc = jsonread::Parse(text);         // throws parse_error as the reader does
//   nlohmann::json maybe = jsonread::ParseOrDiscard(text);  // discarded when unreadable
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace om::jsonread {

// Levels of arrays and objects one document may nest. Far beyond any record the service or AWS
// sends (a handful of levels), and shallow enough for the stack of every thread in every build:
// copying, writing or comparing the deepest allowed document takes about 64 KB of stack in a
// release build and 2 to 4 MB in the unoptimised AddressSanitizer build, where one level costs
// 8 to 16 KB (a thread has 8 MB on Linux, 2 MB on Windows, where only release builds run).
inline constexpr std::size_t kMaxDepth = 256;

// Throws nlohmann::json::parse_error (id 101) when the first JSON value in `text` nests arrays
// and objects more than `max_depth` levels deep. Looks only at brackets outside strings; any
// other fault is left for the reader to find.
void CheckDepth(std::string_view text, std::size_t max_depth = kMaxDepth);

// nlohmann::json::parse of the whole text after CheckDepth; throws as the reader does.
nlohmann::json Parse(std::string_view text);
// As Parse, but a text that cannot be read (too deep included) gives a discarded value.
nlohmann::json ParseOrDiscard(std::string_view text);

}  // namespace om::jsonread
