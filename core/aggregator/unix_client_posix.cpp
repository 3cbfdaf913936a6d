// The unix-domain stream transport over POSIX sockets: connecting is the platform's own; sending
// and closing go through the socket seam like the UDP client's.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "core/aggregator/client.h"
#include "core/errors/os_error.h"
#include "core/sock/socket.h"
#include "core/sync/mutex.h"
#include "core/textfmt/format.h"

namespace om::aggregator {
namespace {

class UnixClient final : public Client {
 public:
  explicit UnixClient(std::string path) : dst_(std::move(path)) {}
  ~UnixClient() override { CloseConnLocked(); }

  std::string Addr() const override {
    MutexLock lock(&mux_);
    return dst_ ? *dst_ : std::string("<nil>");
  }

  Error Close() override {
    MutexLock lock(&mux_);
    CloseConnLocked();
    dst_.reset();
    return {};
  }

  bool IsPacketOriented() const override { return false; }

  void Reset() override {
    MutexLock lock(&mux_);
    CloseConnLocked();
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    MutexLock lock(&mux_);
    if (conn_ < 0) {
      if (!dst_) return {0, Error::New("UnixClient.Write: closed")};
      conn_ = Connect(*dst_);
      // The reason of the failure is not passed on.
      if (conn_ < 0) return {0, Error::New("UnixClient.Write: cannot connect")};
    }
    std::size_t written = 0;
    Error err;
    while (written < bytes.size()) {
      const sock::Outcome r =
          sock::Send(sock::Handle(conn_), bytes.data() + written, bytes.size() - written);
      if (r.err != 0) {
        err = Error::New("write unix " + *dst_ + ": " + OsErrorText(r.err));
        break;
      }
      if (r.n == 0) break;
      written += r.n;
    }
    if (err || (written == 0 && !bytes.empty())) {
      CloseConnLocked();
      if (!err) {
        err = fmt::Errorf("UnixClient.Write: Write returned with nr=%d for write len=%d", written,
                          bytes.size());
      }
    }
    return {written, err};
  }

 private:
  static int Connect(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void CloseConnLocked() REQUIRES(mux_) {
    if (conn_ >= 0) (void)sock::Close(sock::Handle(conn_));  // the next Write connects afresh
    conn_ = -1;
  }

  mutable Mutex mux_;
  std::optional<std::string> dst_ GUARDED_BY(mux_);  // forgotten by Close
  int conn_ GUARDED_BY(mux_) = -1;  // none until the first Write and after a failure or Reset
};

}  // namespace

std::unique_ptr<Client> NewUnixClient(std::string path) {
  return std::make_unique<UnixClient>(std::move(path));
}

}  // namespace om::aggregator
