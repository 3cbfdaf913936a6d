/*
 * Turns the text of AWS replies into typed values or errors. For a query-protocol reply, ParseXml
 * fills a document, QueryResult picks the result element in it, and XmlFields reads typed children
 * while remembering the first malformed one. CheckRecordCount bounds a record list before it is
 * walked for fields. The nodes handed back are handles into the parsed document, which must
 * outlive them. Error replies take a separate path that copies code and message out as strings.
 */
#include "aws/wire.h"

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/jsonread/depth.h"
#include "core/textfmt/ascii.h"
#include "core/textfmt/format.h"
#include "core/textfmt/parse_int.h"

namespace om::aws {

namespace {

// Reads exactly n decimal digits at pos, so a sign or blank fails. It checks its own bounds, which
// lets callers pass a pos near the end of the text. Use out only after true: a failure can leave
// it unset or half built.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<TimePoint> ParseIso8601(std::string_view text) {
  using namespace std::chrono;
  std::string_view s = fmt::Trim(text);
  auto bad = [&] { return Result<TimePoint>{{}, fmt::Errorf("invalid time %q", text)}; };
  int y, mo, d, h, mi, sec;
  // The length test stands before the first s[4], so the fixed positions up to 18 exist once it
  // has passed. A bare date such as "2024-02-29" stops there.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ymd.ok() refuses days the month lacks, such as 29 February 2023. Second 60 is let through for
  // leap seconds and counts as second 0 of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    // The first fraction digit is worth 100,000,000 ns and each later one a tenth of that: ".5"
    // gives 500 ms. After nine digits the scale is 0, so further digits are accepted but add
    // nothing.
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // "+02:00" has its minutes at pos + 4 and is 6 long; "-0330" has them at pos + 3 and is 5
    // long.
    bool colon = pos + 3 < s.size() && s[pos + 3] == ':';
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + (colon ? 4 : 3), 2, om)) return bad();
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += colon ? 6 : 5;
  }
  if (pos != s.size()) return bad();
  // Counted in seconds first: a time point of the system clock does not reach every four-digit
  // year, and times beyond its range are refused rather than wrapped.
  const sys_seconds whole = sys_days{ymd} + hours(h) + minutes(mi) + seconds(sec) - offset;
  // One second is held back from the limit so that adding the fraction, always less than a second,
  // cannot overflow the clock.
  constexpr seconds kLimit = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  if (whole.time_since_epoch() > kLimit || whole.time_since_epoch() < -kLimit) return bad();
  TimePoint t{duration_cast<system_clock::duration>(whole.time_since_epoch())};
  t += duration_cast<system_clock::duration>(frac);
  return {t, {}};
}

// An element that is present but empty yields "", not absent, so the typed readers still judge it.
// A null parent has no children and reads as absent.
std::optional<std::string> XmlText(const pugi::xml_node& parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return std::string(n.text().get());
}

void XmlFields::Fail(const pugi::xml_node& parent, const char* name, const std::string& text,
                     std::string_view why) {
  if (err_) return;  // the first one tells
  err_ = fmt::Errorf("malformed %s.%s %q: %s", parent.name(), name, text, why);
}

std::optional<int64_t> XmlFields::Int(const pugi::xml_node& parent, const char* name, int64_t min,
                                      int64_t max) {
  auto t = XmlText(parent, name);
  if (!t) return std::nullopt;
  // Replies are decimal: a leading zero is not an octal prefix.
  auto v = fmt::ParseDecimalInt(fmt::Trim(*t));
  // A number too large for the parser is still a number, so it falls through to the range message
  // below instead of being called "not an integer".
  if (v.err && !v.err.Is(fmt::ErrRange())) {
    Fail(parent, name, *t, "not an integer");
    return std::nullopt;
  }
  if (v.err || v.value < min || v.value > max) {
    Fail(parent, name, *t, fmt::Sprintf("out of range [%d, %d]", min, max));
    return std::nullopt;
  }
  return v.value;
}

