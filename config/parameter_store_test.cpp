/*
 * Checks how parameters listed under path prefixes become option values, and when the reading
 * stops. Most tests script a fake store with replies keyed by path and continuation token, then
 * compare both the resulting map and the recorded calls, so a needless or missing request fails as
 * well. A second store that never runs out of tokens drives the page limit.
 */
#include "config/parameter_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/fake_parameter_store.h"
#include "log/testing/log_capture.h"

namespace om::config {
namespace {

using Calls = std::vector<std::pair<std::string, std::optional<std::string>>>;
using Map = std::map<std::string, std::string>;

TEST(ReadParameterStoreTest, NamesUnderThePathSetOptions) {
  FakeParameterStore store;
  ParameterStoreClient::Page page;
  // The prefix gains a final "/", making an 11-character path, and names no longer than that are
  // dropped: the path itself (11), "/app/agen" (9) and the missing name (0). A longer name outside
  // the path is kept whole, a missing value becomes empty text, and the second api-token loses to
  // the first.
  page.Parameters = {
      ParameterStoreClient::Parameter{"/app/agent/api-token", "tok"},
      ParameterStoreClient::Parameter{"/app/agent/", "exactly the path"},
      ParameterStoreClient::Parameter{"/app/agen", "shorter"},
      std::nullopt,
      ParameterStoreClient::Parameter{std::nullopt, "no name"},
      ParameterStoreClient::Parameter{"/app/agent/log-level", std::nullopt},
      ParameterStoreClient::Parameter{"/elsewhere/long-name", "kept whole"},
      ParameterStoreClient::Parameter{"/app/agent/api-token", "second value"},
  };
  store.Add("/app/agent/", "", {page, {}});
  auto [got, err] = ReadParameterStore(&store, "/app/agent");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got,
            (Map{{"api-token", "tok"}, {"log-level", ""}, {"/elsewhere/long-name", "kept whole"}}));
  EXPECT_EQ(store.calls, (Calls{{"/app/agent/", std::nullopt}}));
}

TEST(ReadParameterStoreTest, PrefixListOrderAndEmptyPieces) {
  FakeParameterStore store;
  store.Add("/a/", "", FakeParameterStore::PageOf({{"/a/log-level", "2"}}));
  store.Add("/b/", "", FakeParameterStore::PageOf({{"/b/log-level", "6"}, {"/b/host-id", "9"}}));
  store.Add("/", "", FakeParameterStore::PageOf({{"/root-opt", "r"}}));
  // Splits into "/a", "/b/" and an empty piece after the last comma, which is read as "/". Since
  // /a comes first, its log-level 2 beats the 6 under /b/.
  auto [got, err] = ReadParameterStore(&store, "/a,/b/,");
  ASSERT_FALSE(err);
  EXPECT_EQ(got, (Map{{"log-level", "2"}, {"host-id", "9"}, {"root-opt", "r"}}));
  EXPECT_EQ(store.calls,
            (Calls{{"/a/", std::nullopt}, {"/b/", std::nullopt}, {"/", std::nullopt}}));

  FakeParameterStore untouched;
  // An empty list returns before the client is used, so no call may be recorded.
  auto none = ReadParameterStore(&untouched, "");
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());
  EXPECT_TRUE(untouched.calls.empty());
}

TEST(ReadParameterStoreTest, PagingFollowsTokensAndStopsOnARepeat) {
  FakeParameterStore store;
  store.Add("/p/", "", FakeParameterStore::PageOf({{"/p/a", "1"}}, "t1"));
  store.Add("/p/", "t1", FakeParameterStore::PageOf({{"/p/b", "2"}}, "t2"));
  store.Add("/p/", "t2", FakeParameterStore::PageOf({{"/p/c", "3"}}, ""));
  store.Add("/q/", "", FakeParameterStore::PageOf({{"/q/d", "4"}}, "same"));
  // This reply repeats the token it was asked with. Its parameters are stored before the token is
  // checked, so e is kept and no third call follows.
  store.Add("/q/", "same", FakeParameterStore::PageOf({{"/q/e", "5"}}, "same"));
  auto [got, err] = ReadParameterStore(&store, "/p,/q");
  ASSERT_FALSE(err);
  EXPECT_EQ(got, (Map{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}));
  EXPECT_EQ(store.calls, (Calls{{"/p/", std::nullopt},
                                {"/p/", "t1"},
                                {"/p/", "t2"},
                                {"/q/", std::nullopt},
                                {"/q/", "same"}}));
}

