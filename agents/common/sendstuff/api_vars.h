// The variable sender over the service's host resource.
#pragma once

#include "agents/common/sendstuff/vars.h"
#include "api-client/client.h"

namespace om::sendstuff {

class ApiVariablesReporter : public VariablesReporter {
 public:
  // `hosts` (client->Hosts) must outlive this adapter.
  explicit ApiVariablesReporter(api::HostsService& hosts) : hosts_(hosts) {}
  om::Result<std::optional<api::ApiResponse>> ReportVariables(uint64_t host_id,
                                                              const api::StringMap& vars) override {
    return hosts_.ReportVariables(host_id, vars);
  }

 private:
  api::HostsService& hosts_;
};

// The agent's variable sending task: SendVarsToAPI with the client's host resource.
inline void SendVarsToAPI(chan::Queue<api::StringMap>& vars, api::Client& client, uint64_t host_id,
                          polytick::Ticker& ticker) {
  ApiVariablesReporter reporter(client.Hosts);
  SendVarsToAPI(vars, reporter, host_id, ticker);
}

}  // namespace om::sendstuff
