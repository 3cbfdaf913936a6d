#include "xnet/gzip.h"

#include <zlib.h>

#include <climits>

namespace om::xnet {

Result<std::string> Gunzip(std::string_view data) {
  std::string out;
  while (!data.empty()) {
    if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
        static_cast<unsigned char>(data[1]) != 0x8b) {
      return {{}, Error::New("gzip: invalid header")};
    }
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {{}, Error::New("gzip: init failed")};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT_MAX));
    int rc = Z_OK;
    char buf[16384];
    while (rc != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
      if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) {
        inflateEnd(&z);
        return {{}, Error::New("unexpected EOF")};
      }
      if (rc != Z_OK && rc != Z_STREAM_END) {
        std::string why = z.msg ? z.msg : "corrupt data";
        inflateEnd(&z);
        return {{}, Error::New("gzip: " + why)};
      }
    }
    data.remove_prefix(data.size() - z.avail_in);
    inflateEnd(&z);
  }
  return {std::move(out), {}};
}

}  // namespace om::xnet
