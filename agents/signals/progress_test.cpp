/*
 * Checks the slot's text while empty, after each way of storing and when forming it throws, then
 * runs a writer thread against the reading test thread to show that only whole texts appear.
 */
#include "agents/signals/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace om::agentsignals {
namespace {

struct Counter {
  std::atomic<int> n{0};
  std::string String() const { return "open: " + std::to_string(n.load()); }
};

TEST(ProgressSlotTest, TextForms) {
  ProgressSlot slot;
  EXPECT_EQ(slot.Text(), "<nil>");
  slot.Store("sendToAggrExited");
  EXPECT_EQ(slot.Text(), "sendToAggrExited");

  // An object's text is taken when shown, not when stored.
  auto counter = std::make_shared<Counter>();
  slot.Store(counter);
  counter->n = 3;
  EXPECT_EQ(slot.Text(), "open: 3");

  slot.StoreFunc([]() -> std::string { throw std::runtime_error("no text"); });
  EXPECT_EQ(slot.Text(), "panic");
}

// One writer and one reader at the same time (run under TSan).
TEST(ProgressSlotTest, WriterAndReaderAtOnce) {
  ProgressSlot slot;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Odd steps store plain text and even ones a fresh Counter, so the held function changes its
      // kind under the reader.
      if (i % 2) {
        slot.Store("step " + std::to_string(i));
      } else {
        slot.Store(std::make_shared<Counter>());
      }
    }
    slot.Store("done");
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string text = slot.Text();
    // The empty slot is allowed too, since the reader may run before the first store.
    EXPECT_TRUE(text == "<nil>" || text == "done" || text.rfind("step ", 0) == 0 ||
                text == "open: 0")
        << text;
  }
  writer.join();
  EXPECT_EQ(slot.Text(), "done");
}

}  // namespace
}  // namespace om::agentsignals
