#include <arpa/inet.h>
#include <sys/socket.h>

#include "xnet/proxy/inet.h"

namespace om::proxy::inet {

bool ParseV4(const std::string& text, uint8_t out[4]) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
}

bool ParseV6(const std::string& text, uint8_t out[16]) {
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

std::string FormatV4(const uint8_t in[4]) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, in, buf, sizeof buf);
  return buf;
}

std::string FormatV6(const uint8_t in[16]) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, in, buf, sizeof buf);
  return buf;
}

}  // namespace om::proxy::inet
