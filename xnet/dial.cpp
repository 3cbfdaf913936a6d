#include "xnet/dial.h"

#include <algorithm>
#include <chrono>

#include "core/textfmt/duration.h"
#include "core/textfmt/format.h"
#include "core/ts/calendar.h"
#include "core/uptime/uptime.h"
#include "log/log.h"
#include "xnet/proxy/tcp.h"

namespace om::xnet {
namespace {

std::atomic<uint32_t> conns_total{0};
std::atomic<uint32_t> conns_open{0};

// Local time as 14 digits, then "." and up to two digits of hundredths without trailing zeros:
// "20240115103005.5", "20240115103005" on a whole second.
std::string StampNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto hundredths =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000 /
      10;
  const std::tm tm = ts::LocalTime(secs);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  std::string out = buf;
  if (hundredths != 0) {
    out += fmt::Sprintf(".%d", hundredths / 10);
    if (hundredths % 10 != 0) out += fmt::Sprintf("%d", hundredths % 10);
  }
  return out;
}

// A connection whose reads and writes must each finish within the read/write limit. The
// deadlines move forward only when the uptime counter has stepped since they were last set, so
// that a busy connection does not pay for a clock read and a deadline change per operation.
class TimeoutConn final : public Conn {
 public:
  TimeoutConn(ConnPtr conn, std::string head, Duration rw)
      : conn_(std::move(conn)), head_(std::move(head)), rw_timeout_(rw) {}
  // A connection dropped without Close is closed here.
  ~TimeoutConn() override { (void)Close(); }  // nobody is left to hear how the close went

  Result<std::size_t> Read(void* buf, std::size_t n) override {
    if (const uint32_t up = uptime::Get(); up != uptime_on_rd_deadline_.load()) {
      uptime_on_rd_deadline_.store(up);
      // A TCP connection only stores the deadline; it cannot refuse one.
      (void)conn_->SetReadDeadline(proxy::Clock::now() + rw_timeout_);
    }
    auto r = conn_->Read(buf, n);
    if (r.err) HandleError(r.err, "read");
    return r;
  }

  Result<std::size_t> Write(const void* buf, std::size_t n) override {
    if (const uint32_t up = uptime::Get(); up != uptime_on_wr_deadline_.load()) {
      uptime_on_wr_deadline_.store(up);
      // A TCP connection only stores the deadline; it cannot refuse one.
      (void)conn_->SetWriteDeadline(proxy::Clock::now() + rw_timeout_);
    }
    auto r = conn_->Write(buf, n);
    if (r.err) HandleError(r.err, "write");
    return r;
  }

  Error Close() override {
    if (closed_.exchange(1) == 0) {
      const uint32_t open = --conns_open;
      log::Debugln(head_, "close;", open, "open");
    }
    return conn_->Close();
  }

  // The wrapper keeps its own deadlines.
  Error SetReadDeadline(proxy::Deadline) override { return {}; }
  Error SetWriteDeadline(proxy::Deadline) override { return {}; }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  bool Readable() const override { return conn_->Readable(); }

 private:
  void HandleError(const Error& err, std::string_view op) {
    if (!err.Is(proxy::ErrDeadlineExceeded())) return;
    if (closed_.exchange(1) == 1) {
      log::Println(head_, op, "timeout");
      return;
    }
    const uint32_t open = --conns_open;
    log::Println(head_, op, "timeout, closing;", open, "open");
    (void)conn_->Close();  // the timeout is what the caller sees; the connection is done either way
  }

  ConnPtr conn_;
  const std::string head_;
  const Duration rw_timeout_;
  std::atomic<uint32_t> uptime_on_rd_deadline_{0};
  std::atomic<uint32_t> uptime_on_wr_deadline_{0};
  std::atomic<uint32_t> closed_{0};
};

}  // namespace

uint32_t ConnsTotal() { return conns_total.load(); }
uint32_t ConnsOpen() { return conns_open.load(); }

Result<ConnPtr> Dial(const Context* ctx, std::string_view network, std::string_view address,
                     Duration dial_limit, Duration rw_limit) {
  static const Context background;
  auto [conn, err] =
      proxy::DialTcp(ctx ? *ctx : background, network, address, dial_limit, dial_limit * 3 / 4);
  if (err) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, address,
                fmt::FormatDuration(dial_limit), fmt::FormatDuration(rw_limit), err);
    return {nullptr, err};
  }
  if (rw_limit < Duration(2)) return {std::move(conn), {}};

  const uint32_t number = ++conns_total;
  const uint32_t open = ++conns_open;
  std::string head = fmt::Sprintf("{conn:%d (%s) addr:%s tout:%s}", number, StampNow(), address,
                                  fmt::FormatDuration(rw_limit));
  log::Debugln(head, "dial;", open, "open");
  if (auto* tcp = dynamic_cast<proxy::TcpConn*>(conn.get())) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rw_limit).count();
    // Without the linger a close returns at once and the kernel keeps sending in the background:
    // the connection still works, so the failure is only worth a debug line.
    if (Error linger = tcp->SetLinger(static_cast<int>(std::max<int64_t>(1, secs)))) {
      log::Debugln(head, "linger:", linger);
    }
  }
  return {std::make_unique<TimeoutConn>(std::move(conn), std::move(head), rw_limit), {}};
}

}  // namespace om::xnet
