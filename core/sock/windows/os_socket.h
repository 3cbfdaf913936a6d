// The socket declarations of Winsock, under the names the shared socket file uses (bsd_socket.cpp,
// built for both platforms); the POSIX twin is posix/os_socket.h. The build puts the platform's
// folder on the include path of the seam's own files only.
#pragma once

#include <winsock2.h>
// After winsock2.h, whose types it uses.
#include <ws2tcpip.h>

#include "core/sock/socket.h"

namespace om::sock::os {

using Socket = SOCKET;
using IoSize = int;  // the length a send or receive takes

inline Socket Of(Handle h) { return static_cast<Socket>(h.os()); }
inline int LastError() { return ::WSAGetLastError(); }

constexpr int kInterrupted = WSAEINTR;
constexpr int kWouldBlock = WSAEWOULDBLOCK;
constexpr int kConnectUnderWay = WSAEWOULDBLOCK;  // Winsock's word for a connect under way
constexpr int kSendFlags = 0;                     // Winsock raises no signal
constexpr int kShutBoth = SD_BOTH;

}  // namespace om::sock::os
