#include "agents/tags/syncer.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "log/testing/log_capture.h"

namespace om::tags {
namespace {

using log::testing::LogCapture;
using Reply = om::Result<std::optional<api::ApiResponse>>;
using Tags = std::vector<api::Tag>;

// Sets no body or headers, since the syncer judges a reply by its status code alone.
Reply Status(int code) {
  api::ApiResponse r;
  r.http.status_code = code;
  r.http.status = std::to_string(code);
  return {r, {}};
}

// Answers with the scripted replies in turn, then with 200.
class FakeModifier : public TagsModifier {
 public:
  Reply ModifyTags(uint64_t host_id, const api::TagsPayload& tags) override {
    // The sync task calls this while the test thread may be in Calls, hence the lock.
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(host_id, 42u);
    calls_.push_back(tags);
    if (replies.empty()) return Status(200);
    Reply r = replies.front();
    replies.pop_front();
    return r;
  }
  // Returns a copy, so a test can compare the calls without holding the lock.
  std::vector<api::TagsPayload> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::deque<Reply> replies;  // set before the syncer runs

 private:
  std::mutex mu_;
  std::vector<api::TagsPayload> calls_;
};

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override { logs_ = LogCapture::Install(); }
  // Stopping the ticker and closing the queues must come before Join, which would otherwise wait
  // forever. Some tests have already done either, so both calls may be repeats. The log capture
  // goes last because tasks can log until they end.
  void TearDown() override {
    ticker_->Stop();
    for (auto& q : sources_) q->Close();
    syncer_->Join();
    LogCapture::Uninstall();
  }

  void Start(const std::string& mode) {
    internal::Options opts;
    // The callback points into the fixture, which is sound because TearDown joins the tasks before
    // the fixture is destroyed.
    opts.on_step = [this](const std::string& s) { steps_.Send(s); };
    syncer_ = internal::NewSyncer(42, ticker_->Subscribe("TagSyncer"), modifier_, mode, opts);
  }
  std::shared_ptr<SourceQueue> AddSource(const std::string& name) {
    sources_.push_back(syncer_->AddSource(name));
    return sources_.back();
  }
  // Waits (bounded) for that step of the syncer's tasks, passing over others.
  void WaitStep(const std::string& want) {
    // One deadline covers the whole wait, so a stream of other steps cannot prolong it. Steps
    // passed over are consumed and cannot be waited for later.
    const auto deadline = chan::Clock::now() + std::chrono::seconds(30);
    std::string got;
    while (steps_.RecvUntil(got, deadline) == chan::RecvStatus::kValue) {
      if (got == want) return;
    }
    FAIL() << "no step " << want;
  }
  void Report(SourceQueue& q, const std::string& source, Tags tags) {
    api::TagsPayload p;
    p.Additions = std::move(tags);
    // Must never reach the service: the merge test expects no removals, and the mirror test only
    // "*".
    p.Removals = std::vector<std::string>{"ignored"};
    q.Send(std::move(p));
    // Without this wait the next sync could run before the list is stored, and the test would
    // depend on thread timing.
    WaitStep("stored " + source);
  }
  // One minute of base ticks and the sync pass it brings.
  void Minute() {
    // The subscription counts base ticks, so the same time point can be passed on every one.
    for (int i = 0; i < 60; ++i) ticker_->Tick(polytick::TimePoint{});
    WaitStep("sync");
  }

