// The tag syncer: keeps the tags of the agent's host at the service in line with what its tag
// sources report. Each source hands in complete tag lists through a queue of its own; once a
// minute the syncer merges the latest list of every source, cleans names and values, and sends
// the result when it differs from what the service last accepted.
//
// Modes: "mirror" sends the tags with the single removal "*" and waits until every registered
// source has reported; anything else ("merge") sends additions only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "core/chan/queue.h"
#include "core/errors/error.h"
#include "core/polytick/ticker.h"

namespace om::tags {

using SourceQueue = chan::Queue<api::TagsPayload>;

// Where the tags go (api_tags.h adapts the API client's host resource).
class TagsModifier {
 public:
  virtual ~TagsModifier() = default;
  virtual om::Result<std::optional<api::ApiResponse>> ModifyTags(uint64_t host_id,
                                                                 const api::TagsPayload& tags) = 0;
};

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers a source and gives the queue (capacity 1) it sends its whole tag lists to; closing
  // the queue ends the source. A name registered twice ends the process (Fatalln).
  virtual std::shared_ptr<SourceQueue> AddSource(const std::string& name) = 0;
  // Waits until the syncer's tasks have ended: the sync task when the subscription's queue ends
  // (the shared ticker stopped), each source's task when its queue is closed.
  virtual void Join() = 0;
};

// Sets the subscription to a tick every 60 base ticks and starts the sync task. The tasks keep the
// syncer alive: the caller may drop its handle; they run until the shared ticker stops (the sync
// task, which then unsubscribes) and each source queue is closed.
std::shared_ptr<Syncer> NewSyncer(uint64_t host_id, std::shared_ptr<polytick::Subscriber> subs,
                                  std::shared_ptr<TagsModifier> client, const std::string& mode);

// Every character (code point; each byte of invalid UTF-8 counts as one) of a key or value other
// than 0-9 A-Z a-z . , : _ # - becomes "_"; tags with an empty key are dropped; of tags with the
// same cleaned key the greatest value (byte-wise) wins. The result is ordered by key.
std::vector<api::Tag> cleanupTagNameValue(const std::vector<api::Tag>& tags);

namespace internal {
struct Options {
  // Called after each step of the syncer's tasks: "stored <source>", "closed <source>", "sync".
  std::function<void(const std::string&)> on_step;
};
std::shared_ptr<Syncer> NewSyncer(uint64_t host_id, std::shared_ptr<polytick::Subscriber> subs,
                                  std::shared_ptr<TagsModifier> client, const std::string& mode,
                                  Options options);
}  // namespace internal

}  // namespace om::tags
