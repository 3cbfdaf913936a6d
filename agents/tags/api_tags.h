// The tag syncer over the service's host resource.
#pragma once

#include <memory>

#include "agents/tags/syncer.h"
#include "api-client/client.h"

namespace om::tags {

class ApiTagsModifier : public TagsModifier {
 public:
  explicit ApiTagsModifier(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  om::Result<std::optional<api::ApiResponse>> ModifyTags(uint64_t host_id,
                                                         const api::TagsPayload& tags) override {
    return client_->Hosts.ModifyTags(host_id, tags);
  }

 private:
  std::shared_ptr<api::Client> client_;
};

// The agent's tag syncer: NewSyncer with the client's host resource.
inline std::shared_ptr<Syncer> NewSyncer(uint64_t host_id,
                                         std::shared_ptr<polytick::Subscriber> subs,
                                         std::shared_ptr<api::Client> client,
                                         const std::string& mode) {
  return NewSyncer(host_id, std::move(subs), std::make_shared<ApiTagsModifier>(std::move(client)),
                   mode);
}

}  // namespace om::tags
