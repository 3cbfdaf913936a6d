// The socket declarations of POSIX, under the names the shared socket file uses (bsd_socket.cpp,
// built for both platforms); the Windows twin is windows/os_socket.h. The build puts the
// platform's folder on the include path of the seam's own files only.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "core/sock/socket.h"

namespace om::sock::os {

using Socket = int;
using IoSize = std::size_t;  // the length a send or receive takes

inline Socket Of(Handle h) { return static_cast<Socket>(h.os()); }
inline int LastError() { return errno; }

constexpr int kInterrupted = EINTR;
constexpr int kWouldBlock = EAGAIN;  // EWOULDBLOCK is the same number where the agent runs
constexpr int kConnectUnderWay = EINPROGRESS;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a peer gone gives EPIPE, never SIGPIPE
constexpr int kShutBoth = SHUT_RDWR;

}  // namespace om::sock::os
