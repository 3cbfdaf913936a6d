#include "agents/om-docdb-control/tag_source_slot.h"

#include <gtest/gtest.h>

#include <thread>

namespace om::docdbcontrol {
namespace {

// Whichever of start-up's fill and the clean-up's close comes first, the queue ends closed, so
// the tag syncer reading it always ends. Run under ThreadSanitizer this also shows that the two
// meet under the slot's lock.
TEST(TagSourceSlotTest, FillAndCloseInEitherOrderCloseTheQueue) {
  for (int round = 0; round < 200; ++round) {
    TagSourceSlot slot;
    auto queue = std::make_shared<tags::SourceQueue>(1);
    std::thread filler([&] { slot.Fill(queue); });
    std::thread closer([&] { slot.Close(); });
    filler.join();
    closer.join();
    EXPECT_EQ(slot.Get(), queue);
    EXPECT_FALSE(queue->Recv().has_value()) << "round " << round;  // closed and empty: the end
  }
  TagSourceSlot empty;
  EXPECT_EQ(empty.Get(), nullptr);
  empty.Close();  // nothing to close
}

}  // namespace
}  // namespace om::docdbcontrol
