// Environment values as the system keeps them (UTF-16), read back as UTF-8.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "core/procenv/procenv.h"

namespace om::procenv {
namespace {

TEST(ProcEnvWindowsTest, ValuesOutsideTheAnsiCodePageArriveAsUtf8) {
  const struct {
    const wchar_t* value;
    std::string want;
  } cases[] = {
      {L"C:\\Users\\Zo\u00eb\\\u65e5\u672c", "C:\\Users\\Zo\xc3\xab\\\xe6\x97\xa5\xe6\x9c\xac"},
      {L"", ""},  // set, but empty
      // Longer than the first buffer the value is read into.
      {L"\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb"
       L"\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb"
       L"\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb"
       L"\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb\u00eb"
       L"\u00eb\u00eb\u00eb\u00eb\u00eb",
       [] {
         std::string s;
         for (int i = 0; i < 65; ++i) s += "\xc3\xab";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"OM_PROCENV_TEST", c.value));
    EXPECT_EQ(Get("OM_PROCENV_TEST"), c.want);
  }
  ASSERT_TRUE(::SetEnvironmentVariableW(L"OM_PROCENV_TEST", nullptr));
  EXPECT_EQ(Get("OM_PROCENV_TEST"), std::nullopt);
}

// The wide command line, whatever the ANSI code page: the test runner passes this case's name
// and filter, so the arguments this process received come back as they were given.
TEST(ProcEnvWindowsTest, CommandLineComesFromTheWideOne) {
  const std::vector<std::string> args = CommandLine(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("procenv_windows_test"), std::string::npos) << args[0];
}

}  // namespace
}  // namespace om::procenv
