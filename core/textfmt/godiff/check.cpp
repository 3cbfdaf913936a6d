// Compares core/textfmt with Go's fmt, strconv, time and encoding/json on the records that the Go
// side (main.go) prints, read from standard input. Prints each mismatch (the first few in full) and
// a count per form; exits with 1 on any mismatch, on a malformed or cut-short input, or when a form
// is missing, so that the check cannot pass by seeing nothing.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/textfmt/duration.h"
#include "core/textfmt/float_text.h"
#include "core/textfmt/format.h"
#include "core/textfmt/parse_int.h"
#include "core/textfmt/quote.h"

namespace om::fmt {
namespace {

// Decodes lowercase hex, so "4a" gives the byte 74. It only ever sets ok to false, never to true,
// which lets the caller carry one flag across several fields. An empty text is valid and gives an
// empty field. Hex digits contain no tab or line end, so a field can hold any byte without
// breaking up its record.
std::string Unhex(std::string_view h, bool& ok) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  if (h.size() % 2 != 0) ok = false;
  for (std::size_t i = 0; ok && i + 1 < h.size(); i += 2) {
    const int hi = nibble(h[i]), lo = nibble(h[i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The pieces are views into the line and hold only as long as it is unchanged. There is always at
// least one piece, and a tab at the end gives an empty last one.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

// Expects a code point below 0x110000 that is no surrogate; it does not check. U+20AC gives the
// bytes E2 82 AC.
std::string Utf8(char32_t r) {
  std::string s;
  if (r < 0x80) {
    s += static_cast<char>(r);
  } else if (r < 0x800) {
    s += static_cast<char>(0xC0 | (r >> 6));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    s += static_cast<char>(0xE0 | (r >> 12));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (r >> 18));
    s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  }
  return s;
}

// Floats arrive as the decimal value of their 64 bits, so no rounding in a text form can blur the
// comparison: 4607182418800017408 is exactly 1.0. Text that is no number makes stoull throw, which
// Run catches.
double FloatFromBits(const std::string& text) {
  return std::bit_cast<double>(static_cast<uint64_t>(std::stoull(text)));
}

// Joins value and message into one text, so that both are compared even when parsing fails. One
// hour gives "3600000000000|", with nothing after the bar on success.
template <class T>
std::string ValueAndError(const Result<T>& r) {
  std::string value;
  // std::to_string has no overload for a duration, so the branch must be chosen at compile time.
  if constexpr (std::is_same_v<T, Duration>) {
    value = std::to_string(r.value.count());
  } else {
    value = std::to_string(r.value);
  }
  return value + "|" + (r.err ? r.err.message() : "");
}

// Collects the results of a run. seen counts records by form; failed counts mismatches by label,
// and some labels, such as "sprintf-q", are no form of their own. shown is shared by all of them,
// so the limit of 40 printed mismatches holds for the whole run, while counting goes on.
struct Checker {
  std::map<std::string, int> seen, failed;
  std::vector<bool> go_printable = std::vector<bool>(0x110000, false);
  int shown = 0;

  void Expect(const std::string& form, const std::string& input, const std::string& ours,
              const std::string& go) {
    // Returning before failed is touched keeps matching forms out of that map, so an entry there
    // means at least one mismatch.
    if (ours == go) return;
    ++failed[form];
    if (++shown <= 40) {
      std::cout << "MISMATCH " << form << " " << Quote(input) << ": ours " << Quote(ours) << ", Go "
                << Quote(go) << "\n";
    }
  }

  // Returns false for a record that cannot be read.
  bool Record(const std::string& form, const std::vector<std::string>& f) {
    // A known form with the wrong number of fields matches no branch and ends in the last one, as
    // an unknown form does.
    auto need = [&](std::size_t n) { return f.size() == n; };
    if (form == "print" && need(2)) {
      const auto lo = std::stoul(f[0]), hi = std::stoul(f[1]);
      // The range includes both ends, so hi itself must be a valid index.
      if (hi >= go_printable.size() || lo > hi) return false;
      for (auto r = lo; r <= hi; ++r) go_printable[r] = true;
    } else if (form == "quote" && need(2)) {
      Expect(form, f[0], Quote(f[0]), f[1]);
      // The same record is also run through Sprintf, which shows whether the verb leads to the
      // same text as the direct call.
      Expect("sprintf-q", f[0], Sprintf("%q", f[0]), f[1]);
    } else if (form == "jsonstr" && need(2)) {
      Expect(form, f[0], QuoteJSON(f[0]), f[1]);
    } else if (form == "durfmt" && need(2)) {
      const Duration d(std::stoll(f[0]));
      Expect(form, f[0], FormatDuration(d), f[1]);
      Expect("sprintf-v-duration", f[0], Sprintf("%v", d), f[1]);
    } else if (form == "durparse" && need(2)) {
      Expect(form, f[0], ValueAndError(ParseDuration(f[0])), f[1]);
    } else if (form == "fltv" && need(2)) {
      const double v = FloatFromBits(f[0]);
      Expect(form, f[0], FormatFloatShortest(v), f[1]);
      Expect("sprintf-v-float", f[0], Sprintf("%v", v), f[1]);
    } else if (form == "fltplain" && need(2)) {
      Expect(form, f[0], FormatFloatPlain(FloatFromBits(f[0])), f[1]);
    } else if (form == "fltjson" && need(2)) {
      Expect(form, f[0], FormatFloatJSON(FloatFromBits(f[0])), f[1]);
    } else if (form == "fltfixed" && need(3)) {
      Expect(form, f[0] + " prec " + f[1], FormatFloatFixed(FloatFromBits(f[0]), std::stoi(f[1])),
             f[2]);
    } else if (form == "int" && need(3)) {
      Expect(form, f[0] + " bits " + f[1], ValueAndError(ParseInt(f[0], std::stoi(f[1]))), f[2]);
    } else if (form == "uint" && need(3)) {
      Expect(form, f[0] + " bits " + f[1], ValueAndError(ParseUint(f[0], std::stoi(f[1]))), f[2]);
    } else {
      return false;
    }
    // Counted only once a record was read and compared; Run uses these counts to find forms that
    // never came.
    ++seen[form];
    return true;
  }

  // Every code point that UTF-8 can carry: kept as it is by Quote exactly when Go prints it.
  void CheckPrintable() {
    for (char32_t r = 0; r < 0x110000; ++r) {
      if (r >= 0xD800 && r <= 0xDFFF) continue;  // surrogates have no UTF-8 form
      const std::string s = Utf8(r);
      // Quote puts a backslash before these two characters although they are printable, so the
      // plain comparison would wrongly take them as escaped.
      const bool kept = Quote(s) == "\"" + s + "\"" || r == '"' || r == '\\';
      if (kept != go_printable[r]) {
        ++failed["print"];
        if (++shown <= 40) {
          std::cout << "MISMATCH print U+" << Sprintf("%04X", static_cast<uint32_t>(r)) << ": ours "
                    << (kept ? "kept" : "escaped") << ", Go "
                    << (go_printable[r] ? "kept" : "escaped") << "\n";
        }
      }
    }
  }
};

// Reads records up to the "end" line, then checks their number, the printable table and the
// presence of each form, and returns the exit code. A record that cannot be read stops the run at
// once.
int Run() {
  Checker c;
  std::string line;
  // With -1 as the start value, input that stops before its "end" line can never match the number
  // of records read.
  long records = 0, announced = -1;
  while (std::getline(std::cin, line)) {
    if (line.rfind("end ", 0) == 0) {
      announced = std::stol(line.substr(4));
      break;
    }
    const auto parts = SplitTabs(line);
    std::vector<std::string> fields;
    bool ok = parts.size() >= 2;
    // The first piece is the form name in clear text; only the pieces after it are hex.
    for (std::size_t i = 1; ok && i < parts.size(); ++i) fields.push_back(Unhex(parts[i], ok));
    try {
      ok = ok && c.Record(std::string(parts[0]), fields);
    } catch (const std::exception&) {
      ok = false;  // a number field that does not read
    }
    if (!ok) {
      std::cout << "MALFORMED record " << records + 1 << ": " << line.substr(0, 200) << "\n";
      return 1;
    }
    ++records;
  }
  if (announced != records) {
    std::cout << "INCOMPLETE input: " << records << " records read, the Go side announced "
              << announced << "\n";
    return 1;
  }
  // Has to wait until all input is read, because the "print" records fill the table it compares
  // with.
  c.CheckPrintable();
  bool pass = true;
  for (const char* form : {"print", "quote", "jsonstr", "durfmt", "durparse", "fltv", "fltplain",
                           "fltjson", "fltfixed", "int", "uint"}) {
    // Indexing adds a missing form with count 0, so the listing below shows it too.
    if (c.seen[form] == 0) {
      std::cout << "MISSING form " << form << "\n";
      pass = false;
    }
  }
  for (const auto& [form, n] : c.seen) {
    std::cout << Sprintf("%-10s %6d records\n", form, n);
  }
  for (const auto& [form, n] : c.failed) {
    std::cout << Sprintf("%-18s %6d mismatches\n", form, n);
    pass = pass && n == 0;
  }
  std::cout << (pass ? "PASS: textfmt agrees with Go on every record\n"
                     : "FAIL: textfmt differs from Go\n");
  return pass ? 0 : 1;
}

}  // namespace
}  // namespace om::fmt

int main() { return om::fmt::Run(); }
