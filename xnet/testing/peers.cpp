// The HTTP server and scripted peer over the blocking sockets of xnet/testing/sock.h.
#include "xnet/testing/peers.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include "core/textfmt/ascii.h"
#include "xnet/testing/process.h"
#include "xnet/testing/sock.h"

namespace om::xnet::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A blocking socket as a Beast stream.
class FdStream {
 public:
  // The descriptor is borrowed: Serve closes it.
  explicit FdStream(int fd) : fd_(fd) {}
  template <class B>
  std::size_t read_some(const B& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      // A zero-length receive could return 0, which would be taken for the end of the stream.
      if (b.size() == 0) continue;
      const long n = sock::Recv(fd_, b.data(), b.size());
      if (n == 0) ec = asio::error::eof;
      if (n < 0) ec = asio::error::connection_reset;
      // One receive into the first non-empty buffer is enough; Beast calls again for more.
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return 0;
  }
  template <class B>
  std::size_t read_some(const B& buffers) {
    boost::system::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Sends every buffer in full, looping over short sends; on failure the result counts the bytes
  // already sent.
  template <class B>
  std::size_t write_some(const B& buffers, boost::system::error_code& ec) {
    ec = {};
    std::size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b = *it;
      const char* p = static_cast<const char*>(b.data());
      std::size_t left = b.size();
      while (left > 0) {
        const long n = sock::Send(fd_, p, left);
        if (n < 0) {
          ec = asio::error::connection_reset;
          return total;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        total += static_cast<std::size_t>(n);
      }
    }
    return total;
  }
  template <class B>
  std::size_t write_some(const B& buffers) {
    boost::system::error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

}  // namespace

// The listener is closed before returning, so nothing holds the port until the caller binds it.
int FreePort() {
  int port = 0;
  const int fd = sock::ListenLoopback(&port);
  sock::Close(fd);
  return port;
}

// Tries to connect about every 20 ms. The server sees the successful probe as a connection that
// closes without sending anything.
bool WaitForPort(int port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = sock::ConnectLoopback(port);
    if (fd >= 0) {
      sock::Close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  // A new folder of a random name under the system's temporary folder, with forward slashes so
  // that File() joins the same way everywhere.
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir = base / ("xnet-test-" + std::to_string(rd()));
    std::error_code ec;
    // False for a folder that already exists, so a name in use leads to another draw, not a shared
    // folder.
    if (std::filesystem::create_directory(dir, ec)) {
      path_ = dir.generic_string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  // The temporary stream closes at the end of the statement, so the content is flushed before
  // Write returns.
  std::ofstream(File(name)) << content;
}

SelfSigned MakeSelfSigned(const TempDir& dir, const std::string& name, const std::string& san) {
  SelfSigned out{dir.File(name + ".crt"), dir.File(name + ".key")};
  Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", out.key_path, "-out", out.cert_path, "-days", "2", "-subj",
       "/CN=" + name, "-addext", "subjectAltName=" + san});
  return out;
}

// Listening starts before the thread does, so port_ is set once the constructor returns. The
// handler runs on one thread per connection and must allow concurrent calls.
HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = sock::ListenLoopback(&port_);
  acceptor_ = std::thread([this] { Accept(); });
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ServerRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Ends the connections, then the acceptor, then waits for the connection threads. A handler must
// not call it, as it would join its own thread.
void HttpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Wakes threads blocked in a read; the lock is released before the joins because Serve needs
    // it to finish.
    for (int fd : conn_fds_) sock::Shutdown(fd);
  }
  stop_.Fire();
  sock::Shutdown(listen_fd_);
  // Joined before the listener is closed, so Accept never uses a closed descriptor. From here
  // threads_ no longer grows and can be walked without the lock.
  acceptor_.join();
  sock::Close(listen_fd_);
  for (auto& t : threads_) t.join();
}

void HttpServer::Accept() {
  for (;;) {
    const int fd = sock::Accept(listen_fd_);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    // Stop has already gone through conn_fds_, so a connection added now would never be shut down
    // and its thread could block the join.
    if (stopped_) {
      sock::Close(fd);
      return;
    }
    sock::SetNoDelay(fd);
    ++connections_;
    conn_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpServer::Serve(int fd) {
  FdStream stream(fd);
  // Lives across requests because a read may take in the start of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) break;
    ServerRequest sr;
    sr.method = std::string(req.method_string());
    sr.target = std::string(req.target());
    for (const auto& f : req) {
      // A repeated header keeps its last value.
      sr.headers[fmt::Lower(f.name_string())] = std::string(f.value());
    }
    sr.body = req.body();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, so a client that has its reply finds the request in
      // requests(). The lock is not held during the handler, which may therefore call requests()
      // itself.
      requests_.push_back(sr);
    }
    ServerReply reply = handler_(sr);
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    bool has_length = false;
    for (auto& [n, v] : reply.headers) {
      res.insert(n, v);
      if (beast::iequals(n, "Content-Length") || beast::iequals(n, "Transfer-Encoding")) {
        has_length = true;
      }
    }
    res.body() = reply.body;
    // Framing headers given by the handler are sent as they are, which lets a test declare a
    // length that differs from the body.
    if (!has_length && sr.method != "HEAD") res.prepare_payload();
    const bool keep = req.keep_alive() && !reply.close;
    res.keep_alive(keep);
    if (sr.method == "HEAD") {
      http::response_serializer<http::string_body> sz(res);
      // Sends the header alone: a HEAD reply may declare a length but carries no body.
      sz.split(true);
      http::write_header(stream, sz, ec);
    } else {
      http::write(stream, res, ec);
    }
    if (ec || !keep) break;
  }
  sock::Shutdown(fd);
  std::lock_guard<std::mutex> lock(mu_);
  // Removed and closed under one lock, so Stop cannot shut down a descriptor number that has since
  // been reused.
  std::erase(conn_fds_, fd);
  sock::Close(fd);
}

// Serves one connection at a time on its own thread; the next waits until the script returns. The
// loop closes the descriptor, so the script must not.
ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  listen_fd_ = sock::ListenLoopback(&port_);
  thread_ = std::thread([this] {
    for (;;) {
      const int fd = sock::Accept(listen_fd_);
      if (fd < 0) return;
      script_(fd);
      sock::Close(fd);
    }
  });
}

// A running script is not interrupted: the join waits until it returns.
ScriptedPeer::~ScriptedPeer() {
  sock::Shutdown(listen_fd_);
  thread_.join();
  sock::Close(listen_fd_);
}

// True only when all n bytes arrived; on false the buffer may be partly filled.
bool ScriptedPeer::ReadN(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const long r = sock::Recv(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A short read gives an empty string, and the bytes that did arrive are dropped.
std::string ScriptedPeer::ReadN(int fd, std::size_t n) {
  std::string s(n, '\0');
  if (!ReadN(fd, s.data(), n)) return {};
  return s;
}

void ScriptedPeer::WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long r = sock::Send(fd, bytes.data() + done, bytes.size() - done);
    if (r <= 0) return;
    done += static_cast<std::size_t>(r);
  }
}

std::string ScriptedPeer::ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const long r = sock::Recv(fd, buf, sizeof buf);
    // An error ends the read just as a close does, and what came before it is returned.
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

}  // namespace om::xnet::testing
