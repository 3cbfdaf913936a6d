// For tests of the senders and the chooser: runs a sender on a task of its own, fed by a sample
// queue, as the agent does; Finish closes the queue and waits for the exit token.
//
//   SenderRun run([&](SampleQueue& q, ExitSignal* e) { SendToAggregator(q, e, addr, "agent",
//   nullptr); }); run.samples.Send(sample); ASSERT_EQ(run.Finish(), 1);
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "core/aggregator/sender.h"
#include "core/aggregator/testing/open_handles.h"

namespace om::aggregator::testing {

class SenderRun {
 public:
  using Body = std::function<void(SampleQueue&, ExitSignal*)>;

  // Starts `body` at once.
  explicit SenderRun(Body body) { Start(std::move(body)); }
  ~SenderRun() { Stop(); }
  SenderRun(const SenderRun&) = delete;
  SenderRun& operator=(const SenderRun&) = delete;

  // Closes the sample queue; the exit token arrives once the sender has finished (nullopt when it
  // does not within 10 seconds).
  std::optional<int> Finish() {
    samples.Close();
    int token = 0;
    auto st = exit.RecvUntil(token, chan::Clock::now() + std::chrono::seconds(10));
    fds_at_token = OpenFdCount();
    Stop();
    if (st != chan::RecvStatus::kValue) return std::nullopt;
    return token;
  }

  SampleQueue samples{400};
  ExitSignal exit{1};
  int fds_at_token = -1;  // the files and sockets open when the token came (OpenFdCount)

 protected:
  // For a run whose body needs its owner built first: the owner starts it.
  SenderRun() = default;
  void Start(Body body) {
    thread_ = std::thread([this, body = std::move(body)] { body(samples, &exit); });
  }
  // Closes the sample queue and waits for the sender's task: an owner whose members the body
  // uses calls it first in its destructor.
  void Stop() {
    samples.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace om::aggregator::testing