// A token the prefix has met before, not only the one just sent, ends its paging: alternating
// tokens (t1, t0, t1, ...) would otherwise page for ever. Each prefix keeps its own record.
TEST(ReadParameterStoreTest, AnyTokenSeenBeforeEndsThePaging) {
  FakeParameterStore store;
  store.Add("/p/", "", FakeParameterStore::PageOf({{"/p/a", "1"}}, "t0"));
  store.Add("/p/", "t0", FakeParameterStore::PageOf({{"/p/b", "2"}}, "t1"));
  // Here t0 comes back after t1, so comparing with the last token alone would miss the repeat. The
  // page still counts, which keeps c.
  store.Add("/p/", "t1", FakeParameterStore::PageOf({{"/p/c", "3"}}, "t0"));
  // Reuses t0 under another prefix. If the record of tokens were shared between prefixes, /q would
  // stop after its first page and e would be lost.
  store.Add("/q/", "", FakeParameterStore::PageOf({{"/q/d", "4"}}, "t0"));
  store.Add("/q/", "t0", FakeParameterStore::PageOf({{"/q/e", "5"}}, ""));
  auto [got, err] = ReadParameterStore(&store, "/p,/q");
  ASSERT_FALSE(err);
  EXPECT_EQ(got, (Map{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}));
  EXPECT_EQ(store.calls, (Calls{{"/p/", std::nullopt},
                                {"/p/", "t0"},
                                {"/p/", "t1"},
                                {"/q/", std::nullopt},
                                {"/q/", "t0"}}));
}

// A store that never stops handing out new tokens.
class EndlessStore : public ParameterStoreClient {
 public:
  // Ignores the token and counts calls for each path: call 3 for /p/ returns /p/opt3 with value 3
  // and token-3. No token repeats within a path, so only the page limit can end the listing.
  Result<std::optional<Page>> GetParametersByPath(const std::string& path,
                                                  const std::optional<std::string>&) override {
    ++calls[path];
    Page page;
    page.Parameters.push_back(
        Parameter{path + "opt" + std::to_string(calls[path]), std::to_string(calls[path])});
    page.NextToken = "token-" + std::to_string(calls[path]);
    return {page, {}};
  }
  std::map<std::string, int> calls;
};

TEST(ReadParameterStoreTest, PageLimitEndsAnEndlessListingWithAWarning) {
  log::testing::LogCapture::Scope logs(log::kWarn);
  EndlessStore store;
  auto [got, err] = ReadParameterStore(&store, "/p,/q");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(store.calls["/p/"], kMaxParameterStorePages);
  EXPECT_EQ(store.calls["/q/"], kMaxParameterStorePages);  // the next prefix is still read
  // The names under /q/ repeat those under /p/, whose values win.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kMaxParameterStorePages));
  // The option from the last permitted page is present, because a page is stored before the limit
  // is checked.
  EXPECT_EQ(got["opt1000"], "1000");
  EXPECT_EQ(
      logs->Messages("WARN"),
      (std::vector<std::string>{"parameter store: stopped reading \"/p/\" after 1000 pages",
                                "parameter store: stopped reading \"/q/\" after 1000 pages"}));
}

TEST(ReadParameterStoreTest, Errors) {
  FakeParameterStore store;
  store.Add("/a/", "", FakeParameterStore::PageOf({{"/a/x", "1"}}));
  store.Add("/b/", "", {std::nullopt, Error::New("AccessDeniedException: no")});
  // The failure at /b ends the whole read: /c is not requested, which leaves two calls, and what
  // /a gave is returned along with the error.
  auto [got, err] = ReadParameterStore(&store, "/a,/b,/c");
  EXPECT_EQ(err.message(), "AccessDeniedException: no");
  EXPECT_EQ(got, (Map{{"x", "1"}}));
  EXPECT_EQ(store.calls.size(), 2u);

  FakeParameterStore silent;
  // A reply with neither a page nor an error must itself be reported as an error.
  silent.Add("/a/", "", {std::nullopt, {}});
  EXPECT_EQ(ReadParameterStore(&silent, "/a").err.message(), "unexpected EOF");

  EXPECT_EQ(ReadParameterStore(nullptr, "/a").err.message(), "failed to create ssm client");
}

}  // namespace
}  // namespace om::config
