/*
 * Merges the tag lists of several sources and pushes the result to the service from a background
 * task. Each source has a detached task that stores its newest cleaned list in a map guarded by
 * mu_; on each tick the sync task copies the lists out under that lock, then cleans, compares and
 * sends without it. The list last accepted is local to the sync task and needs no lock. The
 * factory starts the sync task before handing out the syncer, and Join waits for the count of
 * running tasks to reach zero.
 */
#include "agents/tags/syncer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/chan/defer.h"
#include "core/sync/detached_thread.h"
#include "core/sync/mutex.h"
#include "log/log.h"

namespace om::tags {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when the byte there does not start a valid one.
std::size_t ValidRuneLen(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bound is checked before the byte is read, so a sequence cut off by the end of the string
  // is invalid. Only second bytes need a narrower range than 0x80 to 0xBF.
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;  // a continuation byte or an overlong two-byte form
  if (b0 < 0xE0) return cont(i + 1) ? 2 : 0;
  if (b0 < 0xF0) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

bool Allowed(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

// Gives one output byte per code point or invalid byte: "a/b" becomes "a_b", and a three-byte
// character becomes a single "_".
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = ValidRuneLen(s, i);
    if (n == 1 && Allowed(static_cast<unsigned char>(s[i]))) {
      out += s[i];
    } else {
      out += '_';
    }
    // An invalid byte has length 0; stepping by one keeps the loop moving and lets the next byte
    // be judged on its own.
    i += n == 0 ? 1 : n;
  }
  return out;
}

// "[{k v} {k2 v2}]"
std::string TagsText(const std::vector<api::Tag>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ' ';
    out += '{' + tags[i].Key + ' ' + tags[i].Value + '}';
  }
  return out + "]";
}

// The same tags, whatever their order (keys are unique in both).
bool SameTags(const std::vector<api::Tag>& now, const std::vector<api::Tag>& before) {
  // With unique keys, equal sizes plus every old pair found among the new ones means equality;
  // repeated pairs would break that reasoning.
  if (now.size() != before.size()) return false;
  std::set<std::pair<std::string, std::string>> have;
  for (const auto& t : now) have.emplace(t.Key, t.Value);
  for (const auto& t : before) {
    if (!have.count({t.Key, t.Value})) return false;
  }
  return true;
}

class TagSyncer : public Syncer, public std::enable_shared_from_this<TagSyncer> {
 public:
  TagSyncer(uint64_t host_id, std::shared_ptr<polytick::Subscriber> subs,
            std::shared_ptr<TagsModifier> client, std::string mode, internal::Options options)
      : host_id_(host_id),
        subs_(std::move(subs)),
        client_(std::move(client)),
        mirror_(mode == "mirror"),
        options_(std::move(options)) {}

  void Start() {
    // The first sync comes a minute after this.
    subs_->SetPeriod(60, 0);
    polytick::TickQueue& ticks = subs_->C();
    MutexLock lock(&mu_);
    SpawnLocked([this, &ticks] { SyncTask(ticks); });
  }

  std::shared_ptr<SourceQueue> AddSource(const std::string& name) override {
    MutexLock lock(&mu_);
    // A source closed with tags keeps its entry, so its name stays taken; one that was forgotten
    // can be registered again.
    if (auto it = sources_.find(name); it != sources_.end()) {
      log::Fatalln("tag source", name, "already registered:", it->second);
    }
    sources_[name] = true;
    auto q = std::make_shared<SourceQueue>(1);
    // The task captures its own handle to the queue, which therefore lives on even if the caller
    // drops the returned one.
    SpawnLocked([this, name, q] { ConsumeSource(name, *q); });
    return q;
  }

  void Join() override {
    MutexLock lock(&mu_);
    lock.Wait(ended_, [&]() REQUIRES(mu_) { return running_ == 0; });
  }

 private:
  // Starts a task that holds the syncer for as long as it runs, so that the caller may drop its
  // handle.
  template <class F>
  void SpawnLocked(F body) REQUIRES(mu_) {
    // Counted before the thread starts, so Join cannot see zero while a task is still on its way
    // up.
    ++running_;
    StartDetachedThread([self = shared_from_this(), body = std::move(body)]() mutable {
      body();
      // Captures outlive the body's locals, so the mutex is unlocked before self is released, even
      // if self is the last handle.
      MutexLock lock(&self->mu_);
      if (--self->running_ == 0) self->ended_.notify_all();
    });
  }

  // Called with mu_ released, on the thread of the task that made the step.
  void Step(const std::string& what) {
    if (options_.on_step) options_.on_step(what);
  }