  std::shared_ptr<polytick::ManualTicker> ticker_ = polytick::NewManual();
  std::shared_ptr<FakeModifier> modifier_ = std::make_shared<FakeModifier>();
  // Has room for steps that no test receives, such as those made during teardown.
  chan::Queue<std::string> steps_{1000};
  std::shared_ptr<LogCapture> logs_;
  std::shared_ptr<Syncer> syncer_;
  std::vector<std::shared_ptr<SourceQueue>> sources_;
};

// Expected lists are in byte order of the cleaned keys, where "_" (0x5F) sorts before lowercase
// letters. Values compare as text, so among "2", "10" and "1" the winner is "2". In the
// invalid-byte case, an overlong form, a surrogate and a value above U+10FFFF each fail at the
// lead byte, and their remaining bytes then fail one by one, giving two, three and four
// underscores.
TEST(CleanupTest, ReplacesDisallowedCharactersAndKeepsTheGreatestValuePerKey) {
  const struct {
    const char* name;
    Tags in;
    Tags want;
  } cases[] = {
      {"allowed as they are",
       {{"env", "prod"}, {"a.b,c:d_e#f-9", "X.Y"}},
       {{"a.b,c:d_e#f-9", "X.Y"}, {"env", "prod"}}},
      {"blank and slash", {{"my key", "a/b"}}, {{"my_key", "a_b"}}},
      {"key of blanks stays", {{"   ", "x"}}, {{"___", "x"}}},
      {"empty key dropped", {{"", "x"}, {"k", ""}}, {{"k", ""}}},
      {"one per code point",
       {{"ключ", "日本"}, {"e\xF0\x9F\x98\x80", "ok"}},
       {{"____", "__"}, {"e_", "ok"}}},
      {"one per invalid byte",
       {{"\xFF\xFE", "a\xE2\x82"}, {"o\xC0\xAF", "s\xED\xA0\x80"}, {"big\xF4\x90\x80\x80", "1"}},
       {{"__", "a__"}, {"big____", "1"}, {"o__", "s___"}}},
      {"greatest value wins",
       {{"env", "prod"}, {"env", "test"}, {"env", "dev"}},
       {{"env", "test"}}},
      {"keys equal once cleaned", {{"a b", "2"}, {"a_b", "10"}, {"a/b", "1"}}, {{"a_b", "2"}}},
      {"byte-wise comparison", {{"k", "Z"}, {"k", "a"}}, {{"k", "a"}}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, as all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanupTagNameValue(c.in), c.want);
  }
}

TEST_F(SyncerTest, NothingIsSentBeforeASourceReportsOrBeforeTheMinute) {
  Start("merge");
  auto q = AddSource("CloudTags");
  // The source is registered but has not reported, so this pass ends in a "sync" step without a
  // call.
  Minute();
  Report(*q, "CloudTags", {{"env", "prod"}});
  for (int i = 0; i < 59; ++i) ticker_->Tick(polytick::TimePoint{});
  EXPECT_TRUE(modifier_->Calls().empty());  // no delivery before the 60th tick
  ticker_->Tick(polytick::TimePoint{});
  WaitStep("sync");
  EXPECT_EQ(modifier_->Calls().size(), 1u);
}

TEST_F(SyncerTest, MergesSourcesAndSendsOnlyWhenTheTagsChange) {
  Start("merge");
  auto cloud = AddSource("CloudTags");
  auto other = AddSource("Other");
  Report(*cloud, "CloudTags", {{"env", "prod"}, {"team", "db"}});
  // Both sources set env; "test" is greater than "prod", so it wins the first merge.
  Report(*other, "Other", {{"env", "test"}});
  Minute();
  Minute();  // unchanged: not sent again
  // Replaces this source's whole list, so "test" is gone and the merged result changes to
  // env=prod.
  Report(*other, "Other", {{"env", "prod"}});
  Minute();

  const auto calls = modifier_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Additions, (Tags{{"env", "test"}, {"team", "db"}}));
  EXPECT_FALSE(calls[0].Removals.has_value());  // merge mode removes nothing
  EXPECT_EQ(calls[1].Additions, (Tags{{"env", "prod"}, {"team", "db"}}));
  EXPECT_EQ(logs_->Messages("INFO"),
            (std::vector<std::string>{"updated tags to [{env test} {team db}]",
                                      "updated tags to [{env prod} {team db}]"}));
}

