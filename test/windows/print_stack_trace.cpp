// Test helper of the trace recipe (test/e2e/test_windows_trace.py): prints the stack trace the
// agent writes in its PANIC lines, taken inside a function of a name the test looks for.
#include <cstdio>
#include <string>

#include "agents/common/panic.h"

namespace {

__attribute__((noinline)) int TraceTakenHere() {
  const std::string trace = om::common::StackTrace();
  return std::printf("%s\n", trace.c_str());  // after the call: no tail call hides this frame
}

}  // namespace

int main() { return TraceTakenHere() > 0 ? 0 : 1; }
