#include "xnet/proxy/conn.h"

namespace om::proxy {

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("i/o timeout");
  return e;
}
const Error& ErrEOF() {
  static const Error e = Error::Sentinel("EOF");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::Sentinel("use of closed network connection");
  return e;
}

Error ReadFull(Conn& c, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    auto r = c.Read(p + got, n - got);
    if (r.err) {
      if (r.err.Is(ErrEOF()) && got > 0) return Error::New("unexpected EOF");
      return r.err;
    }
    got += r.value;
  }
  return {};
}

Error WriteAll(Conn& c, const void* buf, std::size_t n) { return c.Write(buf, n).err; }

}  // namespace om::proxy
