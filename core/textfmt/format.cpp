#include "core/textfmt/format.h"

#include <cstdio>

#include "core/textfmt/duration.h"
#include "core/textfmt/float_text.h"
#include "core/textfmt/quote.h"

namespace om::fmt {

// Strings, errors and the other kinds had their text made when the Arg was built; the rest is
// formatted here on each call. A duration keeps its nanosecond count in i_, the field that
// integers use too.
std::string Arg::Text() const {
  switch (kind_) {
    case Kind::kString:
    case Kind::kError:
    case Kind::kOther:
      return text_;
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kFloat:
      return FormatFloatShortest(d_);
    case Kind::kDuration:
      return FormatDuration(Duration(i_));
    case Kind::kNil:
      return "<nil>";
  }
  // Reached only if kind_ holds none of the enumerators. The switch has no default, so compilers
  // can warn when a new kind is left out.
  return {};
}

// One parsed directive. A width or precision of -1 means none was given, which must stay distinct
// from 0: "%f" writes six fraction digits, "%.0f" writes none.
struct Spec {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Arg names this struct as a friend, so it can read the private value fields. It has to stay in
// om::fmt itself: inside an unnamed namespace it would be another type without that access.
struct Formatter {
  static std::string Hex(const Arg& a, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    auto hex_u = [&](uint64_t v) {
      // The loop below would leave zero as an empty text.
      if (v == 0) return std::string("0");
      std::string s;
      while (v) {
        s.insert(s.begin(), digits[v & 15]);
        v >>= 4;
      }
      return s;
    };
    switch (a.kind_) {
      case Arg::Kind::kInt:
        // The magnitude is taken in unsigned arithmetic, since negating the smallest int64_t would
        // overflow. -255 gives "-ff".
        return a.i_ < 0 ? "-" + hex_u(0 - static_cast<uint64_t>(a.i_))
                        : hex_u(static_cast<uint64_t>(a.i_));
      case Arg::Kind::kUint:
        return hex_u(a.u_);
      case Arg::Kind::kDuration:
        return hex_u(static_cast<uint64_t>(a.i_));
      // Here the bytes of the text are written, two digits each, so "hi" gives "6869".
      default: {
        std::string text = a.Text();
        std::string s;
        for (unsigned char c : text) {
          s += digits[c >> 4];
          s += digits[c & 15];
        }
        return s;
      }
    }
  }

  static std::string Char(const Arg& a) {
    uint64_t r = a.kind_ == Arg::Kind::kInt ? static_cast<uint64_t>(a.i_) : a.u_;
    std::string out;
    // Surrogates and values past the last code point become U+FFFD. A negative integer was cast to
    // a huge unsigned value above, so it ends here as well.
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
    return out;
  }

  static bool IsNumeric(const Arg& a) {
    return a.kind_ == Arg::Kind::kInt || a.kind_ == Arg::Kind::kUint ||
           a.kind_ == Arg::Kind::kFloat;
  }

