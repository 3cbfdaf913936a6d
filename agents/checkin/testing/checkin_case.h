// For tests of the check-in: each case starts with no states registered, on a clock that moves only
// when told to (from second 1000 of the epoch), and with the log captured at DEBUG; all of it is
// put back when the case ends. A fixture derives from it beside ::testing::Test:
//
//   class StateTest : public ::testing::Test, protected testing::CheckinCase {};
#pragma once

#include <chrono>
#include <memory>

#include "agents/checkin/checkin.h"
#include "agents/checkin/testing/fake_clock.h"
#include "log/testing/log_capture.h"

namespace om::checkin::testing {

class CheckinCase {
 public:
  CheckinCase() {
    internal::TEST_Reset();
    internal::TEST_SetClock(clock_);
    logs_ = log::testing::LogCapture::Install();
  }
  ~CheckinCase() {
    log::testing::LogCapture::Uninstall();
    internal::TEST_SetClock(nullptr);
    internal::TEST_Reset();
  }
  CheckinCase(const CheckinCase&) = delete;
  CheckinCase& operator=(const CheckinCase&) = delete;

 protected:
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(FakeClock::TimePoint(std::chrono::seconds(1000)));
  std::shared_ptr<log::testing::LogCapture> logs_;
};

}  // namespace om::checkin::testing
