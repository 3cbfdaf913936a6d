#include "core/ts/ts.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace om::ts {

Ts Now() { return FromTime(std::chrono::system_clock::now()); }

Ts FromTime(TimePoint t) {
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
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int len = 0;
  EVP_Digest(in, sizeof in, digest, &len, EVP_md5(), nullptr);
  const uint32_t r = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                     (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  return t + r % n;
}

}  // namespace om::ts