  static std::string Body(const Spec& sp, const Arg& a) {
    switch (sp.verb) {
      case 'v':
      case 's':
      case 'd':
      case 't': {
        // With %d a duration is its bare nanosecond count: 1500us gives "1500000", where %v gives
        // "1.5ms".
        if (a.kind_ == Arg::Kind::kDuration && sp.verb == 'd') return std::to_string(a.i_);
        std::string s = a.Text();
        if (sp.verb == 's' && sp.precision >= 0 && a.kind_ == Arg::Kind::kString) {
          // Precision cuts a text to that many code points.
          std::size_t i = 0;
          int n = 0;
          while (i < s.size() && n < sp.precision) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            // The top bits of the lead byte tell the sequence length: 110 is two bytes, 1110
            // three, 11110 four. A stray continuation byte counts as one, so the loop always moves
            // on.
            i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
            ++n;
          }
          // A sequence cut short at the end of the text can carry i past the size; without the
          // minimum, resize would add zero bytes.
          s.resize(std::min(i, s.size()));
        }
        if (sp.plus && IsNumeric(a) && !s.empty() && s[0] != '-') s = "+" + s;
        return s;
      }
      case 'q':
        if (a.kind_ == Arg::Kind::kInt || a.kind_ == Arg::Kind::kUint) {
          std::string q = Quote(Char(a));
          return "'" + q.substr(1, q.size() - 2) + "'";
        }
        return Quote(a.Text());
      case 'x':
      case 'X':
        return Hex(a, sp.verb == 'X');
      case 'c':
        return Char(a);
      case 'f':
      case 'F':
      case 'e':
      case 'g': {
        double d = a.kind_ == Arg::Kind::kFloat  ? a.d_
                   : a.kind_ == Arg::Kind::kInt  ? static_cast<double>(a.i_)
                   : a.kind_ == Arg::Kind::kUint ? static_cast<double>(a.u_)
                                                 : 0;
        std::string s;
        if (sp.verb == 'g') {
          s = sp.precision < 0 ? FormatFloatShortest(d) : [&] {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.*g", sp.precision, d);
            return std::string(buf);
          }();
        } else if (sp.verb == 'e') {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%.*e", sp.precision < 0 ? 6 : sp.precision, d);
          s = buf;
        } else {
          s = FormatFloatFixed(d, sp.precision < 0 ? 6 : sp.precision);
        }
        if (sp.plus && !s.empty() && s[0] != '-') s = "+" + s;
        return s;
      }
      default:
        // An unknown verb stays visible with its operand: "%z" with 42 gives "%!z(42)".
        return std::string("%!") + sp.verb + "(" + a.Text() + ")";
    }
  }

  // The width is a minimum, so a longer body is written uncut. A minus flag wins over a zero flag,
  // because it is tested first.
  static void Pad(std::string& out, const Spec& sp, const std::string& body, bool numeric) {
    std::size_t len = RuneCount(body);
    if (sp.width < 0 || len >= static_cast<std::size_t>(sp.width)) {
      out += body;
      return;
    }
    std::size_t pad = static_cast<std::size_t>(sp.width) - len;
    if (sp.minus) {
      out += body;
      out.append(pad, ' ');
    } else if (sp.zero && numeric) {
      // Zeros go between the sign and the digits: -42 under "%05d" has length 3 and gets two
      // zeros, giving "-0042".
      std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
      out += body.substr(0, sign);
      out.append(pad, '0');
      out += body.substr(sign);
    } else {
      out.append(pad, ' ');
      out += body;
    }
  }
};

std::string SprintfArgs(std::string_view f, std::span<const Arg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  std::size_t argi = 0;
  // The loop header does not advance i; every path through the body moves it on or leaves the
  // loop.
  for (std::size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      std::size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags come before the width, so the 0 in "%05d" is a flag, while in "%10d" the 1 ends this
    // loop and the 0 belongs to the width.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') {
        sp.minus = true;
      } else if (fl == '0') {
        sp.zero = true;
      } else if (fl == '+') {
        sp.plus = true;
      } else if (fl == ' ') {
        sp.space = true;
      } else if (fl == '#') {
        sp.sharp = true;
      } else {
        break;
      }
    }
    if (i < f.size() && f[i] == '*') {
      if (argi < args.size()) sp.width = static_cast<int>(args[argi++].Text().size());
      ++i;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
      ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" acts like "%.0f".
      sp.precision = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.precision = sp.precision * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // This must come before the operand check, as a percent sign uses up no operand.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    Formatter::Pad(out, sp, Formatter::Body(sp, a), Formatter::IsNumeric(a));
  }
  // Operands left over are appended, not dropped: Sprintf("a", 1, 2) gives "a%!(EXTRA 1, 2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].Text();
    }
    out += ")";
  }
  return out;
}

std::string SprintArgs(std::span<const Arg> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Only the string kind suppresses the blank. Errors and values with a String() member have
    // other kinds and are separated like numbers.
    if (i > 0 && args[i - 1].kind() != Arg::Kind::kString && args[i].kind() != Arg::Kind::kString) {
      out += ' ';
    }
    out += args[i].Text();
  }
  return out;
}

std::string SprintlnArgs(std::span<const Arg> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i].Text();
  }
  out += '\n';
  return out;
}

}  // namespace om::fmt
