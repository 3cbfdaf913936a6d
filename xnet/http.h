// The words of one HTTP exchange: header fields, a request and its reply. Every HTTP client of the
// agent (the service API and AWS) speaks them; the transport (transport.h) carries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace om::xnet {

using Duration = std::chrono::nanoseconds;

// Header fields in order; names compare case-insensitively.
class Headers {
 public:
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of that name, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute: http://host[:port]/path?query or https://...
  Headers headers;
  std::string
      body;  // sent with a Content-Length when not empty, or when the method is not GET/HEAD
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  Headers headers;
  std::string body;  // already gunzipped when the transport asked for gzip itself
  // The declared Content-Length, or -1 when the reply declared none (chunked, read to close, or
  // decompressed by the transport).
  int64_t content_length = -1;
};

}  // namespace om::xnet
