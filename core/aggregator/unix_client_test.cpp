// The unix-domain client against a real unix-domain listener (POSIX only: Windows refuses the
// address family, which client_test.cpp covers through NewClient).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/aggregator/client.h"

namespace om::aggregator {
namespace {

// A unix-domain stream listener in a private temporary directory.
class UnixListener {
 public:
  UnixListener() {
    char tmpl[] = "/tmp/om-unix-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/agg.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.c_str(), path_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~UnixListener() {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Accepts one connection and reads exactly n bytes from it.
  std::string AcceptAndRead(std::size_t n, int* conn_out = nullptr) {
    int conn = ::accept(fd_, nullptr, nullptr);
    std::string got = Read(conn, n);
    if (conn_out) {
      *conn_out = conn;
    } else {
      ::close(conn);
    }
    return got;
  }
  static std::string Read(int conn, std::size_t n) {
    std::string got;
    char buf[256];
    while (got.size() < n) {
      ssize_t r = ::read(conn, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  void StopListening() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

TEST(UnixClientTest, ConnectsOnFirstWriteAndAgainAfterReset) {
  UnixListener l;
  ASSERT_TRUE(l.ok());
  auto c = NewUnixClient(l.path());
  EXPECT_FALSE(c->IsPacketOriented());
  EXPECT_EQ(c->Addr(), l.path());

  auto w = c->Write("abc");
  EXPECT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.value, 3u);
  int first = -1;
  EXPECT_EQ(l.AcceptAndRead(3, &first), "abc");
  EXPECT_FALSE(c->Write("de").err);
  EXPECT_EQ(UnixListener::Read(first, 2), "de");  // same connection

  c->Reset();
  EXPECT_EQ(UnixListener::Read(first, 1), "");  // the old connection was closed
  ::close(first);
  EXPECT_FALSE(c->Write("fg").err);
  EXPECT_EQ(l.AcceptAndRead(2), "fg");  // a new connection
}

TEST(UnixClientTest, FailuresAndClose) {
  UnixListener l;
  ASSERT_TRUE(l.ok());
  const std::string path = l.path();
  l.StopListening();
  std::filesystem::remove(path);

  auto c = NewUnixClient(path);
  auto w = c->Write("x");
  EXPECT_EQ(w.value, 0u);
  EXPECT_EQ(w.err.message(), "UnixClient.Write: cannot connect");

  EXPECT_FALSE(c->Close());
  EXPECT_EQ(c->Addr(), "<nil>");
  w = c->Write("x");
  EXPECT_EQ(w.value, 0u);
  EXPECT_EQ(w.err.message(), "UnixClient.Write: closed");
  EXPECT_FALSE(c->Close());  // again: still no error
}

TEST(UnixClientTest, WriteToAPeerThatHasGoneFailsAndReconnectsNextTime) {
  UnixListener l;
  ASSERT_TRUE(l.ok());
  auto c = NewUnixClient(l.path());
  ASSERT_FALSE(c->Write("a").err);
  int conn = -1;
  ASSERT_EQ(l.AcceptAndRead(1, &conn), "a");
  ::close(conn);  // the peer goes away
  // The kernel reports the closed peer on one of the next writes (EPIPE, no signal).
  Error err;
  for (int i = 0; i < 10 && !err; ++i) err = c->Write("b").err;
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("write unix"), std::string::npos) << err.message();
  // The failed connection was dropped: the next write connects afresh.
  EXPECT_FALSE(c->Write("z").err);
  EXPECT_EQ(l.AcceptAndRead(1), "z");
}

}  // namespace
}  // namespace om::aggregator