  void ConsumeSource(const std::string& name, SourceQueue& q) {
    while (auto payload = q.Recv()) {
      api::TagsPayload stored;
      // Only additions are taken over; a source's removals are dropped. A payload without
      // additions is stored as an empty list, which still counts as a report.
      stored.Additions = cleanupTagNameValue(payload->Additions.value_or(std::vector<api::Tag>{}));
      {
        MutexLock lock(&mu_);
        tags_[name] = std::move(stored);
      }
      Step("stored " + name);
    }
    {
      MutexLock lock(&mu_);
      auto it = tags_.find(name);
      // A source that ends without tags leaves both maps in one locked step. With two sources and
      // one report, mirror mode goes from comparing 1 with 2 to comparing 1 with 1, and can sync.
      if (it != tags_.end() && it->second.Additions && !it->second.Additions->empty()) {
        sources_[name] = false;  // its tags stay part of every sync
      } else {
        sources_.erase(name);
        tags_.erase(name);
      }
    }
    Step("closed " + name);
  }

  // The tags of every source, or nothing when there is nothing to sync yet.
  std::optional<std::vector<api::Tag>> Collect() {
    MutexLock lock(&mu_);
    if (tags_.empty()) return std::nullopt;
    // A name is in tags_ only while it is also in sources_, so equal sizes mean that every source
    // has reported.
    if (mirror_ && tags_.size() != sources_.size()) return std::nullopt;
    std::vector<api::Tag> all;
    for (const auto& [source, payload] : tags_) {
      if (payload.Additions)
        all.insert(all.end(), payload.Additions->begin(), payload.Additions->end());
    }
    return all;
  }

  void SyncTask(polytick::TickQueue& ticks) {
    // Runs however the loop is left, and before the task is counted as ended.
    Defer unsubscribe([this] { subs_->Unsubscribe(); });
    // Starts empty, so an empty first result compares equal and is not sent.
    std::vector<api::Tag> last_sent;  // what the service last accepted
    while (ticks.Recv()) {
      if (auto all = Collect()) {
        // Each list is already clean, but two sources may share a key: env=prod from one and
        // env=test from the other become env=test.
        std::vector<api::Tag> cleaned = cleanupTagNameValue(*all);
        // last_sent changes only after a successful Send, so a refused list still differs at the
        // next tick and is tried again.
        if (!SameTags(cleaned, last_sent) && Send(cleaned)) last_sent = std::move(cleaned);
      }
      Step("sync");
    }
  }

  // True when the service took the tags. A failed update is sent again at the next sync.
  bool Send(const std::vector<api::Tag>& tags) {
    api::TagsPayload payload;
    payload.Additions = tags;
    if (mirror_) payload.Removals = std::vector<std::string>{"*"};
    // No lock is held during the request, so a slow service does not hold up AddSource or the
    // source tasks.
    auto [resp, err] = client_->ModifyTags(host_id_, payload);
    if (err) {
      log::Warnln("can't update tags:", err);
      return false;
    }
    // Exactly 200 counts as accepted; another 2xx code is treated as a failure and retried.
    if (resp && resp->http.status_code != 200) {
      log::Warnln("can't update tags: HTTP", resp->http.status_code);
      return false;
    }
    log::Println("updated tags to", TagsText(tags));
    return true;
  }

  // The const members are set at construction and read by the tasks without the lock.
  const uint64_t host_id_;
  const std::shared_ptr<polytick::Subscriber> subs_;
  const std::shared_ptr<TagsModifier> client_;
  const bool mirror_;
  const internal::Options options_;

  Mutex mu_;
  std::condition_variable ended_;
  // True while the source's queue is open, false once it has closed with its tags kept.
  std::map<std::string, bool> sources_ GUARDED_BY(mu_);
  std::map<std::string, api::TagsPayload> tags_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;  // tasks not yet ended
};

}  // namespace

std::vector<api::Tag> cleanupTagNameValue(const std::vector<api::Tag>& tags) {
  std::map<std::string, std::string> kept;
  for (const api::Tag& tag : tags) {
    std::string key = Clean(tag.Key);
    // Clean replaces characters but never removes them, so only a key that was empty from the
    // start ends here; three blanks become "___".
    if (key.empty()) continue;
    std::string value = Clean(tag.Value);
    // The value is copied here rather than moved because the comparison below still needs it.
    auto [it, inserted] = kept.try_emplace(std::move(key), value);
    if (!inserted && value >= it->second) it->second = std::move(value);
  }
  std::vector<api::Tag> out;
  out.reserve(kept.size());
  for (auto& [k, v] : kept) out.push_back(api::Tag{k, v});
  return out;
}

namespace internal {
std::shared_ptr<Syncer> NewSyncer(uint64_t host_id, std::shared_ptr<polytick::Subscriber> subs,
                                  std::shared_ptr<TagsModifier> client, const std::string& mode,
                                  Options options) {
  auto s = std::make_shared<TagSyncer>(host_id, std::move(subs), std::move(client), mode,
                                       std::move(options));
  // Kept out of the constructor because the task takes shared_from_this, which needs a shared_ptr
  // already owning the object.
  s->Start();
  return s;
}
}  // namespace internal

std::shared_ptr<Syncer> NewSyncer(uint64_t host_id, std::shared_ptr<polytick::Subscriber> subs,
                                  std::shared_ptr<TagsModifier> client, const std::string& mode) {
  return internal::NewSyncer(host_id, std::move(subs), std::move(client), mode, {});
}

}  // namespace om::tags
