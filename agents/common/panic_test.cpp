#include "agents/common/panic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace om::common {

// Outside the unnamed namespace: the trace can name only functions in the dynamic symbol table.
[[gnu::noinline]] void PanicTestFailDeepInside() { throw std::logic_error("broken invariant"); }

// A trace taken here: its first frame is a return address inside this function. (The call is not
// the last thing done, so it cannot become a jump that leaves this frame out.)
[[gnu::noinline]] std::string PanicTestTraceHere() {
  std::string trace = StackTrace();
  trace += '\n';
  return trace;
}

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

// One frame a line, numbered from 0, innermost first: the first is the caller of StackTrace. Each
// line ends in the frame's address, "[0x...]", on every platform.
TEST(StackTraceTest, FramesFromTheCallerOutwards) {
  const std::string trace = PanicTestTraceHere();
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = trace.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(trace.substr(start, end - start));
  }
  ASSERT_GE(lines.size(), 2u) << trace;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("#" + std::to_string(i) + " ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].back(), ']') << lines[i];
  }
  const std::size_t at = lines[0].rfind("[0x");
  ASSERT_NE(at, std::string::npos) << lines[0];
  const uintptr_t pc = std::stoull(lines[0].substr(at + 3), nullptr, 16);
  const auto here = reinterpret_cast<uintptr_t>(&PanicTestTraceHere);
  EXPECT_GT(pc, here) << lines[0];
  EXPECT_LT(pc, here + 1024) << lines[0];
}

TEST(StackTraceTest, ExceptionTypeNameIsUnknownOutsideAHandler) {
  EXPECT_EQ(CurrentExceptionTypeName(), "unknown");
}

// The main task as main() runs it: with no handler around the call. Death tests run their
// statement inside a handler of their own, so the task gets a thread of its own.
void RunMainTaskAlone(std::function<void()> task) {
  std::thread([&] { RunMainTask(task); }).join();
}

TEST(CatchPanicDeathTest, EscapingExceptionEndsWithStatus125) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary
  // The trace is taken before unwinding, so it names the function that threw.
  EXPECT_EXIT(RunMainTaskAlone([] { PanicTestFailDeepInside(); }), ::testing::ExitedWithCode(125),
              "^[0-9/]{10} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] PANIC: broken invariant #0 "
              "[^\n]*\n(#[0-9]+ [^\n]*\n)*#[0-9]+ [^\n]*PanicTestFailDeepInside[^\n]*\n");
  EXPECT_EXIT(RunMainTaskAlone([] { throw 7; }), ::testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: exception of type int #0 ");
  EXPECT_EXIT(
      {
        log::SetLevel(log::kDisabled);
        RunMainTaskAlone([] { PanicTestFailDeepInside(); });
      },
      ::testing::ExitedWithCode(125), "^$");
}

// Only the main task's failures are panics: another thread's escaping exception ends the process
// the way it did before RunMainTask was first called (an abort).
TEST(CatchPanicDeathTest, OtherThreadsKeepThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RunMainTask([] {});  // installs the handler
        std::thread([] { PanicTestFailDeepInside(); }).join();
      },
      "broken invariant");
}

}  // namespace
}  // namespace om::common
