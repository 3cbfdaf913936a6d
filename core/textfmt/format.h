// Go-style text forms shared by every component: Sprintf with the verbs %s %d %v %q %t %x %X %c
// %f %g %e and %%, flags "-", "0", "+", widths and precisions; Sprint and Sprintln with their
// joining rules. Values are passed as Arg, which is made implicitly from strings, booleans,
// integers, floats, durations, errors, absent values (nullptr), lists, maps and anything with a
// String() member.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/errors/error.h"

namespace om::fmt {

using Duration = std::chrono::nanoseconds;

class Arg;
std::string FormatDuration(Duration d);

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};

class Arg {
 public:
  enum class Kind { kString, kBool, kInt, kUint, kFloat, kDuration, kError, kNil, kOther };

  Arg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), text_(s ? s : "") {}
  Arg(std::string_view s) : kind_(Kind::kString), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::kString), text_(s) {}
  Arg(std::nullptr_t) : kind_(Kind::kNil) {}
  Arg(bool b) : kind_(Kind::kBool), b_(b) {}
  Arg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)) {}
  template <std::signed_integral T>
  Arg(T v) : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T v) : kind_(Kind::kUint), u_(v) {}
  Arg(double d) : kind_(Kind::kFloat), d_(d) {}
  Arg(float f) : kind_(Kind::kFloat), d_(f) {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<Duration>(d).count()) {}
  Arg(const Error& e) : kind_(e ? Kind::kError : Kind::kNil), text_(e.message()) {}
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}
  template <class T>
  requires(HasString<T> && !std::same_as<T, Error>) Arg(const T& v)
      : kind_(Kind::kOther), text_(std::string(v.String())) {}
  template <class T>
  Arg(const std::vector<T>& list) : kind_(Kind::kOther), text_(ListText(list)) {}
  template <class K, class V>
  Arg(const std::map<K, V>& m) : kind_(Kind::kOther), text_(MapText(m)) {}
  template <class K, class V>
  Arg(const std::unordered_map<K, V>& m)
      : kind_(Kind::kOther), text_(MapText(std::map<K, V>(m.begin(), m.end()))) {}

  Kind kind() const { return kind_; }
  // The value in its default (%v) text form.
  std::string Text() const;

 private:
  friend struct Formatter;
  template <class T>
  static std::string ListText(const std::vector<T>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ' ';
      out += Arg(list[i]).Text();
    }
    return out + "]";
  }
  template <class K, class V>
  static std::string MapText(const std::map<K, V>& m) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ' ';
      first = false;
      out += Arg(k).Text();
      out += ':';
      out += Arg(v).Text();
    }
    return out + "]";
  }

  Kind kind_;
  std::string text_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
};

std::string SprintfArgs(std::string_view format, std::span<const Arg> args);
std::string SprintArgs(std::span<const Arg> args);
std::string SprintlnArgs(std::span<const Arg> args);  // ends with "\n"

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return SprintfArgs(format, list);
  }
}

// Operands joined with a blank between two operands when neither is a string.
template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    const Arg list[] = {Arg(args)...};
    return SprintArgs(list);
  }
}

// Operands always joined with blanks, then a line end.
template <class... A>
std::string Sprintln(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return "\n";
  } else {
    const Arg list[] = {Arg(args)...};
    return SprintlnArgs(list);
  }
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error::New(Sprintf(format, args...));
}

}  // namespace om::fmt
