#include "agents/common/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "log/log.h"

namespace om::common {
namespace {

TEST(RunMainTaskTest, ReturnsWhenTheTaskReturns) {
  int ran = 0;
  RunMainTask([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(PanicTextTest, Forms) {
  auto text_of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return PanicText(std::current_exception());
    }
  };
  EXPECT_EQ(text_of(std::runtime_error("index out of range")), "index out of range");
  EXPECT_EQ(text_of(42), "exception of type int");
  EXPECT_EQ(text_of(std::string("text")),
            "exception of type std::__cxx11::basic_string<char, "
            "std::char_traits<char>, std::allocator<char> >");
  EXPECT_EQ(PanicText(nullptr), "<nil>");
}

[[gnu::noinline]] void FailDeepInside() { throw std::logic_error("broken invariant"); }

TEST(CatchPanicDeathTest, EscapingExceptionEndsWithStatus125) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary
  EXPECT_EXIT(RunMainTask([] { FailDeepInside(); }), ::testing::ExitedWithCode(125),
              // Optimised builds inline the frames between the catch and the task, so only the
              // presence of a multi-frame trace is checked, not particular names.
              "^[0-9/]{10} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] PANIC: broken invariant #0 .*"
              "#1 .*\n$");
  EXPECT_EXIT(RunMainTask([] { throw 7; }), ::testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: exception of type int #0 ");
  EXPECT_EXIT(
      {
        log::SetLevel(log::kDisabled);
        RunMainTask([] { FailDeepInside(); });
      },
      ::testing::ExitedWithCode(125), "^$");
}

}  // namespace
}  // namespace om::common
