// The test peers' sockets with Winsock, started through the socket seam like the clients'.
// A listener that is shut down does not wake a thread blocked in accept on Windows, so Shutdown
// of a listening socket closes it, and Close then does nothing more.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "core/sock/socket.h"
#include "xnet/testing/sock.h"

namespace om::xnet::testing::sock {
namespace {

namespace seam = ::om::sock;

SOCKET S(int fd) { return static_cast<SOCKET>(fd); }
seam::Handle H(SOCKET s) { return seam::Handle(static_cast<std::intptr_t>(s)); }

seam::Address Loopback(int port) {
  return seam::Loopback(seam::Family::kIPv4, static_cast<uint16_t>(port));
}

// Listeners closed by Shutdown, so that their Close does not close a reused handle.
std::mutex g_mu;
std::set<int> g_listeners, g_closed;

}  // namespace

int ListenLoopback(int* port) {
  (void)seam::Startup();  // a failure shows as the socket call's own
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  // Exclusive: Windows lets SO_REUSEADDR take over a port another socket listens on.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  (void)seam::Bind(H(s), Loopback(0));  // a failed bind fails the listen
  ::listen(s, 64);
  *port = seam::LocalAddress(H(s)).port;
  std::lock_guard<std::mutex> lock(g_mu);
  g_listeners.insert(static_cast<int>(s));
  return static_cast<int>(s);
}

int Accept(int listen_fd) {
  const SOCKET s = ::accept(S(listen_fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

int ConnectLoopback(int port) {
  (void)seam::Startup();  // a failure shows as the socket call's own
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  if (seam::Connect(H(s), Loopback(port)).err != 0) {
    ::closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

long Send(int fd, const void* data, std::size_t n) {
  return ::send(S(fd), static_cast<const char*>(data), static_cast<int>(n), 0);
}

long Recv(int fd, void* data, std::size_t n) {
  return ::recv(S(fd), static_cast<char*>(data), static_cast<int>(n), 0);
}

void SetNoDelay(int fd) {
  BOOL one = TRUE;
  ::setsockopt(S(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void Shutdown(int fd) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_listeners.count(fd) != 0) {
      g_listeners.erase(fd);
      g_closed.insert(fd);
      ::closesocket(S(fd));
      return;
    }
  }
  ::shutdown(S(fd), SD_BOTH);
}

void Close(int fd) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_listeners.erase(fd);
    if (g_closed.erase(fd) != 0) return;
  }
  ::closesocket(S(fd));
}

void SetEnv(const char* name, const char* value) { ::_putenv_s(name, value); }

// An empty value removes the variable on Windows.
void UnsetEnv(const char* name) { ::_putenv_s(name, ""); }

}  // namespace om::xnet::testing::sock
