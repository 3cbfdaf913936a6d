// The dial function of the transport: TCP with a dial time limit and keep-alive, and optionally a
// per-connection read/write time limit enforced by a wrapper that refreshes its deadlines at most
// once per step of the uptime counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "xnet/proxy/conn.h"

namespace om::xnet {

using proxy::Conn;
using proxy::ConnPtr;
using proxy::Context;
using proxy::Dialer;
using Duration = std::chrono::nanoseconds;

// Dials within dial_limit (TCP keep-alive every three quarters of it) and the context's deadline
// (ctx may be null: none). A failure is logged at debug level and returned. With an rw_limit of 2
// ns or more the connection comes back wrapped: every read and write must finish within rw_limit
// of the last deadline refresh, and a time-out closes the connection once.
Result<ConnPtr> Dial(const Context* ctx, std::string_view network, std::string_view address,
                     Duration dial_limit, Duration rw_limit);

// Connections ever wrapped (also the number of the newest) and wrapped connections now open.
uint32_t ConnsTotal();
uint32_t ConnsOpen();

// The direct dialer with time limits: Dial with dial_limit and the value behind rw_limit at the
// time of each dial.
class TimeoutCapableDialer : public Dialer {
 public:
  TimeoutCapableDialer(Duration dial_limit, const Duration* rw_limit)
      : dial_limit_(dial_limit), rw_limit_(rw_limit) {}
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    return xnet::Dial(&ctx, network, address, dial_limit_, *rw_limit_);
  }

 private:
  Duration dial_limit_;
  const Duration* rw_limit_;
};

}  // namespace om::xnet
