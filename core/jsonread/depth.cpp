#include "core/jsonread/depth.h"

#include <string>

namespace om::jsonread {

void CheckDepth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  std::size_t line = 0;
  std::size_t line_start = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      // A line end inside a string is a fault the reader reports; counting it keeps the
      // position right either way.
      ++line;
      line_start = i + 1;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          // The position as the reader gives it: the column counts the characters read on the
          // line, the offending bracket included.
          nlohmann::detail::position_t pos;
          pos.chars_read_total = i + 1;
          pos.chars_read_current_line = i + 1 - line_start;
          pos.lines_read = line;
          throw nlohmann::json::parse_error::create(
              101, pos,
              "syntax error while parsing value - nesting exceeds the maximum depth of " +
                  std::to_string(max_depth),
              nullptr);
        }
        break;
      case ']':
      case '}':
        // The first value has ended: what follows is not read as part of it.
        if (depth == 0 || --depth == 0) return;
        break;
      default:
        break;
    }
  }
}

nlohmann::json Parse(std::string_view text) {
  CheckDepth(text);
  return nlohmann::json::parse(text);
}

nlohmann::json ParseOrDiscard(std::string_view text) {
  try {
    CheckDepth(text);
  } catch (const nlohmann::json::parse_error&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace om::jsonread
