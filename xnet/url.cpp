// URLs and the escaping rules of query and path texts.
#include "xnet/url.h"

#include <cctype>
#include <string>

#include "core/textfmt/quote.h"

namespace om::xnet {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first bad escape ("%zz"), or empty when every "%" starts a valid one.
std::string BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return std::string(s.substr(i, 3));
    }
  }
  return {};
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// A letter, then letters, digits, "+", "-" or ".".
bool IsScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

enum class Mode { kQueryComponent, kPathSegment };

bool ShouldEscape(unsigned char c, Mode mode) {
  if (std::isalnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks") return "1080";
  return "";
}

std::string BracketHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Build(const Url& u, std::string_view userinfo) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  // Opaque forms ("scheme:text") have neither authority nor a rooted path.
  if (!u.host.empty() || !userinfo.empty() || (!u.scheme.empty() && u.path.starts_with('/'))) {
    out += "//";
    if (!userinfo.empty()) out += std::string(userinfo) + "@";
    out += BracketHost(u.host);
    if (!u.port.empty()) out += ":" + u.port;
  }
  out += u.path;
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  return out;
}

}  // namespace

std::string Url::HostPort() const {
  std::string p = port.empty() ? DefaultPort(scheme) : port;
  if (p.empty()) return BracketHost(host);
  return BracketHost(host) + ":" + p;
}

std::string Url::Redacted() const {
  if (const auto colon = userinfo.find(':'); colon != std::string::npos) {
    return Build(*this, userinfo.substr(0, colon) + ":xxxxx");
  }
  return Build(*this, userinfo);
}

std::string Url::String() const { return Build(*this, userinfo); }

std::string Url::Username() const { return Unescape(userinfo.substr(0, userinfo.find(':'))); }

std::optional<std::string> Url::Password() const {
  const auto colon = userinfo.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Unescape(std::string_view(userinfo).substr(colon + 1));
}

std::string Url::RequestUri() const {
  std::string out = path.empty() ? "/" : path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string RedactUrlText(std::string_view text) {
  // The authority begins after "scheme://" (a scheme as ParseUrl reads one) or after a leading
  // "//"; a "://" further on, in a path, does not move it.
  std::size_t start = 0;
  if (const std::size_t sep = text.find("://");
      sep != std::string_view::npos && IsScheme(text.substr(0, sep))) {
    start = sep + 3;
  } else if (text.starts_with("//")) {
    start = 2;
  } else if (sep != std::string_view::npos) {
    start = sep + 3;
  }
  std::size_t end = text.find_first_of("?#", start);
  std::string_view authority_and_path =
      text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = authority_and_path.rfind('@');
  if (at == std::string_view::npos && end != std::string_view::npos &&
      authority_and_path.find('/') == std::string_view::npos) {
    // A "?" or "#" before any "/" may belong to an unescaped password ("u:pa?ss@host"): the
    // user information then ends at the last "@" before the next "/".
    end = text.find('/', end);
    authority_and_path =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    at = authority_and_path.rfind('@');
  }
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t colon = authority_and_path.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "xxxxx" +
         std::string(text.substr(start + at));
}

Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view why) -> Result<Url> {
    return {{}, Error::New("parse " + fmt::Quote(RedactUrlText(text)) + ": " + std::string(why))};
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string_view rest = text.substr(0, text.find('#'));
  Url u;

  // The scheme: everything before the first ":" when it has the form of one.
  if (const std::size_t colon = rest.find(':'); colon == 0) {
    return fail("missing protocol scheme");
  } else if (colon != std::string_view::npos && IsScheme(rest.substr(0, colon))) {
    for (std::size_t k = 0; k < colon; ++k) {
      u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[k])));
    }
    rest.remove_prefix(colon + 1);
  }

  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/') && u.scheme.empty()) {
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // With an "@" after the authority, the authority may end inside a password holding an
    // unescaped "/", "?" or "#": what looks like a port is then the password's beginning.
    const std::size_t authority_end =
        static_cast<std::size_t>(authority.data() - text.data()) + authority.size();
    const bool port_may_be_password = text.find('@', authority_end) != std::string_view::npos;
    auto bad_port = [&](std::string_view port) {
      return fail("invalid port " + fmt::Quote(port_may_be_password ? ":xxxxx" : port) +
                  " after host");
    };

    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      if (!ValidUserinfo(info)) return fail("net/url: invalid userinfo");
      if (std::string bad = BadEscape(info); !bad.empty()) {
        return fail("invalid URL escape " + fmt::Quote(bad));
      }
      u.userinfo = std::string(info);
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port_part;
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      host = authority.substr(1, close - 1);
      port_part = authority.substr(close + 1);
      if (!port_part.empty() && !port_part.starts_with(':')) {
        return bad_port(port_part);
      }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port_part = authority.substr(colon);
    }
    if (!port_part.empty()) {
      if (!AllDigits(port_part.substr(1))) {
        return bad_port(port_part);
      }
      u.port = std::string(port_part.substr(1));
    }
    if (std::string bad = BadEscape(host); !bad.empty()) {
      return fail("invalid URL escape " + fmt::Quote(bad));
    }
    u.host = Unescape(host);
    const bool bracketed = authority.starts_with('[');
    u.host_text = (bracketed ? "[" + u.host + "]" : u.host) + std::string(port_part);
  }
  // The path (unless the URL is opaque, "scheme:text") and the fragment must hold valid escapes,
  // as Go's net/url reads a URL; the query is kept as written, and whoever reads it drops what it
  // cannot decode.
  const bool opaque = !u.scheme.empty() && !rest.starts_with('/');
  if (std::string bad = opaque ? std::string() : BadEscape(rest); !bad.empty()) {
    return fail("invalid URL escape " + fmt::Quote(bad));
  }
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    if (std::string bad = BadEscape(text.substr(hash + 1)); !bad.empty()) {
      return fail("invalid URL escape " + fmt::Quote(bad));
    }
  }
  u.path = std::string(rest);
  return {std::move(u), {}};
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

}  // namespace om::xnet
