// Peers for the network layer's tests and benchmarks, all on loopback and all stopped by their
// owners: an HTTP/1.1 server, a scripted TCP peer, a temporary directory and a self-signed
// certificate. Outside programs (proxies, TLS servers) are in process.h.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chan/queue.h"

namespace om::xnet::testing {

// A port that was free a moment ago on 127.0.0.1.
int FreePort();
// Waits (up to the limit) until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A self-signed certificate and its key, made with the openssl program. `san` as in
// "DNS:localhost,IP:127.0.0.1".
struct SelfSigned {
  std::string cert_path;
  std::string key_path;
};
SelfSigned MakeSelfSigned(const TempDir& dir, const std::string& name, const std::string& san);

struct ServerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
struct ServerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after this reply
};

// An HTTP/1.1 server on 127.0.0.1 that keeps connections alive as the client asks. Each
// connection has a thread of its own; the handler may block until StopSignal() fires.
class HttpServer {
 public:
  using Handler = std::function<ServerReply(const ServerRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;
  int connections() const { return connections_.load(); }
  std::vector<ServerRequest> requests() const;
  chan::Signal& StopSignal() { return stop_; }
  void Stop();

 private:
  void Accept();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  chan::Signal stop_;
  mutable std::mutex mu_;
  std::vector<ServerRequest> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  bool stopped_ = false;
};

// A TCP peer on 127.0.0.1 that runs a script on each connection it accepts (one at a time).
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  int port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Helpers for scripts: exact reads (false at the end of the stream) and whole writes.
  static bool ReadN(int fd, void* buf, std::size_t n);
  static std::string ReadN(int fd, std::size_t n);
  static void WriteAll(int fd, const std::string& bytes);
  // Reads until the peer closes; what came.
  static std::string ReadToEnd(int fd);

 private:
  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace om::xnet::testing
