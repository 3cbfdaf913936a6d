#include "core/textfmt/quote.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace om::fmt {
namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 for an invalid byte.
int DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  int n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (int k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

struct RuneRange {
  char32_t first, last;
};
// The code points %q keeps as they are: letters, marks, numbers, punctuation, symbols and the
// ASCII blank of Unicode 13.0.0, the version whose tables the Go 1.19 quoting follows. Everything
// else (controls, format characters, other spaces, private use, surrogates, unassigned points) is
// escaped.
constexpr RuneRange kPrintable[] = {
#include "core/textfmt/printable_table.inc"
};

bool IsPrintable(char32_t r) {
  const auto* it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                       [](char32_t v, const RuneRange& range) { return v < range.first; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->last;
}

}  // namespace

std::string QuoteBytes(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    int n = DecodeRune(s, i, r);
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out += hex[(r >> 4) & 15];
            out += hex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
          }
      }
    }
    i += static_cast<std::size_t>(n);
  }
  out += '"';
  return out;
}

std::string QuoteJSON(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  std::size_t start = 0;  // first byte not yet copied
  auto escape = [&](std::size_t i, std::size_t len, std::string_view with) {
    out.append(s.substr(start, i - start));
    out.append(with);
    start = i + len;
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          escape(i, 1, "\\\"");
          break;
        case '\\':
          escape(i, 1, "\\\\");
          break;
        case '\n':
          escape(i, 1, "\\n");
          break;
        case '\r':
          escape(i, 1, "\\r");
          break;
        case '\t':
          escape(i, 1, "\\t");
          break;
        default:
          // Other controls, and the three characters HTML gives a meaning to, so that a body
          // pasted into a page cannot close a tag or start an entity.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            const char code[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            escape(i, 1, std::string_view(code, sizeof code));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    const int n = DecodeRune(s, i, r);
    if (n == 0) {
      escape(i, 1, "\\ufffd");  // each byte that is not UTF-8 stands for one U+FFFD
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      escape(i, static_cast<std::size_t>(n), r == 0x2028 ? "\\u2028" : "\\u2029");
      i += static_cast<std::size_t>(n);
    } else {
      i += static_cast<std::size_t>(n);
    }
  }
  out.append(s.substr(start));
  out += '"';
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t r;
    int len = DecodeRune(s, i, r);
    i += len ? static_cast<std::size_t>(len) : 1;
  }
  return n;
}

}  // namespace om::fmt
