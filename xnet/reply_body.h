// Where the transport puts one reply's body: a size limit enforced as the bytes arrive, and gzip
// inflated on the way in under the same limit, so that one reply costs at most its limit in
// memory, once, and the request's time limits cover the inflating. The transport feeds it from
// Beast's parser (see ReplyBody in conn_stream.h); nothing here knows Beast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "xnet/gzip.h"

namespace om::xnet {

class ReplySink {
 public:
  // Set before the reply header is read.
  std::size_t limit = 0;      // bytes the body may hold, after any inflating
  bool inflate_gzip = false;  // inflate a body sent with Content-Encoding gzip

  // The body begins: its declared length, if any, and its Content-Encoding. False (with err()
  // set) when it is refused at once.
  bool Begin(std::optional<uint64_t> content_length, std::string_view content_encoding);
  // Bytes of the body as they arrive. False (with err() set) once the body is refused.
  bool Put(std::string_view bytes);
  // The end of the body. False (with err() set) for a gzip stream cut short.
  bool End();

  std::string& data() { return data_; }
  // Why the body was refused; empty while it is not.
  const Error& err() const { return err_; }

 private:
  bool Refuse(Error e);

  std::string data_;
  Error err_;
  std::unique_ptr<GzipInflater> inflater_;
};

}  // namespace om::xnet
