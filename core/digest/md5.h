// The MD5 digest, for the places that derive a stable number or name from text (the spread of
// scheduled seconds, the check-in seed, instance identities). Not for anything secret.
#pragma once

#include <string>
#include <string_view>

namespace om::digest {

// The 16 bytes of the MD5 digest of `data`. Throws std::runtime_error when the crypto library
// cannot compute it (a library built or configured without MD5, such as one in FIPS mode): every
// caller derives a value others rely on, and a digest of zeros would pass for a real one.
std::string Md5(std::string_view data);

}  // namespace om::digest
