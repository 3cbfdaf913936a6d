#include "xnet/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "core/textfmt/format.h"

namespace om::xnet {

struct GzipInflater::State {
  z_stream z{};
  bool inited = false;
  bool in_member = false;  // a member's header has begun and its trailer has not come
  std::string magic;       // the first bytes of the next member, until its magic number is whole
  std::size_t limit = 0;
  std::size_t produced = 0;
  Error failed;

  ~State() {
    if (inited) inflateEnd(&z);
  }

  Error Fail(Error e) {
    failed = std::move(e);
    return failed;
  }

  // Inflates from the front of `in` until it is used up or the member ends; *used says how much
  // of `in` was consumed.
  Error Inflate(std::string_view in, std::string* out, std::size_t* used) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    const std::size_t offered = z.avail_in;
    int rc = Z_OK;
    char buf[16384];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Fail(Error::New(std::string("gzip: ") + (z.msg ? z.msg : "corrupt data")));
      }
      const std::size_t n = sizeof buf - z.avail_out;
      if (!AppendBounded(out, buf, n, out->size() + (limit - produced))) {
        return Fail(fmt::Errorf("gzip: body decompresses to more than %d bytes", limit));
      }
      produced += n;
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    *used = offered - z.avail_in;
    if (rc == Z_STREAM_END) in_member = false;
    return {};
  }
};

GzipInflater::GzipInflater(std::size_t limit) : s_(std::make_unique<State>()) { s_->limit = limit; }
GzipInflater::~GzipInflater() = default;

bool AppendBounded(std::string* out, const char* p, std::size_t n, std::size_t limit) {
  if (n > limit || out->size() > limit - n) return false;
  const std::size_t need = out->size() + n;
  if (need > out->capacity()) {
    // A fresh string, since reserve on a used one may round up to twice the old capacity.
    std::string grown;
    grown.reserve(std::min(limit, std::max(need, out->capacity() * 2)));
    grown.append(*out);
    out->swap(grown);
  }
  out->append(p, n);
  return true;
}

Error GzipInflater::Write(std::string_view in, std::string* out) {
  State& s = *s_;
  if (s.failed) return s.failed;
  while (!in.empty()) {
    if (!s.in_member) {
      // Each member's magic number is checked here, also when a piece ends inside it, so that
      // trailing bytes that begin no member read as a bad header.
      while (s.magic.size() < 2 && !in.empty()) {
        s.magic.push_back(in.front());
        in.remove_prefix(1);
      }
      if (s.magic.size() < 2) return {};
      if (static_cast<unsigned char>(s.magic[0]) != 0x1f ||
          static_cast<unsigned char>(s.magic[1]) != 0x8b) {
        return s.Fail(Error::New("gzip: invalid header"));
      }
      if (!s.inited) {
        if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK) {
          return s.Fail(Error::New("gzip: init failed"));
        }
        s.inited = true;
      } else {
        inflateReset(&s.z);
      }
      s.in_member = true;
      const std::string magic = std::move(s.magic);
      s.magic.clear();
      std::size_t used = 0;
      if (Error e = s.Inflate(magic, out, &used)) return e;
      continue;
    }
    std::size_t used = 0;
    if (Error e = s.Inflate(in, out, &used)) return e;
    if (used == 0 && s.in_member) return s.Fail(Error::New("gzip: corrupt data"));  // no progress
    in.remove_prefix(used);
  }
  return {};
}

Error GzipInflater::Finish() {
  State& s = *s_;
  if (s.failed) return s.failed;
  if (!s.magic.empty()) return s.Fail(Error::New("gzip: invalid header"));
  if (s.in_member) return s.Fail(Error::New("unexpected EOF"));
  return {};
}

Result<std::string> Gzip(std::string_view data, int level) {
  if (level < -2 || level > 9) {
    return {{}, fmt::Errorf("gzip: invalid compression level: %d", level)};
  }
  int strategy = Z_DEFAULT_STRATEGY;
  int zlevel = level;
  if (level == -2) {
    strategy = Z_HUFFMAN_ONLY;
    zlevel = Z_DEFAULT_COMPRESSION;
  }
  // A window no larger than the input finds the same matches; for small bodies it keeps the
  // compressor's state at a few kilobytes instead of a quarter megabyte.
  int window_bits = 9;
  while (window_bits < 15 && (std::size_t{1} << window_bits) < data.size()) ++window_bits;
  const int mem_level = std::min(8, window_bits - 7);
  z_stream zs{};
  // Plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, zlevel, Z_DEFLATED, window_bits + 16, mem_level, strategy) != Z_OK) {
    return {{}, fmt::Errorf("gzip: %s", zs.msg ? zs.msg : "cannot start compression")};
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2 + 64);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflate(&zs, Z_FINISH);
  }
  const std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {{}, fmt::Errorf("gzip: compression failed (%d)", rc)};
  out.resize(produced);
  return {std::move(out), {}};
}

Result<std::string> Gunzip(std::string_view data, std::size_t limit) {
  GzipInflater inflater(limit);
  std::string out;
  if (Error e = inflater.Write(data, &out)) return {{}, e};
  if (Error e = inflater.Finish()) return {{}, e};
  return {std::move(out), {}};
}

}  // namespace om::xnet
