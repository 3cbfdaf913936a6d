// The service client's reply path: the fuzz input scripts one reply (status, declared length,
// headers, body) to one of the resource operations, through the client's injectable transport.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace om;

// Drives one client operation per input and checks the error and warnings it leaves behind. The
// input is first turned into a Reply; g_reply then points at it while the chosen operation runs,
// and the client's transport hands it back in place of a network answer. The client outlives the
// inputs, whereas reply and log belong to a single run, so both are attached before the operation
// is called. The checks afterwards compare the outcome with the scripted status, length and body,
// and search the messages for this token.
constexpr char kToken[] = "tok-4f1c9e27b3a05d68";
// 200 fills three of the 14 slots, so an evenly drawn index picks success more often than any
// other status.
constexpr int kStatuses[] = {200, 200, 200, 201, 204, 301, 302, 304, 307, 400, 401, 404, 500, 503};

class KeptLog : public api::Logger {
 public:
  void Warnf(const std::string& message) override { lines.push_back(message); }
  std::vector<std::string> lines;
};

struct Reply {
  xnet::Response response;
  bool fail = false;
};

// Must point at a live Reply whenever the client sends, because the transport dereferences it
// without a null test.
Reply* g_reply = nullptr;

// Builds the client on the first call only; later calls just replace its logger, so each input's
// warnings land in its own log.
api::Client& TheClient(const std::shared_ptr<KeptLog>& log) {
  static std::shared_ptr<api::Client> client = [] {
    auto c = api::Client::NewClient(kToken);
    c->SetCompressionLevel(1);
    c->SetTransport([](const xnet::Request&, xnet::Duration) -> Result<xnet::Response> {
      if (g_reply->fail) return {{}, Error::New("connection reset by peer")};
      // Returns a copy and uses nothing up, so a second request within one operation gets the same
      // reply.
      return {g_reply->response, {}};
    });
    return c;
  }();
  client->SetLogger(log);
  return *client;
}

// An empty string counts as blank too, since the search then finds nothing.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t op = in.ConsumeIntegral<uint8_t>();
  Reply reply;
  // One of the 16 values, 0, makes the transport fail instead of answering.
  reply.fail = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  xnet::Response& r = reply.response;
  r.status_code = kStatuses[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatuses) - 1)];
  r.status = std::to_string(r.status_code) + " Status";
  if (in.ConsumeBool()) r.headers.Add("Location", in.ConsumeRandomLengthString(32));
  const int length_kind = in.ConsumeIntegralInRange<int>(0, 3);
  r.body = in.ConsumeRemainingBytesAsString();
  // Kind 1 declares 0 even for a five-byte body; kinds 2 and 3 declare the true size.
  r.content_length = length_kind == 0   ? -1
                     : length_kind == 1 ? 0
                                        : static_cast<int64_t>(r.body.size());
  g_reply = &reply;
  auto log = std::make_shared<KeptLog>();
  api::Client& client = TheClient(log);

  Error err;
  bool decodes = true;  // the operation reads the reply body
  switch (op % 7) {
    case 0: {
      err = client.Hosts.List({{{"cluster", uint64_t{7}}, {"type", std::string("docdb")}}}).err;
      break;
    }
    case 1: {
      api::HostAgentsRequest req;
      req.Parent = 7;
      req.Data = std::vector<api::HostAgents>{};
      err = client.Hosts.RegisterMultiple(req).err;
      break;
    }
    case 2:
      err = client.Hosts.GetCredentials(7, "docdb").err;
      break;
    case 3:
      err = client.Agents.GetConfig(7, "om-docdb-control").err;
      break;
    case 4: {
      api::AgentStatus st;
      st.Pid = 1;
      err = client.Agents.CheckIn(7, "om-docdb-control", st).err;
      decodes = false;
      break;
    }
    case 5: {
      api::Event ev;
      ev.Message = "m";
      err = client.Events.Create(ev).err;
      decodes = false;
      break;
    }
    default:
      err = client.Hosts.ReportVariables(7, {{"docdb.Status", "available"}}).err;
      decodes = false;
      break;
  }
  // Cleared before reply goes out of scope, so no dangling pointer stays behind for the next
  // input.
  g_reply = nullptr;

  // The token never shows in an error or a warning, unless the reply itself carried it.
  const bool echoed = r.body.find(kToken) != std::string::npos ||
                      r.headers.Get("Location").find(kToken) != std::string::npos;
  if (!echoed) {
    OM_FUZZ_CHECK(err.message().find(kToken) == std::string::npos);
    for (const std::string& line : log->lines) {
      OM_FUZZ_CHECK(line.find(kToken) == std::string::npos);
    }
  }
  // The scripted status and body never reached the client here, so the checks below would not
  // apply.
  if (reply.fail) {
    OM_FUZZ_CHECK(err);
    return 0;
  }
  const bool redirect = (r.status_code == 301 || r.status_code == 302 || r.status_code == 307) &&
                        !r.headers.Get("Location").empty();
  if (r.status_code > 299) OM_FUZZ_CHECK(err);
  // A successful reply that declares a body of blanks only fails to decode with "EOF".
  if (decodes && r.status_code <= 299 && r.content_length > 0 && Blank(r.body)) {
    OM_FUZZ_CHECK(err && err.message() == "EOF");
  }
  if (r.status_code <= 299 && !redirect && (r.content_length == 0 || Blank(r.body))) {
    OM_FUZZ_CHECK(!err || err.message() == "EOF");
  }
  return 0;
}