TEST_F(SyncerTest, MirrorWaitsForEverySourceAndRemovesTheRest) {
  Start("mirror");
  auto a = AddSource("a");
  auto b = AddSource("b");
  Report(*a, "a", {{"env", "prod"}});
  // Two sources are registered and one has reported, so mirror mode holds back.
  Minute();
  EXPECT_TRUE(modifier_->Calls().empty());
  Report(*b, "b", {{"team", "db"}});
  Minute();
  const auto calls = modifier_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Additions, (Tags{{"env", "prod"}, {"team", "db"}}));
  EXPECT_EQ(calls[0].Removals, std::vector<std::string>{"*"});
}

TEST_F(SyncerTest, ClosedSourceKeepsItsTagsOrIsForgottenWhenItHadNone) {
  Start("mirror");
  auto a = AddSource("a");
  auto silent = AddSource("silent");
  Report(*a, "a", {{"env", "prod"}});
  silent->Close();  // never reported: forgotten, mirror mode no longer waits for it
  // The source is forgotten in its own task; ticking before that could still find two sources
  // against one report.
  WaitStep("closed silent");
  Minute();
  a->Close();  // reported: its tags stay
  WaitStep("closed a");
  auto c = AddSource("c");
  Report(*c, "c", {{"team", "db"}});
  // Both the closed source and the new one have tags stored, 2 against 2, so mirror mode sends
  // their union.
  Minute();

  const auto calls = modifier_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Additions, (Tags{{"env", "prod"}}));
  EXPECT_EQ(calls[1].Additions, (Tags{{"env", "prod"}, {"team", "db"}}));
}

TEST_F(SyncerTest, FailedUpdateIsSentAgainUntilTheServiceTakesIt) {
  // Set before Start, while no other thread can be reading the script.
  modifier_->replies = {Status(500), {std::nullopt, Error::New("context deadline exceeded")}};
  Start("merge");
  auto q = AddSource("CloudTags");
  Report(*q, "CloudTags", {{"env", "prod"}});
  // The minutes bring a 500, an error, the default 200, and then an unchanged list that is not
  // sent.
  for (int i = 0; i < 4; ++i) Minute();

  const auto calls = modifier_->Calls();
  ASSERT_EQ(calls.size(), 3u);  // 500, error, then taken; not repeated afterwards
  for (const auto& call : calls) EXPECT_EQ(call.Additions, (Tags{{"env", "prod"}}));
  EXPECT_EQ(logs_->Messages("WARN"),
            (std::vector<std::string>{"can't update tags: HTTP 500",
                                      "can't update tags: context deadline exceeded"}));
  EXPECT_EQ(logs_->Messages("INFO"), std::vector<std::string>{"updated tags to [{env prod}]"});
}

TEST_F(SyncerTest, TasksOutliveTheHandleAndEndWithTheTickerAndTheSources) {
  Start("merge");
  auto q = AddSource("CloudTags");
  std::weak_ptr<Syncer> weak = syncer_;
  syncer_.reset();  // the caller may drop its handle: the tasks go on
  Report(*q, "CloudTags", {{"env", "prod"}});
  Minute();
  EXPECT_EQ(modifier_->Calls().size(), 1u);

  // Succeeds only because the running tasks hold the syncer. Storing it back also gives TearDown
  // something to join.
  syncer_ = weak.lock();
  ASSERT_NE(syncer_, nullptr);
  ticker_->Stop();
  q->Close();
  syncer_->Join();
  // Needs no wait: the sync task unsubscribes before it is counted as ended, and Join has
  // returned.
  EXPECT_TRUE(ticker_->FinishCh().Fired());  // the sync task unsubscribed
}

TEST(SyncerDeathTest, SecondRegistrationOfASourceEndsTheProcess) {
  // This style runs the child from a fresh start of the test binary instead of continuing after a
  // bare fork, which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto ticker = polytick::NewManual();
        auto syncer = NewSyncer(42, ticker->Subscribe("TagSyncer"),
                                std::make_shared<FakeModifier>(), "merge");
        syncer->AddSource("CloudTags");
        syncer->AddSource("CloudTags");
      },
      ::testing::ExitedWithCode(1), "tag source CloudTags already registered: true");
}

}  // namespace
}  // namespace om::tags