std::optional<bool> XmlFields::Bool(const pugi::xml_node& parent, const char* name) {
  auto t = XmlText(parent, name);
  if (!t) return std::nullopt;
  // The match is exact apart from surrounding blanks: "True" or "1" is recorded as malformed.
  std::string_view v = fmt::Trim(*t);
  if (v == "true") return true;
  if (v == "false") return false;
  Fail(parent, name, *t, "not a boolean");
  return std::nullopt;
}

std::optional<TimePoint> XmlFields::Time(const pugi::xml_node& parent, const char* name) {
  auto t = XmlText(parent, name);
  if (!t) return std::nullopt;
  auto v = ParseIso8601(*t);
  if (v.err) {
    // The parser's own error is replaced by one that names the parent and field.
    Fail(parent, name, *t, "not an ISO 8601 time");
    return std::nullopt;
  }
  return v.value;
}

// Counts only direct children named `record`; other elements do not matter. Exactly 100 pass, 101
// are refused, and a null list counts as 0.
Error CheckRecordCount(const pugi::xml_node& list, const char* record) {
  std::size_t count = 0;
  for (pugi::xml_node n = list.child(record); n; n = n.next_sibling(record)) ++count;
  if (count <= kMaxRecordsPerPage) return {};
  return fmt::Errorf("malformed %s: %d %s records, more than the %d of one page", list.name(),
                     count, record, kMaxRecordsPerPage);
}

Error ParseXml(pugi::xml_document& doc, std::string_view body) {
  // load_buffer works on its own copy, so body need not outlive doc.
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size());
  if (!r) return fmt::Errorf("malformed XML reply: %s", r.description());
  return {};
}

Result<pugi::xml_node> QueryResult(const pugi::xml_document& doc, std::string_view action) {
  std::string response = std::string(action) + "Response";
  std::string result = std::string(action) + "Result";
  pugi::xml_node root = doc.child(response.c_str());
  if (!root) return {{}, fmt::Errorf("reply has no %s element", response)};
  // A reply without a result element holds nothing: an empty node reads as all fields absent.
  return {root.child(result.c_str()), {}};
}

ApiError ParseXmlError(std::string_view body) {
  pugi::xml_document doc;
  // A body that is not XML gives an empty code, not an error of its own.
  if (!doc.load_buffer(body.data(), body.size())) return {};
  // <ErrorResponse><Error><Code/>… and <Response><Errors><Error><Code/>… both occur.
  pugi::xml_node err = doc.find_node([](const pugi::xml_node& n) {
    // Requiring a Code child skips any Error element that carries none; the first match in
    // document order wins.
    return std::string_view(n.name()) == "Error" && n.child("Code");
  });
  if (!err) return {};
  return {err.child("Code").text().get(), err.child("Message").text().get()};
}

ApiError ParseJsonError(std::string_view body, const xnet::Headers& headers) {
  ApiError out;
  std::string header_code = headers.Get("X-Amzn-ErrorType");
  auto j = jsonread::ParseOrDiscard(body);
  if (!j.is_discarded() && j.is_object()) {
    for (const char* key : {"__type", "code", "Code"}) {
      // A key whose value is not a string is passed over and the next spelling tried.
      if (j.contains(key) && j[key].is_string()) {
        out.code = j[key].get<std::string>();
        break;
      }
    }
    for (const char* key : {"message", "Message", "errorMessage"}) {
      if (j.contains(key) && j[key].is_string()) {
        out.message = j[key].get<std::string>();
        break;
      }
    }
  }
  // The header overrides the body's code, and it still supplies one when the body is not JSON.
  if (!header_code.empty()) out.code = header_code;
  // "aws.protocoltests#FooError:http://internal..." → "FooError"
  if (size_t colon = out.code.find(':'); colon != std::string::npos) out.code.resize(colon);
  // Done after the colon cut, so that a '#' within the URL cannot be taken for the end of the
  // namespace.
  if (size_t hash = out.code.rfind('#'); hash != std::string::npos) out.code.erase(0, hash + 1);
  return out;
}

}  // namespace om::aws
