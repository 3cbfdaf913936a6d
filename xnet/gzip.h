// gzip bodies both ways: the one writer of the agent's compressed bodies (requests to the service,
// profiles), and the decoding of compressed reply bodies, with a limit on what they may decompress
// to: a small compressed body can expand a thousandfold, so the limit is enforced while inflating,
// never after.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace om::xnet {

// Inflates one or more concatenated gzip members fed in pieces of any size. Errors: "gzip:
// invalid header", "unexpected EOF" for a stream cut short (from Finish), "gzip: " and zlib's text
// for corrupt data, and "gzip: body decompresses to more than N bytes" once the output would
// pass the limit. After an error the inflater refuses everything.
class GzipInflater {
 public:
  explicit GzipInflater(std::size_t limit);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Appends the bytes that `in` decompresses to to *out; *out holds at most `limit` bytes of this
  // inflater's output in all.
  Error Write(std::string_view in, std::string* out);
  // The end of the input: an error when a member is unfinished.
  Error Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// `data` as one gzip member, at a deflate level from -2 to 9: -1 is the default level (6), -2
// Huffman coding only. Errors: "gzip: invalid compression level: N", and zlib's own failures.
Result<std::string> Gzip(std::string_view data, int level = -1);

// The decompressed bytes of one or more concatenated gzip members, at most `limit` bytes.
Result<std::string> Gunzip(std::string_view data, std::size_t limit);

// Appends n bytes to *out, refusing to pass `limit`, and grows the string's capacity by doubling
// but never beyond the limit, so that a body at its limit holds no more than that in memory.
bool AppendBounded(std::string* out, const char* p, std::size_t n, std::size_t limit);

}  // namespace om::xnet
