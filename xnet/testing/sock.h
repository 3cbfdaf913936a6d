// Blocking loopback sockets for the test peers, named by an int on every platform (a Winsock
// handle fits in one: the system hands out small handle values).
#pragma once

#include <cstddef>

namespace om::xnet::testing::sock {

// A TCP listener on 127.0.0.1 at a free port, which goes into *port; -1 on failure.
int ListenLoopback(int* port);
// The next connection, or -1 once the listener is shut down or closed.
int Accept(int listen_fd);
// A connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// What one send or receive moved; negative on a failure (interruptions are retried), 0 from Recv
// at the end of the stream. Sending never raises SIGPIPE.
long Send(int fd, const void* data, std::size_t n);
long Recv(int fd, void* data, std::size_t n);
void SetNoDelay(int fd);
// Ends both directions; a blocked Accept or Recv on the socket returns.
void Shutdown(int fd);
void Close(int fd);

// Sets or removes an environment variable of this process.
void SetEnv(const char* name, const char* value);
void UnsetEnv(const char* name);

}  // namespace om::xnet::testing::sock
