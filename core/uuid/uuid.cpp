#include "core/uuid/uuid.h"

#include <openssl/rand.h>

#include <climits>
#include <random>
#include <vector>

#include "core/textfmt/hex.h"

namespace om::uuid {

std::string Rand(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (n > 0 && (n > INT_MAX || RAND_bytes(bytes.data(), static_cast<int>(n)) != 1)) {
    // The secure source failed; still give an identifier of the promised length.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return fmt::HexLower(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
}

}  // namespace om::uuid
