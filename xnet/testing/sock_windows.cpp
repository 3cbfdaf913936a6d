// The test peers' sockets with Winsock. Winsock is started once, on first use, and left running.
// A listener that is shut down does not wake a thread blocked in accept on Windows, so Shutdown
// of a listening socket closes it, and Close then does nothing more.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "xnet/testing/sock.h"

namespace om::xnet::testing::sock {
namespace {

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET S(int fd) { return static_cast<SOCKET>(fd); }

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

// Listeners closed by Shutdown, so that their Close does not close a reused handle.
std::mutex g_mu;
std::set<int> g_listeners, g_closed;

}  // namespace

int ListenLoopback(int* port) {
  Startup();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  // Exclusive: Windows lets SO_REUSEADDR take over a port another socket listens on.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a = Loopback(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 64);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  std::lock_guard<std::mutex> lock(g_mu);
  g_listeners.insert(static_cast<int>(s));
  return static_cast<int>(s);
}

int Accept(int listen_fd) {
  const SOCKET s = ::accept(S(listen_fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

int ConnectLoopback(int port) {
  Startup();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in a = Loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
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
