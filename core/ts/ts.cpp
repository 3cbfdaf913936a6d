/*
 * Converts between clock time points and 32-bit second stamps, and derives a repeatable offset
 * from a stamp by hashing it.
 */
#include "core/ts/ts.h"

#include <stdexcept>

#include "core/digest/md5.h"

namespace om::ts {

Ts Now() { return FromTime(std::chrono::system_clock::now()); }

Ts FromTime(TimePoint t) {
  // floor, as a duration_cast would round toward zero: half a second before the epoch gives -1,
  // not 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<Ts>(static_cast<uint64_t>(secs));
}

TimePoint Time(Ts t) { return TimePoint(std::chrono::seconds(t)); }

Ts RandomlyWithinNext(Ts t, uint32_t n, std::initializer_list<uint32_t> salts) {
  if (n == 0) throw std::invalid_argument("ts: RandomlyWithinNext with an empty span");
  uint32_t x = t;
  if (salts.size() > 0) x += *salts.begin();
  const unsigned char in[4] = {static_cast<unsigned char>(x >> 24),
                               static_cast<unsigned char>(x >> 16),
                               static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)};
  const std::string d = digest::Md5(std::string_view(reinterpret_cast<const char*>(in), sizeof in));
  // Goes through unsigned char, or a digest byte of 0x80 and above could sign-extend and spoil the
  // ORs below.
  const auto byte = [&d](int i) { return uint32_t{static_cast<unsigned char>(d[i])}; };
  const uint32_t r = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  return t + r % n;
}

}  // namespace om::ts
