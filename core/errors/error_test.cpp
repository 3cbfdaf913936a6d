#include "core/errors/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace om {
namespace {

const Error& ErrA() {
  static const Error e = Error::Sentinel("a happened");
  return e;
}
const Error& ErrB() {
  static const Error e = Error::Sentinel("b happened");
  return e;
}

TEST(ErrorTest, IsHoldsThroughWrapsAndMessagesStayAsBefore) {
  const Error plain = Error::New("a happened");  // same text as ErrA, another error
  struct Case {
    const char* name;
    Error err;
    std::string message;
    bool is_a;
    bool is_b;
  };
  const std::vector<Case> cases = {
      {"sentinel itself", ErrA(), "a happened", true, false},
      {"copy of the sentinel", Error(ErrA()), "a happened", true, false},
      {"one wrap", ErrA().Wrap("read: "), "read: a happened", true, false},
      {"two wraps", ErrA().Wrap("read: ").Wrap("GetParameter: "), "GetParameter: read: a happened",
       true, false},
      {"wrap of another sentinel", ErrB().Wrap("x: "), "x: b happened", false, true},
      {"same text, not the sentinel", plain, "a happened", false, false},
      {"wrap of same text", plain.Wrap("y: ").Wrap("z: "), "z: y: a happened", false, false},
      {"success", Error(), "", false, false},
      {"wrapped success stays success", Error().Wrap("p: "), "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.message);
    EXPECT_EQ(c.err.Is(ErrA()), c.is_a);
    EXPECT_EQ(c.err.Is(ErrB()), c.is_b);
    EXPECT_FALSE(c.err.Is(Error()));  // nothing is "success"
  }
}

TEST(ErrorTest, IsLooksDownTheChainNotUp) {
  // A wrapped error is its cause; the cause is not the wrapper, and a wrapper is itself.
  const Error once = ErrA().Wrap("one: ");
  const Error twice = once.Wrap("two: ");
  EXPECT_TRUE(twice.Is(once));
  EXPECT_TRUE(twice.Is(twice));
  EXPECT_FALSE(once.Is(twice));
  EXPECT_FALSE(ErrA().Is(once));
  // Two wraps of the same error with the same prefix are still different errors.
  EXPECT_FALSE(ErrA().Wrap("one: ").Is(once));
}

}  // namespace
}  // namespace om
